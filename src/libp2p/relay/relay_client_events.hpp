#pragma once
// What the relay client reports to its owner.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/relay/relay_messages.hpp"

namespace p2p::relay::client_event {

// The relay granted (or renewed) our reservation: others reach us at
// `address` (with /p2p/<us> appended) until `expire` (Unix seconds).
struct ReservationAccepted {
  PeerId relay;
  Multiaddr address;
  bool renewal;
  std::uint64_t expire;
  Limit limit;
};
// Asking for, or renewing, a reservation failed; it is tried again later.
struct ReservationFailed {
  PeerId relay;
  std::string error;
};
// The reservation ended (it expired unrenewed, or the connection to the
// relay closed): `address` no longer reaches us until a new one is granted.
struct ReservationLost {
  PeerId relay;
  Multiaddr address;
};
// A peer reached us through a relay.
struct InboundCircuitEstablished {
  PeerId relay;
  PeerId src;
  Limit limit;
};
struct InboundCircuitDenied {
  PeerId relay;
  std::optional<PeerId> src;
  std::string reason;
};
// We reached a peer through a relay.
struct OutboundCircuitEstablished {
  PeerId relay;
  PeerId dst;
  Limit limit;
};
struct OutboundCircuitFailed {
  PeerId relay;
  PeerId dst;
  std::string error;
};

}  // namespace p2p::relay::client_event

namespace p2p::relay {

using ClientEvent =
    std::variant<client_event::ReservationAccepted, client_event::ReservationFailed,
                 client_event::ReservationLost, client_event::InboundCircuitEstablished,
                 client_event::InboundCircuitDenied, client_event::OutboundCircuitEstablished,
                 client_event::OutboundCircuitFailed>;

std::string to_debug_string(const ClientEvent& event);

}  // namespace p2p::relay
