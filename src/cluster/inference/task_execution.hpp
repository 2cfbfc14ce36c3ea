#pragma once
// Carrying out one "EXECUTE_TASK" command on this node: an "ai_inference"
// request, or one fragment of a spread job ("llama_fragment"), run through
// llama-cli under a time limit and a cancel signal, and answered with the
// CommandResponse that goes back to the sender. A call blocks its thread for
// the whole run, so an event loop hands it to a thread that may block;
// calls on several threads at once are independent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "platform/cancel_signal.hpp"

namespace corvane {

struct TaskSettings {
  // The llama-cli program (the node passes find_llama_cli()); none answers
  // every task with an error.
  std::optional<std::filesystem::path> llama_cli;
  // The time limit of a task whose command names none.
  std::chrono::seconds default_timeout{300};
  // No task runs longer than this, whatever its command asks, so that a
  // sender cannot tie up one of the node's few task slots for long.
  std::chrono::seconds max_timeout{1800};
  // For commands that leave them out: a short answer, llama.cpp's own usual
  // temperature, and a top_p that trims only the unlikely tail.
  std::uint32_t default_max_tokens = 256;
  double default_temperature = 0.7;
  double default_top_p = 0.9;
  // Threads per llama-cli run; none lets the runner choose from the
  // processors available.
  std::optional<std::uint32_t> threads;
};

// The time limit of a command with these parameters: timeout_seconds when it
// is a positive integer, else the settings' default; at most max_timeout.
std::chrono::seconds task_time_limit(const nlohmann::json::object_t& params,
                                     const TaskSettings& settings);

// Carries out `command` and returns its answer, from `node_id` (this node's
// peer id) to the command's sender, with the command's name and request id.
//
// - "ai_inference": the request is read and checked, its model file found,
//   and its input (text as it is, any other JSON value as JSON text) run as
//   the prompt. Result: "output", "tokens_used" (estimated from the output),
//   "model" (the model name) and "latency_ms" (the run's duration).
// - "llama_fragment": the fragment's job_id, fragment_id, fragment_index,
//   model_name and input_data (and the job's max_tokens, temperature, top_p
//   and model_path) are read and checked the same way. Result: "job_id",
//   "fragment_id", "fragment_index", "output", "tokens_generated" and
//   "processing_time_ms", as the job's coordinator reads them back.
//
// A refused command or a failed run is answered with status "error" and the
// reason. A run past its time limit is killed and answered with status
// "timeout" and "llama-cli timed out after {N} s". Raising `cancel` kills a
// running llama-cli at once ("llama-cli run cancelled"); a task whose signal
// is already raised starts nothing.
CommandResponse execute_task(const Command& command, std::string_view node_id,
                             const TaskSettings& settings, const platform::CancelSignal& cancel,
                             const Clock& clock = system_clock());

}  // namespace corvane
