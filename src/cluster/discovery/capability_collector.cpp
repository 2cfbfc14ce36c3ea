/*
 * Fills two capability records, scores one of them and carries that one to and from JSON. detect()
 * builds a ShardCapabilities from the processor count, the environment and fixed figures; the
 * collector builds a NodeCapabilities and also runs the GPU tool when the environment declares no
 * GPU. Both go through gpu_from_environment(), so a declared GPU reads the same in either record.
 * collect() keeps its last record and the time it was taken, with no lock around them.
 */
#include "cluster/discovery/capability_collector.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/json_reading.hpp"
#include "cluster/common/utf8.hpp"
#include "platform/process.hpp"

namespace corvane {

namespace {

constexpr std::uint32_t kDefaultGpuComputeUnits = 5000;

// Where the NVIDIA driver installs its tool on Windows. On systems where this
// is not an absolute path the tool is looked up on PATH instead.
constexpr std::string_view kWindowsNvidiaSmi =
    "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";

// hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps a node from
// announcing no processors.
std::uint32_t logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

struct GpuSetting {
  std::uint64_t memory_mb;
  std::uint32_t compute_units;
};

// NODE_GPU_MEMORY_MB, when it holds a number, declares a GPU; the compute
// units are only consulted then.
std::optional<GpuSetting> gpu_from_environment() {
  const std::optional<std::uint64_t> memory = env_u64("NODE_GPU_MEMORY_MB");
  // The test is for presence, not size: a declared 0 still marks the GPU available and keeps
  // collect_now() from probing, though calculate_score() gives it no GPU term.
  if (!memory) return std::nullopt;
  return GpuSetting{*memory, env_u32("NODE_GPU_COMPUTE_UNITS").value_or(kDefaultGpuComputeUnits)};
}

std::optional<std::filesystem::path> nvidia_smi_location() {
  const std::filesystem::path fixed(kWindowsNvidiaSmi);
  if (fixed.is_absolute()) {
    std::error_code ec;
    // A failed existence check counts as absent. Once the fixed path applies there is no fallback
    // to PATH.
    if (!std::filesystem::exists(fixed, ec) || ec) return std::nullopt;
    return fixed;
  }
  return platform::find_on_path("nvidia-smi");
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Blank text has no first character to keep; without this return, the subtraction below would
  // work on npos.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

ShardCapabilities ShardCapabilities::detect() {
  ShardCapabilities c;
  c.cpu_cores = logical_processors();
  c.cpu_usage = 0.0;
  c.memory_total_mb = 16384;
  c.memory_available_mb = 8192;
  if (const std::optional<GpuSetting> gpu = gpu_from_environment()) {
    c.gpu_memory_mb = gpu->memory_mb;
    c.gpu_compute_units = gpu->compute_units;
    c.gpu_available = true;
  }
  c.gpu_usage = 0.0;
  c.latency_ms = 0.0;
  c.reputation = 1.0;
  c.shard_loaded = false;
  c.active_requests = 0;
  c.max_concurrent = 4;
  return c;
}

double ShardCapabilities::calculate_score(const NodeWeights& weights) const {
  // Sixteen or more logical processors earn the full CPU term.
  const double cpu = (1.0 - cpu_usage / 100.0) * std::min(cpu_cores * 0.0625, 1.0);
  // The divisor is at least 1, so a record with zero total memory does not divide by zero. The
  // figures from detect() give 8192 / 16384 = 0.5.
  const double memory = static_cast<double>(memory_available_mb) /
                        static_cast<double>(std::max<std::uint64_t>(memory_total_mb, 1));
  // Falls from 1 at 0 ms to 0.5 at 100 ms and 0.25 at 300 ms, without reaching zero.
  const double latency = 1.0 / (1.0 + latency_ms / 100.0);
  // from_json_value() does no range check of its own, so a peer announcing a reputation of 50 is
  // held to 1 here.
  const double rep = std::clamp(reputation, 0.0, 1.0);
  double gpu = 0.0;
  if (gpu_available && gpu_memory_mb != 0) {
    // The three parts add up to at most 1 while usage stays within 0 to 100: 12288 MB, 5000 units
    // and 50 percent usage give 0.25 + 0.15 + 0.1 = 0.5.
    gpu = std::min(static_cast<double>(gpu_memory_mb) / 24576.0, 1.0) * 0.5 +
          std::min(static_cast<double>(gpu_compute_units) / 10000.0, 1.0) * 0.3 +
          (1.0 - gpu_usage / 100.0) * 0.2;
  }
  // One active request of four leaves 0.75. More active requests than slots make the term
  // negative: 6 of 4 gives -0.5, which takes 0.05 off the score. A limit of 0 is treated as 1.
  const double load = 1.0 - static_cast<double>(active_requests) /
                                static_cast<double>(std::max<std::uint32_t>(max_concurrent, 1));
  return weights.cpu_weight * cpu + weights.memory_weight * memory +
         weights.latency_weight * latency + weights.reputation_weight * rep +
         weights.gpu_weight * gpu + 0.1 * load + (shard_loaded ? 0.1 : 0.0);
}

void ShardCapabilities::write_json(CompactJsonWriter& w) const {
  // Names and order must stay in step with kFields in from_json_value(), which the reader also
  // uses for the array form.
  w.begin_object();
  w.key("cpu_cores");
  w.u64(cpu_cores);
  w.key("cpu_usage");
  w.f64(cpu_usage);
  w.key("memory_total_mb");
  w.u64(memory_total_mb);
  w.key("memory_available_mb");
  w.u64(memory_available_mb);
  w.key("gpu_memory_mb");
  w.u64(gpu_memory_mb);
  w.key("gpu_compute_units");
  w.u64(gpu_compute_units);
  w.key("gpu_usage");
  w.f64(gpu_usage);
  w.key("gpu_available");
  w.boolean(gpu_available);
  w.key("latency_ms");
  w.f64(latency_ms);
  w.key("reputation");
  w.f64(reputation);
  w.key("shard_loaded");
  w.boolean(shard_loaded);
  w.key("active_requests");
  w.u64(active_requests);
  w.key("max_concurrent");
  w.u64(max_concurrent);
  w.end_object();
}

p2p::Result<ShardCapabilities> ShardCapabilities::from_json_value(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 13> kFields{
      "cpu_cores",  "cpu_usage",    "memory_total_mb", "memory_available_mb", "gpu_memory_mb",
      "gpu_compute_units", "gpu_usage", "gpu_available", "latency_ms", "reputation",
      "shard_loaded", "active_requests", "max_concurrent"};
  // The getters hand back plain values, so the record is filled in full first and finish() alone
  // decides whether the caller gets it or an error.
  JsonRecordReader r(value, "shard capabilities", kFields);
  ShardCapabilities c;
  c.cpu_cores = r.u32("cpu_cores");
  c.cpu_usage = r.f64("cpu_usage");
  c.memory_total_mb = r.u64("memory_total_mb");
  c.memory_available_mb = r.u64("memory_available_mb");
  c.gpu_memory_mb = r.u64("gpu_memory_mb");
  c.gpu_compute_units = r.u32("gpu_compute_units");
  c.gpu_usage = r.f64("gpu_usage");
  c.gpu_available = r.boolean("gpu_available");
  c.latency_ms = r.f64("latency_ms");
  c.reputation = r.f64("reputation");
  c.shard_loaded = r.boolean("shard_loaded");
  c.active_requests = r.u32("active_requests");
  c.max_concurrent = r.u32("max_concurrent");
  return r.finish(c);
}

std::optional<std::uint64_t> probe_gpu_memory_mb() {
  const std::optional<std::filesystem::path> tool = nvidia_smi_location();
  if (!tool) return std::nullopt;
  const auto run = platform::run_process(
      *tool, {"--query-gpu=memory.total", "--format=csv,noheader,nounits"});
  // run.ok() has to come first, since the other tests look inside the result. Truncated output is
  // refused because a cut-off number could still parse as a smaller one.
  if (!run.ok() || !run->exited || run->exit_code != 0 || run->stdout_truncated ||
      !is_valid_utf8(run->stdout_text)) {
    return std::nullopt;
  }
  // One GPU prints one number; several print one line each, which is not a
  // single number and so counts as no usable reading.
  return parse_strict_u64(trim_ascii_whitespace(run->stdout_text));
}

CapabilityCollector::CapabilityCollector(std::chrono::nanoseconds cache_lifetime,
                                         const Clock& clock)
    : cache_lifetime_(cache_lifetime), clock_(clock) {}

NodeCapabilities CapabilityCollector::collect() {
  const std::chrono::nanoseconds now = clock_.monotonic();
  // The comparison is strict: with a 60 s lifetime, a record finished at 100 s is returned at 159
  // s and collected again at 160 s.
  if (cached_ && collected_at_ && now - *collected_at_ < cache_lifetime_) return *cached_;
  cached_ = collect_now();
  // The cache age counts from the end of the collection, which may have
  // waited for the GPU tool.
  collected_at_ = clock_.monotonic();
  return *cached_;
}

NodeCapabilities CapabilityCollector::collect_now() const {
  NodeCapabilities c;
  // The environment wins, and the tool is then not started at all. When neither source gives a
  // figure, the GPU fields keep their defaults.
  if (const std::optional<GpuSetting> gpu = gpu_from_environment()) {
    c.gpu_memory_mb = gpu->memory_mb;
    c.gpu_compute_units = gpu->compute_units;
    c.gpu_available = true;
  } else if (const std::optional<std::uint64_t> memory = probe_gpu_memory_mb()) {
    c.gpu_memory_mb = *memory;
    // The query asks the tool for memory only, so the compute units take the same default as an
    // environment that leaves them out.
    c.gpu_compute_units = kDefaultGpuComputeUnits;
    c.gpu_available = true;
  }
  c.cpu_cores = logical_processors();
  // A placeholder load figure until real sampling exists: it cycles 0..99.
  c.cpu_usage = static_cast<double>(clock_.unix_seconds() % 100);
  c.cpu_frequency_ghz = 2.5;
  c.memory_total_mb = 8192;
  c.memory_available_mb = 4096;
  c.disk_total_mb = 1000000;
  c.disk_available_mb = 500000;
  c.latency_ms = 0.0;
  c.reputation = 1.0;
  c.gpu_usage = 0.0;
  return c;
}

}  // namespace corvane
