#pragma once
// What a node does when nobody can dial it (AutoNAT found it behind a NAT or
// a firewall): it reserves a slot on relays it is connected to, its
// bootstrap nodes first, and announces the relayed address instead of its
// own, so that others reach it through the relay.

#include <cstddef>
#include <optional>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace corvane {

// Relays a node reserves on at once.
inline constexpr std::size_t kRelaysReserved = 2;

// The relays to reserve on: peers connected directly that run a relay
// (identify listed the hop protocol), those we reached at a `bootstrap`
// address first, then the others in connection order, at most `max`, none in
// `already`. Each comes as the listen address "<its address>/p2p/<id>/p2p-circuit".
std::vector<p2p::Multiaddr> relay_listen_addresses(const p2p::Host& host, const std::vector<p2p::Multiaddr>& bootstrap,
                                                   const std::vector<p2p::PeerId>& already, std::size_t max);

// The relay a relayed listen address goes through, if it is one.
std::optional<p2p::PeerId> relay_of(const p2p::Multiaddr& listen_address);

// The address to announce: while the node is not reachable, its first
// relayed listen address, completed with "/p2p/<self>"; otherwise (or with
// no relayed address) the first of its listen addresses that is not relayed.
// Empty when it has none.
std::optional<p2p::Multiaddr> announced_address(const std::vector<p2p::Multiaddr>& listen_addresses,
                                                const p2p::PeerId& self, bool reachable);

}  // namespace corvane
