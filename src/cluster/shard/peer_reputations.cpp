/*
 * Keeps a bounded table of peer ratings. update() finds or creates a peer's record and lets
 * ReputationData work out the new score, using the clock given at construction. A new peer
 * arriving at a full table pushes out the record with the smallest last_updated.
 */
#include "cluster/shard/peer_reputations.hpp"

#include <algorithm>

namespace corvane::shard_listener {

// Returns a copy, which outlives a later removal of the peer; asking never creates a record.
std::optional<ReputationData> PeerReputations::find(const std::string& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// The reference points into the map and holds until this peer is forgotten.
const ReputationData& PeerReputations::update(const std::string& peer, bool succeeded, double response_time_ms,
                                              double quality) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Room is made before the insertion, so the newcomer cannot be the one dropped.
    if (peers_.size() >= kMaxPeers) forget_oldest();
    it = peers_.emplace(peer, ReputationData::create(*clock_)).first;
  }
  it->second.update(succeeded, response_time_ms, std::clamp(quality, 0.0, 1.0), *clock_);
  return it->second;
}

void PeerReputations::forget_oldest() {
  auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.last_updated < b.second.last_updated;
  });
  if (oldest != peers_.end()) peers_.erase(oldest);
}

nlohmann::json reputation_json(const ReputationData& data) {
  return nlohmann::json{{"score", data.score},
                        {"total_requests", data.total_requests},
                        {"successful_requests", data.successful_requests},
                        {"failed_requests", data.failed_requests},
                        {"avg_response_time", data.avg_response_time},
                        {"last_updated", data.last_updated}};
}

}  // namespace corvane::shard_listener
