/*
 * Checks the shard settings given on the command line and merges fresh hardware figures into
 * capabilities already announced. Both functions work only on their arguments and results, so they
 * keep no state between calls.
 */
#include "cluster/shard/shard_node_discovery.hpp"

#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane::shard_listener {

p2p::Result<std::optional<std::uint32_t>> checked_shard(const Args& args) {
  if (args.total_shards == 0) return p2p::Error{"--total-shards must be at least 1"};
  if (args.total_shards > KademliaShardDiscovery::kMaxTotalShards) {
    return p2p::Error{"--total-shards must be at most " + std::to_string(KademliaShardDiscovery::kMaxTotalShards)};
  }
  if (!args.shard_id) return std::optional<std::uint32_t>();
  // Ids start at 0: with a shard count of 4, id 3 passes and id 4 is refused.
  if (*args.shard_id >= args.total_shards) {
    return p2p::Error{"Shard id " + std::to_string(*args.shard_id) + " is not below the shard count " +
                      std::to_string(args.total_shards)};
  }
  return args.shard_id;
}

ShardCapabilities refreshed_capabilities(const ShardCapabilities& current, const NodeCapabilities& fresh) {
  // Starting from a copy means a field not assigned below keeps its old value, so a newly added
  // hardware figure would stay stale until it is assigned here too.
  ShardCapabilities c = current;
  c.cpu_cores = fresh.cpu_cores;
  c.cpu_usage = fresh.cpu_usage;
  c.memory_total_mb = fresh.memory_total_mb;
  c.memory_available_mb = fresh.memory_available_mb;
  c.gpu_memory_mb = fresh.gpu_memory_mb;
  c.gpu_compute_units = fresh.gpu_compute_units;
  c.gpu_usage = fresh.gpu_usage;
  c.gpu_available = fresh.gpu_available;
  c.latency_ms = fresh.latency_ms;
  c.reputation = fresh.reputation;
  return c;
}

}  // namespace corvane::shard_listener
