#pragma once
// Which shard nodes the coordinator sends work to, best first. The order is
// the discovery table's own priority score, taken over what the coordinator
// knows beyond the announcements: the node's reputation with us and the
// requests we have in hand at it (both go into the score as the node's
// reputation and load), and nodes that are down go last.

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/discovery/node_health.hpp"
#include "cluster/discovery/shard_announcement.hpp"
#include "cluster/discovery/shard_optimization.hpp"

namespace corvane {

// Every node with a fresh announcement at `now_secs` (seconds since the Unix
// epoch), once each (a node holding several shards by its best-scoring
// announcement), ordered as above; equal scores keep the table's order.
std::vector<ShardAnnouncement> rank_nodes(const KademliaShardDiscovery& table,
                                          const NodeHealth& health, OptimizationPriority priority,
                                          std::uint64_t now_secs);

// Moves the nodes the caller asked for to the front, in the caller's order,
// unless they are down. Names the list does not hold are ignored.
void put_preferred_first(std::vector<ShardAnnouncement>& ranked,
                         const std::vector<std::string>& preferred, const NodeHealth& health);

// About how many MiB one shard of the announced model takes: its parameters
// at the announced quantization, split evenly over its shards.
std::uint64_t estimate_shard_memory_mb(const ShardAnnouncement& announcement);

}  // namespace corvane
