#include "libp2p/quic/udp_endpoint.hpp"

#include <algorithm>
#include <cstring>

#include "libp2p/quic/quic_connection.hpp"
#include "libp2p/quic/quic_transport_core.hpp"
#include "platform/net_interfaces.hpp"

namespace p2p {

namespace {

// Datagrams handled per wake-up before connections get to write and other
// work on the strand gets a turn. They are read up to receive_slots() per
// system call.
constexpr std::size_t kReceiveBatch = 64;

asio::ip::udp::endpoint to_asio(const sockaddr_storage& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &addr, platform::sockaddr_length(addr));
  ep.resize(platform::sockaddr_length(addr));
  return ep;
}

}  // namespace

Result<std::shared_ptr<UdpEndpoint>> UdpEndpoint::open(QuicTransportCore& core, const Executor& executor,
                                                       const sockaddr_storage& bind_address) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  const bool v6 = bind_address.ss_family == AF_INET6;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return Error{ec.message()};
  // An IPv6-only socket leaves the same port free for a separate IPv4 socket.
  if (v6) socket.set_option(asio::ip::v6_only(true), ec);
  socket.bind(to_asio(bind_address), ec);
  if (ec) return Error{ec.message()};
  socket.non_blocking(true, ec);
  if (ec) return Error{ec.message()};
  std::string err = platform::configure_quic_socket(socket.native_handle(), bind_address.ss_family);
  if (!err.empty()) return Error{err};
  auto local = socket.local_endpoint(ec);
  if (ec) return Error{ec.message()};
  sockaddr_storage bound{};
  std::memcpy(&bound, local.data(), local.size());
  return std::make_shared<UdpEndpoint>(Private{}, core, std::move(socket), bound);
}

UdpEndpoint::UdpEndpoint(Private, QuicTransportCore& core, asio::ip::udp::socket socket, const sockaddr_storage& bound)
    : core_(&core), socket_(std::move(socket)), bound_(bound) {}

void UdpEndpoint::start() {
  asio::co_spawn(socket_.get_executor(), receive_loop(), asio::detached);
}

void UdpEndpoint::close() {
  if (closed_) return;
  closed_ = true;
  core_ = nullptr;
  listener.reset();
  held_.reset();
  write_waiters_.clear();
  std::error_code ec;
  socket_.close(ec);
}

Task<void> UdpEndpoint::receive_loop() {
  auto self = shared_from_this();
  received_.resize(QuicTransportCore::receive_slots());
  bool drained = true;
  for (;;) {
    std::error_code ec;
    if (drained) {
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // The last batch stopped at its limit with datagrams still queued. The
      // socket does not signal those again (readiness is edge-triggered), so
      // read on as soon as other work has had its turn.
      co_await asio::post(socket_.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // The socket itself failed (not one datagram): it cannot be used again.
      core_->endpoint_failed(*this, ec.message());
      co_return;
    }
    // Held for the batch: close() clears core_.
    QuicTransportCore* core = core_;
    std::uint8_t* buffers = core->receive_buffer();
    constexpr std::size_t slot = QuicTransportCore::receive_slot_size();
    core->begin_batch();
    drained = false;
    for (std::size_t budget = kReceiveBatch; budget > 0 && !closed_;) {
      const std::size_t wanted = std::min(budget, received_.size());
      auto batch = platform::receive_datagrams(socket_.native_handle(), buffers, slot, received_.data(), wanted);
      if (batch.status == platform::IoStatus::WouldBlock) {
        drained = true;
        break;
      }
      if (batch.status == platform::IoStatus::Error) {
        // A receive error on an unconnected UDP socket concerns one datagram.
        --budget;
        continue;
      }
      for (std::size_t i = 0; i < batch.count && !closed_; ++i) {
        const platform::ReceivedDatagram& d = received_[i];
        if (d.truncated || d.size == 0) continue;
        core->on_datagram(*this, d.from, d.local, buffers + i * slot, d.size);
      }
      budget -= batch.count;
      if (batch.count < wanted) {
        // Nothing more was waiting (or an error is, which the socket signals).
        drained = true;
        break;
      }
    }
    core->flush_dirty();
    if (closed_) co_return;
  }
}

// A closed endpoint returns true so that writers do not wait for a drain that will not come. While
// one datagram is held, a further one is refused and not stored, so writers have to wait.
bool UdpEndpoint::send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t size) {
  if (closed_) return true;
  if (held_) return false;
  auto status = platform::send_datagram(socket_.native_handle(), data, size, reinterpret_cast<const sockaddr*>(&to),
                                        platform::sockaddr_length(to));
  if (status != platform::IoStatus::WouldBlock) return true;  // sent, or lost (QUIC recovers from loss)
  held_ = HeldDatagram{to, Bytes(data, data + size)};
  socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
    if (!ec && !self->closed_) self->on_writable();
  });
  return false;
}

void UdpEndpoint::wait_writable(const std::shared_ptr<QuicConnection>& conn) {
  // Compares ownership without locking, so a connection is listed once however often it asks.
  for (const auto& w : write_waiters_) {
    if (!w.owner_before(conn) && !conn.owner_before(w)) return;
  }
  write_waiters_.push_back(conn);
}

void UdpEndpoint::on_writable() {
  // held_ is emptied before the retry, since send() refuses while it is set; a full socket fills
  // it again and starts a new wait.
  if (held_) {
    HeldDatagram d = std::move(*held_);
    held_.reset();
    if (!send(d.to, d.data.data(), d.data.size())) return;  // still full: waits again
  }
  // The list is moved out because write_packets() may add waiters. If the first of three
  // connections fills the socket, the other two go back in line in their order.
  auto waiters = std::move(write_waiters_);
  write_waiters_.clear();
  for (auto& w : waiters) {
    if (held_ || closed_) {
      // Full again: the rest keep waiting.
      if (auto rest = w.lock(); rest && !closed_) wait_writable(rest);
      continue;
    }
    if (auto c = w.lock()) c->write_packets();
  }
}

}  // namespace p2p
