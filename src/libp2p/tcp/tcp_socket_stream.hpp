#pragma once
// A connected TCP socket as a Stream: the raw byte channel that Noise
// secures. Writers are serialised so that concurrent writes never
// interleave on the wire.

#include <asio/ip/tcp.hpp>

#include "libp2p/net/async_lock.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p {

class TcpSocketStream final : public Stream {
 public:
  explicit TcpSocketStream(asio::ip::tcp::socket socket);
  ~TcpSocketStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(ByteView data) override;
  // Shuts down our sending side (FIN).
  Task<Result<void>> close_write() override;
  // Closes the socket: pending reads and writes end with an error.
  void reset() override;

  bool is_open() const { return socket_.is_open(); }

 private:
  asio::ip::tcp::socket socket_;
  AsyncLock write_lock_;
};

}  // namespace p2p
