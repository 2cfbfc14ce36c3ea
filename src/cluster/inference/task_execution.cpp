/*
 * Turns an EXECUTE_TASK command into one blocking llama-cli run and an answer. execute_task picks
 * the path by task_type; run_ai_inference and run_fragment each read their own form of request,
 * then share prepare_run for the checks and run_timed for the run. Expected errors travel back as
 * Result values until a path turns them into an answer. No state is kept here between calls:
 * settings, cancel signal and clock are passed down by reference and must stay valid until the
 * call returns.
 */
#include "cluster/inference/task_execution.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "cluster/common/json_reading.hpp"
#include "cluster/inference/ai_inference_handler.hpp"
#include "cluster/inference/llama_cpp_runner.hpp"
#include "cluster/inference/llama_fragment_processor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pointer leads into params, so it is good only while the command lives unchanged. Null means
// the member is missing; a member that holds JSON null still gives a non-null pointer.
const json* find_param(const json::object_t& params, std::string_view name) {
  const auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

// A member of another kind reads the same as a missing one, so a numeric job_id is answered with
// "Missing job_id parameter".
std::optional<std::string> string_param(const json::object_t& params, std::string_view name) {
  const json* value = find_param(params, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// llama-cli takes text: a text input as it is, anything else as its JSON
// text (invalid UTF-8 in it replaced rather than thrown on).
std::string prompt_text(const json& input) {
  if (input.is_string()) return input.get<std::string>();
  // An indent of -1 keeps the JSON on one line: the input 42 becomes the prompt "42", and a list
  // of 1 and 2 becomes "[1,2]".
  return input.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One llama-cli run, with the settings' defaults filled in.
struct LlamaRun {
  fs::path model;
  std::string prompt;
  std::uint32_t max_tokens = 0;
  double temperature = 0.0;
  double top_p = 0.0;
};

// The checks both task types share, in the order a sender can act on them:
// the request itself, its model file, then this node's program.
p2p::Result<LlamaRun> prepare_run(const AIInferenceRequest& request, const TaskSettings& settings) {
  if (p2p::Result<void> valid = request.validate(); !valid) return valid.error();
  const std::optional<fs::path> model = resolve_model_path(request);
  if (!model) return p2p::make_error("Model file not found for " + request.model_name);
  // run_timed dereferences settings.llama_cli without looking, so a run may start only after this
  // check has passed.
  if (!settings.llama_cli) {
    return p2p::make_error(
        "llama-cli not found on this node (set LLAMA_CPP_CLI or add it to PATH)");
  }
  // Only an absent setting takes the default; a temperature of 0 that passed validation stays 0
  // and does not become default_temperature.
  return LlamaRun{*model, prompt_text(request.input_data),
                  request.max_tokens.value_or(settings.default_max_tokens),
                  request.temperature.value_or(settings.default_temperature),
                  request.top_p.value_or(settings.default_top_p)};
}

// What a run gave, with the time it took; the time is filled in for failed runs too, though only
// successful answers report it.
struct RunReport {
  LlamaCliOutcome outcome;
  double elapsed_ms = 0.0;
};

RunReport run_timed(const LlamaRun& run, const Command& command, const TaskSettings& settings,
                    const platform::CancelSignal& cancel, const Clock& clock) {
  // The limits hold a pointer to the caller's signal, not a copy, so raising it during the run is
  // seen by the runner.
  const LlamaCliLimits limits{task_time_limit(command.params, settings), &cancel};
  // Read from the monotonic clock, so that setting the system time during a run cannot distort the
  // duration. The difference is converted to fractional milliseconds: 1.5 s is reported as 1500.0.
  const std::chrono::nanoseconds started = clock.monotonic();
  LlamaCliOutcome outcome =
      run_llama_cli(*settings.llama_cli, run.model, run.prompt, run.max_tokens, run.temperature,
                    run.top_p, settings.threads, limits);
  const std::chrono::duration<double, std::milli> elapsed = clock.monotonic() - started;
  return {std::move(outcome), elapsed.count()};
}

// The failure answer; a run that ran out of time says so in its status, so
// that the sender can tell it from a refusal.
CommandResponse failed(const Command& command, std::string_view node_id, std::string error,
                       const Clock& clock, LlamaCliStop stop = LlamaCliStop::None) {
  CommandResponse response = CommandResponse::failure(command.command, command.request_id,
                                                      std::string(node_id), command.from,
                                                      std::move(error), clock);
  // CommandResponse::failure takes no stop reason, so the status is replaced afterwards; the error
  // text stays as given.
  if (stop == LlamaCliStop::TimedOut) response.status = ResponseStatus::Timeout;
  return response;
}

CommandResponse run_ai_inference(const Command& command, std::string_view node_id,
                                 const TaskSettings& settings, const platform::CancelSignal& cancel,
                                 const Clock& clock) {
  // The handler's constructors address the answer from the command's
  // target; the answer comes from this node whatever the sender wrote.
  auto from_this_node = [&](CommandResponse response) {
    response.from = std::string(node_id);
    return response;
  };
  // Does for this task type what failed() does for the others, but builds the answer with the
  // inference handler, so a change to how timeouts are reported has to be made in both.
  auto refuse = [&](std::string error, LlamaCliStop stop = LlamaCliStop::None) {
    CommandResponse response =
        from_this_node(create_ai_inference_error_response(command, std::move(error), clock));
    if (stop == LlamaCliStop::TimedOut) response.status = ResponseStatus::Timeout;
    return response;
  };

  p2p::Result<AIInferenceRequest> request = AIInferenceRequest::from_command(command);
  if (!request) return refuse(request.error_message());
  p2p::Result<LlamaRun> run = prepare_run(*request, settings);
  if (!run) return refuse(run.error_message());

  RunReport report = run_timed(*run, command, settings, cancel, clock);
  if (!report.outcome.reply) {
    return refuse(report.outcome.reply.error_message(), report.outcome.stopped);
  }
  // Refers into report, which therefore has to outlive the uses below.
  const std::string& output = *report.outcome.reply;
  // A braced list made up of name and value pairs becomes a JSON object, not an array.
  const json result = {{"output", output},
                       {"tokens_used", estimate_tokens(output)},
                       {"model", request->model_name},
                       {"latency_ms", report.elapsed_ms}};
  return from_this_node(create_ai_inference_response(command, result, clock));
}

// A fragment command as the coordinator writes it: the fragment's own
// members, then the job's parameters.
struct FragmentTask {
  std::string job_id;
  std::string fragment_id;
  std::uint64_t fragment_index = 0;
  AIInferenceRequest request;
};

// Stops at the first member that is missing or of the wrong kind and names it, so the order of the
// checks decides which error a sender sees when several are wrong. Ranges and the model file are
// left to prepare_run.
p2p::Result<FragmentTask> read_fragment(const Command& command) {
  const json::object_t& params = command.params;
  FragmentTask task;
  std::optional<std::string> job_id = string_param(params, "job_id");
  if (!job_id) return p2p::make_error("Missing job_id parameter");
  task.job_id = std::move(*job_id);
  std::optional<std::string> fragment_id = string_param(params, "fragment_id");
  if (!fragment_id) return p2p::make_error("Missing fragment_id parameter");
  task.fragment_id = std::move(*fragment_id);
  const json* index = find_param(params, "fragment_index");
  // The optional keeps index 0, a valid first fragment, apart from an index that is absent or
  // cannot be read as an unsigned integer.
  const std::optional<std::uint64_t> fragment_index = index ? json_to_u64(*index) : std::nullopt;
  if (!fragment_index) return p2p::make_error("Missing fragment_index parameter");
  task.fragment_index = *fragment_index;

  AIInferenceRequest& request = task.request;
  std::optional<std::string> model_name = string_param(params, "model_name");
  if (!model_name) return p2p::make_error("Missing model_name parameter");
  request.model_name = std::move(*model_name);
  // Optional, unlike the members above: when absent or not a string it stays empty, and finding
  // the file is left to resolve_model_path.
  request.model_path = string_param(params, "model_path");
  const json* input_data = find_param(params, "input_data");
  if (input_data == nullptr) return p2p::make_error("Missing input_data parameter");
  // Any JSON kind is taken here, null included; prompt_text later turns it into the prompt.
  request.input_data = *input_data;
  // Parameters of the wrong kind count as absent, as for a whole request.
  if (const json* v = find_param(params, "max_tokens")) request.max_tokens = json_to_u32(*v);
  if (const json* v = find_param(params, "temperature")) request.temperature = json_to_f64(*v);
  if (const json* v = find_param(params, "top_p")) request.top_p = json_to_f64(*v);
  return task;
}

CommandResponse run_fragment(const Command& command, std::string_view node_id,
                             const TaskSettings& settings, const platform::CancelSignal& cancel,
                             const Clock& clock) {
  p2p::Result<FragmentTask> task = read_fragment(command);
  if (!task) return failed(command, node_id, task.error_message(), clock);
  p2p::Result<LlamaRun> run = prepare_run(task->request, settings);
  if (!run) return failed(command, node_id, run.error_message(), clock);

  RunReport report = run_timed(*run, command, settings, cancel, clock);
  if (!report.outcome.reply) {
    return failed(command, node_id, report.outcome.reply.error_message(), clock,
                  report.outcome.stopped);
  }
  const std::string& output = *report.outcome.reply;
  // The ids and the index are echoed as they were read, so the coordinator can match this output
  // to its job and fragment. The index goes back as a number.
  json::object_t result{{"job_id", task->job_id},
                        {"fragment_id", task->fragment_id},
                        {"fragment_index", task->fragment_index},
                        {"output", output},
                        {"tokens_generated", estimate_tokens(output)},
                        {"processing_time_ms", report.elapsed_ms}};
  return CommandResponse::success(command.command, command.request_id, std::string(node_id),
                                  command.from, std::move(result), clock);
}

}  // namespace

std::chrono::seconds task_time_limit(const json::object_t& params, const TaskSettings& settings) {
  // A negative maximum counts as zero. Without this, the cast to unsigned below would turn -1 into
  // 18446744073709551615 and lift the limit altogether.
  const std::chrono::seconds bound = std::max(settings.max_timeout, std::chrono::seconds(0));
  const json* asked = find_param(params, "timeout_seconds");
  const std::optional<std::uint64_t> seconds = asked ? json_to_u64(*asked) : std::nullopt;
  // The default is capped too: with a default of 300 s and a maximum of 60 s, a command that names
  // no limit gets 60 s.
  if (!seconds || *seconds == 0) return std::min(settings.default_timeout, bound);
  // Compared as counts, so that a huge request cannot overflow a duration.
  if (*seconds >= static_cast<std::uint64_t>(bound.count())) return bound;
  // The value is below bound here, so it fits the signed count. With the maximum at 1800, a
  // request for 600 gives 600 s, while 7200 has already returned 1800 s.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

CommandResponse execute_task(const Command& command, std::string_view node_id,
                             const TaskSettings& settings, const platform::CancelSignal& cancel,
                             const Clock& clock) {
  // This runs on a worker thread, where an escaping exception would end the
  // process; whatever goes wrong is answered instead.
  try {
    // Checked before any parameter is read, so another command is refused by its name, whatever
    // its parameters hold.
    if (command.command != "EXECUTE_TASK") {
      return failed(command, node_id, "Command is not EXECUTE_TASK", clock);
    }
    const std::optional<std::string> task_type = string_param(command.params, "task_type");
    if (!task_type) return failed(command, node_id, "Missing task_type parameter", clock);
    if (*task_type == "ai_inference") {
      return run_ai_inference(command, node_id, settings, cancel, clock);
    }
    if (*task_type == "llama_fragment") {
      return run_fragment(command, node_id, settings, cancel, clock);
    }
    // Task types match exactly, case included; a new type needs its own branch above this line.
    return failed(command, node_id, "Unknown task type: " + *task_type, clock);
  } catch (const std::exception& e) {
    return failed(command, node_id, std::string("Task failed: ") + e.what(), clock);
  }
}

}  // namespace corvane
