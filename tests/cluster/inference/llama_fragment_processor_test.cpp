/*
 * Checks how an inference command is cut into fragments for several nodes and how the nodes'
 * answers become one reply. LlamaJob turns a command into fragments and a fragment into a command
 * for a node, FragmentResult reads a node's answer back, and JobResult sorts, joins and sums such
 * results into the response for the requester. Text offsets are UTF-8 bytes, so much of the care
 * goes to cuts that fall inside a character. Small builders supply commands, responses and
 * results, and a settable clock is passed in where a test checks a name or a time stamp.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cluster/inference/llama_fragment_processor.hpp"
#include "cluster/common/utf8.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Builds a request that is valid as it stands, sent from "client" to "coordinator-node".
// AnswersTheRequester relies on those two names when it checks that the reply swaps them.
Command job_command(json input, json::object_t extra = {}) {
  Command command = Command::create("EXECUTE_TASK", "client", "coordinator-node");
  command.params = {{"task_type", "ai_inference"}, {"model_name", "llama-8b"},
                    {"input_data", std::move(input)}};
  // Assigning by key lets an entry of extra replace one of the three standard parameters as well
  // as add a new one.
  for (auto& [key, value] : extra) command.params[key] = value;
  return command;
}

struct Span {
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const Span&, const Span&) = default;
};

// Works for text jobs only: get<std::string>() throws when a fragment holds an array, a number or
// another kind of JSON value.
std::vector<std::string> pieces(const LlamaJob& job) {
  std::vector<std::string> out;
  for (const auto& f : job.fragments) out.push_back(f.input_data.get<std::string>());
  return out;
}

// Collects half-open ranges, start included and end excluded. They count bytes when the input is
// text and elements when it is an array.
std::vector<std::pair<std::uint64_t, std::uint64_t>> windows(const LlamaJob& job) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& f : job.fragments) out.emplace_back(f.context_window_start, f.context_window_end);
  return out;
}

using Windows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Pieces = std::vector<std::string>;

// Each case starts from parameters that would be accepted and breaks one thing, so the expected
// message can only come from that fault. A parameter of the wrong JSON kind gets the same message
// as an absent one.
TEST(LlamaJobTest, RefusesCommandsThatAreNotInferenceJobs) {
  struct Case {
    const char* name;
    std::string command;
    json::object_t params;
    const char* error;
  };
  const json::object_t good{{"task_type", "ai_inference"}, {"model_name", "m"}, {"input_data", 1}};
  // Copies the good parameters before changing them, so that one case cannot affect the next.
  auto with = [&](const char* key, json value) {
    json::object_t p = good;
    p[key] = std::move(value);
    return p;
  };
  auto without = [&](const char* key) {
    json::object_t p = good;
    p.erase(key);
    return p;
  };
  const Case cases[] = {
      {"command", "GET_CAPABILITIES", good, "Command is not EXECUTE_TASK"},
      {"no task", "EXECUTE_TASK", without("task_type"), "Missing task_type parameter"},
      {"task not text", "EXECUTE_TASK", with("task_type", json::array()),
       "Missing task_type parameter"},
      {"fragment task", "EXECUTE_TASK", with("task_type", "llama_fragment"),
       "Task type must be ai_inference or llama_inference, got: llama_fragment"},
      {"no model", "EXECUTE_TASK", without("model_name"), "Missing model_name parameter"},
      {"model not text", "EXECUTE_TASK", with("model_name", 3), "Missing model_name parameter"},
      {"no input", "EXECUTE_TASK", without("input_data"), "Missing input_data parameter"},
  };
  for (const Case& c : cases) {
    Command command = job_command(1);
    command.command = c.command;
    command.params = c.params;
    auto job = LlamaJob::from_request(command, 2);
    // An assertion rather than an expectation, because error_message() on the next line is only
    // meaningful for a failed result.
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error_message(), c.error) << c.name;
  }

  // The refusals above all expect an error, so this shows that the second task type named in the
  // message really is accepted.
  Command llama = job_command(1);
  llama.params["task_type"] = "llama_inference";
  EXPECT_TRUE(LlamaJob::from_request(llama, 1).ok());
}

TEST(LlamaJobTest, NamesTheJobAndItsFragmentsFromTheClock) {
  TestClock clock;
  // The odd 123 nanoseconds show which precision is used where: the job id carries the full
  // nanosecond count, while created_at keeps whole seconds. The cast makes the multiplication run
  // in the wide clock type.
  clock.set_wall_nanos(static_cast<UnixNanos>(1'700'000'000) * 1'000'000'000 + 123);
  // The temperature is text on purpose, to show that a job passes sampling values on without
  // checking them, and "stream" is there to be dropped.
  Command command = job_command("abcdef", {{"max_tokens", 64}, {"temperature", "hot"},
                                           {"stream", true}});
  auto job = LlamaJob::from_request(command, 2, clock);
  ASSERT_TRUE(job.ok()) << job.error_message();
  EXPECT_EQ(job->job_id, "job-1700000000000000123");
  EXPECT_EQ(job->created_at, 1'700'000'000u);
  EXPECT_EQ(job->model_name, "llama-8b");
  EXPECT_EQ(job->input_data, "abcdef");
  EXPECT_EQ(job->num_fragments, 2u);
  // Only the three sampling parameters are kept, whatever their JSON kind.
  EXPECT_EQ(json(job->parameters), (json{{"max_tokens", 64}, {"temperature", "hot"}}));
  ASSERT_EQ(job->fragments.size(), 2u);
  // Looking at the second fragment rather than the first proves that the index in its id and in
  // fragment_index counts from zero and really advances.
  const LlamaFragment& second = job->fragments[1];
  EXPECT_EQ(second.fragment_id, "job-1700000000000000123-frag-1");
  EXPECT_EQ(second.job_id, job->job_id);
  EXPECT_EQ(second.model_name, "llama-8b");
  EXPECT_EQ(second.parameters, job->parameters);
  EXPECT_EQ(second.fragment_index, 1u);
  EXPECT_EQ(second.total_fragments, 2u);
}

TEST(LlamaJobTest, SplitsTextIntoChunksWithHalfChunkContextWindows) {
  // The chunk size is the length divided by the count, rounded up: 10 bytes over 4 gives 3, so the
  // cuts are at 3, 6 and 9 and the last piece has one byte. A window reaches half a chunk, rounded
  // down to 1, beyond its piece on both sides and is clamped to the text. For "345", bytes 3 to 6,
  // that gives 2 to 7.
  auto ten = LlamaJob::from_request(job_command("0123456789"), 4);
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(pieces(*ten), (Pieces{"012", "345", "678", "9"}));
  EXPECT_EQ(windows(*ten), (Windows{{0, 4}, {2, 7}, {5, 10}, {8, 10}}));

  // Chunk size 2 covers 5 bytes in 3 fragments; each still says 4 were asked.
  auto five = LlamaJob::from_request(job_command("abcde"), 4);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(pieces(*five), (Pieces{"ab", "cd", "e"}));
  for (const auto& f : five->fragments) EXPECT_EQ(f.total_fragments, 4u);
  // num_fragments records the count that was asked for, not the size of the fragments list, so
  // code that waits for answers must count the list.
  EXPECT_EQ(five->num_fragments, 4u);

  // With one fragment there is no neighbour to borrow context from, and the half-chunk margin is
  // clamped away at both ends.
  auto whole = LlamaJob::from_request(job_command("abc"), 1);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(pieces(*whole), (Pieces{"abc"}));
  EXPECT_EQ(windows(*whole), (Windows{{0, 3}}));
}

TEST(LlamaJobTest, MovesCutsToCharacterBoundariesSoEveryPieceIsValidText) {
  // "aé€😀b": bytes a(0) é(1-2) €(3-5) 😀(6-9) b(10); 11 bytes.
  const std::string text = "a\u00e9\u20ac\U0001F600b";
  // Guards the byte offsets worked out below: they hold only if the compiler encodes the literal
  // as UTF-8.
  ASSERT_EQ(text.size(), 11u);

  // Chunk 3: cuts at 3, 6, 9 → 3 and 6 are boundaries; 9 is inside 😀
  // (start 6, end 10) and moves to the nearer end, 10.
  auto four = LlamaJob::from_request(job_command(text), 4);
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(pieces(*four), (Pieces{"a\u00e9", "\u20ac", "\U0001F600", "b"}));
  // Window ends move outwards, unlike cuts, which go to the nearer boundary. The first piece ends
  // at 3, plus 1 is 4, inside the euro sign, so the window grows to 6. The second starts at 3,
  // minus 1 is 2, inside the two-byte letter, so it goes back to 1. The third window ends at 11
  // because the margin is added to the moved cut at 10, not to the original 9.
  EXPECT_EQ(windows(*four), (Windows{{0, 6}, {1, 10}, {3, 11}, {6, 11}}));

  // Chunk 1: most cuts fall inside characters; pieces that collapse to
  // nothing are dropped and the indexes stay consecutive.
  auto many = LlamaJob::from_request(job_command(text), 11);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(pieces(*many), (Pieces{"a", "\u00e9", "\u20ac", "\U0001F600", "b"}));
  // Ids and indexes are numbered after the empty pieces are dropped, so 5 fragments have indexes 0
  // to 4 while total_fragments still says 11.
  for (std::size_t i = 0; i < many->fragments.size(); ++i) {
    EXPECT_EQ(many->fragments[i].fragment_index, i);
    EXPECT_EQ(many->fragments[i].fragment_id, many->job_id + "-frag-" + std::to_string(i));
    EXPECT_EQ(many->fragments[i].total_fragments, 11u);
  }

  // Whatever the count, the pieces are valid, meet, and rebuild the text;
  // windows cover their piece and start and end on character boundaries.
  const std::string mixed = "Grüße, 世界! 😀🎉 naïve café — ok";
  // Running two past the byte length also covers requests for more fragments than there are bytes,
  // where the chunk size cannot fall below one.
  for (std::size_t n = 1; n <= mixed.size() + 2; ++n) {
    auto job = LlamaJob::from_request(job_command(mixed), n);
    ASSERT_TRUE(job.ok());
    std::string joined;
    for (const auto& f : job->fragments) {
      const std::string piece = f.input_data.get<std::string>();
      EXPECT_TRUE(is_valid_utf8(piece)) << n;
      EXPECT_FALSE(piece.empty()) << n;
      // Here joined holds everything before this piece, so its size is the byte offset where the
      // piece starts, and adding the piece's length gives where it ends. This holds only while
      // joined is extended last in the loop.
      EXPECT_LE(f.context_window_start, joined.size()) << n;
      EXPECT_GE(f.context_window_end, joined.size() + piece.size()) << n;
      EXPECT_TRUE(is_char_boundary(mixed, f.context_window_start)) << n;
      EXPECT_TRUE(is_char_boundary(mixed, f.context_window_end)) << n;
      joined += piece;
    }
    EXPECT_EQ(joined, mixed) << n;
    // Dropping empty pieces may lower the number of fragments, but it must never exceed the number
    // asked for.
    EXPECT_LE(job->fragments.size(), n);
  }
}

TEST(LlamaJobTest, SplitsArraysByElementAndCopiesOtherValues) {
  // Five elements over 2 fragments round up to 3 per fragment, leaving 2 for the last. Array
  // windows are the element range itself, with no overlap, so nothing is shared between
  // neighbours.
  auto array = LlamaJob::from_request(job_command(json{1, "two", 3, nullptr, 5}), 2);
  ASSERT_TRUE(array.ok());
  ASSERT_EQ(array->fragments.size(), 2u);
  EXPECT_EQ(array->fragments[0].input_data, (json{1, "two", 3}));
  EXPECT_EQ(array->fragments[1].input_data, (json{nullptr, 5}));
  EXPECT_EQ(windows(*array), (Windows{{0, 3}, {3, 5}}));

  // Values that cannot be divided go whole to every fragment, and their window is 0 to 0 since
  // there is no position to describe. Null counts as a value here, not as missing input.
  for (const json& value : {json(42), json{{"k", "v"}}, json(nullptr), json(true)}) {
    auto copies = LlamaJob::from_request(job_command(value), 3);
    ASSERT_TRUE(copies.ok());
    ASSERT_EQ(copies->fragments.size(), 3u) << value;
    for (const auto& f : copies->fragments) {
      EXPECT_EQ(f.input_data, value);
      EXPECT_EQ(f.context_window_start, 0u);
      EXPECT_EQ(f.context_window_end, 0u);
    }
  }

  for (const json& empty : {json(""), json::array(), json("text")}) {
    // Two ways to end with no work: empty input with 3 fragments asked, and real text with 0
    // asked. The second also covers the division by the count, which must not be reached with
    // zero.
    const std::size_t n = empty == json("text") ? 0 : 3;
    auto none = LlamaJob::from_request(job_command(empty), n);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->fragments.empty()) << empty;
    EXPECT_EQ(none->num_fragments, n);
  }
  auto no_copies = LlamaJob::from_request(job_command(7), 0);
  ASSERT_TRUE(no_copies.ok());
  EXPECT_TRUE(no_copies->fragments.empty());
}

TEST(LlamaJobTest, SendsAFragmentAsALlamaFragmentCommand) {
  TestClock clock;
  clock.set_unix_seconds(1'700'000'500);
  auto job = LlamaJob::from_request(
      job_command("0123456789", {{"max_tokens", 32}, {"top_p", 0.5}}), 4, clock);
  ASSERT_TRUE(job.ok());
  LlamaFragment third = job->fragments[2];
  // A job parameter wins over a fragment member of the same name.
  third.parameters["model_name"] = "override";

  // The clock is passed again because the command gets its own time stamp, while the job id inside
  // it stays the one given when the job was made. The request id ends in the fragment index, which
  // keeps the ids of one job's commands apart.
  const Command command = LlamaJob::fragment_to_command(third, "node-7", clock);
  EXPECT_EQ(command.command, "EXECUTE_TASK");
  EXPECT_EQ(command.request_id, "req-" + job->job_id + "-2");
  EXPECT_EQ(command.from, "coordinator");
  EXPECT_EQ(command.to, "node-7");
  EXPECT_EQ(command.timestamp, 1'700'000'500u);
  const json expected = {{"task_type", "llama_fragment"},
                         {"job_id", job->job_id},
                         {"fragment_id", job->job_id + "-frag-2"},
                         {"fragment_index", 2},
                         {"total_fragments", 4},
                         {"model_name", "override"},
                         {"input_data", "678"},
                         {"context_window_start", 5},
                         {"context_window_end", 10},
                         {"max_tokens", 32},
                         {"top_p", 0.5}};
  EXPECT_EQ(json(command.params), expected);
  // Needs its own check because nlohmann::json treats signed 2 and unsigned 2 as equal, so the
  // comparison above would not notice a change of kind.
  EXPECT_TRUE(command.params.at("fragment_index").is_number_unsigned());
}

// The result is put in after creation so that a test can also pass nullopt, a response with no
// result at all, whatever the status says.
CommandResponse response_with(std::optional<json::object_t> result,
                              ResponseStatus status = ResponseStatus::Success) {
  CommandResponse response =
      CommandResponse::success("EXECUTE_TASK", "req-1", "node-7", "coordinator", {});
  response.status = status;
  response.result = std::move(result);
  return response;
}

// The fragment and node ids come from the caller's arguments, the rest from the result. The token
// count 4294967301 is 2^32 + 5, so keeping the low 32 bits leaves 5.
TEST(FragmentResultTest, ReadsANodesAnswer) {
  const json::object_t result{{"job_id", "job-1"},      {"fragment_index", 2},
                              {"output", "piece"},       {"tokens_generated", 4294967301ull},
                              {"processing_time_ms", 12}};
  // The status is not looked at.
  auto read = FragmentResult::from_response(response_with(result, ResponseStatus::Error),
                                            "job-1-frag-2", "node-7");
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(read->fragment_id, "job-1-frag-2");
  EXPECT_EQ(read->node_id, "node-7");
  EXPECT_EQ(read->job_id, "job-1");
  EXPECT_EQ(read->fragment_index, 2u);
  EXPECT_EQ(read->output, "piece");
  EXPECT_EQ(read->tokens_generated, 5u);  // low 32 bits
  EXPECT_EQ(read->processing_time_ms, 12.0);

  // Figures of an unusable kind fall back to zero instead of failing, so a node's output is not
  // lost over its statistics. The output itself may be any JSON value.
  json::object_t sloppy = result;
  sloppy["output"] = json{{"nested", true}};
  sloppy["tokens_generated"] = -3;
  sloppy["processing_time_ms"] = "slow";
  auto defaults = FragmentResult::from_response(response_with(sloppy), "f", "n");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->output, (json{{"nested", true}}));
  EXPECT_EQ(defaults->tokens_generated, 0u);
  EXPECT_EQ(defaults->processing_time_ms, 0.0);
}

TEST(FragmentResultTest, RefusesAnswersWithoutTheNeededMembers) {
  // Has no token count or time, since only these three members are required; the accepted answer
  // at the end of the test confirms it.
  const json::object_t good{{"job_id", "j"}, {"fragment_index", 0}, {"output", "x"}};
  auto with = [&](const char* key, json value) {
    json::object_t r = good;
    r[key] = std::move(value);
    return r;
  };
  auto without = [&](const char* key) {
    json::object_t r = good;
    r.erase(key);
    return r;
  };
  struct Case {
    std::optional<json::object_t> result;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "Response missing result"},
      {without("job_id"), "Missing job_id in result"},
      {with("job_id", 5), "Missing job_id in result"},
      {without("fragment_index"), "Missing fragment_index in result"},
      {with("fragment_index", -1), "Missing fragment_index in result"},
      {with("fragment_index", 1.5), "Missing fragment_index in result"},
      {with("fragment_index", "1"), "Missing fragment_index in result"},
      {without("output"), "Missing output in result"},
  };
  for (const Case& c : cases) {
    auto read = FragmentResult::from_response(response_with(c.result), "f", "n");
    ASSERT_FALSE(read.ok()) << c.error;
    EXPECT_EQ(read.error_message(), c.error);
  }
  // A null output is present and therefore accepted; only an absent key is refused.
  EXPECT_TRUE(FragmentResult::from_response(response_with(with("output", nullptr)), "f", "n").ok());
}

// Makes a result as a node of job-1 would give it; the fragment id is derived from the index so
// that the two always agree.
FragmentResult fragment(std::uint64_t index, json output, std::uint32_t tokens, double ms,
                        std::string node = "n") {
  FragmentResult f;
  f.fragment_id = "job-1-frag-" + std::to_string(index);
  f.job_id = "job-1";
  f.node_id = std::move(node);
  f.output = std::move(output);
  f.fragment_index = index;
  f.tokens_generated = tokens;
  f.processing_time_ms = ms;
  return f;
}

TEST(JobResultTest, MergesResultsInFragmentOrder) {
  TestClock clock;
  clock.set_unix_seconds(1'700'000'900);
  // The results are handed over as 2, 0, 1, 3, as nodes finishing at different times might do, so
  // the text "abc" appears only if they are sorted first.
  const JobResult merged = JobResult::from_fragments(
      "job-1",
      {fragment(2, "c", 3, 1.5), fragment(0, "a", 1, 2.0), fragment(1, "b", 2, 0.5),
       fragment(3, 99, 10, 4.0)},
      clock);
  EXPECT_EQ(merged.job_id, "job-1");
  EXPECT_EQ(merged.output, "abc");  // the number adds no text…
  EXPECT_EQ(merged.total_tokens, 16u);  // …but its tokens and time count
  EXPECT_DOUBLE_EQ(merged.total_processing_time_ms, 8.0);
  EXPECT_EQ(merged.completed_at, 1'700'000'900u);
  ASSERT_EQ(merged.fragments.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(merged.fragments[i].fragment_index, i);

  // Equal indexes keep their order; token counts wrap.
  const JobResult ties = JobResult::from_fragments(
      "job-1", {fragment(1, "y", std::numeric_limits<std::uint32_t>::max(), 0, "first"),
                fragment(0, "x", 2, 0), fragment(1, "z", 0, 0, "second")});
  // Index 0 sorts first, then the two with index 1 in the order given, which needs a stable sort.
  // The tokens are 4294967295 + 2 + 0, which wraps in 32 bits to 1.
  EXPECT_EQ(ties.output, "xyz");
  EXPECT_EQ(ties.fragments[1].node_id, "first");
  EXPECT_EQ(ties.fragments[2].node_id, "second");
  EXPECT_EQ(ties.total_tokens, 1u);

  // No fragments is a valid input and gives empty text and zero totals rather than an error.
  const JobResult empty = JobResult::from_fragments("job-2", {});
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.total_tokens, 0u);
}

TEST(JobResultTest, AnswersTheRequester) {
  const JobResult merged =
      JobResult::from_fragments("job-1", {fragment(0, "a", 1, 2.5), fragment(1, "b", 2, 1.0)});
  Command command = job_command("ab");
  const CommandResponse response = merged.to_response(command);
  EXPECT_EQ(response.status, ResponseStatus::Success);
  EXPECT_EQ(response.command, "EXECUTE_TASK");
  EXPECT_EQ(response.request_id, command.request_id);
  EXPECT_EQ(response.from, "coordinator-node");
  EXPECT_EQ(response.to, "client");
  ASSERT_TRUE(response.result.has_value());
  EXPECT_EQ(json(*response.result), (json{{"output", "ab"},
                                          {"total_tokens", 3},
                                          {"total_processing_time_ms", 3.5},
                                          {"fragments_processed", 2},
                                          {"job_id", "job-1"}}));

  // Without a receiver in the command there is no name to answer from, so the reply falls back to
  // "coordinator".
  command.to.reset();
  JobResult infinite = merged;
  // JSON has no infinity, so the figure becomes null in the result itself and the response can
  // still be written as text.
  infinite.total_processing_time_ms = std::numeric_limits<double>::infinity();
  const CommandResponse untargeted = infinite.to_response(command);
  EXPECT_EQ(untargeted.from, "coordinator");
  EXPECT_TRUE(untargeted.result->at("total_processing_time_ms").is_null());
  EXPECT_TRUE(untargeted.to_json().ok());
}

// Length is counted in bytes, not characters, and divided by four rounding up: 9 bytes give 3,
// while empty text gives 0.
TEST(EstimateTokensTest, CountsFourBytesPerTokenRoundingUp) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2u);
  EXPECT_EQ(estimate_tokens("abcdefghi"), 3u);
  EXPECT_EQ(estimate_tokens("\u20ac"), 1u);  // three bytes
}

}  // namespace
}  // namespace corvane
