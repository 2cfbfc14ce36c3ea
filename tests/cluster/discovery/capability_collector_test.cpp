/*
 * Checks how a node describes its own hardware, first as shard capabilities and then as node
 * capabilities gathered by a caching collector. The shard tests build a record with detect() or by
 * hand, then score it or pass it through JSON writing and strict parsing. The collector tests
 * steer three inputs: two environment variables, a fake nvidia-smi script in a temporary PATH
 * directory, and a manual clock that decides when a cached result is stale. Both halves share the
 * environment, so a test has to set or clear the GPU variables before it detects or collects
 * anything.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cluster/discovery/capability_collector.hpp"
#include "cluster/common/json_reading.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The weights stand in the order CPU, memory, disk, latency, reputation, GPU, and add up to 1.
// Changing one shifts the expected totals in the score tests below, which are written out as
// numbers.
constexpr NodeWeights kDefaultWeights{0.15, 0.15, 0.05, 0.2, 0.2, 0.25};

// The standard lets hardware_concurrency() return 0 when the count is unknown, so the expected
// value is raised to 1.
std::uint32_t machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// What detect() gives on a 16-core machine without a GPU.
ShardCapabilities sixteen_core_node() {
  // Clearing the variable keeps a GPU configured on the test machine out of the result. Only the
  // core count is then overridden, so the memory, latency and reputation that detect() fills in
  // also enter the score tests.
  ScopedEnv env{{"NODE_GPU_MEMORY_MB", std::nullopt}};
  ShardCapabilities c = ShardCapabilities::detect();
  c.cpu_cores = 16;
  return c;
}

// The compute units are set here while the memory is unset, to show that memory alone decides
// whether a GPU is declared.
TEST(ShardCapabilitiesDetectTest, FixedFiguresAndProcessorCount) {
  ScopedEnv env{{"NODE_GPU_MEMORY_MB", std::nullopt}, {"NODE_GPU_COMPUTE_UNITS", "9000"}};
  ShardCapabilities c = ShardCapabilities::detect();
  EXPECT_EQ(c.cpu_cores, machine_cores());
  EXPECT_EQ(c.cpu_usage, 0.0);
  EXPECT_EQ(c.memory_total_mb, 16384u);
  EXPECT_EQ(c.memory_available_mb, 8192u);
  EXPECT_EQ(c.gpu_memory_mb, 0u);
  EXPECT_EQ(c.gpu_compute_units, 0u);  // not read without GPU memory
  EXPECT_FALSE(c.gpu_available);
  EXPECT_EQ(c.gpu_usage, 0.0);
  EXPECT_EQ(c.latency_ms, 0.0);
  EXPECT_EQ(c.reputation, 1.0);
  EXPECT_FALSE(c.shard_loaded);
  EXPECT_EQ(c.active_requests, 0u);
  EXPECT_EQ(c.max_concurrent, 4u);
}

// The two variables are not treated alike. Bad memory text drops the GPU altogether, while bad
// units keep it and fall back to 5000. A leading plus sign is accepted, a leading space is not,
// and 4294967296 is 2^32, one more than a 32-bit count can hold.
TEST(ShardCapabilitiesDetectTest, GpuComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> memory;
    std::optional<std::string> units;
    bool available;
    std::uint64_t memory_mb;
    std::uint32_t compute_units;
  };
  const Case cases[] = {
      {"8192", std::nullopt, true, 8192, 5000},
      {"+8192", "7000", true, 8192, 7000},
      {"0", "7000", true, 0, 7000},            // zero memory still declares a GPU
      {"24576", "bad", true, 24576, 5000},     // unparsable units fall back
      {"24576", "4294967296", true, 24576, 5000},
      {"24576", "-1", true, 24576, 5000},
      {"lots", "7000", false, 0, 0},           // unparsable memory: no GPU at all
      {" 8192", std::nullopt, false, 0, 0},
      {"-8192", std::nullopt, false, 0, 0},
      {"\xff", std::nullopt, false, 0, 0},
      {std::nullopt, "7000", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Built afresh in each pass, so a nullopt entry really means unset and nothing from the
    // previous case remains.
    ScopedEnv env{{"NODE_GPU_MEMORY_MB", c.memory}, {"NODE_GPU_COMPUTE_UNITS", c.units}};
    ShardCapabilities got = ShardCapabilities::detect();
    SCOPED_TRACE(c.memory.value_or("(unset)") + " / " + c.units.value_or("(unset)"));
    EXPECT_EQ(got.gpu_available, c.available);
    EXPECT_EQ(got.gpu_memory_mb, c.memory_mb);
    EXPECT_EQ(got.gpu_compute_units, c.compute_units);
  }
}

// The total is 0.15 for CPU (16 idle cores), 0.15 * 8192/16384 = 0.075 for memory, 0.2 for zero
// latency, 0.2 for full reputation, nothing for the GPU, and 0.1 for having all slots free: 0.725.
// A loaded shard adds a flat 0.1, outside the weights.
TEST(ShardCapabilitiesScoreTest, DetectedSixteenCoreNode) {
  ShardCapabilities c = sixteen_core_node();
  EXPECT_NEAR(c.calculate_score(kDefaultWeights), 0.725, 1e-12);
  c.shard_loaded = true;
  EXPECT_NEAR(c.calculate_score(kDefaultWeights), 0.825, 1e-12);
}

// Each case changes a fresh 16-core node and states the total as a difference from 0.725, so a
// failure points at one term. The total itself is not clamped: usage of 200% turns the CPU term
// from 0.15 into -0.15, and 8 requests on 4 slots turn the slot bonus from 0.1 into -0.1. Zero
// memory or zero slots must not cause a division by zero.
TEST(ShardCapabilitiesScoreTest, TermsFollowTheirFormulas) {
  struct Case {
    const char* what;
    void (*change)(ShardCapabilities&);
    double expected;
  };
  // Base: 0.725 from the detected 16-core node; each case states the new total.
  const Case cases[] = {
      {"8 cores is half the CPU term", [](ShardCapabilities& c) { c.cpu_cores = 8; }, 0.725 - 0.075},
      {"64 cores is capped", [](ShardCapabilities& c) { c.cpu_cores = 64; }, 0.725},
      {"50% CPU busy", [](ShardCapabilities& c) { c.cpu_usage = 50; }, 0.725 - 0.075},
      {"CPU over 100% goes negative", [](ShardCapabilities& c) { c.cpu_usage = 200; }, 0.725 - 0.3},
      {"zero total memory", [](ShardCapabilities& c) { c.memory_total_mb = 0; c.memory_available_mb = 0; },
       0.725 - 0.075},
      {"100 ms latency halves its term", [](ShardCapabilities& c) { c.latency_ms = 100; }, 0.725 - 0.1},
      {"reputation 1.7 counts as 1", [](ShardCapabilities& c) { c.reputation = 1.7; }, 0.725},
      {"reputation -0.3 counts as 0", [](ShardCapabilities& c) { c.reputation = -0.3; }, 0.725 - 0.2},
      {"full GPU", [](ShardCapabilities& c) {
         c.gpu_available = true; c.gpu_memory_mb = 24576; c.gpu_compute_units = 10000; }, 0.725 + 0.25},
      {"GPU beyond the caps", [](ShardCapabilities& c) {
         c.gpu_available = true; c.gpu_memory_mb = 49152; c.gpu_compute_units = 20000; }, 0.725 + 0.25},
      {"half a GPU, half busy", [](ShardCapabilities& c) {
         // Size and load are blended, not multiplied: half the memory, half the units and half the
         // time free give half the weight, 0.125. A product of size and idle share would give
         // 0.0625.
         c.gpu_available = true; c.gpu_memory_mb = 12288; c.gpu_compute_units = 5000; c.gpu_usage = 50; },
       0.725 + 0.25 * 0.5},
      {"GPU with no memory scores nothing", [](ShardCapabilities& c) {
         c.gpu_available = true; c.gpu_memory_mb = 0; c.gpu_compute_units = 10000; }, 0.725},
      {"GPU memory without availability", [](ShardCapabilities& c) {
         c.gpu_available = false; c.gpu_memory_mb = 24576; }, 0.725},
      {"all slots busy", [](ShardCapabilities& c) { c.active_requests = 4; }, 0.725 - 0.1},
      {"overloaded", [](ShardCapabilities& c) { c.active_requests = 8; }, 0.725 - 0.2},
      {"no slots, no requests", [](ShardCapabilities& c) { c.max_concurrent = 0; }, 0.725},
      {"no slots, one request", [](ShardCapabilities& c) { c.max_concurrent = 0; c.active_requests = 1; },
       0.725 - 0.1},
  };
  for (const Case& c : cases) {
    ShardCapabilities node = sixteen_core_node();
    c.change(node);
    EXPECT_NEAR(node.calculate_score(kDefaultWeights), c.expected, 1e-12) << c.what;
  }
  // The disk weight has nothing to weigh.
  NodeWeights disk_only{0, 0, 1.0, 0, 0, 0};
  // The record has no disk figures, so a weight of 1.0 on disk adds nothing and what remains is
  // the 0.1 for free slots.
  EXPECT_NEAR(sixteen_core_node().calculate_score(disk_only), 0.1, 1e-12);
}

// The values differ from what detect() gives in nearly all fields, so a member that is skipped or
// swapped while reading shows up in the comparison.
ShardCapabilities sample_capabilities() {
  ShardCapabilities c;
  c.cpu_cores = 12;
  c.cpu_usage = 37.5;
  c.memory_total_mb = 65536;
  c.memory_available_mb = 30000;
  c.gpu_memory_mb = 24576;
  c.gpu_compute_units = 8000;
  c.gpu_usage = 0.1;
  c.gpu_available = true;
  c.latency_ms = 12.0;
  c.reputation = 0.95;
  c.shard_loaded = true;
  c.active_requests = 2;
  c.max_concurrent = 4;
  return c;
}

// ASSERT macros need a function returning void, so a failed write is recorded with EXPECT and
// yields an empty string, which then fails the caller's comparison too. finish() is called on an
// rvalue, so the writer is used up here.
std::string write(const ShardCapabilities& c) {
  CompactJsonWriter w;
  c.write_json(w);
  auto text = std::move(w).finish();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// A syntax error from the parser and a bad member from the conversion come back through the same
// result type, so callers check one error message for both.
p2p::Result<ShardCapabilities> read(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  return ShardCapabilities::from_json_value(*parsed);
}

TEST(ShardCapabilitiesJsonTest, WritesThirteenMembersInOrder) {
  EXPECT_EQ(write(sample_capabilities()),
            R"({"cpu_cores":12,"cpu_usage":37.5,"memory_total_mb":65536,)"
            R"("memory_available_mb":30000,"gpu_memory_mb":24576,"gpu_compute_units":8000,)"
            R"("gpu_usage":0.1,"gpu_available":true,"latency_ms":12.0,"reputation":0.95,)"
            R"("shard_loaded":true,"active_requests":2,"max_concurrent":4})");
  ShardCapabilities odd = sample_capabilities();
  // JSON has no infinity, so it is written as null. The reader refuses null for this member, as a
  // case further down shows, so such a record does not survive a round trip.
  odd.latency_ms = std::numeric_limits<double>::infinity();
  EXPECT_NE(write(odd).find(R"("latency_ms":null,)"), std::string::npos);
}

TEST(ShardCapabilitiesJsonTest, ReadsObjectsInAnyOrderAndArrays) {
  // Equality is exact, so fractions such as 0.1 and 0.95 must be written with enough digits to
  // read back as the same double.
  auto round = read(write(sample_capabilities()));
  ASSERT_TRUE(round.ok()) << round.error_message();
  EXPECT_EQ(*round, sample_capabilities());

  // An unknown member is skipped, even when its value is nested, and a whole number such as 12 is
  // accepted where a floating-point value is expected.
  auto shuffled = read(
      R"({"max_concurrent":4,"extra":{"x":[1]},"active_requests":2,"shard_loaded":true,)"
      R"("reputation":0.95,"latency_ms":12,"gpu_available":true,"gpu_usage":0.1,)"
      R"("gpu_compute_units":8000,"gpu_memory_mb":24576,"memory_available_mb":30000,)"
      R"("memory_total_mb":65536,"cpu_usage":37.5,"cpu_cores":12})");
  ASSERT_TRUE(shuffled.ok()) << shuffled.error_message();
  EXPECT_EQ(*shuffled, sample_capabilities());

  // In the array form position replaces the name, so the values must follow the order in which the
  // members are written.
  auto array = read("[12,37.5,65536,30000,24576,8000,0.1,true,12.0,0.95,true,2,4]");
  ASSERT_TRUE(array.ok()) << array.error_message();
  EXPECT_EQ(*array, sample_capabilities());
}

// Integer members are judged by their notation as well as their value: 12.0 and 1e1 are refused
// though both are whole. The two large numbers are 2^32 and 2^64, each one past the range of its
// field. A short array is reported by the expected count, 13.
TEST(ShardCapabilitiesJsonTest, RejectsBadMembersNamingThem) {
  const std::string good = write(sample_capabilities());
  // The text to replace must occur in the good JSON. Otherwise find() returns npos and replace()
  // throws std::out_of_range, so a change in the sample values needs the same change in the cases.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* mentions;
  };
  const Case cases[] = {
      {replaced(R"("cpu_cores":12,)", ""), "cpu_cores"},
      {replaced(R"("cpu_cores":12,)", R"("cpu_cores":12,"cpu_cores":12,)"), "cpu_cores"},
      {replaced(R"("cpu_cores":12)", R"("cpu_cores":12.0)"), "cpu_cores"},
      {replaced(R"("cpu_cores":12)", R"("cpu_cores":1e1)"), "cpu_cores"},
      {replaced(R"("cpu_cores":12)", R"("cpu_cores":-12)"), "cpu_cores"},
      {replaced(R"("cpu_cores":12)", R"("cpu_cores":4294967296)"), "cpu_cores"},
      {replaced(R"("memory_total_mb":65536)", R"("memory_total_mb":18446744073709551616)"),
       "memory_total_mb"},
      {replaced(R"("gpu_available":true)", R"("gpu_available":1)"), "gpu_available"},
      {replaced(R"("cpu_usage":37.5)", R"("cpu_usage":"37.5")"), "cpu_usage"},
      {replaced(R"("latency_ms":12.0)", R"("latency_ms":null)"), "latency_ms"},
      {"[12,37.5,65536]", "13"},
      {"\"capabilities\"", "shard capabilities"},
  };
  for (const Case& c : cases) {
    auto got = read(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error_message().find(c.mentions), std::string::npos)
        << c.text << " -> " << got.error_message();
  }
}

// Members are constructed in declaration order, and env_ reads the path of tools_, so tools_ must
// stay declared first. PATH is replaced rather than extended, which keeps a real nvidia-smi on the
// machine from being found. The clock starts at a second count ending in 42, which the CPU figure
// below depends on.
class CapabilityCollectorTest : public ::testing::Test {
 protected:
  // An empty PATH directory by default: no GPU tool unless a test adds one.
  CapabilityCollectorTest()
      : env_{{"NODE_GPU_MEMORY_MB", std::nullopt},
             {"NODE_GPU_COMPUTE_UNITS", std::nullopt},
             {"PATH", tools_.path().string()}} {
    clock_.set_unix_seconds(1'700'000'042);
  }

  void install_nvidia_smi(const std::string& body) { tools_.write_script("nvidia-smi", body); }

  TempDir tools_;
  ScopedEnv env_;
  TestClock clock_;
};

// The memory figures are half of those that detect() reports for a shard, so the two sets of
// expectations are not interchangeable.
TEST_F(CapabilityCollectorTest, FillsTheFixedFiguresAndALoadPlaceholder) {
  CapabilityCollector collector(std::chrono::seconds(60), clock_);
  NodeCapabilities c = collector.collect();
  EXPECT_EQ(c.cpu_cores, machine_cores());
  EXPECT_EQ(c.cpu_usage, 42.0);  // Unix seconds modulo 100
  EXPECT_EQ(c.cpu_frequency_ghz, 2.5);
  EXPECT_EQ(c.memory_total_mb, 8192u);
  EXPECT_EQ(c.memory_available_mb, 4096u);
  EXPECT_EQ(c.disk_total_mb, 1000000u);
  EXPECT_EQ(c.disk_available_mb, 500000u);
  EXPECT_EQ(c.latency_ms, 0.0);
  EXPECT_EQ(c.reputation, 1.0);
  EXPECT_EQ(c.gpu_usage, 0.0);
  EXPECT_FALSE(c.gpu_available);
  EXPECT_EQ(c.gpu_memory_mb, 0u);
  EXPECT_EQ(c.gpu_compute_units, 0u);
}

// The lifetime is a half-open interval: at 10 s minus 1 ns the old copy is returned, at exactly 10
// s a new one is made. The changed CPU figure, 42 to 52 after ten seconds, proves that the whole
// record was rebuilt and not just its GPU part.
TEST_F(CapabilityCollectorTest, CachesForItsLifetimeOnly) {
  CapabilityCollector collector(std::chrono::seconds(10), clock_);
  const NodeCapabilities first = collector.collect();
  // Changes within the lifetime are not seen: the copy is returned as it was.
  env_.set("NODE_GPU_MEMORY_MB", "4096");
  clock_.advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  const NodeCapabilities cached = collector.collect();
  EXPECT_EQ(cached, first);
  EXPECT_EQ(cached.cpu_usage, 42.0);

  clock_.advance(std::chrono::nanoseconds(1));  // exactly the lifetime: stale
  const NodeCapabilities fresh = collector.collect();
  EXPECT_TRUE(fresh.gpu_available);
  EXPECT_EQ(fresh.gpu_memory_mb, 4096u);
  EXPECT_EQ(fresh.cpu_usage, 52.0);

  // With a lifetime of zero even a second call at the same instant collects again. The first call
  // sees the 4096 MB still set, so a reused copy would report a GPU.
  CapabilityCollector uncached(std::chrono::seconds(0), clock_);
  uncached.collect();
  env_.set("NODE_GPU_MEMORY_MB", std::nullopt);
  EXPECT_FALSE(uncached.collect().gpu_available);
}

TEST_F(CapabilityCollectorTest, EnvironmentTakesPrecedenceOverTheTool) {
  // The tool would answer 16384, so reading 2048 shows that its answer was not used.
  install_nvidia_smi("echo 16384");
  env_.set("NODE_GPU_MEMORY_MB", "2048");
  env_.set("NODE_GPU_COMPUTE_UNITS", "1234");
  NodeCapabilities c = CapabilityCollector(std::chrono::seconds(0), clock_).collect();
  EXPECT_TRUE(c.gpu_available);
  EXPECT_EQ(c.gpu_memory_mb, 2048u);
  EXPECT_EQ(c.gpu_compute_units, 1234u);
}

TEST_F(CapabilityCollectorTest, ProbesTheToolWithItsTwoArguments) {
  const auto args_file = tools_.path() / "args";
  // The script writes its arguments one per line, so an argument split or joined by quoting would
  // change the file. The spaces around 24576 are trimmed from tool output, whereas the same
  // padding in the environment variable makes it invalid.
  install_nvidia_smi("printf '%s\\n' \"$@\" > '" + args_file.string() + "'; echo ' 24576 '");
  env_.set("NODE_GPU_MEMORY_MB", "many");  // unparsable: the tool decides
  env_.set("NODE_GPU_COMPUTE_UNITS", "1234");  // not read on this path
  NodeCapabilities c = CapabilityCollector(std::chrono::seconds(0), clock_).collect();
  EXPECT_TRUE(c.gpu_available);
  EXPECT_EQ(c.gpu_memory_mb, 24576u);
  EXPECT_EQ(c.gpu_compute_units, 5000u);
  std::ifstream in(args_file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "--query-gpu=memory.total\n--format=csv,noheader,nounits\n");
}

// Most scripts print a plausible 8192 or come close to it, so the exit status, the signal and the
// full text all have to be examined. A zero lifetime and a new collector per pass keep an earlier
// reading from hiding a failure.
TEST_F(CapabilityCollectorTest, EveryProbeFailureMeansNoGpu) {
  const char* bodies[] = {
      "echo 8192; exit 1",           // non-zero exit
      "echo 8192; echo 8192",        // one line per GPU is not one number
      "echo 'No devices were found'",
      "echo",                        // nothing
      "printf '%s\\n' -8192",
      "printf '\\377'",              // not UTF-8
      "echo 8192; kill -9 $$",       // killed
  };
  for (const char* body : bodies) {
    install_nvidia_smi(body);
    NodeCapabilities c = CapabilityCollector(std::chrono::seconds(0), clock_).collect();
    EXPECT_FALSE(c.gpu_available) << body;
    EXPECT_EQ(c.gpu_memory_mb, 0u) << body;
    EXPECT_EQ(c.gpu_compute_units, 0u) << body;
  }
  // A file of that name that cannot be run, and no file at all.
  std::filesystem::permissions(tools_.path() / "nvidia-smi", std::filesystem::perms::owner_read);
  EXPECT_FALSE(CapabilityCollector(std::chrono::seconds(0), clock_).collect().gpu_available);
  std::filesystem::remove(tools_.path() / "nvidia-smi");
  // Called directly, the probe reports a missing tool as an empty optional rather than as zero
  // memory.
  EXPECT_FALSE(probe_gpu_memory_mb().has_value());
}

}  // namespace
}  // namespace corvane
