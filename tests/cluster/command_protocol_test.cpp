/*
 * Pins down how a node's capabilities are scored, which weight sets are valid, how a reputation
 * record moves with each request outcome, and how these records are read from JSON. Two helpers
 * supply shared values, a weight set and a node with a fixed core count; the scoring tests combine
 * them and the JSON tests compare parsed records against them. Reputation tests take their time
 * from a TestClock, so expected timestamps are exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cluster/command_protocol.hpp"

namespace corvane {
namespace {

// In the order cpu, memory, disk, latency, reputation, gpu; the sum is 1.
NodeWeights discovery_weights() { return NodeWeights{0.25, 0.2, 0.1, 0.15, 0.2, 0.1}; }

// The default promises only at least one core, so the count is fixed here to make scores exact: 8
// of 16 cores gives a cpu part of 0.5.
NodeCapabilities eight_core_default() {
  NodeCapabilities c = NodeCapabilities::default_cpu_only();
  c.cpu_cores = 8;
  return c;
}

TEST(NodeCapabilitiesTest, DefaultCpuOnlyHasTheDocumentedFigures) {
  NodeCapabilities c = NodeCapabilities::default_cpu_only();
  EXPECT_GE(c.cpu_cores, 1u);
  EXPECT_EQ(c.cpu_usage, 0.0);
  EXPECT_EQ(c.cpu_frequency_ghz, 2.5);
  EXPECT_EQ(c.memory_total_mb, 8192u);
  EXPECT_EQ(c.memory_available_mb, 4096u);
  EXPECT_EQ(c.disk_total_mb, 500000u);
  EXPECT_EQ(c.disk_available_mb, 250000u);
  EXPECT_EQ(c.latency_ms, 50.0);
  EXPECT_EQ(c.reputation, 1.0);
  EXPECT_EQ(c.gpu_memory_mb, 0u);
  EXPECT_EQ(c.gpu_usage, 0.0);
  EXPECT_EQ(c.gpu_compute_units, 0u);
  EXPECT_FALSE(c.gpu_available);
}

// Weighted: 0.25 * 0.5 + 0.2 * 0.5 + 0.1 * 0.5 + 0.15 * 2/3 + 0.2 * 1 + 0.1 * 0 = 0.125 + 0.1 +
// 0.05 + 0.1 + 0.2 = 0.575.
TEST(NodeCapabilitiesTest, EightCoreDefaultScoresAsTheWorkedExample) {
  // cpu 0.5, memory 0.5, disk 0.5, latency 2/3, reputation 1, gpu 0.
  EXPECT_NEAR(eight_core_default().calculate_score(discovery_weights()), 0.575, 1e-12);
}

// Each weight alone picks out one part of the score.
TEST(NodeCapabilitiesTest, EachPartFollowsItsFormula) {
  // `setup` changes a fresh eight-core default, so a case spells out only what differs from it.
  struct Case {
    const char* name;
    NodeWeights weights;
    void (*setup)(NodeCapabilities&);
    double expected;
  };
  // The first case is (1 - 50/100) * 4/16 = 0.125. The latency figures fit 100 / (100 + ms): 50 ms
  // gives 2/3 and 100 ms gives 0.5. A total of 0 must score 0 and not divide by zero.
  const Case cases[] = {
      {"cpu half busy, 4 cores", {1, 0, 0, 0, 0, 0},
       [](NodeCapabilities& c) { c.cpu_cores = 4; c.cpu_usage = 50; }, 0.5 * 0.25},
      {"cpu caps at 16 cores", {1, 0, 0, 0, 0, 0},
       [](NodeCapabilities& c) { c.cpu_cores = 64; }, 1.0},
      {"memory total 0", {0, 1, 0, 0, 0, 0},
       [](NodeCapabilities& c) { c.memory_total_mb = 0; }, 0.0},
      {"disk total 0", {0, 0, 1, 0, 0, 0},
       [](NodeCapabilities& c) { c.disk_total_mb = 0; }, 0.0},
      {"disk quarter free", {0, 0, 1, 0, 0, 0},
       [](NodeCapabilities& c) { c.disk_available_mb = 125000; }, 0.25},
      {"latency 100 ms", {0, 0, 0, 1, 0, 0},
       [](NodeCapabilities& c) { c.latency_ms = 100; }, 0.5},
      {"reputation above 1 clamps", {0, 0, 0, 0, 1, 0},
       [](NodeCapabilities& c) { c.reputation = 3.0; }, 1.0},
      {"reputation below 0 clamps", {0, 0, 0, 0, 1, 0},
       [](NodeCapabilities& c) { c.reputation = -2.0; }, 0.0},
      {"gpu present without memory", {0, 0, 0, 0, 0, 1},
       [](NodeCapabilities& c) { c.gpu_available = true; c.gpu_compute_units = 5000; }, 0.0},
      {"gpu memory but not available", {0, 0, 0, 0, 0, 1},
       [](NodeCapabilities& c) { c.gpu_memory_mb = 24576; }, 0.0},
      {"gpu half of everything", {0, 0, 0, 0, 0, 1},
       [](NodeCapabilities& c) {
         // The expected 0.5 is what averaging three halves gives; multiplying them would give
         // 0.125.
         c.gpu_available = true; c.gpu_memory_mb = 12288; c.gpu_compute_units = 5000;
         c.gpu_usage = 50;
       }, 0.5},
      {"gpu saturates", {0, 0, 0, 0, 0, 1},
       [](NodeCapabilities& c) {
         // Memory and compute units are both well over twice those of the case above, and usage
         // stays at 0, so the part stops at its cap.
         c.gpu_available = true; c.gpu_memory_mb = 80000; c.gpu_compute_units = 20000;
       }, 1.0},
      {"frequency takes no part", {1, 1, 1, 1, 1, 1},
       [](NodeCapabilities& c) { c.cpu_frequency_ghz = 100.0; },
       0.5 + 0.5 + 0.5 + 2.0 / 3.0 + 1.0},
  };
  for (const Case& tc : cases) {
    // Built anew for each case, so that one setup cannot leak into the next.
    NodeCapabilities c = eight_core_default();
    tc.setup(c);
    EXPECT_NEAR(c.calculate_score(tc.weights), tc.expected, 1e-12) << tc.name;
  }
}

TEST(NodeWeightsTest, ValidateAcceptsSumsStrictlyWithinOneHundredth) {
  EXPECT_TRUE(discovery_weights().validate());
  // The sum is 0.8 + 0.1 + 0.105 = 1.005, which is off by 0.005 and passes. The next two sums,
  // 1.01 and 0.98, are off by 0.01 and 0.02 and fail.
  EXPECT_TRUE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.105}.validate()));
  EXPECT_FALSE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.11}.validate()));
  EXPECT_FALSE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.08}.validate()));
  EXPECT_FALSE(NodeWeights{}.validate());
  // A NaN weight makes the whole sum NaN. It has to count as invalid although NaN compares false
  // with every bound.
  EXPECT_FALSE((NodeWeights{std::nan(""), 0, 0, 0, 0, 1}.validate()));
}

TEST(ReputationDataTest, CreateStampsTheClock) {
  TestClock clock;
  clock.set_unix_seconds(1'700'000'000);
  ReputationData r = ReputationData::create(clock);
  EXPECT_EQ(r.score, 1.0);
  EXPECT_EQ(r.total_requests, 0u);
  EXPECT_EQ(r.successful_requests, 0u);
  EXPECT_EQ(r.failed_requests, 0u);
  EXPECT_EQ(r.avg_response_time, 0.0);
  EXPECT_EQ(r.last_updated, 1'700'000'000u);
}

TEST(ReputationDataTest, SuccessRaisesScoreAndAveragesResponseTimes) {
  TestClock clock;
  clock.set_unix_seconds(100);
  ReputationData r = ReputationData::create(clock);
  r.score = 0.5;
  // Moved on after creation, so the 250 checked below can only come from an update.
  clock.set_unix_seconds(250);
  // A success adds 0.01 by itself, and the third argument of 0.5 adds another 0.01: 0.5 becomes
  // 0.52. The second update passes 0.0 and adds just the 0.01.
  r.update(true, 30.0, 0.5, clock);
  EXPECT_NEAR(r.score, 0.52, 1e-12);
  EXPECT_EQ(r.avg_response_time, 30.0);
  r.update(true, 60.0, 0.0, clock);
  EXPECT_NEAR(r.score, 0.53, 1e-12);
  // The mean over the two successes: (30 + 60) / 2.
  EXPECT_EQ(r.avg_response_time, 45.0);
  EXPECT_EQ(r.total_requests, 2u);
  EXPECT_EQ(r.successful_requests, 2u);
  EXPECT_EQ(r.failed_requests, 0u);
  EXPECT_EQ(r.last_updated, 250u);
}

TEST(ReputationDataTest, ScoreStaysWithinZeroAndOne) {
  TestClock clock;
  ReputationData r = ReputationData::create(clock);
  r.update(true, 1.0, 0.0, clock);
  EXPECT_EQ(r.score, 1.0);
  r.update(true, 1.0, 1.0, clock);
  EXPECT_EQ(r.score, 1.0);
  // A NaN here must not spread into the score, which stays at its upper bound.
  r.update(true, 1.0, std::numeric_limits<double>::quiet_NaN(), clock);
  EXPECT_EQ(r.score, 1.0);

  // A failure costs 0.05, so 0.03 would drop to -0.02 without the lower bound.
  r.score = 0.03;
  r.update(false, 999.0, 1.0, clock);
  EXPECT_EQ(r.score, 0.0);
  r.update(false, 999.0, 1.0, clock);
  EXPECT_EQ(r.score, 0.0);
}

TEST(ReputationDataTest, FailureLeavesTheMeanResponseTimeAlone) {
  TestClock clock;
  ReputationData r = ReputationData::create(clock);
  r.update(true, 10.0, 0.0, clock);
  clock.set_unix_seconds(42);
  r.update(false, 5000.0, 0.0, clock);
  // Averaging the failed request in would give (10 + 5000) / 2 = 2505.
  EXPECT_EQ(r.avg_response_time, 10.0);
  // The success leaves the score capped at 1.0, and the failure then takes off 0.05.
  EXPECT_NEAR(r.score, 0.95, 1e-12);
  EXPECT_EQ(r.total_requests, 2u);
  EXPECT_EQ(r.successful_requests, 1u);
  EXPECT_EQ(r.failed_requests, 1u);
  EXPECT_EQ(r.last_updated, 42u);
}

TEST(NodeRecordsJsonTest, ReadsObjectsAndPositionalArrays) {
  auto weights = NodeWeights::from_json(
      R"({"cpu_weight":0.25,"memory_weight":0.2,"disk_weight":0.1,"latency_weight":0.15,)"
      R"("reputation_weight":0.2,"gpu_weight":0.1})");
  ASSERT_TRUE(weights.ok()) << weights.error_message();
  EXPECT_EQ(*weights, discovery_weights());

  // In the array form a value's position decides its member, so reordering the members would
  // change what existing arrays mean. Whole numbers such as 50 also serve for latency_ms.
  auto caps = NodeCapabilities::from_json(
      "[8, 0, 2.5, 8192, 4096, 500000, 250000, 50, 1, 0, 0, 0, false]");
  ASSERT_TRUE(caps.ok()) << caps.error_message();
  EXPECT_EQ(*caps, eight_core_default());

  auto rep = ReputationData::from_json(
      R"({"score":0.5,"total_requests":3,"successful_requests":2,"failed_requests":1,)"
      R"("avg_response_time":12.5,"last_updated":1700000000})");
  ASSERT_TRUE(rep.ok()) << rep.error_message();
  EXPECT_EQ(rep->score, 0.5);
  EXPECT_EQ(rep->failed_requests, 1u);
  EXPECT_EQ(rep->last_updated, 1'700'000'000u);
}

TEST(NodeRecordsJsonTest, RejectsMissingWrongAndRepeatedMembers) {
  auto missing = NodeWeights::from_json(R"({"cpu_weight":1})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_message().find("\"memory_weight\""), std::string::npos);

  // 4294967296 is 2^32, one more than 32 bits hold. The error names the member even though the
  // array itself carries no names.
  auto too_many_cores = NodeCapabilities::from_json(
      "[4294967296, 0, 2.5, 8192, 4096, 500000, 250000, 50, 1, 0, 0, 0, false]");
  ASSERT_FALSE(too_many_cores.ok());
  EXPECT_NE(too_many_cores.error_message().find("\"cpu_cores\""), std::string::npos);

  // Both scores are valid on their own; the repetition alone fails the record, so neither value
  // quietly wins.
  auto twice = ReputationData::from_json(
      R"({"score":0.5,"score":0.9,"total_requests":3,"successful_requests":2,)"
      R"("failed_requests":1,"avg_response_time":12.5,"last_updated":1})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error_message().find("duplicate"), std::string::npos);

  EXPECT_FALSE(ReputationData::from_json("[1, 2, 3]").ok());
}

}  // namespace
}  // namespace corvane
