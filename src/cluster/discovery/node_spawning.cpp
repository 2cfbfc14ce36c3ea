/*
 * Starts, reaps and stops local shard node processes while keeping the spawner's process map in
 * step with them. Each function works from a copy of the map and calls the launcher without
 * holding the map's lock, so slow process work does not block other users of the map. An entry is
 * added only after a successful start.
 */
#include "cluster/discovery/node_spawning.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace corvane {
namespace {

using ProcessMap = std::map<std::uint32_t, SpawnedNode>;

constexpr std::uint32_t kHighestPort = 65535;

}  // namespace

std::vector<std::uint32_t> reap_spawned_nodes(NodeSpawner& spawner, ShardNodeLauncher& launcher) {
  // The launcher is asked outside the lock, which guards only the map.
  const ProcessMap running = spawner.processes->snapshot();
  std::vector<std::uint32_t> ended;
  for (const auto& [shard_id, node] : running) {
    if (launcher.has_exited(node.process_id)) ended.push_back(shard_id);
  }
  spawner.processes->write([&](ProcessMap& map) {
    for (std::uint32_t shard_id : ended) map.erase(shard_id);
  });
  return ended;
}

p2p::Result<SpawnOutcome> spawn_node_for_shard(NodeSpawner& spawner, ShardNodeLauncher& launcher,
                                               std::uint32_t shard_id, std::uint32_t limit,
                                               const Clock& clock) {
  const ProcessMap running = spawner.processes->snapshot();
  if (running.count(shard_id) != 0) return SpawnOutcome::AlreadyRunning;
  // The smaller bound decides: with a limit of 4 and max_nodes of 2, a third node is refused.
  // Nodes that have ended still count until reap_spawned_nodes removes them.
  if (running.size() >= std::min(limit, spawner.max_nodes)) return SpawnOutcome::LimitReached;

  std::set<std::uint32_t> taken;
  for (const auto& [id, node] : running) taken.insert(node.port);
  // With base port 9000 and ports 9000 and 9002 taken, the search stops at 9001, so ports of
  // forgotten nodes are used again.
  std::uint32_t port = spawner.base_port;
  while (taken.count(port) != 0) ++port;
  // The second test catches a base_port so high that counting up wrapped round to zero.
  if (port > kHighestPort || port < spawner.base_port) {
    return p2p::make_error("no port is left from " + std::to_string(spawner.base_port));
  }

  p2p::Result<std::int64_t> process_id = launcher.start(spawner, shard_id, port);
  // A failed start records nothing, so the shard and the port stay free for another attempt.
  if (!process_id) return process_id.error();
  spawner.processes->write([&](ProcessMap& map) {
    map[shard_id] = SpawnedNode{shard_id, *process_id, port, clock.unix_seconds()};
  });
  return SpawnOutcome::Started;
}

std::size_t stop_spawned_nodes(NodeSpawner& spawner, ShardNodeLauncher& launcher) {
  // Taking the whole map in one locked step means each entry is handed to just one caller, so two
  // overlapping calls do not stop the same process twice.
  const ProcessMap running =
      spawner.processes->write([](ProcessMap& map) { return std::exchange(map, {}); });
  for (const auto& [shard_id, node] : running) launcher.stop(node.process_id);
  return running.size();
}

}  // namespace corvane
