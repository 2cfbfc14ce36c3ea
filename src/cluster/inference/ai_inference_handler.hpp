#pragma once
// "EXECUTE_TASK" commands whose task type is "ai_inference": reading one into
// a typed request, checking it, finding the GGUF model file to use, and
// building the answer for the sender.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

struct AIInferenceRequest {
  std::string model_name;
  std::optional<std::string> model_path;
  nlohmann::json input_data;  // any JSON kind, null included
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  // Carried for the caller; nothing here acts on them.
  std::optional<bool> stream;
  std::optional<std::string> priority;
  std::optional<std::uint32_t> timeout_seconds;

  // Reads the command's parameters. model_name (a string) and input_data
  // (any value) are required; an optional parameter of the wrong JSON type
  // is treated as absent, and integers keep their low 32 bits. No defaults
  // are filled in.
  static p2p::Result<AIInferenceRequest> from_command(const Command& command);

  // Refuses an empty model name, empty text or an empty array as input, a
  // temperature outside 0–2 and a top_p outside 0–1.
  p2p::Result<void> validate() const;

  friend bool operator==(const AIInferenceRequest&, const AIInferenceRequest&) = default;
};

// The first of these that exists (as a file or a directory): the request's
// model_path; LLAMA_GGUF_PATH; the model name itself when it looks like a
// path (has a slash or backslash, or ends in ".gguf" in any letter case);
// "models_cache/{model_name}.gguf"; the default Mistral file; shard 0 of the
// local shard cache. Relative paths are taken from the current directory.
std::optional<std::filesystem::path> resolve_model_path(const AIInferenceRequest& request);

// A "success" answer to `command` whose result keeps only the members
// "output", "tokens_used", "model" and "latency_ms" of `result` (an empty
// object when `result` is not an object). It comes from the command's target,
// or "unknown" when the command had none, and goes to its sender.
CommandResponse create_ai_inference_response(const Command& command, const nlohmann::json& result,
                                             const Clock& clock = system_clock());
// An "error" answer carrying `error`, addressed the same way.
CommandResponse create_ai_inference_error_response(const Command& command, std::string error,
                                                   const Clock& clock = system_clock());

}  // namespace corvane
