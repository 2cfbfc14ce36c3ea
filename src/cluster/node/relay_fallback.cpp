#include "cluster/node/relay_fallback.hpp"

#include <algorithm>

#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/relay_messages.hpp"

namespace corvane {

std::vector<p2p::Multiaddr> relay_listen_addresses(const p2p::Host& host, const std::vector<p2p::Multiaddr>& bootstrap,
                                                   const std::vector<p2p::PeerId>& already, std::size_t max) {
  struct Candidate {
    p2p::Multiaddr address;
    bool bootstrap;
  };
  std::vector<Candidate> candidates;
  for (const p2p::PeerId& peer : host.connected_peers()) {
    if (std::find(already.begin(), already.end(), peer) != already.end()) continue;
    auto info = host.peer_info(peer);
    if (!info || std::find(info->protocols.begin(), info->protocols.end(), p2p::relay::kHopProtocol) ==
                     info->protocols.end()) {
      continue;
    }
    for (const p2p::ConnectionInfo& c : host.connections_to(peer)) {
      if (c.relayed) continue;
      const p2p::Multiaddr remote = c.remote_addr.without_p2p();
      const bool is_bootstrap = std::any_of(bootstrap.begin(), bootstrap.end(), [&](const p2p::Multiaddr& b) {
        return b.without_p2p() == remote;
      });
      candidates.push_back({p2p::relay::circuit_address(remote.with_p2p(peer)), is_bootstrap});
      break;
    }
  }
  std::stable_partition(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.bootstrap; });
  std::vector<p2p::Multiaddr> out;
  for (const Candidate& c : candidates) {
    if (out.size() >= max) break;
    out.push_back(c.address);
  }
  return out;
}

std::optional<p2p::PeerId> relay_of(const p2p::Multiaddr& listen_address) {
  auto parsed = p2p::relay::parse_circuit_address(listen_address);
  if (!parsed) return std::nullopt;
  return parsed->relay;
}

std::optional<p2p::Multiaddr> announced_address(const std::vector<p2p::Multiaddr>& listen_addresses,
                                                const p2p::PeerId& self, bool reachable) {
  auto relayed = [](const p2p::Multiaddr& a) { return p2p::relay::is_circuit_address(a); };
  if (!reachable) {
    auto it = std::find_if(listen_addresses.begin(), listen_addresses.end(), relayed);
    if (it != listen_addresses.end()) return it->with_p2p(self);
  }
  auto it = std::find_if_not(listen_addresses.begin(), listen_addresses.end(), relayed);
  if (it != listen_addresses.end()) return *it;
  return std::nullopt;
}

}  // namespace corvane
