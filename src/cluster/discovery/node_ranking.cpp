/*
 * Turns the discovery table and the coordinator's own health record into an ordered list of nodes
 * to try. rank_nodes scores each fresh replica, keeps one announcement per peer and sorts;
 * put_preferred_first can then reorder that list in place for a caller's wishes.
 * estimate_shard_memory_mb stands apart and sizes a shard from its announcement alone.
 */
#include "cluster/discovery/node_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace corvane {

std::vector<ShardAnnouncement> rank_nodes(const KademliaShardDiscovery& table,
                                          const NodeHealth& health, OptimizationPriority priority,
                                          std::uint64_t now_secs) {
  struct Scored {
    ShardAnnouncement announcement;
    double score = 0.0;
    bool down = false;
  };
  std::vector<Scored> nodes;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const auto& [shard_id, replicas] : table.shards()) {
    for (const ShardAnnouncement& replica : replicas) {
      if (!replica.is_fresh_at(table.max_age_secs(), now_secs)) continue;
      // The adjustments go into a copy used only for scoring, so the list returns announcements as
      // they were published. An announced reputation of 0.8 with a score of 0.5 here counts as
      // 0.4; 2 announced requests plus 3 in hand count as 5.
      ShardAnnouncement seen = replica;
      seen.capabilities.reputation *= health.reputation(replica.peer_id);
      seen.capabilities.active_requests += health.in_flight(replica.peer_id);
      const double score = table.calculate_priority_score(seen, priority);
      // The map holds positions rather than pointers, because push_back may move the elements of
      // nodes.
      const auto [it, inserted] = index_of.emplace(replica.peer_id, nodes.size());
      if (inserted) {
        nodes.push_back(Scored{replica, score, health.is_down(replica.peer_id)});
      } else if (score > nodes[it->second].score) {
        nodes[it->second].announcement = replica;
        nodes[it->second].score = score;
      }
    }
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const Scored& a, const Scored& b) {
    if (a.down != b.down) return !a.down;
    return a.score > b.score;
  });
  std::vector<ShardAnnouncement> ranked;
  ranked.reserve(nodes.size());
  for (Scored& node : nodes) ranked.push_back(std::move(node.announcement));
  return ranked;
}

void put_preferred_first(std::vector<ShardAnnouncement>& ranked,
                         const std::vector<std::string>& preferred, const NodeHealth& health) {
  auto next = ranked.begin();
  for (const std::string& peer_id : preferred) {
    if (health.is_down(peer_id)) continue;
    const auto found = std::find_if(
        next, ranked.end(), [&](const ShardAnnouncement& a) { return a.peer_id == peer_id; });
    if (found == ranked.end()) continue;
    // Everything before next is already placed, and the rotation keeps the others in ranked order:
    // A B C D with D, B preferred becomes D A B C, then D B A C. A name given twice is not found
    // again, since the search starts at next.
    std::rotate(next, found, found + 1);
    ++next;
  }
}

std::uint64_t estimate_shard_memory_mb(const ShardAnnouncement& announcement) {
  if (announcement.total_shards == 0) return 0;
  // Four bytes per parameter, scaled by the quantization. For 7 billion parameters, a ratio of 0.5
  // and 4 shards this gives about 3337.9 MiB, returned as 3338.
  const double bytes = static_cast<double>(announcement.model_params_billions) * 1e9 * 4.0 *
                       static_cast<double>(announcement.quantization.memory_ratio());
  const double shard_mb = bytes / 1048576.0 / announcement.total_shards;
  if (!std::isfinite(shard_mb) || shard_mb <= 0.0) return 0;
  // An announcement is a peer's word; keep an absurd figure convertible.
  return static_cast<std::uint64_t>(std::ceil(std::min(shard_mb, 1e15)));
}

}  // namespace corvane
