/*
 * Adapts an asio TCP socket to the Stream interface, turning asio error codes into Results.
 * Writing and half-closing take the same lock, while reads go straight to the socket and so can
 * run alongside a write.
 */
#include "libp2p/tcp/tcp_socket_stream.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace p2p {

TcpSocketStream::TcpSocketStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), write_lock_(socket_.get_executor()) {}

TcpSocketStream::~TcpSocketStream() { reset(); }

Task<Result<std::size_t>> TcpSocketStream::read_some(std::span<std::uint8_t> buf) {
  if (!socket_.is_open()) co_return Error{"connection closed"};
  std::error_code ec;
  std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // End of stream is a result, not an error: 0 bytes tells the caller that the remote has finished
  // sending.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Error{"connection error: " + ec.message()};
  co_return n;
}

Task<Result<void>> TcpSocketStream::write(ByteView data) {
  auto guard = co_await write_lock_.lock();
  // Checked once the lock is held, since reset() may have closed the socket while this write
  // waited its turn.
  if (!socket_.is_open()) co_return Error{"connection closed"};
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{"connection error: " + ec.message()};
  co_return ok_result();
}

Task<Result<void>> TcpSocketStream::close_write() {
  // Waiting for the lock lets a write in progress finish before the FIN goes out.
  auto guard = co_await write_lock_.lock();
  if (!socket_.is_open()) co_return Error{"connection closed"};
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has no sending side left to shut down, so that counts as
  // success.
  if (ec && ec != asio::error::not_connected) co_return Error{"connection error: " + ec.message()};
  co_return ok_result();
}

void TcpSocketStream::reset() {
  if (!socket_.is_open()) return;
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace p2p
