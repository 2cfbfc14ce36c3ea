#pragma once
// The JSON commands nodes send one another, their responses, and the small
// records that describe and rank nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// A request from one node to another: an operation name, its parameters and
// an id the response repeats. Written to JSON with the members in field order.
struct Command {
  std::string command;
  std::string request_id;
  std::string from;
  std::optional<std::string> to;  // none when the command has no target
  std::uint64_t timestamp = 0;    // seconds since the Unix epoch
  nlohmann::json::object_t params;

  // A command with no parameters, a request id "req-{nanoseconds since the
  // epoch}" and a timestamp from a second clock reading. Two commands made
  // within one tick of the clock share their request id.
  static Command create(std::string command, std::string from, std::optional<std::string> to,
                        const Clock& clock = system_clock());

  // Stores `value` under `key`, replacing an earlier value, and hands the
  // command back so that calls chain.
  Command with_param(std::string key, nlohmann::json value) &&;

  // Compact JSON text; fails when a text is not valid UTF-8.
  p2p::Result<std::string> to_json() const;
  // Reads a JSON object, or an array of the six members in field order.
  static p2p::Result<Command> from_json(std::string_view text);
  static p2p::Result<Command> from_json_value(const nlohmann::json& value);

  friend bool operator==(const Command&, const Command&) = default;
};

enum class ResponseStatus { Success, Error, Timeout };

// "success", "error" or "timeout".
std::string_view to_string(ResponseStatus status);
// Only the exact lower-case texts are recognised.
std::optional<ResponseStatus> parse_response_status(std::string_view text);

// The answer to a Command. Written to JSON with the members in field order.
struct CommandResponse {
  std::string command;     // operation name of the command answered
  std::string request_id;  // request id of the command answered
  std::string from;
  std::string to;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  ResponseStatus status = ResponseStatus::Success;
  std::optional<nlohmann::json::object_t> result;  // set on success only
  std::optional<std::string> error;                // set on failure only

  static CommandResponse success(std::string command, std::string request_id, std::string from,
                                 std::string to, nlohmann::json::object_t result,
                                 const Clock& clock = system_clock());
  static CommandResponse failure(std::string command, std::string request_id, std::string from,
                                 std::string to, std::string error,
                                 const Clock& clock = system_clock());

  // Compact JSON text; fails when a text is not valid UTF-8.
  p2p::Result<std::string> to_json() const;
  // Reads a JSON object, or an array of the eight members in field order.
  static p2p::Result<CommandResponse> from_json(std::string_view text);
  static p2p::Result<CommandResponse> from_json_value(const nlohmann::json& value);

  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// The six weights of a node's capability score, in the order the score adds
// its parts. The discovery table supplies the values.
struct NodeWeights {
  double cpu_weight = 0.0;
  double memory_weight = 0.0;
  double disk_weight = 0.0;
  double latency_weight = 0.0;
  double reputation_weight = 0.0;
  double gpu_weight = 0.0;

  // True when the weights sum to 1 within 0.01 (exclusive).
  bool validate() const;

  static p2p::Result<NodeWeights> from_json(std::string_view text);
  static p2p::Result<NodeWeights> from_json_value(const nlohmann::json& value);

  friend bool operator==(const NodeWeights&, const NodeWeights&) = default;
};

// A node's hardware and standing. Memory and disk figures are in MB.
struct NodeCapabilities {
  std::uint32_t cpu_cores = 0;
  double cpu_usage = 0.0;          // percent busy, 0 to 100
  double cpu_frequency_ghz = 0.0;  // informational; not part of the score
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t disk_total_mb = 0;
  std::uint64_t disk_available_mb = 0;
  double latency_ms = 0.0;
  double reputation = 0.0;  // 0 to 1
  std::uint64_t gpu_memory_mb = 0;
  double gpu_usage = 0.0;  // percent busy, 0 to 100
  std::uint32_t gpu_compute_units = 0;
  bool gpu_available = false;

  // A CPU-only node with this machine's processor count and typical figures
  // for everything else.
  static NodeCapabilities default_cpu_only();

  // Weighted sum of six partial scores, each between 0 and 1 for sensible
  // inputs.
  double calculate_score(const NodeWeights& weights) const;

  static p2p::Result<NodeCapabilities> from_json(std::string_view text);
  static p2p::Result<NodeCapabilities> from_json_value(const nlohmann::json& value);

  friend bool operator==(const NodeCapabilities&, const NodeCapabilities&) = default;
};

// A node's running reputation.
struct ReputationData {
  double score = 1.0;  // 0 to 1
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  // Mean response time of the successful requests, in the caller's unit.
  double avg_response_time = 0.0;
  std::uint64_t last_updated = 0;  // seconds since the Unix epoch

  // A fresh record: full score, no requests, stamped now.
  static ReputationData create(const Clock& clock = system_clock());

  // Counts one request. Success raises the score by 0.01 + quality * 0.02
  // (capped at 1) and folds the response time into the mean; failure lowers
  // it by 0.05 (floored at 0).
  void update(bool succeeded, double response_time, double quality,
              const Clock& clock = system_clock());

  static p2p::Result<ReputationData> from_json(std::string_view text);
  static p2p::Result<ReputationData> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ReputationData&, const ReputationData&) = default;
};

}  // namespace corvane
