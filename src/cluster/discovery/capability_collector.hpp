#pragma once
// What a shard node announces about its hardware and load, the single score
// that ranks replicas of a shard, and the collector that fills the command
// protocol's capability record from the environment and the GPU driver.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "cluster/common/json_writing.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// Fields are in wire order; every node of a cluster reads them by these names.
struct ShardCapabilities {
  std::uint32_t cpu_cores = 0;
  double cpu_usage = 0.0;  // percent, 0 to 100
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t gpu_memory_mb = 0;
  std::uint32_t gpu_compute_units = 0;
  double gpu_usage = 0.0;  // percent
  bool gpu_available = false;
  double latency_ms = 0.0;
  double reputation = 0.0;  // 0 to 1
  bool shard_loaded = false;
  std::uint32_t active_requests = 0;
  std::uint32_t max_concurrent = 0;

  // This node's own record: its processor count, GPU memory from
  // NODE_GPU_MEMORY_MB (compute units from NODE_GPU_COMPUTE_UNITS, 5000 by
  // default) and fixed figures for the rest.
  static ShardCapabilities detect();

  // Higher is better. Weighs CPU, memory, latency, reputation and GPU terms,
  // then adds 0.1 for spare request slots and 0.1 for a loaded shard.
  double calculate_score(const NodeWeights& weights) const;

  // Writes the thirteen members, in field order, into an open writer.
  void write_json(CompactJsonWriter& writer) const;
  // Reads an object (members in any order, unknown ones skipped) or an
  // array of the thirteen values in field order.
  static p2p::Result<ShardCapabilities> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ShardCapabilities&, const ShardCapabilities&) = default;
};

// Collects this node's NodeCapabilities, probing the GPU with nvidia-smi when
// the environment does not say, and caches the result for a while. Owned by
// one node; calls must be serialised. collect() blocks while the probe runs.
class CapabilityCollector {
 public:
  static constexpr std::chrono::seconds kDefaultCacheLifetime{60};

  explicit CapabilityCollector(std::chrono::nanoseconds cache_lifetime = kDefaultCacheLifetime,
                               const Clock& clock = system_clock());

  // The cached record while it is younger than the cache lifetime; otherwise
  // a freshly collected one, which replaces the cache.
  NodeCapabilities collect();

 private:
  NodeCapabilities collect_now() const;

  std::optional<NodeCapabilities> cached_;
  std::optional<std::chrono::nanoseconds> collected_at_;
  std::chrono::nanoseconds cache_lifetime_;
  const Clock& clock_;
};

// GPU memory in MiB from the NVIDIA tool, or nothing when there is no usable
// GPU or the tool cannot be found, started or understood.
std::optional<std::uint64_t> probe_gpu_memory_mb();

}  // namespace corvane
