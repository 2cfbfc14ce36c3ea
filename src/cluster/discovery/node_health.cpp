/*
 * Keeps one entry per peer id: a running reputation, an optional down deadline and a count of open
 * requests. The recording calls and begin_request go through entry(), which creates a missing
 * entry and may forget another to make room. The queries and end_request only look up, so asking
 * about an unknown peer never grows the map.
 */
#include "cluster/discovery/node_health.hpp"

namespace corvane {
namespace {

// A proper answer counts as of middling quality: the coordinator cannot
// judge the text, only that it came.
constexpr double kAnswerQuality = 0.5;

}  // namespace

NodeHealth::NodeHealth(const Clock& clock, std::chrono::milliseconds down_period)
    : clock_(&clock), down_period_(down_period) {}

NodeHealth::Entry& NodeHealth::entry(const std::string& peer_id) {
  auto it = nodes_.find(peer_id);
  if (it != nodes_.end()) return it->second;
  // Room is made before the insert, so the new entry cannot be the one forgotten. If every node
  // has requests in hand, none is forgotten and the map grows past kMaxNodes.
  if (nodes_.size() >= kMaxNodes) forget_one_idle();
  return nodes_.emplace(peer_id, Entry{ReputationData::create(*clock_), std::nullopt, 0})
      .first->second;
}

void NodeHealth::forget_one_idle() {
  auto oldest = nodes_.end();
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    // Forgetting a node with open requests would lose their count, which rank_nodes adds to the
    // node's load.
    if (it->second.in_flight != 0) continue;
    if (oldest == nodes_.end() ||
        it->second.reputation.last_updated < oldest->second.reputation.last_updated) {
      oldest = it;
    }
  }
  if (oldest != nodes_.end()) nodes_.erase(oldest);
}

void NodeHealth::record_success(const std::string& peer_id, double response_ms) {
  Entry& e = entry(peer_id);
  e.reputation.update(true, response_ms, kAnswerQuality, *clock_);
  e.down_until.reset();
}

void NodeHealth::record_error_answer(const std::string& peer_id) {
  // down_until stays as it is: an error answer neither sets nor lifts a down mark.
  entry(peer_id).reputation.update(false, 0.0, 0.0, *clock_);
}

void NodeHealth::mark_down(const std::string& peer_id) {
  Entry& e = entry(peer_id);
  e.reputation.update(false, 0.0, 0.0, *clock_);
  e.down_until = clock_->monotonic() + down_period_;
}

bool NodeHealth::is_down(const std::string& peer_id) const {
  const auto it = nodes_.find(peer_id);
  // The mark lapses by itself: set at 100 s with a 30 s period, it holds at 129 s and no longer at
  // 130 s.
  return it != nodes_.end() && it->second.down_until &&
         clock_->monotonic() < *it->second.down_until;
}

double NodeHealth::reputation(const std::string& peer_id) const {
  const auto it = nodes_.find(peer_id);
  return it == nodes_.end() ? 1.0 : it->second.reputation.score;
}

const ReputationData* NodeHealth::find(const std::string& peer_id) const {
  const auto it = nodes_.find(peer_id);
  return it == nodes_.end() ? nullptr : &it->second.reputation;
}

void NodeHealth::begin_request(const std::string& peer_id) { ++entry(peer_id).in_flight; }

void NodeHealth::end_request(const std::string& peer_id) {
  const auto it = nodes_.find(peer_id);
  // The entry may be absent or already at zero; the test keeps the unsigned count from wrapping.
  if (it != nodes_.end() && it->second.in_flight > 0) --it->second.in_flight;
}

std::uint32_t NodeHealth::in_flight(const std::string& peer_id) const {
  const auto it = nodes_.find(peer_id);
  return it == nodes_.end() ? 0 : it->second.in_flight;
}

}  // namespace corvane
