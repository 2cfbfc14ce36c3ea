/*
 * Converts the cluster's command messages and node records from and to JSON, and computes node
 * scores and reputation. Each from_json parses the text strictly through read_text and hands the
 * value to the type's from_json_value, which reads it member by member with a JsonRecordReader and
 * lets finish return the record or an error. The to_json methods build an ordered object, so
 * members appear in the order they are assigned. Times and request ids come from a Clock the
 * caller passes in.
 */
#include "cluster/protocol/command_protocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Shared by the from_json methods. T must offer a static from_json_value that returns Result<T>; a
// parse error is returned before it is called.
template <class T>
p2p::Result<T> read_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  return T::from_json_value(*parsed);
}

// Sixteen or more logical processors count as a full CPU part.
constexpr double kCpuPartPerCore = 0.0625;
// The GPU part saturates at 24 GiB of memory and 10000 compute units.
constexpr double kFullGpuMemoryMb = 24576.0;
constexpr double kFullGpuComputeUnits = 10000.0;

// A total of 0 gives 0.0 instead of a division by zero, so a node that reports no total earns
// nothing for that part. 4096 of 8192 gives 0.5.
double ratio_or_zero(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// ---- Command ----

namespace {

// An absent text becomes an explicit null, so the member is present in the output either way.
nlohmann::ordered_json optional_to_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The id is the clock's nanoseconds in decimal: a reading of 1700000000000000000 gives
// "req-1700000000000000000". The timestamp is in whole seconds. params starts empty and is filled
// through with_param.
Command Command::create(std::string command, std::string from, std::optional<std::string> to,
                        const Clock& clock) {
  Command c;
  c.command = std::move(command);
  c.request_id = "req-" + to_decimal(clock.unix_nanos());
  c.from = std::move(from);
  c.to = std::move(to);
  c.timestamp = clock.unix_seconds();
  return c;
}

// Callable on an rvalue only, so it chains straight after create: each call moves the command on
// to the next. A key given twice keeps the later value.
Command Command::with_param(std::string key, nlohmann::json value) && {
  params.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

p2p::Result<std::string> Command::to_json() const {
  nlohmann::ordered_json out;
  out["command"] = command;
  out["request_id"] = request_id;
  out["from"] = from;
  out["to"] = optional_to_json(to);
  out["timestamp"] = timestamp;
  // Goes through the plain json type, whose objects are sorted by key, so params are written by
  // name and not in the order they were added.
  out["params"] = json(params);
  return dump_json_compact(out);
}

p2p::Result<Command> Command::from_json(std::string_view text) { return read_text<Command>(text); }

// The members are read without checks in between; finish decides at the end whether the command or
// an error is returned. A member added to the record needs its name in kFields and a line in
// to_json too.
p2p::Result<Command> Command::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 6> kFields{"command",   "request_id", "from",
                                                           "to",        "timestamp",  "params"};
  JsonRecordReader r(value, "command", kFields);
  Command c;
  c.command = r.string("command");
  c.request_id = r.string("request_id");
  c.from = r.string("from");
  c.to = r.optional_string("to");
  c.timestamp = r.u64("timestamp");
  c.params = r.object("params");
  return r.finish(std::move(c));
}

// ---- CommandResponse ----

std::string_view to_string(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Success: return "success";
    case ResponseStatus::Error: return "error";
    case ResponseStatus::Timeout: return "timeout";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "error";
}

// Compares against to_string, so the spellings live in one place. The match is exact: "Success"
// gives nullopt. A new status must join this list or it can be written but not read back.
std::optional<ResponseStatus> parse_response_status(std::string_view text) {
  for (auto status : {ResponseStatus::Success, ResponseStatus::Error, ResponseStatus::Timeout}) {
    if (text == to_string(status)) return status;
  }
  return std::nullopt;
}

// Sets result and leaves error empty; failure does the reverse. to_json then writes the empty one
// as null.
CommandResponse CommandResponse::success(std::string command, std::string request_id,
                                         std::string from, std::string to,
                                         nlohmann::json::object_t result, const Clock& clock) {
  CommandResponse r;
  r.command = std::move(command);
  r.request_id = std::move(request_id);
  r.from = std::move(from);
  r.to = std::move(to);
  r.timestamp = clock.unix_seconds();
  r.status = ResponseStatus::Success;
  r.result = std::move(result);
  return r;
}

// The status is Error; a response with status Timeout has to be set up by the caller.
CommandResponse CommandResponse::failure(std::string command, std::string request_id,
                                         std::string from, std::string to, std::string error,
                                         const Clock& clock) {
  CommandResponse r;
  r.command = std::move(command);
  r.request_id = std::move(request_id);
  r.from = std::move(from);
  r.to = std::move(to);
  r.timestamp = clock.unix_seconds();
  r.status = ResponseStatus::Error;
  r.error = std::move(error);
  return r;
}

p2p::Result<std::string> CommandResponse::to_json() const {
  nlohmann::ordered_json out;
  out["command"] = command;
  out["request_id"] = request_id;
  out["from"] = from;
  out["to"] = to;
  out["timestamp"] = timestamp;
  out["status"] = to_string(status);
  // An empty result object is still written as {}, distinct from null, which stands for no result
  // at all.
  out["result"] = result ? nlohmann::ordered_json(json(*result)) : nlohmann::ordered_json(nullptr);
  out["error"] = optional_to_json(error);
  return dump_json_compact(out);
}

p2p::Result<CommandResponse> CommandResponse::from_json(std::string_view text) {
  return read_text<CommandResponse>(text);
}

p2p::Result<CommandResponse> CommandResponse::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 8> kFields{
      "command", "request_id", "from", "to", "timestamp", "status", "result", "error"};
  JsonRecordReader r(value, "command response", kFields);
  CommandResponse c;
  c.command = r.string("command");
  c.request_id = r.string("request_id");
  c.from = r.string("from");
  c.to = r.string("to");
  c.timestamp = r.u64("timestamp");
  std::string status = r.string("status");
  // The text is judged only if the reads so far succeeded; after a failed read, status may hold
  // nothing worth complaining about.
  if (r.ok()) {
    if (auto parsed = parse_response_status(status)) {
      c.status = *parsed;
    } else {
      r.fail(r.member_error("status", "must be \"success\", \"error\" or \"timeout\", got \"" +
                                          status + "\""));
    }
  }
  // Both members are read whatever the status says, so a parsed success may still carry an error
  // text.
  c.result = r.optional_object("result");
  c.error = r.optional_string("error");
  return r.finish(std::move(c));
}

// ---- NodeWeights ----

bool NodeWeights::validate() const {
  // The six weights should add up to 1. The tolerance of 0.01 absorbs rounding, both in written
  // decimals and in the floating-point sum: 0.995 passes, 1.02 does not. Parsing does not call
  // this check.
  double sum = cpu_weight + memory_weight + disk_weight + latency_weight + reputation_weight +
               gpu_weight;
  return std::abs(sum - 1.0) < 0.01;
}

p2p::Result<NodeWeights> NodeWeights::from_json(std::string_view text) {
  return read_text<NodeWeights>(text);
}

p2p::Result<NodeWeights> NodeWeights::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 6> kFields{
      "cpu_weight", "memory_weight", "disk_weight", "latency_weight", "reputation_weight",
      "gpu_weight"};
  JsonRecordReader r(value, "node weights", kFields);
  NodeWeights w;
  w.cpu_weight = r.f64("cpu_weight");
  w.memory_weight = r.f64("memory_weight");
  w.disk_weight = r.f64("disk_weight");
  w.latency_weight = r.f64("latency_weight");
  w.reputation_weight = r.f64("reputation_weight");
  w.gpu_weight = r.f64("gpu_weight");
  return r.finish(w);
}

// ---- NodeCapabilities ----

NodeCapabilities NodeCapabilities::default_cpu_only() {
  // Only the core count comes from the machine; the rest are fixed figures. hardware_concurrency
  // may return 0 when the count is unknown, hence the floor of 1.
  NodeCapabilities c;
  c.cpu_cores = std::max(1u, std::thread::hardware_concurrency());
  c.cpu_usage = 0.0;
  c.cpu_frequency_ghz = 2.5;
  c.memory_total_mb = 8192;
  c.memory_available_mb = 4096;
  c.disk_total_mb = 500000;
  c.disk_available_mb = 250000;
  c.latency_ms = 50.0;
  c.reputation = 1.0;
  c.gpu_memory_mb = 0;
  c.gpu_usage = 0.0;
  c.gpu_compute_units = 0;
  c.gpu_available = false;
  return c;
}

// Weighted sum of six parts, where a higher part means a better node. With weights that add up to
// 1 and every part between 0 and 1, the score lies between 0 and 1 too.
double NodeCapabilities::calculate_score(const NodeWeights& weights) const {
  // Idle share times size: 8 cores at 20 % usage give 0.8 * 0.5 = 0.4. Beyond 16 cores only the
  // usage still matters.
  double cpu = (1.0 - cpu_usage / 100.0) * std::min(cpu_cores * kCpuPartPerCore, 1.0);
  double memory = ratio_or_zero(memory_available_mb, memory_total_mb);
  double disk = ratio_or_zero(disk_available_mb, disk_total_mb);
  // Falls smoothly and never reaches 0: 0 ms gives 1, 50 ms about 0.67, 100 ms 0.5.
  double latency = 1.0 / (latency_ms / 100.0 + 1.0);
  double rep = std::clamp(reputation, 0.0, 1.0);
  double gpu = 0.0;
  // Without this test, a node with no GPU would earn the 0.2 for an idle one. 12288 MB, 5000 units
  // and 50 % usage give 0.25 + 0.15 + 0.1 = 0.5.
  if (gpu_available && gpu_memory_mb != 0) {
    gpu = 0.5 * std::min(static_cast<double>(gpu_memory_mb) / kFullGpuMemoryMb, 1.0) +
          0.3 * std::min(static_cast<double>(gpu_compute_units) / kFullGpuComputeUnits, 1.0) +
          0.2 * (1.0 - gpu_usage / 100.0);
  }
  return weights.cpu_weight * cpu + weights.memory_weight * memory + weights.disk_weight * disk +
         weights.latency_weight * latency + weights.reputation_weight * rep +
         weights.gpu_weight * gpu;
}

p2p::Result<NodeCapabilities> NodeCapabilities::from_json(std::string_view text) {
  return read_text<NodeCapabilities>(text);
}

// The core and compute-unit counts are read as 32-bit numbers, the memory and disk sizes as 64-bit
// ones.
p2p::Result<NodeCapabilities> NodeCapabilities::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 13> kFields{
      "cpu_cores",     "cpu_usage",         "cpu_frequency_ghz", "memory_total_mb",
      "memory_available_mb", "disk_total_mb", "disk_available_mb", "latency_ms",
      "reputation",    "gpu_memory_mb",     "gpu_usage",         "gpu_compute_units",
      "gpu_available"};
  JsonRecordReader r(value, "node capabilities", kFields);
  NodeCapabilities c;
  c.cpu_cores = r.u32("cpu_cores");
  c.cpu_usage = r.f64("cpu_usage");
  c.cpu_frequency_ghz = r.f64("cpu_frequency_ghz");
  c.memory_total_mb = r.u64("memory_total_mb");
  c.memory_available_mb = r.u64("memory_available_mb");
  c.disk_total_mb = r.u64("disk_total_mb");
  c.disk_available_mb = r.u64("disk_available_mb");
  c.latency_ms = r.f64("latency_ms");
  c.reputation = r.f64("reputation");
  c.gpu_memory_mb = r.u64("gpu_memory_mb");
  c.gpu_usage = r.f64("gpu_usage");
  c.gpu_compute_units = r.u32("gpu_compute_units");
  c.gpu_available = r.boolean("gpu_available");
  return r.finish(c);
}

// ---- ReputationData ----

ReputationData ReputationData::create(const Clock& clock) {
  // Sets only the time; the other members keep the defaults of the type.
  ReputationData r;
  r.last_updated = clock.unix_seconds();
  return r;
}

// Every call counts as a request and refreshes last_updated. Response time and quality matter only
// on success; a failure leaves the average untouched.
void ReputationData::update(bool succeeded, double response_time, double quality,
                            const Clock& clock) {
  ++total_requests;
  if (succeeded) {
    // n is the number of successes before this one, so it must be read before the increment. Two
    // successes averaging 100 and a new time of 160 give (2 * 100 + 160) / 3 = 120.
    auto n = static_cast<double>(successful_requests);
    avg_response_time = (n * avg_response_time + response_time) / (n + 1.0);
    ++successful_requests;
    // fmin, not std::min: a NaN quality must not turn the score into NaN.
    score = std::fmin(score + 0.01 + quality * 0.02, 1.0);
  } else {
    ++failed_requests;
    // A failure costs 0.05, more than the 0.03 a success of quality 1 earns. The floor is 0, so
    // 0.03 drops to 0 and not below.
    score = std::fmax(score - 0.05, 0.0);
  }
  last_updated = clock.unix_seconds();
}

p2p::Result<ReputationData> ReputationData::from_json(std::string_view text) {
  return read_text<ReputationData>(text);
}

// The counters are taken as sent: nothing here checks that successes and failures add up to
// total_requests.
p2p::Result<ReputationData> ReputationData::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 6> kFields{
      "score", "total_requests", "successful_requests", "failed_requests", "avg_response_time",
      "last_updated"};
  JsonRecordReader r(value, "reputation data", kFields);
  ReputationData d;
  d.score = r.f64("score");
  d.total_requests = r.u64("total_requests");
  d.successful_requests = r.u64("successful_requests");
  d.failed_requests = r.u64("failed_requests");
  d.avg_response_time = r.f64("avg_response_time");
  d.last_updated = r.u64("last_updated");
  return r.finish(d);
}

}  // namespace corvane
