/*
 * Runs inference tasks from command to response against a fake llama-cli, a real child process
 * whose behaviour is chosen by the contents of the model file. The fixture supplies the settings,
 * the cancel signal and a temporary directory, and execute() passes them to execute_task. The
 * tests cover replies, sampling options, refused tasks, time limits and cancelling. One test also
 * links this side to the coordinator's, by running a command made by LlamaJob and reading the
 * answer with FragmentResult. For slow runs the child reports process ids, so that a test can see
 * that the processes really ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>

#include "cluster/inference/llama_fragment_processor.hpp"
#include "cluster/inference/task_execution.hpp"
#include "cluster/process_watch.hpp"
#include "cluster/test_support.hpp"
#include "platform/cancel_signal.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::PidReports;
using testing::process_ends_within;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The path comes from a macro that the build has to define; without it this file does not compile.
const fs::path kFakeCli = CORVANE_FAKE_LLAMA_CLI;
constexpr const char* kNode = "node-self";

// The fake llama-cli behaves as the word in its model file says. The working
// directory is an empty one, so that no model is found by accident.
class TaskExecutionTest : public ::testing::Test {
 protected:
  TaskExecutionTest() { settings_.llama_cli = kFakeCli; }

  // Writes a file whose name and contents are both the mode word and returns its path. Only the
  // contents steer the fake program.
  std::string model(const std::string& mode) {
    return dir_.write_file("models/" + mode + ".gguf", mode).string();
  }

  // The receiver named here differs from kNode on purpose: a response must carry the name the node
  // was given, not the one the command used for it.
  Command task(json::object_t params) {
    Command command = Command::create("EXECUTE_TASK", "peer-asking", "peer-named");
    command.params = std::move(params);
    return command;
  }

  // The model is found through model_path, so "tiny" needs no file of its own. Removing model_path
  // makes the same task fail with a missing model.
  json::object_t inference(const std::string& mode,
                           std::string input = "What is six times seven?") {
    return {{"task_type", "ai_inference"},
            {"model_name", "tiny"},
            {"model_path", model(mode)},
            {"input_data", std::move(input)}};
  }

  // All runs of a test share one cancel signal, so once a test raises it, later calls are
  // cancelled as well.
  CommandResponse execute(const Command& command) {
    return execute_task(command, kNode, settings_, cancel_);
  }

  // The order of these members matters. cwd_ needs dir_ to exist when it is built, and because
  // members are destroyed in reverse, it is gone before the directory it points to.
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  ScopedEnv env_{{"LLAMA_GGUF_PATH", std::nullopt}};
  TaskSettings settings_;
  platform::CancelSignal cancel_;
};

// For replies to commands made by task(): the sender becomes the receiver and the request id is
// returned unchanged.
void expect_addressed(const CommandResponse& response, const Command& command) {
  EXPECT_EQ(response.command, "EXECUTE_TASK");
  EXPECT_EQ(response.request_id, command.request_id);
  EXPECT_EQ(response.from, kNode);
  EXPECT_EQ(response.to, "peer-asking");
}

TEST_F(TaskExecutionTest, AnInferenceIsAnsweredWithTheReplyAndItsFigures) {
  const Command command = task(inference("echo"));
  const CommandResponse response = execute(command);
  ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
  expect_addressed(response, command);
  ASSERT_TRUE(response.result);
  const json result = *response.result;
  // Pins the exact set of members, so adding one to the answer must be matched by a change here.
  EXPECT_EQ(result.size(), 4u);
  EXPECT_EQ(result.at("output"), "The answer is 42.");
  // The count is an estimate from the reply's length, not a figure from the program: 17 bytes over
  // 4, rounded up, is 5.
  EXPECT_EQ(result.at("tokens_used"), estimate_tokens("The answer is 42."));
  EXPECT_EQ(result.at("model"), "tiny");
  ASSERT_TRUE(result.at("latency_ms").is_number());
  EXPECT_GT(result.at("latency_ms").get<double>(), 0.0);
}

TEST_F(TaskExecutionTest, SamplingSettingsComeFromTheCommandOrTheDefaults) {
  json::object_t given = inference("args");
  given["max_tokens"] = 32;
  given["temperature"] = 0.2;
  given["top_p"] = 0.5;
  // Input that is not text is accepted too; the run must succeed with an object as its question.
  given["input_data"] = json{{"question", "why"}};
  const CommandResponse asked = execute(task(given));
  ASSERT_EQ(asked.status, ResponseStatus::Success) << asked.error.value_or("");
  // In this mode the reply lists the arguments it was started with, one per line in brackets.
  // Searching for one joined string checks the order and that each value directly follows its
  // option, and shows that numbers are written with three decimals.
  EXPECT_NE(asked.result->at("output").get<std::string>().find(
                "[-n]\n[32]\n[--temp]\n[0.200]\n[--top-p]\n[0.500]"),
            std::string::npos)
      << asked.result->at("output");

  // With no sampling values in the command, 256, 0.7 and 0.9 are used, and the thread count comes
  // from the node's settings.
  settings_.threads = 3;
  const CommandResponse defaulted = execute(task(inference("args")));
  ASSERT_EQ(defaulted.status, ResponseStatus::Success) << defaulted.error.value_or("");
  EXPECT_NE(defaulted.result->at("output").get<std::string>().find(
                "[-n]\n[256]\n[--temp]\n[0.700]\n[--top-p]\n[0.900]\n[-t]\n[3]"),
            std::string::npos)
      << defaulted.result->at("output");
}

TEST_F(TaskExecutionTest, AFragmentAnswerReadsBackIntoTheJobsResult) {
  // The coordinator's own command for the second of two fragments; the
  // model is named by its path.
  Command request = task({{"task_type", "ai_inference"},
                          {"model_name", model("echo")},
                          {"input_data", "First half. Second half."},
                          {"max_tokens", 16}});
  // The 24 bytes split into two pieces of 12, and the second one, "Second half.", is run below.
  const auto job = LlamaJob::from_request(request, 2);
  ASSERT_TRUE(job.ok()) << job.error_message();
  ASSERT_EQ(job->fragments.size(), 2u);
  const LlamaFragment& fragment = job->fragments[1];
  const Command command = LlamaJob::fragment_to_command(fragment, kNode);

  const CommandResponse response = execute(command);
  ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
  EXPECT_EQ(response.from, kNode);
  EXPECT_EQ(response.to, "coordinator");
  EXPECT_EQ(response.request_id, command.request_id);
  EXPECT_EQ(response.result->at("fragment_id"), fragment.fragment_id);

  // Fragment answers use other member names than plain inference, such as tokens_generated for
  // tokens_used. Reading one back with the coordinator's own code catches a mismatch between the
  // two sides.
  const auto read = FragmentResult::from_response(response, fragment.fragment_id, kNode);
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(read->job_id, job->job_id);
  EXPECT_EQ(read->fragment_index, 1u);
  EXPECT_EQ(read->output, "The answer is 42.");
  EXPECT_EQ(read->tokens_generated, estimate_tokens("The answer is 42."));
  EXPECT_GT(read->processing_time_ms, 0.0);
}

TEST_F(TaskExecutionTest, BadTasksAreAnsweredWithTheReason) {
  struct Case {
    const char* name;
    std::string command;
    json::object_t params;
    std::string error;
  };
  const json::object_t fragment{{"task_type", "llama_fragment"}, {"job_id", "job-1"},
                                {"fragment_id", "job-1-frag-0"}, {"fragment_index", 0},
                                {"total_fragments", 1},          {"model_name", model("echo")},
                                {"input_data", "hello"}};
  // Takes the parameters by value, so each case changes its own copy and the shared fragment stays
  // whole.
  auto with = [](json::object_t params, const char* key, json value) {
    params[key] = std::move(value);
    return params;
  };
  auto without = [](json::object_t params, const char* key) {
    params.erase(key);
    return params;
  };
  const Case cases[] = {
      {"not a task", "LOAD_SHARD", inference("echo"), "Command is not EXECUTE_TASK"},
      {"no task type", "EXECUTE_TASK", without(inference("echo"), "task_type"),
       "Missing task_type parameter"},
      {"unknown task type", "EXECUTE_TASK", with(inference("echo"), "task_type", "train"),
       "Unknown task type: train"},
      {"no model name", "EXECUTE_TASK", without(inference("echo"), "model_name"),
       "Missing model_name parameter"},
      {"temperature too high", "EXECUTE_TASK", with(inference("echo"), "temperature", 2.5),
       "Temperature must be between 0.0 and 2.0"},
      {"empty input", "EXECUTE_TASK", inference("echo", ""), "Input data cannot be empty"},
      {"unknown model", "EXECUTE_TASK", without(inference("echo"), "model_path"),
       "Model file not found for tiny"},
      {"llama-cli fails", "EXECUTE_TASK", inference("fail"), "llama-cli failed: bad model"},
      {"fragment without job", "EXECUTE_TASK", without(fragment, "job_id"),
       "Missing job_id parameter"},
      {"fragment without index", "EXECUTE_TASK", with(fragment, "fragment_index", -1),
       "Missing fragment_index parameter"},
      {"fragment top_p too high", "EXECUTE_TASK", with(fragment, "top_p", 1.5),
       "top_p must be between 0.0 and 1.0"},
      {"fragment of a missing model", "EXECUTE_TASK", with(fragment, "model_name", "absent"),
       "Model file not found for absent"},
  };
  for (const Case& c : cases) {
    Command command = task(c.params);
    command.command = c.command;
    const CommandResponse response = execute(command);
    EXPECT_EQ(response.status, ResponseStatus::Error) << c.name;
    EXPECT_EQ(response.error, c.error) << c.name;
    EXPECT_FALSE(response.result) << c.name;
    EXPECT_EQ(response.from, kNode) << c.name;
    EXPECT_EQ(response.to, "peer-asking") << c.name;
    // The response repeats the command it was sent, even an unexpected one such as LOAD_SHARD,
    // which is why expect_addressed, with its fixed name, is not used here.
    EXPECT_EQ(response.command, c.command) << c.name;
  }

  // A node without llama-cli says so rather than trying to run nothing.
  settings_.llama_cli.reset();
  const CommandResponse no_program = execute(task(inference("echo")));
  EXPECT_EQ(no_program.status, ResponseStatus::Error);
  EXPECT_NE(no_program.error.value_or("").find("llama-cli not found"), std::string::npos)
      << no_program.error.value_or("");
}

TEST(TaskTimeLimitTest, TheCommandChoosesWithinTheNodesBound) {
  TaskSettings settings;
  settings.default_timeout = 60s;
  settings.max_timeout = 600s;
  struct Case {
    json::object_t params;
    std::chrono::seconds limit;
  };
  // Only a positive whole number is taken from the command. Zero, negative, text and fractional
  // values fall back to the default of 60 s, and larger ones are cut to 600 s. The largest 64-bit
  // value guards the conversion: read as signed it would be -1 and wrongly give 60 s.
  const Case cases[] = {
      {{}, 60s},
      {{{"timeout_seconds", 5}}, 5s},
      {{{"timeout_seconds", 0}}, 60s},
      {{{"timeout_seconds", -5}}, 60s},
      {{{"timeout_seconds", "5"}}, 60s},
      {{{"timeout_seconds", 2.5}}, 60s},
      {{{"timeout_seconds", 601}}, 600s},
      {{{"timeout_seconds", std::numeric_limits<std::uint64_t>::max()}}, 600s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_time_limit(c.params, settings), c.limit) << json(c.params).dump();
  }
  // The upper bound applies to the node's own default as well, so 900 s becomes 600 s.
  settings.default_timeout = 900s;
  EXPECT_EQ(task_time_limit({}, settings), 600s);
}

// The fake llama-cli in its slow mode, reporting its pid and its
// grandchild's to a FIFO.
class SlowTaskTest : public TaskExecutionTest {
 protected:
  // The model file holds the mode word followed by the FIFO's path, which is how the child learns
  // where to report.
  std::string slow_model() {
    return dir_.write_file("models/slow.gguf", "slow " + reports_.path().string()).string();
  }

  // Runs the task on its own thread, started at once, so the test can watch or cancel it
  // meanwhile. The future from std::async waits in its destructor, so even a test that stops early
  // does not leave a thread using a destroyed fixture.
  std::future<CommandResponse> start(Command command) {
    return std::async(std::launch::async,
                      [this, command = std::move(command)] { return execute(command); });
  }

  PidReports reports_{dir_.path() / "pids"};
};

TEST_F(SlowTaskTest, ARunPastItsLimitIsKilledAndAnsweredWithTimeout) {
  ASSERT_TRUE(reports_.ok());
  // The echo model only fills in a complete set of parameters; its path is replaced on the next
  // line.
  json::object_t params = inference("echo");
  params["model_path"] = slow_model();
  params["timeout_seconds"] = 1;
  const Command command = task(params);
  auto running = start(command);
  // Receiving the ids proves that both processes were started, without which their absence later
  // would prove nothing.
  const auto pids = reports_.next(10s);
  ASSERT_TRUE(pids);
  // Far longer than the 1 s limit, so a slow machine does not fail the test, yet a run that is
  // never stopped is still noticed.
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  const CommandResponse response = running.get();
  EXPECT_EQ(response.status, ResponseStatus::Timeout);
  EXPECT_EQ(response.error, "llama-cli timed out after 1 s");
  expect_addressed(response, command);
  const auto text = response.to_json();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"status\":\"timeout\""), std::string::npos) << *text;
  EXPECT_TRUE(process_ends_within(pids->child, 5s));
  // Killing only the direct child would leave this process running, so the whole group of
  // processes has to go.
  EXPECT_TRUE(process_ends_within(pids->grandchild, 5s));
}

TEST_F(SlowTaskTest, CancellingKillsTheRunAtOnce) {
  ASSERT_TRUE(reports_.ok());
  json::object_t fragment{{"task_type", "llama_fragment"}, {"job_id", "job-1"},
                          {"fragment_id", "job-1-frag-0"}, {"fragment_index", 0},
                          {"model_name", slow_model()},    {"input_data", "hello"}};
  auto running = start(task(fragment));
  const auto pids = reports_.next(10s);
  ASSERT_TRUE(pids);
  // Raised only after the ids have arrived, so the signal meets a run in progress and not one that
  // has yet to start.
  cancel_.cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const CommandResponse response = running.get();
  EXPECT_EQ(response.status, ResponseStatus::Error);
  EXPECT_EQ(response.error, "llama-cli run cancelled");
  EXPECT_TRUE(process_ends_within(pids->child, 5s));
  EXPECT_TRUE(process_ends_within(pids->grandchild, 5s));

  // With the signal already raised nothing starts.
  const CommandResponse late = execute(task(inference("echo")));
  EXPECT_EQ(late.error, "llama-cli run cancelled");
}

}  // namespace
}  // namespace corvane
