#pragma once
// The records and enumerations with which a node plans inference over a shard
// pipeline: requests and responses, the errors and states of the pipeline
// coordinator, its strategies for a pipeline that is not complete, and its
// statistics. All of them have a JSON form; tagged unions are written with
// the variant name as the only member (a variant without fields as the bare
// name, e.g. "Cancelled").

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

struct InferenceRequest {
  static constexpr std::uint32_t kDefaultMaxTokens = 256;
  static constexpr float kDefaultTemperature = 0.7f;
  static constexpr float kDefaultTopP = 0.9f;

  std::string request_id;  // a random UUID in canonical lower-case form
  std::string prompt;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch
  std::uint32_t max_tokens = kDefaultMaxTokens;
  float temperature = kDefaultTemperature;
  float top_p = kDefaultTopP;
  // Peers the caller wants the request served by, most wanted first;
  // nothing when any node will do.
  std::optional<std::vector<std::string>> preferred_nodes;
  // How many times the coordinator has tried the request again.
  std::uint32_t retry_count = 0;
  // The model to run; empty for the one the serving node announces.
  std::string model_name;
  // The GGUF file the serving node should load; nothing lets the node choose.
  std::optional<std::string> model_path;
  // How many nodes share the prompt: 1 sends it whole to one node, more
  // split it into that many fragments, each served by a node of its own.
  std::uint32_t fragments = 1;
  // How long a node may run the request, in seconds; nothing leaves the
  // node's own limit.
  std::optional<std::uint32_t> timeout_secs;

  // A request for `prompt` with a fresh random (version 4) UUID and the
  // default sampling settings.
  static InferenceRequest create(std::string prompt, const Clock& clock = system_clock());

  nlohmann::ordered_json to_json() const;
  static p2p::Result<InferenceRequest> from_json_value(const nlohmann::json& value);

  friend bool operator==(const InferenceRequest&, const InferenceRequest&) = default;
};

// How long one shard's node took with a request.
struct ShardLatency {
  std::string peer_id;
  std::uint32_t shard_id = 0;
  double latency_ms = 0.0;

  nlohmann::ordered_json to_json() const;
  static p2p::Result<ShardLatency> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ShardLatency&, const ShardLatency&) = default;
};

struct InferenceResponse {
  std::string request_id;
  std::string output;
  std::string model_name;
  // The peer that served the request alone; nothing when the pipeline did.
  std::optional<std::string> fallback_node;
  std::vector<ShardLatency> shard_latencies;  // in pipeline order
  std::uint32_t tokens_generated = 0;
  double total_latency_ms = 0.0;

  nlohmann::ordered_json to_json() const;
  static p2p::Result<InferenceResponse> from_json_value(const nlohmann::json& value);

  friend bool operator==(const InferenceResponse&, const InferenceResponse&) = default;
};

struct PipelineError {
  struct Timeout {
    std::uint64_t waited_secs = 0;
    std::vector<std::uint32_t> missing_shards;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct NoFallback {
    std::string reason;
    friend bool operator==(const NoFallback&, const NoFallback&) = default;
  };
  struct ShardLoadFailed {
    std::uint32_t shard_id = 0;
    std::string error;
    friend bool operator==(const ShardLoadFailed&, const ShardLoadFailed&) = default;
  };
  struct InferenceFailed {
    std::uint32_t shard_id = 0;
    std::string error;
    friend bool operator==(const InferenceFailed&, const InferenceFailed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Internal {
    std::string message;
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  using Variant = std::variant<Timeout, NoFallback, ShardLoadFailed, InferenceFailed, Cancelled,
                               Internal>;

  Variant value;

  // "Timeout after 30s waiting for shards: [1, 3]", "No fallback available:
  // {reason}", "Failed to load shard {id}: {error}", "Inference failed at
  // shard {id}: {error}", "Request cancelled", "Internal error: {message}".
  std::string to_string() const;

  nlohmann::ordered_json to_json() const;
  static p2p::Result<PipelineError> from_json_value(const nlohmann::json& value);

  friend bool operator==(const PipelineError&, const PipelineError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PipelineError& error) {
    return out << error.to_string();
  }
};

struct CoordinatorState {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct WaitingForShards {
    std::vector<std::uint32_t> shard_ids;
    friend bool operator==(const WaitingForShards&, const WaitingForShards&) = default;
  };
  struct LoadingShards {
    std::vector<std::uint32_t> shard_ids;
    friend bool operator==(const LoadingShards&, const LoadingShards&) = default;
  };
  struct FallbackMode {
    std::string detail;
    friend bool operator==(const FallbackMode&, const FallbackMode&) = default;
  };
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  using Variant = std::variant<Ready, WaitingForShards, LoadingShards, FallbackMode, Unavailable>;

  Variant value;

  // The state of a coordinator that has not started: Unavailable, "Initializing".
  static CoordinatorState initializing();

  nlohmann::ordered_json to_json() const;
  static p2p::Result<CoordinatorState> from_json_value(const nlohmann::json& value);

  friend bool operator==(const CoordinatorState&, const CoordinatorState&) = default;
};

// What the coordinator does while the pipeline lacks shards.
struct PipelineStrategy {
  // Wait for the missing shards to be announced, checking again at an
  // interval, and give up with a timeout.
  struct WaitAndRetry {
    std::uint64_t timeout_secs = 30;         // how long one request waits
    std::uint64_t retry_interval_ms = 1000;  // how often the table is looked at again
    friend bool operator==(const WaitAndRetry&, const WaitAndRetry&) = default;
  };
  // Ask nodes to load the missing shards ("LOAD_SHARD"), within a memory
  // budget.
  struct DynamicLoading {
    // The estimated size of all shards one request asks to be loaded stays
    // within this many MiB.
    std::uint64_t memory_budget_mb = 16384;
    std::uint32_t max_concurrent_loads = 2;  // "LOAD_SHARD" commands in flight at once
    friend bool operator==(const DynamicLoading&, const DynamicLoading&) = default;
  };
  // Hand the whole request to one node with enough free memory.
  struct SingleNodeFallback {
    std::uint64_t min_memory_mb = 4096;
    friend bool operator==(const SingleNodeFallback&, const SingleNodeFallback&) = default;
  };
  // Wait a while; then fall back to one capable node if there is one, and
  // otherwise load the missing shards within the budget.
  struct Adaptive {
    // Seconds the pipeline may stay incomplete before requests stop waiting
    // (counted from when it was first seen incomplete, not per request).
    std::uint64_t wait_timeout_secs = 30;
    // MiB a node must have free to serve a request alone.
    std::uint64_t fallback_min_memory_mb = 4096;
    // MiB of estimated shard size that may be loaded for one request when no
    // node can serve it alone.
    std::uint64_t load_memory_budget_mb = 16384;
    friend bool operator==(const Adaptive&, const Adaptive&) = default;
  };
  // Start local shard nodes for the missing shards.
  struct SpawnNodes {
    std::uint32_t max_nodes = 4;  // local shard nodes running at once
    // How long a request waits for the started nodes to be announced.
    std::uint64_t startup_timeout_secs = 60;
    friend bool operator==(const SpawnNodes&, const SpawnNodes&) = default;
  };
  using Variant =
      std::variant<WaitAndRetry, DynamicLoading, SingleNodeFallback, Adaptive, SpawnNodes>;

  Variant value;

  // The built-in strategy: Adaptive, waiting 30 s, falling back to a node
  // with at least 4096 MiB free, loading within 16384 MiB.
  static PipelineStrategy default_strategy();

  nlohmann::ordered_json to_json() const;
  static p2p::Result<PipelineStrategy> from_json_value(const nlohmann::json& value);

  friend bool operator==(const PipelineStrategy&, const PipelineStrategy&) = default;
};

struct CoordinatorStats {
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t fallback_requests = 0;
  std::uint64_t timed_out_requests = 0;
  std::uint64_t shards_loaded = 0;
  std::uint64_t nodes_spawned = 0;
  double avg_latency_ms = 0.0;  // over the successful requests

  nlohmann::ordered_json to_json() const;
  static p2p::Result<CoordinatorStats> from_json_value(const nlohmann::json& value);

  friend bool operator==(const CoordinatorStats&, const CoordinatorStats&) = default;
};

}  // namespace corvane
