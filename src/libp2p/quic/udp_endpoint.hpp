#pragma once
// One UDP socket of the QUIC transport: a listener's socket (which dialled
// connections share, so remotes see our listen port) or a dial-only socket.
// It receives datagrams in batches and hands them to the transport, routes
// by connection ID, and holds a datagram back when the socket is full.

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/quic/connection_id_router.hpp"
#include "platform/net_interfaces.hpp"

namespace p2p {

class QuicTransportCore;
class QuicConnection;

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
  struct Private {};

 public:
  // Binds a socket; errors say why ("Address already in use").
  static Result<std::shared_ptr<UdpEndpoint>> open(QuicTransportCore& core, const Executor& executor,
                                                   const sockaddr_storage& bind_address);
  UdpEndpoint(Private, QuicTransportCore& core, asio::ip::udp::socket socket, const sockaddr_storage& bound);

  void start();
  void close();
  bool closed() const { return closed_; }

  // The bound address, with the port the system chose for port 0.
  const sockaddr_storage& bound_address() const { return bound_; }
  ConnectionIdRouter& router() { return router_; }

  // Set while the endpoint accepts new connections for a listener.
  std::optional<ListenerId> listener;

  // Sends one datagram. Returns false when the socket was full: the datagram
  // is kept and sent once the socket drains; until then blocked() is true and
  // writers wait with wait_writable().
  bool send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t size);
  bool blocked() const { return held_.has_value(); }
  void wait_writable(const std::shared_ptr<QuicConnection>& conn);

 private:
  struct HeldDatagram {
    sockaddr_storage to;
    Bytes data;
  };
  Task<void> receive_loop();
  void on_writable();

  QuicTransportCore* core_;
  asio::ip::udp::socket socket_;
  sockaddr_storage bound_{};
  ConnectionIdRouter router_;
  bool closed_ = false;
  std::optional<HeldDatagram> held_;
  // Details of the datagrams of one batch receive.
  std::vector<platform::ReceivedDatagram> received_;
  std::vector<std::weak_ptr<QuicConnection>> write_waiters_;
};

}  // namespace p2p
