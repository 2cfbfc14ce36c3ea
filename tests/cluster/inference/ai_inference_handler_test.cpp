/*
 * Follows an inference command from its parameters to its reply: reading it into a request,
 * validating that request, finding the model file and building the response. Reading is strict
 * about the required parameters and drops optional ones of the wrong type; ranges are checked only
 * by validate, so a request that was read without error can still be invalid. The model look-up
 * uses relative paths and an environment variable, which is why its tests run in a temporary
 * working directory with that variable under their control.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/inference/ai_inference_handler.hpp"
#include "cluster/inference/llama_inference.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The command goes from node-a to node-b; the response tests rely on this and expect the two names
// swapped.
Command inference_command(json::object_t params) {
  Command command = Command::create("EXECUTE_TASK", "node-a", "node-b");
  command.params = std::move(params);
  return command;
}

// Holds just the required parameters, so that a test can spoil or add one at a time.
json::object_t valid_params() {
  return {{"task_type", "ai_inference"}, {"model_name", "tiny"}, {"input_data", "Hello"}};
}

// The command name is looked at first, then task_type. With no parameters at all, the missing
// task_type is what gets reported. A required text parameter of another type gives the same
// message as an absent one, and the task type is compared with letter case.
TEST(AIInferenceRequestTest, RefusesCommandsItCannotServe) {
  struct Case {
    const char* name;
    std::string command;
    json::object_t params;
    const char* error;
  };
  // Works on a fresh copy of the valid set, so the cases cannot affect each other; an existing key
  // is overwritten.
  auto with = [](const char* key, json value) {
    json::object_t params = valid_params();
    params[key] = std::move(value);
    return params;
  };
  auto without = [](const char* key) {
    json::object_t params = valid_params();
    params.erase(key);
    return params;
  };
  const Case cases[] = {
      {"other command", "LOAD_SHARD", valid_params(), "Command is not EXECUTE_TASK"},
      {"no params", "EXECUTE_TASK", {}, "Missing task_type parameter"},
      {"task type not text", "EXECUTE_TASK", with("task_type", 1), "Missing task_type parameter"},
      {"fragment task", "EXECUTE_TASK", with("task_type", "llama_fragment"),
       "Task type is not ai_inference, got: llama_fragment"},
      {"case differs", "EXECUTE_TASK", with("task_type", "AI_INFERENCE"),
       "Task type is not ai_inference, got: AI_INFERENCE"},
      {"no model", "EXECUTE_TASK", without("model_name"), "Missing model_name parameter"},
      {"model not text", "EXECUTE_TASK", with("model_name", 42), "Missing model_name parameter"},
      {"no input", "EXECUTE_TASK", without("input_data"), "Missing input_data parameter"},
  };
  for (const Case& c : cases) {
    Command command = inference_command(c.params);
    // Set afterwards because the helper always creates EXECUTE_TASK.
    command.command = c.command;
    auto request = AIInferenceRequest::from_command(command);
    ASSERT_FALSE(request.ok()) << c.name;
    EXPECT_EQ(request.error_message(), c.error) << c.name;
  }
}

// One parameter map is used for three readings: first each optional value is usable, then each has
// a wrong type, then two get further unusable numbers.
TEST(AIInferenceRequestTest, ReadsOptionalParametersOfTheRightTypeOnly) {
  json::object_t params = valid_params();
  // Null counts as input: the parameter may hold any JSON value, and only its absence is refused.
  params["input_data"] = nullptr;
  params["model_path"] = "/models/tiny.gguf";
  // This is 2^32 + 1, so keeping the low 32 bits leaves 1.
  params["max_tokens"] = 4294967297ull;
  // An integer is accepted where a floating-point number is wanted and reads as 2.0.
  params["temperature"] = 2;
  params["top_p"] = 0.5;
  params["stream"] = true;
  params["priority"] = "high";
  params["timeout_seconds"] = 30;
  auto full = AIInferenceRequest::from_command(inference_command(params));
  ASSERT_TRUE(full.ok()) << full.error_message();
  EXPECT_EQ(full->model_name, "tiny");
  EXPECT_EQ(full->model_path, "/models/tiny.gguf");
  EXPECT_TRUE(full->input_data.is_null());
  EXPECT_EQ(full->max_tokens, 1u);  // low 32 bits
  EXPECT_EQ(full->temperature, 2.0);
  EXPECT_EQ(full->top_p, 0.5);
  EXPECT_EQ(full->stream, true);
  EXPECT_EQ(full->priority, "high");
  EXPECT_EQ(full->timeout_seconds, 30u);

  // From here each optional value has an unusable type or sign. None of them makes the reading
  // fail; the field stays empty. Text is not converted either: "128" does not become a number, nor
  // "yes" a boolean.
  params["model_path"] = 7;
  params["max_tokens"] = "128";
  params["temperature"] = "hot";
  params["top_p"] = nullptr;
  params["stream"] = "yes";
  params["priority"] = 1;
  params["timeout_seconds"] = -1;
  auto wrong_types = AIInferenceRequest::from_command(inference_command(params));
  ASSERT_TRUE(wrong_types.ok()) << wrong_types.error_message();
  EXPECT_EQ(wrong_types->model_path, std::nullopt);
  EXPECT_EQ(wrong_types->max_tokens, std::nullopt);
  EXPECT_EQ(wrong_types->temperature, std::nullopt);
  EXPECT_EQ(wrong_types->top_p, std::nullopt);
  EXPECT_EQ(wrong_types->stream, std::nullopt);
  EXPECT_EQ(wrong_types->priority, std::nullopt);
  EXPECT_EQ(wrong_types->timeout_seconds, std::nullopt);

  // A negative count is dropped and not wrapped to a large unsigned number, and a fractional
  // timeout is dropped and not rounded.
  params["max_tokens"] = -1;
  params["timeout_seconds"] = 1.5;
  auto negative = AIInferenceRequest::from_command(inference_command(params));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->max_tokens, std::nullopt);
  EXPECT_EQ(negative->timeout_seconds, std::nullopt);
}

// Both ranges include their ends: 2.0 passes as a temperature and 2.01 does not. Only an empty
// string and an empty array are refused as input, while an empty object, zero and null pass. When
// several things are wrong, the empty name is reported first, as the case with three faults shows.
TEST(AIInferenceRequestTest, ValidatesNameInputAndSamplingRanges) {
  struct Case {
    const char* name;
    std::string model_name;
    json input;
    std::optional<double> temperature;
    std::optional<double> top_p;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"plain", "m", "hi", std::nullopt, std::nullopt, nullptr},
      {"empty name", "", "hi", std::nullopt, std::nullopt, "Model name cannot be empty"},
      {"empty name first", "", "", 5.0, std::nullopt, "Model name cannot be empty"},
      {"empty text", "m", "", std::nullopt, std::nullopt, "Input data cannot be empty"},
      {"empty array", "m", json::array(), std::nullopt, std::nullopt,
       "Input data array cannot be empty"},
      {"empty object", "m", json::object(), std::nullopt, std::nullopt, nullptr},
      {"zero", "m", 0, std::nullopt, std::nullopt, nullptr},
      {"null", "m", nullptr, std::nullopt, std::nullopt, nullptr},
      {"temperature 2", "m", "hi", 2.0, std::nullopt, nullptr},
      {"temperature 0", "m", "hi", 0.0, std::nullopt, nullptr},
      {"temperature 2.01", "m", "hi", 2.01, std::nullopt, "Temperature must be between 0.0 and 2.0"},
      {"temperature negative", "m", "hi", -0.1, std::nullopt,
       "Temperature must be between 0.0 and 2.0"},
      {"top_p 1", "m", "hi", std::nullopt, 1.0, nullptr},
      {"top_p above", "m", "hi", std::nullopt, 1.01, "top_p must be between 0.0 and 1.0"},
      {"top_p negative", "m", "hi", 1.0, -0.5, "top_p must be between 0.0 and 1.0"},
  };
  for (const Case& c : cases) {
    // The fields are filled directly, without from_command, so a failure here can only come from
    // validate.
    AIInferenceRequest request;
    request.model_name = c.model_name;
    request.input_data = c.input;
    request.temperature = c.temperature;
    request.top_p = c.top_p;
    auto valid = request.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.ok()) << c.name << ": " << valid.error_message();
    } else {
      ASSERT_FALSE(valid.ok()) << c.name;
      EXPECT_EQ(valid.error_message(), c.error) << c.name;
    }
  }
}

// Reading and validating are separate steps: 2.01 is read without complaint and refused only by
// validate.
TEST(AIInferenceRequestTest, IntegerTemperatureReadFromACommandPassesValidation) {
  json::object_t params = valid_params();
  params["temperature"] = 2;
  auto request = AIInferenceRequest::from_command(inference_command(params));
  ASSERT_TRUE(request.ok());
  EXPECT_TRUE(request->validate().ok());
  params["temperature"] = 2.01;
  request = AIInferenceRequest::from_command(inference_command(params));
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(request->validate().ok());
}

// Gives each test an empty working directory and an unset LLAMA_GGUF_PATH, so that neither files
// nor settings of the machine can supply a model. Members are built in the order of declaration
// and destroyed in reverse, so work_ has to stay ahead of cwd_, which takes its path.
class ResolveModelPathTest : public ::testing::Test {
 protected:
  ResolveModelPathTest() : cwd_(work_.path()), env_{{"LLAMA_GGUF_PATH", std::nullopt}} {}

  AIInferenceRequest request(std::string model_name, std::optional<std::string> model_path = {}) {
    AIInferenceRequest r;
    r.model_name = std::move(model_name);
    r.model_path = std::move(model_path);
    r.input_data = "hi";
    return r;
  }

  TempDir work_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

// The files appear from the weakest candidate to the strongest, and earlier ones stay in place.
// Each step therefore shows that the new file beats those already there, not merely that it can be
// found. The result is the relative path as it was tried.
TEST_F(ResolveModelPathTest, FallsBackThroughTheCacheCandidatesInOrder) {
  const auto r = request("tiny", (work_.path() / "missing.gguf").string());
  // A requested path where nothing exists is passed over without an error, and so is each cache
  // candidate; nullopt means that the whole list was tried.
  EXPECT_EQ(resolve_model_path(r), std::nullopt);
  work_.write_file("models_cache/shards/shard-0.gguf");
  EXPECT_EQ(resolve_model_path(r), fs::path("models_cache/shards/shard-0.gguf"));
  work_.write_file("models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf");
  EXPECT_EQ(resolve_model_path(r), fs::path("models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf"));
  work_.write_file("models_cache/tiny.gguf");
  EXPECT_EQ(resolve_model_path(r), fs::path("models_cache/tiny.gguf"));
}

TEST_F(ResolveModelPathTest, PrefersTheRequestThenTheEnvironment) {
  work_.write_file("models_cache/tiny.gguf");
  const fs::path from_env = work_.write_file("env/model.gguf");
  env_.set("LLAMA_GGUF_PATH", from_env.string());
  // The cache file exists as well, so this shows that the variable comes before the cache.
  EXPECT_EQ(resolve_model_path(request("tiny")), from_env);

  // A directory counts: only that something exists there is checked.
  fs::create_directories(work_.path() / "given");
  // The variable still names an existing file here, so the path in the request has to come before
  // it.
  EXPECT_EQ(resolve_model_path(request("tiny", "given")), fs::path("given"));

  // A variable that points to nothing does not end the search; the cache is tried next.
  env_.set("LLAMA_GGUF_PATH", (work_.path() / "nothing-here").string());
  EXPECT_EQ(resolve_model_path(request("tiny")), fs::path("models_cache/tiny.gguf"));
}

// A name that contains a slash or ends in .gguf, whatever its letter case, is tried as a path
// before the cache.
TEST_F(ResolveModelPathTest, TriesAPathLikeModelNameAsItIs) {
  work_.write_file("Model.GGUF");
  EXPECT_EQ(resolve_model_path(request("Model.GGUF")), fs::path("Model.GGUF"));
  fs::remove(work_.path() / "Model.GGUF");
  work_.write_file("models_cache/Model.GGUF.gguf");
  // The cache candidate appends .gguf to the full name even when the name already ends that way,
  // hence the doubled suffix.
  EXPECT_EQ(resolve_model_path(request("Model.GGUF")), fs::path("models_cache/Model.GGUF.gguf"));

  work_.write_file("sub/model");
  EXPECT_EQ(resolve_model_path(request("sub/model")), fs::path("sub/model"));
  // Without a slash or the suffix the name is not a path of its own.
  work_.write_file("plain");
  // The file plain does exist in the working directory, so nullopt shows that the name was not
  // tried as a path.
  EXPECT_EQ(resolve_model_path(request("plain")), std::nullopt);
}

// Output, tokens_used, model and latency_ms are copied from the result if present; other members,
// such as extra here, are dropped.
TEST(AIInferenceResponseTest, KeepsOnlyTheKnownResultMembers) {
  const Command command = inference_command(valid_params());
  const json result = {{"output", "hi"}, {"tokens_used", 3}, {"extra", true}};
  const CommandResponse response = create_ai_inference_response(command, result);
  EXPECT_EQ(response.status, ResponseStatus::Success);
  EXPECT_EQ(response.command, "EXECUTE_TASK");
  EXPECT_EQ(response.request_id, command.request_id);
  // The reply goes the opposite way to the command, so its sender is the command's target.
  EXPECT_EQ(response.from, "node-b");
  EXPECT_EQ(response.to, "node-a");
  ASSERT_TRUE(response.result.has_value());
  EXPECT_EQ(json(*response.result), (json{{"output", "hi"}, {"tokens_used", 3}}));
  EXPECT_EQ(response.error, std::nullopt);

  // A null output is still a member and is copied as null, not left out.
  const json all = {{"output", nullptr}, {"tokens_used", 1}, {"model", "m"}, {"latency_ms", 2.5}};
  EXPECT_EQ(json(*create_ai_inference_response(command, all).result), all);

  // Not an object: an empty result object, never null.
  const CommandResponse from_text = create_ai_inference_response(command, "just text");
  ASSERT_TRUE(from_text.result.has_value());
  EXPECT_TRUE(from_text.result->empty());
  auto text = from_text.to_json();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"result\":{}"), std::string::npos) << *text;
}

// A command without a target leaves the reply with no sender to name, so "unknown" stands in, for
// errors and successes alike. An error reply carries the message and no result.
TEST(AIInferenceResponseTest, AnswersFromUnknownWhenTheCommandHadNoTarget) {
  Command command = inference_command(valid_params());
  command.to.reset();
  const CommandResponse error = create_ai_inference_error_response(command, "model missing");
  EXPECT_EQ(error.status, ResponseStatus::Error);
  EXPECT_EQ(error.from, "unknown");
  EXPECT_EQ(error.to, "node-a");
  EXPECT_EQ(error.request_id, command.request_id);
  EXPECT_EQ(error.error, "model missing");
  EXPECT_EQ(error.result, std::nullopt);
  EXPECT_EQ(create_ai_inference_response(command, json::object()).from, "unknown");
}

// The engine is const, yet its answer changes when the file goes: is_loaded looks at the disk at
// each call and does not remember what create saw.
TEST(LlamaInferenceEngineTest, IsLoadedWhileTheModelFileExists) {
  TempDir dir;
  const fs::path model = dir.write_file("m.gguf", "GGUF");
  const auto engine = LlamaInferenceEngine::create(model, "m");
  EXPECT_EQ(engine.model_name, "m");
  EXPECT_EQ(engine.model_path, model);
  EXPECT_TRUE(engine.is_loaded());
  fs::remove(model);
  EXPECT_FALSE(engine.is_loaded());
}

}  // namespace
}  // namespace corvane
