/*
 * Pins down the JSON form and the arithmetic of the protocol records: commands, responses, node
 * capabilities, weights and reputation data. Records are built in code or parsed from text, then
 * compared by field, by exact JSON or by a fragment of the error message. A TestClock set by hand
 * supplies the time, which makes request ids and timestamps predictable. Parse results are
 * asserted to be ok before their value is used, and the table-driven tests attach the row's text
 * or name to a failure so that the bad row can be found.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cluster/protocol/command_protocol.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Whole seconds. Tests that need nanoseconds cast it to UnixNanos first and then multiply by
// 1'000'000'000.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(CommandTest, CreateBuildsRequestIdFromNanosecondsAndStampsSeconds) {
  TestClock clock;
  // The odd 123456789 nanoseconds must show up in the request id but vanish from the timestamp,
  // which keeps whole seconds only.
  clock.set_wall_nanos(static_cast<UnixNanos>(kNow) * 1'000'000'000 + 123'456'789);
  Command c = Command::create("GET_CAPABILITIES", "node-a", std::nullopt, clock);
  EXPECT_EQ(c.command, "GET_CAPABILITIES");
  EXPECT_EQ(c.from, "node-a");
  EXPECT_FALSE(c.to.has_value());
  EXPECT_EQ(c.request_id, "req-1700000000123456789");
  EXPECT_EQ(c.timestamp, static_cast<std::uint64_t>(kNow));
  EXPECT_TRUE(c.params.empty());

  // Same tick, same id: the id is only as fine as the clock.
  Command again = Command::create("GET_CAPABILITIES", "node-a", "node-b", clock);
  EXPECT_EQ(again.request_id, c.request_id);
  EXPECT_EQ(again.to, "node-b");
}

// UINT64_MAX * 10 + 5 is 184467440737095516155, a 21-digit count that 64 bits can't hold, so an id
// made from a narrowed value would show other digits. Divided by 1'000'000'000 it gives
// 184467440737 seconds, which fits the 64-bit timestamp again.
TEST(CommandTest, RequestIdUsesTheFull128BitCount) {
  TestClock clock;
  // Past 2^64 nanoseconds (about the year 2554).
  clock.set_wall_nanos(static_cast<UnixNanos>(UINT64_MAX) * 10 + 5);
  Command c = Command::create("LIST_FILES", "n", std::nullopt, clock);
  EXPECT_EQ(c.request_id, "req-184467440737095516155");
  EXPECT_EQ(c.timestamp, 184467440737u);

  clock.set_wall_nanos(-5'000'000'000);  // before the epoch
  // A time before the epoch is clamped to 0 for both the id and the timestamp; a plain conversion
  // to unsigned would wrap to a huge number instead.
  Command early = Command::create("LIST_FILES", "n", std::nullopt, clock);
  EXPECT_EQ(early.request_id, "req-0");
  EXPECT_EQ(early.timestamp, 0u);
}

TEST(CommandTest, WithParamChainsAndReplaces) {
  TestClock clock(static_cast<UnixNanos>(kNow) * 1'000'000'000);
  Command c = Command::create("EXECUTE_TASK", "n", std::nullopt, clock)
                  .with_param("task_type", "ai_inference")
                  .with_param("max_tokens", 10)
                  .with_param("max_tokens", 20);
  // Three calls leave two entries, because setting max_tokens again replaces 10 with 20 rather
  // than adding a second value.
  EXPECT_EQ(c.params.size(), 2u);
  EXPECT_EQ(c.params.at("max_tokens"), json(20));
  EXPECT_EQ(c.params.at("task_type"), json("ai_inference"));
}

TEST(CommandTest, WritesCompactJsonInFieldOrder) {
  Command c;
  c.command = "LOAD_SHARD";
  c.request_id = "req-1";
  c.from = "coordinator";
  // The largest 64-bit value must be written digit for digit. Passing it through a double would
  // round it up to 18446744073709551616.
  c.timestamp = 18446744073709551615u;
  c.params = json::object_t{{"shard_id", 3}};
  auto text = c.to_json();
  ASSERT_TRUE(text.ok()) << text.error_message();
  // The text is compared exactly because the member order is part of the contract. A default
  // nlohmann::json object sorts its keys, which would put "from" before "request_id". An unset
  // target is written as null, not left out.
  EXPECT_EQ(*text,
            R"({"command":"LOAD_SHARD","request_id":"req-1","from":"coordinator","to":null,)"
            R"("timestamp":18446744073709551615,"params":{"shard_id":3}})");

  // The quotes inside the name make the round trip cover escaping as well, and the maximum
  // timestamp has to survive reading too.
  c.to = "node \"b\"";
  auto round = Command::from_json(*c.to_json());
  ASSERT_TRUE(round.ok()) << round.error_message();
  EXPECT_EQ(*round, c);
}

TEST(CommandTest, WritingInvalidUtf8IsAnErrorNotACrash) {
  Command c;
  c.command = "LIST_FILES";
  c.request_id = "r";
  c.from = "n";
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and nlohmann::json by default throws when
  // asked to write them. The failure has to reach the caller as a result with a message, not as an
  // exception.
  c.params = json::object_t{{"bad", std::string("\xff\xfe")}};
  auto text = c.to_json();
  ASSERT_FALSE(text.ok());
  EXPECT_FALSE(text.error_message().empty());
}

// Three spellings of the same command: "to" left out, "to" as null along with an unknown member
// and outer spaces, and a positional array. The array form has no names, so null holds the place
// of the target there.
TEST(CommandTest, ReadsAbsentOrNullTargetAsNone) {
  for (const char* text : {
           R"({"command":"LIST_FILES","request_id":"r","from":"a","timestamp":5,"params":{}})",
           R"( {"command":"LIST_FILES","request_id":"r","from":"a","to":null,"timestamp":5,"params":{},"extra":[1]} )",
           R"(["LIST_FILES","r","a",null,5,{}])",
       }) {
    auto c = Command::from_json(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error_message();
    EXPECT_FALSE(c->to.has_value()) << text;
    EXPECT_EQ(c->timestamp, 5u);
    // All three inputs write back as one canonical text: the unknown member is dropped and the
    // missing target becomes an explicit null.
    EXPECT_EQ(*c->to_json(),
              R"({"command":"LIST_FILES","request_id":"r","from":"a","to":null,"timestamp":5,"params":{}})");
  }
}

TEST(CommandTest, RejectsMalformedCommands) {
  // error_mentions is only a fragment, so the rest of the wording is free to change. Where a
  // member name is expected it includes its quotes, so "to" can't match by chance inside another
  // word.
  struct Case {
    const char* text;
    const char* error_mentions;
  };
  // Types are strict: 5.0 and 5e2 are whole numbers but count as floating point in JSON, so a
  // timestamp refuses them, and 18446744073709551616 is one more than 64 bits can hold. Repeated
  // keys are errors at the top level and inside params, where the JSON library alone would accept
  // them. The positional form needs exactly six elements, so five and seven both fail. Text after
  // a complete object is a parse error, as is empty input.
  const Case cases[] = {
      {R"({"request_id":"r","from":"a","timestamp":5,"params":{}})", "\"command\""},
      {R"({"command":"X","from":"a","timestamp":5,"params":{}})", "\"request_id\""},
      {R"({"command":"X","request_id":"r","timestamp":5,"params":{}})", "\"from\""},
      {R"({"command":"X","request_id":"r","from":"a","params":{}})", "\"timestamp\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5})", "\"params\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5,"params":[]})", "\"params\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5,"params":null})", "\"params\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":-1,"params":{}})", "\"timestamp\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5.0,"params":{}})", "\"timestamp\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5e2,"params":{}})", "\"timestamp\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":18446744073709551616,"params":{}})",
       "\"timestamp\""},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":"5","params":{}})", "\"timestamp\""},
      {R"({"command":7,"request_id":"r","from":"a","timestamp":5,"params":{}})", "\"command\""},
      {R"({"command":"X","request_id":"r","from":"a","to":3,"timestamp":5,"params":{}})", "\"to\""},
      {R"({"command":"X","command":"Y","request_id":"r","from":"a","timestamp":5,"params":{}})",
       "duplicate"},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5,"params":{"k":1,"k":2}})",
       "duplicate"},
      {R"(["X","r","a",null,5])", "array of 5"},
      {R"(["X","r","a",null,5,{},1])", "array of 7"},
      {R"("LIST_FILES")", "a string"},
      {R"({"command":"X","request_id":"r","from":"a","timestamp":5,"params":{}} {})", "parse"},
      {"", "parse"},
  };
  for (const Case& tc : cases) {
    auto c = Command::from_json(tc.text);
    // ASSERT ends the whole test at the first row that parses, since error_message() is only
    // meaningful for a failed result; a wrong message merely fails its own row and the loop goes
    // on.
    ASSERT_FALSE(c.ok()) << tc.text;
    EXPECT_NE(c.error_message().find(tc.error_mentions), std::string::npos)
        << tc.text << " gave: " << c.error_message();
  }
}

TEST(CommandTest, RejectsNestingBeyondTheLimit) {
  std::string deep = R"({"command":"X","request_id":"r","from":"a","timestamp":5,"params":{"k":)";
  // The brackets balance and "}}" closes params and the command, so the text is well-formed JSON
  // and depth is the only reason to refuse it. The check for "nesting" tells this apart from an
  // ordinary syntax error.
  deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
  auto c = Command::from_json(deep);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error_message().find("nesting"), std::string::npos);
}

TEST(CommandResponseTest, ConstructorsFillStatusAndClock) {
  // One nanosecond short of the next second: the timestamp must stay at 1700000000, which shows
  // that fractions are cut off and not rounded.
  TestClock clock(static_cast<UnixNanos>(kNow) * 1'000'000'000 + 999'999'999);
  auto ok = CommandResponse::success("GET_CAPABILITIES", "req-1", "node-b", "node-a",
                                     json::object_t{{"cores", 8}}, clock);
  EXPECT_EQ(ok.status, ResponseStatus::Success);
  EXPECT_EQ(ok.timestamp, static_cast<std::uint64_t>(kNow));
  ASSERT_TRUE(ok.result.has_value());
  EXPECT_EQ(ok.result->at("cores"), json(8));
  EXPECT_FALSE(ok.error.has_value());
  // Both outcome members are always part of the written form here: a success carries "error":null,
  // and the failure below carries "result":null.
  EXPECT_EQ(*ok.to_json(),
            R"({"command":"GET_CAPABILITIES","request_id":"req-1","from":"node-b","to":"node-a",)"
            R"("timestamp":1700000000,"status":"success","result":{"cores":8},"error":null})");

  auto failed = CommandResponse::failure("LOAD_SHARD", "req-2", "node-b", "node-a",
                                         "Shard file not found", clock);
  EXPECT_EQ(failed.status, ResponseStatus::Error);
  EXPECT_FALSE(failed.result.has_value());
  EXPECT_EQ(*failed.to_json(),
            R"({"command":"LOAD_SHARD","request_id":"req-2","from":"node-b","to":"node-a",)"
            R"("timestamp":1700000000,"status":"error","result":null,"error":"Shard file not found"})");
  auto round = CommandResponse::from_json(*failed.to_json());
  ASSERT_TRUE(round.ok()) << round.error_message();
  EXPECT_EQ(*round, failed);
}

TEST(CommandResponseTest, ReadsEveryStatusAndOptionalMembers) {
  // "result" and "error" are left out altogether, which reads the same as null. There is no
  // factory call for the timeout status in these tests, so it is covered through parsing.
  auto timeout = CommandResponse::from_json(
      R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"timeout"})");
  ASSERT_TRUE(timeout.ok()) << timeout.error_message();
  EXPECT_EQ(timeout->status, ResponseStatus::Timeout);
  EXPECT_FALSE(timeout->result.has_value());
  EXPECT_FALSE(timeout->error.has_value());

  // Eight positions in the order of the object form, with result before error; the closing null is
  // an unset error.
  auto positional = CommandResponse::from_json(R"(["X","r","b","a",1,"success",{"k":[1]},null])");
  ASSERT_TRUE(positional.ok()) << positional.error_message();
  EXPECT_EQ(positional->status, ResponseStatus::Success);
  EXPECT_EQ(positional->result->at("k"), json::array({1}));
}

TEST(CommandResponseTest, RejectsMalformedResponses) {
  struct Case {
    const char* text;
    const char* error_mentions;
  };
  // Unlike a command, a response must name its target, so a missing "to" and a null "to" both
  // fail. Status words are matched by exact case, which rules out "Success", and for an unknown
  // word the message repeats what was received. When present, "result" has to be an object and
  // "error" a string. The positional form takes exactly eight elements.
  const Case cases[] = {
      {R"({"command":"X","request_id":"r","from":"b","timestamp":1,"status":"success"})", "\"to\""},
      {R"({"command":"X","request_id":"r","from":"b","to":null,"timestamp":1,"status":"success"})",
       "\"to\""},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1})", "\"status\""},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"Success"})",
       "Success"},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"ok"})", "ok"},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":1})", "\"status\""},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"error","error":5})",
       "\"error\""},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"success","result":[]})",
       "\"result\""},
      {R"({"command":"X","request_id":"r","from":"b","to":"a","timestamp":1,"status":"error","status":"success"})",
       "duplicate"},
      {R"(["X","r","b","a",1,"success",null])", "array of 7"},
      {R"(["X","r","b","a",1,"success",null,null,null])", "array of 9"},
  };
  for (const Case& tc : cases) {
    auto r = CommandResponse::from_json(tc.text);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_NE(r.error_message().find(tc.error_mentions), std::string::npos)
        << tc.text << " gave: " << r.error_message();
  }
}

// The order is cpu, memory, disk, latency, reputation, gpu. These add up to 1, so they also serve
// as the valid example for validate() and as the expected value of the JSON test.
NodeWeights discovery_weights() { return NodeWeights{0.25, 0.2, 0.1, 0.15, 0.2, 0.1}; }

// The default core count is only checked to be at least 1, so it is fixed at 8 here to make the
// cpu part of a score predictable.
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

// With the discovery weights the parts add up as 0.125 + 0.1 + 0.05 + 0.1 + 0.2 + 0, which is
// 0.575.
TEST(NodeCapabilitiesTest, EightCoreDefaultScoresAsTheWorkedExample) {
  // cpu 0.5, memory 0.5, disk 0.5, latency 2/3, reputation 1, gpu 0.
  EXPECT_NEAR(eight_core_default().calculate_score(discovery_weights()), 0.575, 1e-12);
}

// Each weight alone picks out one part of the score.
TEST(NodeCapabilitiesTest, EachPartFollowsItsFormula) {
  // setup is a plain function pointer, so the row lambdas must not capture anything.
  struct Case {
    const char* name;
    NodeWeights weights;
    void (*setup)(NodeCapabilities&);
    double expected;
  };
  // The cpu part is the idle share times cores / 16: at 50 percent usage with 4 cores it is 0.5 *
  // 0.25 = 0.125, and 64 cores count as 16. A memory or disk total of 0 gives 0 instead of a
  // division by zero. Latency falls off as 100 / (100 + ms) in the tested points: 50 ms gives 2/3
  // and 100 ms gives 1/2. Reputation is clamped to the range 0 to 1 before it is weighted.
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
         // The rows above show both conditions for a GPU score: compute units count for nothing
         // without memory, and memory counts for nothing until gpu_available is set.
         c.gpu_available = true; c.gpu_memory_mb = 12288; c.gpu_compute_units = 5000;
         c.gpu_usage = 50;
       }, 0.5},
      {"gpu saturates", {0, 0, 0, 0, 0, 1},
       [](NodeCapabilities& c) {
         c.gpu_available = true; c.gpu_memory_mb = 80000; c.gpu_compute_units = 20000;
       }, 1.0},
      {"frequency takes no part", {1, 1, 1, 1, 1, 1},
       [](NodeCapabilities& c) { c.cpu_frequency_ghz = 100.0; },
       0.5 + 0.5 + 0.5 + 2.0 / 3.0 + 1.0},
  };
  for (const Case& tc : cases) {
    // Each row starts from a fresh default, so a change made by one setup can't reach the next.
    NodeCapabilities c = eight_core_default();
    tc.setup(c);
    // calculate_score takes weights as they are and doesn't divide by their sum: in the last row
    // all six are 1 and the expected value is the plain sum of the parts, about 3.17.
    EXPECT_NEAR(c.calculate_score(tc.weights), tc.expected, 1e-12) << tc.name;
  }
}

TEST(NodeWeightsTest, ValidateAcceptsSumsStrictlyWithinOneHundredth) {
  EXPECT_TRUE(discovery_weights().validate());
  // The sum is 1.005, off by 0.005 and accepted; the next two rows add up to 1.01 and 0.98 and are
  // refused. The extra parentheses keep the commas inside the braces from splitting the macro
  // argument.
  EXPECT_TRUE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.105}.validate()));
  EXPECT_FALSE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.11}.validate()));
  EXPECT_FALSE((NodeWeights{0.2, 0.2, 0.2, 0.2, 0.1, 0.08}.validate()));
  EXPECT_FALSE(NodeWeights{}.validate());
  // Comparisons with NaN are false, so the check has to be one that a NaN sum fails, not one that
  // merely looks for a sum too far from 1.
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
  // Lowered from the initial 1.0 so that the cap doesn't hide the gains.
  r.score = 0.5;
  clock.set_unix_seconds(250);
  // The third argument adds to the reward: a success gains 0.02 with 0.5 here, and 0.01 with 0.0
  // in the next call, so the score goes 0.5, 0.52, 0.53. The mean of the two response times is (30
  // + 60) / 2 = 45.
  r.update(true, 30.0, 0.5, clock);
  EXPECT_NEAR(r.score, 0.52, 1e-12);
  EXPECT_EQ(r.avg_response_time, 30.0);
  r.update(true, 60.0, 0.0, clock);
  EXPECT_NEAR(r.score, 0.53, 1e-12);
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
  // A NaN third argument must not end up in the score, where it would spoil each later update.
  r.update(true, 1.0, std::numeric_limits<double>::quiet_NaN(), clock);
  EXPECT_EQ(r.score, 1.0);

  // 0.03 is less than the 0.05 that a failure costs in the next test, so the floor has to hold the
  // score at 0. The second failure starts from the floor and must stay there.
  r.score = 0.03;
  r.update(false, 999.0, 1.0, clock);
  EXPECT_EQ(r.score, 0.0);
  r.update(false, 999.0, 1.0, clock);
  EXPECT_EQ(r.score, 0.0);
}

// The 5000 ms of the failed request is left out of the mean, so the mean has to be taken over
// successful requests and not over total_requests. The counters and last_updated still move. The
// first success can't lift the score above 1.0, so one failure leaves 0.95.
TEST(ReputationDataTest, FailureLeavesTheMeanResponseTimeAlone) {
  TestClock clock;
  ReputationData r = ReputationData::create(clock);
  r.update(true, 10.0, 0.0, clock);
  clock.set_unix_seconds(42);
  r.update(false, 5000.0, 0.0, clock);
  EXPECT_EQ(r.avg_response_time, 10.0);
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

  // Whole numbers such as 0, 50 and 1 are accepted for floating-point members, though the reverse
  // isn't: integer members refuse 5.0. The array has one element per member, ending with
  // gpu_available.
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
  // Reading goes in member order, so the error names memory_weight, the first one missing.
  auto missing = NodeWeights::from_json(R"({"cpu_weight":1})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_message().find("\"memory_weight\""), std::string::npos);

  // 4294967296 is 2^32, one past the largest 32-bit unsigned value. It must be refused, since
  // narrowing it would silently give 0 cores.
  auto too_many_cores = NodeCapabilities::from_json(
      "[4294967296, 0, 2.5, 8192, 4096, 500000, 250000, 50, 1, 0, 0, 0, false]");
  ASSERT_FALSE(too_many_cores.ok());
  EXPECT_NE(too_many_cores.error_message().find("\"cpu_cores\""), std::string::npos);

  // The two scores differ, so keeping either would be a guess; the record is refused instead.
  auto twice = ReputationData::from_json(
      R"({"score":0.5,"score":0.9,"total_requests":3,"successful_requests":2,)"
      R"("failed_requests":1,"avg_response_time":12.5,"last_updated":1})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error_message().find("duplicate"), std::string::npos);

  EXPECT_FALSE(ReputationData::from_json("[1, 2, 3]").ok());
}

}  // namespace
}  // namespace corvane
