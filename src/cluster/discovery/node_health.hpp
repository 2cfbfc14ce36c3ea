#pragma once
// What the coordinator has learnt about each shard node from its own
// requests: a running reputation, whether the node is down (it failed, timed
// out or disconnected lately), and how many requests it has in hand from us.
// The ranking of nodes reads all three. A plain single-owner record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"

namespace corvane {

class NodeHealth {
 public:
  // Nodes remembered at most; the least recently heard of without requests
  // in hand are forgotten first.
  static constexpr std::size_t kMaxNodes = 4096;

  // The clock must outlive the record.
  NodeHealth(const Clock& clock, std::chrono::milliseconds down_period);

  // The node answered: its reputation rises and a down mark is lifted.
  void record_success(const std::string& peer_id, double response_ms);
  // The node answered with an error: its reputation falls, but it is up.
  void record_error_answer(const std::string& peer_id);
  // The node failed, timed out or disconnected: its reputation falls and it
  // counts as down for the down period.
  void mark_down(const std::string& peer_id);

  bool is_down(const std::string& peer_id) const;
  // The reputation score, 1.0 for a node never heard of.
  double reputation(const std::string& peer_id) const;
  const ReputationData* find(const std::string& peer_id) const;

  // Requests the coordinator has sent to the node and not yet seen end.
  void begin_request(const std::string& peer_id);
  void end_request(const std::string& peer_id);
  std::uint32_t in_flight(const std::string& peer_id) const;

  std::size_t size() const { return nodes_.size(); }

 private:
  struct Entry {
    ReputationData reputation;
    std::optional<std::chrono::nanoseconds> down_until;  // on the monotonic clock
    std::uint32_t in_flight = 0;
  };

  Entry& entry(const std::string& peer_id);
  void forget_one_idle();

  const Clock* clock_;
  std::chrono::milliseconds down_period_;
  std::unordered_map<std::string, Entry> nodes_;
};

}  // namespace corvane
