#pragma once
// A transport listens and dials and hands out authenticated, multiplexed
// connections. QUIC, TCP (Noise + Yamux) and the two joined all share this
// shape, so the swarm does not care which one it runs on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/connection.hpp"

namespace p2p {

using ListenerId = std::uint64_t;

namespace transport_event {
// A remote dialled us and the handshake completed.
struct Incoming {
  ListenerId listener;
  ConnectionPtr connection;
};
// A remote dialled us and the handshake failed.
struct IncomingError {
  ListenerId listener;
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  std::string error;
};
// A listener is reachable at a new address (one per interface address when
// listening on an unspecified address).
struct NewAddress {
  ListenerId listener;
  Multiaddr address;
};
struct AddressExpired {
  ListenerId listener;
  Multiaddr address;
};
// A listener stopped; `error` empty when closed on request.
struct ListenerClosed {
  ListenerId listener;
  std::string error;
};
}  // namespace transport_event

using TransportEvent =
    std::variant<transport_event::Incoming, transport_event::IncomingError, transport_event::NewAddress,
                 transport_event::AddressExpired, transport_event::ListenerClosed>;

class Transport {
 public:
  virtual ~Transport() = default;

  // True when this transport can dial or listen on `addr`.
  virtual bool supports(const Multiaddr& addr) const = 0;
  // Starts listening; the bound addresses arrive as NewAddress events.
  // Returns an error at once when the address is unsupported or cannot be bound.
  virtual Result<ListenerId> listen(const Multiaddr& addr) = 0;
  // Dials `addr`. When `expected` is set (or `addr` ends in /p2p/<id>), a
  // remote that authenticates as another peer is refused.
  virtual Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) = 0;
  // The next event; nullopt once the transport is closed.
  virtual Task<std::optional<TransportEvent>> next_event() = 0;
  // Stops every listener and closes every connection.
  virtual void close() = 0;

  // Hole punching, the side of a coordinated direct connection that does not
  // dial: sends datagrams to `addr` from our listening socket, so that our
  // NAT lets the remote's dial in, until a connection from `peer` is
  // established inbound (it arrives as Incoming like any other) or `timeout`
  // passes. Transports that cannot do this say so in supports_hole_punch.
  virtual bool supports_hole_punch(const Multiaddr& addr) const { return false; }
  virtual Task<Result<void>> hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) {
    co_return Error{"hole punching is not supported for " + addr.to_string()};
  }
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace p2p
