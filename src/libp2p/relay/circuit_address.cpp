/*
 * Splits a relayed address at its first /p2p-circuit into the relay's own address and an optional
 * target peer, and joins the two again. The functions keep no state, and a bad address comes back
 * as an error that quotes it.
 */
#include "libp2p/relay/circuit_address.hpp"

#include <algorithm>

namespace p2p::relay {

bool is_circuit_address(const Multiaddr& addr) { return addr.has(Protocol::P2pCircuit); }

Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr) {
  const auto& parts = addr.components();
  auto circuit = std::find_if(parts.begin(), parts.end(),
                              [](const MultiaddrComponent& c) { return c.protocol == Protocol::P2pCircuit; });
  if (circuit == parts.end()) return Error{"not a relayed address: " + addr.to_string()};
  auto relay_addr = Multiaddr::from_components({parts.begin(), circuit});
  auto relay = relay_addr.peer_id();
  if (!relay) return Error{"relayed address names no relay peer before /p2p-circuit: " + addr.to_string()};
  // A relay part that is only a /p2p component has one component and is refused: it names the
  // relay but not where to reach it.
  if (relay_addr.components().size() < 2) return Error{"relayed address has no relay address: " + addr.to_string()};
  CircuitAddress out{std::move(relay_addr), std::move(*relay), std::nullopt};
  auto rest = std::next(circuit);
  if (rest == parts.end()) return out;
  // At most one component may follow. A second /p2p-circuit fails here, whether it comes directly
  // or after a target.
  if (std::next(rest) != parts.end() || rest->protocol != Protocol::P2p) {
    return Error{"unexpected components after /p2p-circuit: " + addr.to_string()};
  }
  auto target = PeerId::from_bytes(rest->value);
  if (!target) return Error{"bad target peer id in " + addr.to_string()};
  out.target = std::move(*target);
  return out;
}

Multiaddr circuit_address(const Multiaddr& relay_addr, const std::optional<PeerId>& target) {
  Multiaddr out = relay_addr.with(Protocol::P2pCircuit);
  if (target) out = out.with_p2p(*target);
  return out;
}

}  // namespace p2p::relay
