/*
 * Checks command validation by building commands against a hand-set TestClock, running the
 * validators and comparing the complete printed error. The fixture's helpers produce commands that
 * satisfy the common rules, so a test spoils only the member it is about. Validation stops at the
 * first rule that fails, which makes the order of the rules part of the expected behaviour:
 * several tests break two or more at once to see which is reported. The clock must be set before a
 * command is created, because the command takes its timestamp from it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cluster/protocol/command_validation.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr std::uint64_t kNow = 1'700'000'000;

// GoogleTest makes a new fixture object for each test, so a test may move clock_ without affecting
// the others.
class CommandValidationTest : public ::testing::Test {
 protected:
  // The extra half second must not matter: the errors below print now as 1700000000, in whole
  // seconds.
  CommandValidationTest() : clock_(static_cast<UnixNanos>(kNow) * 1'000'000'000 + 500'000'000) {}

  // Going through Command::create fills in a request id and a current timestamp, so the result
  // passes the common rules until a test changes it. The params are then replaced as a whole.
  Command command(const std::string& name, json::object_t params = {}) const {
    Command c = Command::create(name, "node-a", std::nullopt, clock_);
    c.params = std::move(params);
    return c;
  }
  Command task(json::object_t params) const {
    // emplace keeps an entry that is already there, so a caller's own task_type would win over
    // this default.
    params.emplace("task_type", "ai_inference");
    return command("EXECUTE_TASK", std::move(params));
  }
  // The printed error, or "ok".
  std::string outcome(const Command& c) const {
    // The result converts to true when the command is valid; error() is read only in the other
    // case.
    ValidationResult r = validate_command(c, clock_);
    return r ? "ok" : r.error().to_string();
  }

  TestClock clock_;
};

TEST(ValidationErrorTest, PrintsEachKind) {
  EXPECT_EQ((ValidationError{ValidationError::MissingField{"from"}}.to_string()),
            "Missing required field: from");
  EXPECT_EQ((ValidationError{ValidationError::InvalidType{"max_tokens", "u64"}}.to_string()),
            "Invalid type for field 'max_tokens': expected u64");
  EXPECT_EQ((ValidationError{ValidationError::InvalidRange{"x", "too big"}}.to_string()),
            "Invalid range for field 'x': too big");
  EXPECT_EQ((ValidationError{ValidationError::InvalidValue{"x", "no"}}.to_string()),
            "Invalid value for field 'x': no");
  EXPECT_EQ((ValidationError{ValidationError::MalformedInput{"bad"}}.to_string()),
            "Malformed input: bad");
}

TEST(FormatPlainNumberTest, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_plain_number(2.5), "2.5");
  EXPECT_EQ(format_plain_number(3.0), "3");
  EXPECT_EQ(format_plain_number(-0.1), "-0.1");
  // The sum isn't exactly 0.3, and the text has to lead back to the same double, so all 17 digits
  // are needed here but just one decimal for -0.1.
  EXPECT_EQ(format_plain_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_plain_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_plain_number(1.5e-7), "0.00000015");
  // The largest double is about 1.8e308, which takes 309 digits when written without an exponent.
  std::string largest = format_plain_number(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.find_first_of(".e"), std::string::npos);
  // The smallest double has 5e-324 as its shortest round-trip form. Written out, that is a long
  // run of zeros after "0." with a single 5 at the end.
  std::string tiny = format_plain_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.back(), '5');
}

TEST_F(CommandValidationTest, CommonMembersAreCheckedBeforeTheTimestamp) {
  Command c = command("LIST_FILES");
  // An hour is far outside the accepted 300 seconds, so this command is wrong from the start, and
  // the members cleared below must still be reported first. Each step leaves the earlier damage in
  // place: the sender wins over the timestamp, the request id over the sender, and the command
  // name over them all.
  c.timestamp = kNow - 3600;
  c.from.clear();
  EXPECT_EQ(outcome(c), "Missing required field: from");
  c.request_id.clear();
  EXPECT_EQ(outcome(c), "Missing required field: request_id");
  c.command.clear();
  EXPECT_EQ(outcome(c), "Missing required field: command");
}

TEST_F(CommandValidationTest, TimestampWindowIsInclusive) {
  struct Case {
    std::int64_t offset;
    std::string expected;
  };
  // Up to 300 seconds in the past and 60 in the future are accepted, both ends included; one
  // second more on either side fails, with the offending timestamp and the current time in the
  // message.
  const Case cases[] = {
      {-300, "ok"},
      {60, "ok"},
      {0, "ok"},
      {-301, "Invalid value for field 'timestamp': Timestamp 1699999699 is too far in past "
             "(now: 1700000000)"},
      {61, "Invalid value for field 'timestamp': Timestamp 1700000061 is too far in future "
           "(now: 1700000000)"},
  };
  for (const Case& tc : cases) {
    Command c = command("GET_REPUTATION");
    // The offset is converted to unsigned for this sum. A negative one wraps around and the
    // addition wraps back, so -300 still gives 1699999700.
    c.timestamp = kNow + tc.offset;
    EXPECT_EQ(outcome(c), tc.expected) << tc.offset;
  }
}

TEST_F(CommandValidationTest, EarlyClockTreatsTheOldestAllowedTimeAsZero) {
  // 100 - 300 would drop below zero, and in unsigned arithmetic it would wrap to a huge lower
  // limit that refuses timestamp 0. The limit has to stop at 0 instead.
  clock_.set_unix_seconds(100);
  Command c = command("FIND_NODES");
  c.timestamp = 0;
  EXPECT_EQ(outcome(c), "ok");
  clock_.set_wall_nanos(-1'000'000'000'000);  // before the epoch: now counts as 0
  // With now counted as 0, the future allowance still applies in full: 60 is the last accepted
  // timestamp and 61 fails.
  c.timestamp = 60;
  EXPECT_EQ(outcome(c), "ok");
  c.timestamp = 61;
  EXPECT_EQ(outcome(c), "Invalid value for field 'timestamp': Timestamp 61 is too far in future "
                        "(now: 0)");
}

TEST_F(CommandValidationTest, OperationsWithoutRulesOnlyNeedCommonMembers) {
  // The names include the lower-case execute_task and one that doesn't exist: names match by exact
  // case, and an unknown operation passes. A valid result therefore doesn't mean that the
  // operation is known.
  for (const char* name : {"GET_REPUTATION", "UPDATE_REPUTATION", "FIND_NODES", "LIST_FILES",
                           "GET_FILE_METADATA", "REQUEST_PIECE", "execute_task", "NO_SUCH_OP",
                           "GET_CAPABILITIES"}) {
    // Both parameters would fail under LOAD_SHARD or EXECUTE_TASK, which shows that params aren't
    // looked at for these operations.
    Command c = command(name, {{"shard_id", "anything"}, {"max_tokens", -1}});
    // An empty target is accepted; "to" isn't one of the required common members.
    c.to = "";
    EXPECT_EQ(outcome(c), "ok") << name;
  }
}

TEST_F(CommandValidationTest, OperationValidatorsCheckTheName) {
  Command load = command("LOAD_SHARD", {{"shard_id", 1}});
  // Calling an operation's validator directly with another operation's command is an error about
  // the name, even though the parameters are good for LOAD_SHARD.
  ValidationResult r = validate_execute_task(load, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ValidationError{
                           ValidationError::InvalidValue{"command", "Expected EXECUTE_TASK, got LOAD_SHARD"}}));
  EXPECT_EQ(validate_load_shard(command("GET_CAPABILITIES"), clock_).error().to_string(),
            "Invalid value for field 'command': Expected LOAD_SHARD, got GET_CAPABILITIES");
  EXPECT_EQ(validate_get_capabilities(load, clock_).error().to_string(),
            "Invalid value for field 'command': Expected GET_CAPABILITIES, got LOAD_SHARD");
  EXPECT_TRUE(validate_get_capabilities(command("GET_CAPABILITIES"), clock_));
  EXPECT_TRUE(validate_load_shard(load, clock_));

  // The common rules still come first.
  load.from.clear();
  EXPECT_EQ(validate_execute_task(load, clock_).error(),
            (ValidationError{ValidationError::MissingField{"from"}}));
}

TEST_F(CommandValidationTest, LoadShardNeedsASmallUnsignedShardId) {
  struct Case {
    json::object_t params;
    std::string expected;
  };
  // 1000 is the last accepted id. A negative number, a fraction such as 1.0 and null are all type
  // errors: null counts as present, so it isn't reported as missing, and -1 never gets as far as
  // the range check.
  const Case cases[] = {
      {{}, "Missing required field: shard_id"},
      {{{"shard_id", 0}}, "ok"},
      {{{"shard_id", 1000}}, "ok"},
      {{{"shard_id", 1001}}, "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
      {{{"shard_id", -1}}, "Invalid type for field 'shard_id': expected u64"},
      {{{"shard_id", 1.0}}, "Invalid type for field 'shard_id': expected u64"},
      {{{"shard_id", "3"}}, "Invalid type for field 'shard_id': expected u64"},
      {{{"shard_id", nullptr}}, "Invalid type for field 'shard_id': expected u64"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(outcome(command("LOAD_SHARD", tc.params)), tc.expected) << json(tc.params).dump();
  }
}

TEST_F(CommandValidationTest, ExecuteTaskNeedsAKnownTaskType) {
  struct Case {
    json::object_t params;
    std::string expected;
  };
  // Unlike shard_id, a task_type that is present but isn't text is reported as missing, not as a
  // wrong type. The two accepted words are matched by exact case.
  const Case cases[] = {
      {{}, "Missing required field: task_type"},
      {{{"task_type", 7}}, "Missing required field: task_type"},
      {{{"task_type", nullptr}}, "Missing required field: task_type"},
      {{{"task_type", "ai_inference"}}, "ok"},
      {{{"task_type", "llama_fragment"}}, "ok"},
      {{{"task_type", "llama_inference"}},
       "Invalid value for field 'task_type': Invalid task_type: llama_inference. Must be "
       "'llama_fragment' or 'ai_inference'"},
      {{{"task_type", "AI_INFERENCE"}},
       "Invalid value for field 'task_type': Invalid task_type: AI_INFERENCE. Must be "
       "'llama_fragment' or 'ai_inference'"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(outcome(command("EXECUTE_TASK", tc.params)), tc.expected) << json(tc.params).dump();
  }
}

TEST_F(CommandValidationTest, ExecuteTaskParameterRules) {
  const std::string three_byte_char = "\xE2\x82\xAC";  // U+20AC, three bytes in UTF-8
  std::string euros;
  // 400000 characters would fit under the limit of 1000000, but 1200000 bytes don't, so this input
  // fails only if the length is counted in bytes.
  for (int i = 0; i < 400000; ++i) euros += three_byte_char;  // 400000 chars, 1200000 bytes

  struct Case {
    const char* name;
    json::object_t params;
    std::string expected;
  };
  // Each parameter is optional and is checked only when present, first for its type and then for
  // its range. The 1MB limit is 1000000 bytes, not 1048576. Temperature takes integers as well as
  // fractions, while max_tokens refuses 10.0. The two layer bounds are compared only when both are
  // given, and layer_end must be strictly greater, so 5 and 5 fail. Members without a rule, such
  // as top_p, may hold anything.
  const Case cases[] = {
      {"input exactly 1MB", {{"input_data", std::string(1000000, 'a')}}, "ok"},
      {"input one byte over", {{"input_data", std::string(1000001, 'a')}},
       "Invalid range for field 'input_data': input_data length 1000001 exceeds maximum 1MB"},
      {"input counted in bytes", {{"input_data", euros}},
       "Invalid range for field 'input_data': input_data length 1200000 exceeds maximum 1MB"},
      {"input not text", {{"input_data", json::array({"a"})}},
       "Invalid type for field 'input_data': expected string"},
      {"tokens 0", {{"max_tokens", 0}},
       "Invalid range for field 'max_tokens': max_tokens 0 must be between 1 and 100000"},
      {"tokens 100001", {{"max_tokens", 100001}},
       "Invalid range for field 'max_tokens': max_tokens 100001 must be between 1 and 100000"},
      {"tokens 100000", {{"max_tokens", 100000}}, "ok"},
      {"tokens 1", {{"max_tokens", 1}}, "ok"},
      {"tokens negative", {{"max_tokens", -5}}, "Invalid type for field 'max_tokens': expected u64"},
      {"tokens fraction", {{"max_tokens", 10.0}}, "Invalid type for field 'max_tokens': expected u64"},
      {"temperature 2", {{"temperature", 2}}, "ok"},
      {"temperature 0", {{"temperature", 0}}, "ok"},
      {"temperature 0.7", {{"temperature", 0.7}}, "ok"},
      {"temperature 2.5", {{"temperature", 2.5}},
       "Invalid range for field 'temperature': temperature 2.5 must be between 0.0 and 2.0"},
      {"temperature 3", {{"temperature", 3}},
       "Invalid range for field 'temperature': temperature 3 must be between 0.0 and 2.0"},
      {"temperature negative", {{"temperature", -0.25}},
       "Invalid range for field 'temperature': temperature -0.25 must be between 0.0 and 2.0"},
      {"temperature as text", {{"temperature", "0.5"}},
       "Invalid type for field 'temperature': expected f64"},
      {"shard 1000", {{"shard_id", 1000}}, "ok"},
      {"shard 1001", {{"shard_id", 1001}},
       "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
      {"shard text", {{"shard_id", "1"}}, "Invalid type for field 'shard_id': expected u64"},
      {"layer_start too big", {{"layer_start", 10001}},
       "Invalid range for field 'layer_start': layer_start 10001 exceeds maximum 10000"},
      {"layer_start fraction", {{"layer_start", 0.5}},
       "Invalid type for field 'layer_start': expected u64"},
      {"layer_end too big", {{"layer_end", 10001}},
       "Invalid range for field 'layer_end': layer_end 10001 exceeds maximum 10000"},
      {"layer_end negative", {{"layer_end", -1}}, "Invalid type for field 'layer_end': expected u64"},
      {"layer_end alone", {{"layer_end", 20}}, "ok"},
      {"layer_start alone", {{"layer_start", 20}}, "ok"},
      {"layers equal", {{"layer_start", 5}, {"layer_end", 5}},
       "Invalid range for field 'layer_end': layer_end 5 must be greater than layer_start 5"},
      {"layers reversed", {{"layer_start", 9}, {"layer_end", 3}},
       "Invalid range for field 'layer_end': layer_end 3 must be greater than layer_start 9"},
      {"layers in order", {{"layer_start", 0}, {"layer_end", 10000}}, "ok"},
      {"unchecked extras", {{"model_name", 5}, {"top_p", "x"}, {"stream", "maybe"}}, "ok"},
      // Rules run in order: the earliest failing rule is the one reported.
      {"input before tokens", {{"input_data", 1}, {"max_tokens", 0}},
       "Invalid type for field 'input_data': expected string"},
      {"tokens before temperature", {{"max_tokens", 0}, {"temperature", "hot"}},
       "Invalid range for field 'max_tokens': max_tokens 0 must be between 1 and 100000"},
      {"temperature before shard", {{"temperature", 9}, {"shard_id", -1}},
       "Invalid range for field 'temperature': temperature 9 must be between 0.0 and 2.0"},
      {"shard before layers", {{"shard_id", 5000}, {"layer_start", -1}},
       "Invalid range for field 'shard_id': shard_id 5000 exceeds maximum 1000"},
      {"layer_start before layer_end", {{"layer_start", 20000}, {"layer_end", "x"}},
       "Invalid range for field 'layer_start': layer_start 20000 exceeds maximum 10000"},
  };
  for (const Case& tc : cases) {
    // task() adds a valid task_type to each row, so the outcome depends on the row's own
    // parameters alone.
    EXPECT_EQ(outcome(task(tc.params)), tc.expected) << tc.name;
  }
}

TEST_F(CommandValidationTest, TaskTypeIsCheckedBeforeParameters) {
  // max_tokens 0 would fail by itself, so the expected message shows that the task type is looked
  // at first.
  Command c = command("EXECUTE_TASK", {{"task_type", "other"}, {"max_tokens", 0}});
  EXPECT_EQ(outcome(c),
            "Invalid value for field 'task_type': Invalid task_type: other. Must be "
            "'llama_fragment' or 'ai_inference'");
}

TEST_F(CommandValidationTest, ValidationChangesNothing) {
  // The command is invalid on purpose, so that the path that builds an error is the one shown to
  // leave its input alone and to give the same answer twice.
  Command c = task({{"max_tokens", 0}, {"layer_end", 3}});
  Command before = c;
  ValidationResult first = validate_command(c, clock_);
  ValidationResult second = validate_command(c, clock_);
  EXPECT_EQ(c, before);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), second.error());
}

}  // namespace
}  // namespace corvane
