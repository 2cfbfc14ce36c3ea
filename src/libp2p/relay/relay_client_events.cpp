#include "libp2p/relay/relay_client_events.hpp"

namespace p2p::relay {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string limit_text(const Limit& limit) {
  return "Limit { duration_secs: " + std::to_string(limit.duration_secs) +
         ", data_bytes: " + std::to_string(limit.data_bytes) + " }";
}

}  // namespace

std::string to_debug_string(const ClientEvent& event) {
  using namespace client_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReservationAccepted>) {
          return "ReservationAccepted { relay: " + e.relay.to_base58() + ", address: " + e.address.to_string() +
                 ", renewal: " + (e.renewal ? "true" : "false") + ", expire: " + std::to_string(e.expire) +
                 ", limit: " + limit_text(e.limit) + " }";
        } else if constexpr (std::is_same_v<T, ReservationFailed>) {
          return "ReservationFailed { relay: " + e.relay.to_base58() + ", error: " + quoted(e.error) + " }";
        } else if constexpr (std::is_same_v<T, ReservationLost>) {
          return "ReservationLost { relay: " + e.relay.to_base58() + ", address: " + e.address.to_string() + " }";
        } else if constexpr (std::is_same_v<T, InboundCircuitEstablished>) {
          return "InboundCircuitEstablished { relay: " + e.relay.to_base58() + ", src: " + e.src.to_base58() +
                 ", limit: " + limit_text(e.limit) + " }";
        } else if constexpr (std::is_same_v<T, InboundCircuitDenied>) {
          return "InboundCircuitDenied { relay: " + e.relay.to_base58() +
                 ", src: " + (e.src ? e.src->to_base58() : std::string("None")) + ", reason: " + quoted(e.reason) +
                 " }";
        } else if constexpr (std::is_same_v<T, OutboundCircuitEstablished>) {
          return "OutboundCircuitEstablished { relay: " + e.relay.to_base58() + ", dst: " + e.dst.to_base58() +
                 ", limit: " + limit_text(e.limit) + " }";
        } else {
          return "OutboundCircuitFailed { relay: " + e.relay.to_base58() + ", dst: " + e.dst.to_base58() +
                 ", error: " + quoted(e.error) + " }";
        }
      },
      event);
}

}  // namespace p2p::relay
