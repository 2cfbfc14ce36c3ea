#pragma once
// What the relay server reports to its owner.

#include <optional>
#include <string>
#include <variant>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/relay/relay_messages.hpp"

namespace p2p::relay {

namespace event {
// A reservation was granted (or, on a connection that held one, renewed).
struct ReservationReqAccepted {
  PeerId src_peer_id;
  bool renewed;
};
// The grant could not be delivered; the reservation was withdrawn.
struct ReservationReqAcceptFailed {
  PeerId src_peer_id;
  std::string error;
};
struct ReservationReqDenied {
  PeerId src_peer_id;
  Status status;
};
// A reservation ended because the connection it was made on closed.
struct ReservationClosed {
  PeerId src_peer_id;
};
struct ReservationTimedOut {
  PeerId src_peer_id;
};
struct CircuitReqDenied {
  PeerId src_peer_id;
  PeerId dst_peer_id;
  Status status;
};
// The target could not be reached over the stop protocol, or refused.
struct CircuitReqOutboundConnectFailed {
  PeerId src_peer_id;
  PeerId dst_peer_id;
  std::string error;
};
// The target accepted but the source could not be told.
struct CircuitReqAcceptFailed {
  PeerId src_peer_id;
  PeerId dst_peer_id;
  std::string error;
};
struct CircuitReqAccepted {
  PeerId src_peer_id;
  PeerId dst_peer_id;
};
// A circuit ended; `error` says why unless both sides ended it cleanly.
struct CircuitClosed {
  PeerId src_peer_id;
  PeerId dst_peer_id;
  std::optional<std::string> error;
};
// A hop request that was not understood or not allowed on its own terms
// (malformed, unexpected type, too large, or it never came).
struct HopRequestFailed {
  PeerId src_peer_id;
  std::string error;
};
}  // namespace event

using Event = std::variant<event::ReservationReqAccepted, event::ReservationReqAcceptFailed,
                           event::ReservationReqDenied, event::ReservationClosed, event::ReservationTimedOut,
                           event::CircuitReqDenied, event::CircuitReqOutboundConnectFailed,
                           event::CircuitReqAcceptFailed, event::CircuitReqAccepted, event::CircuitClosed,
                           event::HopRequestFailed>;

std::string to_debug_string(const Event& event);

}  // namespace p2p::relay
