/*
 * Renders a relay event as one line of text in the form Name { field: value, ... }. A single
 * visitor picks the branch for the type the variant holds; peer ids go through field(), statuses
 * through status_name(), and error texts through the debug helpers.
 */
#include "libp2p/relay/relay_events.hpp"

#include "libp2p/swarm/swarm_events.hpp"

namespace p2p::relay {
namespace {

std::string field(const char* name, const PeerId& peer) { return std::string(name) + ": " + peer.to_base58(); }

}  // namespace

std::string to_debug_string(const Event& event) {
  // The return type is spelled out because std::visit needs the same type from the visitor for
  // every alternative.
  return std::visit(
      [](auto&& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The tests must be if constexpr: branches that are not taken are dropped for that type,
        // which lets this one read e.renewed although other events have no such member.
        if constexpr (std::is_same_v<T, event::ReservationReqAccepted>) {
          return "ReservationReqAccepted { " + field("src_peer_id", e.src_peer_id) +
                 ", renewed: " + (e.renewed ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, event::ReservationReqAcceptFailed>) {
          return "ReservationReqAcceptFailed { " + field("src_peer_id", e.src_peer_id) +
                 ", error: " + debug_quoted(e.error) + " }";
        } else if constexpr (std::is_same_v<T, event::ReservationReqDenied>) {
          return "ReservationReqDenied { " + field("src_peer_id", e.src_peer_id) +
                 ", status: " + status_name(e.status) + " }";
        } else if constexpr (std::is_same_v<T, event::ReservationClosed>) {
          return "ReservationClosed { " + field("src_peer_id", e.src_peer_id) + " }";
        } else if constexpr (std::is_same_v<T, event::ReservationTimedOut>) {
          return "ReservationTimedOut { " + field("src_peer_id", e.src_peer_id) + " }";
        } else if constexpr (std::is_same_v<T, event::CircuitReqDenied>) {
          return "CircuitReqDenied { " + field("src_peer_id", e.src_peer_id) + ", " +
                 field("dst_peer_id", e.dst_peer_id) + ", status: " + status_name(e.status) + " }";
        } else if constexpr (std::is_same_v<T, event::CircuitReqOutboundConnectFailed>) {
          return "CircuitReqOutboundConnectFailed { " + field("src_peer_id", e.src_peer_id) + ", " +
                 field("dst_peer_id", e.dst_peer_id) + ", error: " + debug_quoted(e.error) + " }";
        } else if constexpr (std::is_same_v<T, event::CircuitReqAcceptFailed>) {
          return "CircuitReqAcceptFailed { " + field("src_peer_id", e.src_peer_id) + ", " +
                 field("dst_peer_id", e.dst_peer_id) + ", error: " + debug_quoted(e.error) + " }";
        } else if constexpr (std::is_same_v<T, event::CircuitReqAccepted>) {
          return "CircuitReqAccepted { " + field("src_peer_id", e.src_peer_id) + ", " +
                 field("dst_peer_id", e.dst_peer_id) + " }";
        } else if constexpr (std::is_same_v<T, event::CircuitClosed>) {
          // This error is optional, unlike the plain strings of the other events, hence a
          // different helper.
          return "CircuitClosed { " + field("src_peer_id", e.src_peer_id) + ", " +
                 field("dst_peer_id", e.dst_peer_id) + ", error: " + debug_cause(e.error) + " }";
        } else {
          // HopRequestFailed is the alternative left over here. A new event type needs its own
          // branch above, or it would be printed under this name if it has the same two fields.
          return "HopRequestFailed { " + field("src_peer_id", e.src_peer_id) +
                 ", error: " + debug_quoted(e.error) + " }";
        }
      },
      event);
}

}  // namespace p2p::relay
