/*
 * Turns an EXECUTE_TASK command into a typed inference request, checks its values, finds the model
 * file on disk and builds the reply. from_command checks only presence and type; ranges and empty
 * input are left to validate, which callers have to run separately. resolve_model_path tries
 * sources from the most specific to the most general. Both response builders swap the command's
 * two ends, so the reply goes back to its sender.
 */
#include "cluster/inference/ai_inference_handler.hpp"

#include <array>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/file_checks.hpp"
#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pointer refers into command.params, so it is valid only while the command lives and that
// entry stays in place.
const json* find_param(const Command& command, std::string_view name) {
  const auto it = command.params.find(std::string(name));
  return it == command.params.end() ? nullptr : &it->second;
}

// A non-negative integer of any size that fits 64 bits, cut to its low 32.
std::optional<std::uint32_t> low_32_bits(const json* value) {
  if (value == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> wide = json_to_u64(*value);
  if (!wide) return std::nullopt;
  // Larger values wrap instead of failing: 4294967396 becomes 100.
  return static_cast<std::uint32_t>(*wide);
}

// A value of the wrong type looks the same as an absent one, so a numeric model_name is reported
// as missing.
std::optional<std::string> string_param(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool ends_with_gguf(std::string_view name) {
  constexpr std::string_view kSuffix = ".gguf";
  // Without this check the subtraction below would wrap for names shorter than the suffix.
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    // Folds ASCII letters only, independent of the locale, so "Model.GGUF" matches too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// The reply's sender is whoever the command was addressed to; a command without an addressee is
// answered as "unknown".
std::string responder(const Command& command) { return command.to.value_or("unknown"); }

}  // namespace

// Missing required parameters end the parse with an error. Optional ones that are absent or of the
// wrong type do not: strings, integers and numbers are left unset, and `stream` keeps its default.
p2p::Result<AIInferenceRequest> AIInferenceRequest::from_command(const Command& command) {
  if (command.command != "EXECUTE_TASK") return p2p::make_error("Command is not EXECUTE_TASK");

  const json* task_type = find_param(command, "task_type");
  if (task_type == nullptr || !task_type->is_string()) {
    return p2p::make_error("Missing task_type parameter");
  }
  if (task_type->get_ref<const std::string&>() != "ai_inference") {
    return p2p::make_error("Task type is not ai_inference, got: " +
                           task_type->get_ref<const std::string&>());
  }

  AIInferenceRequest request;
  std::optional<std::string> model_name = string_param(find_param(command, "model_name"));
  if (!model_name) return p2p::make_error("Missing model_name parameter");
  request.model_name = std::move(*model_name);
  request.model_path = string_param(find_param(command, "model_path"));

  const json* input_data = find_param(command, "input_data");
  if (input_data == nullptr) return p2p::make_error("Missing input_data parameter");
  // Copied as raw JSON of whatever type, so the request does not depend on the command afterwards.
  request.input_data = *input_data;

  request.max_tokens = low_32_bits(find_param(command, "max_tokens"));
  if (const json* v = find_param(command, "temperature")) request.temperature = json_to_f64(*v);
  if (const json* v = find_param(command, "top_p")) request.top_p = json_to_f64(*v);
  if (const json* v = find_param(command, "stream"); v != nullptr && v->is_boolean()) {
    request.stream = v->get<bool>();
  }
  request.priority = string_param(find_param(command, "priority"));
  request.timeout_seconds = low_32_bits(find_param(command, "timeout_seconds"));
  return request;
}

// Both ends of each range are allowed, and unset options pass. Only an empty string or empty array
// is refused as input; an object, a number or null gets through.
p2p::Result<void> AIInferenceRequest::validate() const {
  if (model_name.empty()) return p2p::make_error("Model name cannot be empty");
  if (input_data.is_string() && input_data.get_ref<const std::string&>().empty()) {
    return p2p::make_error("Input data cannot be empty");
  }
  if (input_data.is_array() && input_data.empty()) {
    return p2p::make_error("Input data array cannot be empty");
  }
  if (temperature && (*temperature < 0.0 || *temperature > 2.0)) {
    return p2p::make_error("Temperature must be between 0.0 and 2.0");
  }
  if (top_p && (*top_p < 0.0 || *top_p > 1.0)) {
    return p2p::make_error("top_p must be between 0.0 and 1.0");
  }
  return p2p::ok_result();
}

// A path in the request wins over LLAMA_GGUF_PATH, then come the model name read as a path and the
// cache directory. A source whose file cannot be examined is skipped without an error, so a
// mistyped path falls through to the next one.
std::optional<fs::path> resolve_model_path(const AIInferenceRequest& request) {
  if (request.model_path && has_readable_metadata(*request.model_path)) return fs::path(*request.model_path);

  if (const std::optional<std::string> configured = env_text("LLAMA_GGUF_PATH")) {
    if (has_readable_metadata(*configured)) return fs::path(*configured);
  }

  const std::string& name = request.model_name;
  // The name is tried as a path only if it looks like one. A plain "llama-8b" is not matched
  // against a file or directory of that name in the working directory.
  if ((name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
       ends_with_gguf(name)) &&
      has_readable_metadata(name)) {
    return fs::path(name);
  }

  // These paths are relative to the working directory. Only the first depends on the requested
  // name; the other two are general fallbacks, so the file returned may not carry that name.
  const std::array<fs::path, 3> cache_candidates{
      fs::path("models_cache") / (name + ".gguf"),
      fs::path("models_cache") / "mistral-7b-instruct-v0.2.Q4_K_M.gguf",
      fs::path("models_cache") / "shards" / "shard-0.gguf",
  };
  for (const fs::path& candidate : cache_candidates) {
    if (has_readable_metadata(candidate)) return candidate;
  }
  return std::nullopt;
}

CommandResponse create_ai_inference_response(const Command& command, const json& result,
                                             const Clock& clock) {
  // Only the four listed members are passed on, and those absent are left out, not sent as null. A
  // result that is not an object still yields a success response, with no members.
  json::object_t kept;
  if (result.is_object()) {
    for (const char* key : {"output", "tokens_used", "model", "latency_ms"}) {
      if (const auto it = result.find(key); it != result.end()) kept.emplace(key, *it);
    }
  }
  return CommandResponse::success(command.command, command.request_id, responder(command),
                                  command.from, std::move(kept), clock);
}

// The command name and request id are echoed as in the success case, which lets the sender match a
// failure to its request.
CommandResponse create_ai_inference_error_response(const Command& command, std::string error,
                                                   const Clock& clock) {
  return CommandResponse::failure(command.command, command.request_id, responder(command),
                                  command.from, std::move(error), clock);
}

}  // namespace corvane
