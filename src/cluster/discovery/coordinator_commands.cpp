/*
 * Builds the commands sent to shard nodes and turns their responses into values or errors. Each
 * reader first passes the response through check_answer(), which ties it to the command by name
 * and request id and makes sure a result is present; only then does it look at members. The caller
 * therefore has to keep the command it sent until the answer has been read. The builders for whole
 * requests and for fragments share add_request_limits(), so both carry the same optional settings.
 */
#include "cluster/discovery/coordinator_commands.hpp"

#include <cstdlib>

#include "cluster/common/json_reading.hpp"
#include "cluster/common/json_writing.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A 32-bit setting sent as its own shortest decimal (0.7, not 0.699999988).
json f32_number(float value) { return std::strtod(json_number_text(value).c_str(), nullptr); }

// Whether the answer is a success to this very command; the error otherwise.
p2p::Result<void> check_answer(const CommandResponse& response, const Command& command) {
  // Identity is tested before status, so that another command's failure is not reported as this
  // one's.
  if (response.command != command.command || response.request_id != command.request_id) {
    return p2p::make_error("the node answered another command (" + response.command + " " +
                           response.request_id + ")");
  }
  if (response.status != ResponseStatus::Success) {
    return p2p::make_error(response.error.value_or("the node answered with status " +
                                                   std::string(to_string(response.status))));
  }
  // The readers dereference response.result without a test of their own and rely on this line.
  if (!response.result) return p2p::make_error("the node's answer has no result");
  return p2p::ok_result();
}

// The pointer refers into `object` and is valid only while that member exists; null means the name
// is absent.
const json* member(const json::object_t& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

void add_request_limits(Command& command, const InferenceRequest& request) {
  // Overwrites a value already under that name; a setting the request lacks leaves the parameters
  // as they are.
  if (request.model_path) command.params.insert_or_assign("model_path", *request.model_path);
  if (request.timeout_secs)
    command.params.insert_or_assign("timeout_seconds", *request.timeout_secs);
}

}  // namespace

Command inference_command(const InferenceRequest& request, std::string_view model_name,
                          std::string from, std::string to, const Clock& clock) {
  Command command = Command::create("EXECUTE_TASK", std::move(from), std::move(to), clock);
  // Replaces the id of the new command, so check_answer() compares the node's answer with the
  // request's own id.
  command.request_id = request.request_id;
  command.params.insert_or_assign("task_type", "ai_inference");
  command.params.insert_or_assign("model_name", std::string(model_name));
  command.params.insert_or_assign("input_data", request.prompt);
  command.params.insert_or_assign("max_tokens", request.max_tokens);
  command.params.insert_or_assign("temperature", f32_number(request.temperature));
  command.params.insert_or_assign("top_p", f32_number(request.top_p));
  add_request_limits(command, request);
  return command;
}

p2p::Result<InferenceAnswer> read_inference_answer(const CommandResponse& response,
                                                   const Command& command) {
  if (p2p::Result<void> checked = check_answer(response, command); !checked) {
    return checked.error();
  }
  const json::object_t& result = *response.result;
  const json* output = member(result, "output");
  // A missing output is the one gap in the result that fails the read; token count and model have
  // fallbacks below.
  if (output == nullptr) return p2p::make_error("the node's answer has no output");
  InferenceAnswer answer;
  if (output->is_string()) {
    answer.output = output->get<std::string>();
  } else {
    // Not what a shard node writes, but still the node's answer: kept as
    // its JSON text.
    answer.output = output->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (const json* tokens = member(result, "tokens_used")) {
    // A count that is absent or does not convert to 32 bits is reported as 0 and does not cost the
    // caller the output.
    answer.tokens_used = json_to_u32(*tokens).value_or(0);
  }
  const json* model = member(result, "model");
  // A model that is missing or not a string, such as 7, gives way to the name sent in the command;
  // if that is no string either, the field stays empty.
  if (model != nullptr && model->is_string()) {
    answer.model = model->get<std::string>();
  } else if (const json* asked = member(command.params, "model_name");
             asked && asked->is_string()) {
    answer.model = asked->get<std::string>();
  }
  return answer;
}

Command fragment_command(const LlamaFragment& fragment, const InferenceRequest& request,
                         std::string to, const Clock& clock) {
  Command command = LlamaJob::fragment_to_command(fragment, std::move(to), clock);
  // Runs after the fragment's own parameters are set, so the request's model path and time limit
  // prevail.
  add_request_limits(command, request);
  return command;
}

p2p::Result<FragmentResult> read_fragment_answer(const CommandResponse& response,
                                                 const Command& command,
                                                 const LlamaFragment& fragment,
                                                 std::string node_id) {
  if (p2p::Result<void> checked = check_answer(response, command); !checked) {
    return checked.error();
  }
  p2p::Result<FragmentResult> result =
      FragmentResult::from_response(response, fragment.fragment_id, std::move(node_id));
  if (!result) return result.error();
  // A matching request id is not enough: the result must also name this job and index. Index 2 in
  // answer to fragment 1 is an error, which keeps one part's text from being taken for another's.
  if (result->job_id != fragment.job_id || result->fragment_index != fragment.fragment_index) {
    return p2p::make_error("the node answered for fragment " +
                           std::to_string(result->fragment_index) + " of job " + result->job_id +
                           ", not " + fragment.fragment_id);
  }
  return result;
}

Command load_shard_command(std::uint32_t shard_id, std::string from, std::string to,
                           const Clock& clock) {
  return Command::create("LOAD_SHARD", std::move(from), std::move(to), clock)
      .with_param("shard_id", shard_id);
}

p2p::Result<void> read_load_shard_answer(const CommandResponse& response, const Command& command) {
  if (p2p::Result<void> checked = check_answer(response, command); !checked) return checked;
  const json* loaded = member(*response.result, "loaded");
  // Success status alone does not prove the load. Only a JSON true passes; 1 or "true" is refused,
  // and the type test comes first because get<bool>() throws on other types.
  if (loaded == nullptr || !loaded->is_boolean() || !loaded->get<bool>()) {
    return p2p::make_error("the node did not report the shard loaded");
  }
  return p2p::ok_result();
}

}  // namespace corvane
