#pragma once
// What a shard node thinks of the peers it deals with: a ReputationData per
// peer, raised and lowered by how exchanges with that peer went (a download
// from a holder, a report from another node), read and reported through the
// GET_REPUTATION and UPDATE_REPUTATION commands.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"

namespace corvane::shard_listener {

class PeerReputations {
 public:
  // Peers other nodes can make us remember by reporting on them; past it the
  // record updated longest ago is forgotten.
  static constexpr std::size_t kMaxPeers = 4096;

  explicit PeerReputations(const Clock& clock = system_clock()) : clock_(&clock) {}

  // The peer's record, or nothing when it was never rated.
  std::optional<ReputationData> find(const std::string& peer) const;
  // Counts one exchange with the peer; `quality` from 0 to 1.
  const ReputationData& update(const std::string& peer, bool succeeded, double response_time_ms, double quality);

  const std::map<std::string, ReputationData>& all() const { return peers_; }

 private:
  void forget_oldest();

  const Clock* clock_;
  std::map<std::string, ReputationData> peers_;
};

// The record as JSON, in the field names ReputationData::from_json_value reads.
nlohmann::json reputation_json(const ReputationData& data);

}  // namespace corvane::shard_listener
