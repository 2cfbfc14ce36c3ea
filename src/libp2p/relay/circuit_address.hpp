#pragma once
// Relayed addresses: "<relay address>/p2p/<relay>/p2p-circuit" is where a
// peer holding a reservation on that relay listens, and the same with
// "/p2p/<target>" appended is how others dial it.

#include <optional>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::relay {

struct CircuitAddress {
  // The relay's own address, ending in /p2p/<relay>.
  Multiaddr relay_addr;
  PeerId relay;
  // The peer behind the relay; absent in a listen address.
  std::optional<PeerId> target;
};

// True when the address goes through a relay.
bool is_circuit_address(const Multiaddr& addr);

// Splits a relayed address. Refuses one whose relay part names no relay
// peer and one with anything after /p2p-circuit but an optional
// /p2p/<target> (so a second, nested circuit too).
Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr);

// "<relay_addr>/p2p-circuit", with "/p2p/<target>" when given.
Multiaddr circuit_address(const Multiaddr& relay_addr, const std::optional<PeerId>& target = std::nullopt);

}  // namespace p2p::relay
