#pragma once
// Local shard nodes started for shards nobody serves. The bookkeeping lives
// in the NodeSpawner's process map (shard id → the node started for it);
// starting, watching and ending the processes is a ShardNodeLauncher's job,
// so that the coordinator's loop decides when and for which shard, and the
// operating-system work stays behind one interface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cluster/common/clock.hpp"
#include "cluster/discovery/pipeline_coordinator.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

class ShardNodeLauncher {
 public:
  virtual ~ShardNodeLauncher() = default;

  // Starts `spawner.program` as a shard node serving `shard_id` from
  // `spawner.shards_dir`, in cluster `spawner.cluster_name`, listening on
  // `port` and joining through `spawner.bootstrap_addr`. Returns its process
  // id. Must not wait for the node to come up.
  virtual p2p::Result<std::int64_t> start(const NodeSpawner& spawner, std::uint32_t shard_id,
                                          std::uint32_t port) = 0;
  // True once the process has ended; an ended process is reaped here.
  virtual bool has_exited(std::int64_t process_id) = 0;
  // Ends the process and reaps it.
  virtual void stop(std::int64_t process_id) = 0;
};

enum class SpawnOutcome {
  Started,         // a node was started for the shard
  AlreadyRunning,  // a node started earlier still serves it
  LimitReached,    // `limit` nodes run already
};

// Forgets the nodes whose process has ended and returns their shard ids.
std::vector<std::uint32_t> reap_spawned_nodes(NodeSpawner& spawner, ShardNodeLauncher& launcher);

// Starts a node for `shard_id` unless one runs, while fewer than `limit`
// (and the spawner's own max_nodes) run. Each node listens on the lowest port
// from base_port up that no running node holds.
p2p::Result<SpawnOutcome> spawn_node_for_shard(NodeSpawner& spawner, ShardNodeLauncher& launcher,
                                               std::uint32_t shard_id, std::uint32_t limit,
                                               const Clock& clock = system_clock());

// Ends and forgets every node started; returns how many there were.
std::size_t stop_spawned_nodes(NodeSpawner& spawner, ShardNodeLauncher& launcher);

}  // namespace corvane
