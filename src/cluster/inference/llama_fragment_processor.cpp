/*
 * Cuts the input of a request into numbered pieces and later joins the answers by those numbers.
 * LlamaJob::from_request checks the command, chooses a splitter by the JSON kind of the input and
 * copies the job's id, model and parameters into each fragment, so fragment_to_command needs
 * nothing but the fragment. On the way back, FragmentResult::from_response reads a single answer,
 * JobResult::from_fragments sorts and merges them, and to_response addresses the outcome to the
 * requester. The fragment_index ties the two halves together: it goes out in the command and must
 * come back in the result. Jobs and collected answers are held by the caller.
 */
#include "cluster/inference/llama_fragment_processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/common/json_reading.hpp"
#include "cluster/common/utf8.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Returns null only for an absent name; a member holding JSON null gives a valid pointer. The
// pointer refers into `params` and lasts only as long as that entry does.
const json* find_param(const json::object_t& params, std::string_view name) {
  const auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

// ⌈length / parts⌉ as the job format defines it: computed in 64-bit floating
// point and converted back.
std::uint64_t chunk_size(std::uint64_t length, std::size_t parts) {
  // 10 bytes in 3 parts give 4. `parts` must not be 0, which both splitters rule out before
  // calling.
  return static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(length) / static_cast<double>(parts)));
}

// A splitter's result for one fragment. The window counts bytes for text and elements for arrays,
// and stays 0 to 0 for a value that is not cut.
struct Piece {
  json input;
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
};

// Pieces of a text cut every `chunk` bytes. A cut that falls inside a
// multi-byte character moves to that character's nearer edge (its start on a
// tie), so every piece is valid text; neighbouring pieces still meet, and a
// piece the moves leave empty is dropped. Windows widen to whole characters.
std::vector<Piece> split_text(const std::string& text, std::size_t parts) {
  std::vector<Piece> pieces;
  const std::uint64_t length = text.size();
  // Zero parts would divide by zero in chunk_size. Empty text yields no pieces, so the job is
  // still built but has no fragments.
  if (parts == 0 || length == 0) return pieces;
  const std::uint64_t chunk = chunk_size(length, parts);
  const std::uint64_t half = chunk / 2;
  // Rounding the chunk up can use the text up early: 5 bytes in 4 parts give chunks of 2 starting
  // at 0, 2 and 4, and the loop stops after three pieces.
  for (std::uint64_t j = 0; j < parts && j * chunk < length; ++j) {
    // The end of one piece and the start of the next are the same multiple of `chunk` put through
    // the same function, so no byte is lost or sent twice.
    const std::size_t start = nearest_char_boundary(text, j * chunk);
    const std::size_t end = nearest_char_boundary(text, std::min((j + 1) * chunk, length));
    // A two-byte character split in 2 has a cut at byte 1, which moves back to 0: the first piece
    // is empty and skipped, the second holds the whole character.
    if (start >= end) continue;
    Piece piece;
    piece.input = text.substr(start, end - start);
    // The offsets are unsigned, so subtracting past the start would wrap; the test pins the window
    // to 0 instead. For 12 ASCII bytes in 3 parts, the middle piece 4 to 8 gets the window 2 to
    // 10.
    piece.window_start = char_boundary_at_or_before(text, start >= half ? start - half : 0);
    piece.window_end = char_boundary_at_or_after(text, std::min<std::uint64_t>(end + half, length));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::vector<Piece> split_array(const json::array_t& items, std::size_t parts) {
  std::vector<Piece> pieces;
  const std::uint64_t length = items.size();
  if (parts == 0 || length == 0) return pieces;
  const std::uint64_t chunk = chunk_size(length, parts);
  // 10 elements in 4 parts give runs of 3, 3, 3 and 1.
  for (std::uint64_t j = 0; j < parts && j * chunk < length; ++j) {
    const std::uint64_t start = j * chunk;
    const std::uint64_t end = std::min((j + 1) * chunk, length);
    Piece piece;
    piece.input = json::array_t(items.begin() + static_cast<std::ptrdiff_t>(start),
                                items.begin() + static_cast<std::ptrdiff_t>(end));
    // Unlike text, an array's window is just the run itself, with no context on either side.
    piece.window_start = start;
    piece.window_end = end;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::vector<Piece> split_input(const json& input, std::size_t parts) {
  // get_ref throws when the kind does not match, so each call is preceded by its check. It avoids
  // copying the whole input before it is cut.
  if (input.is_string()) return split_text(input.get_ref<const std::string&>(), parts);
  if (input.is_array()) return split_array(input.get_ref<const json::array_t&>(), parts);
  // A value that cannot be cut goes whole to every fragment.
  return std::vector<Piece>(parts, Piece{input, 0, 0});
}

}  // namespace

p2p::Result<LlamaJob> LlamaJob::from_request(const Command& command, std::size_t num_fragments,
                                             const Clock& clock) {
  if (command.command != "EXECUTE_TASK") return p2p::make_error("Command is not EXECUTE_TASK");

  const json* task_type = find_param(command.params, "task_type");
  if (task_type == nullptr || !task_type->is_string()) {
    return p2p::make_error("Missing task_type parameter");
  }
  const std::string& task = task_type->get_ref<const std::string&>();
  if (task != "ai_inference" && task != "llama_inference") {
    return p2p::make_error("Task type must be ai_inference or llama_inference, got: " + task);
  }
  const json* model_name = find_param(command.params, "model_name");
  if (model_name == nullptr || !model_name->is_string()) {
    return p2p::make_error("Missing model_name parameter");
  }
  const json* input_data = find_param(command.params, "input_data");
  // Only absence is refused. A JSON null passes and is later copied whole to each fragment.
  if (input_data == nullptr) return p2p::make_error("Missing input_data parameter");

  LlamaJob job;
  job.model_name = model_name->get<std::string>();
  job.input_data = *input_data;
  // Values are copied without a type check, so a max_tokens given as text reaches the nodes as
  // text.
  for (const char* key : {"max_tokens", "temperature", "top_p"}) {
    if (const json* value = find_param(command.params, key)) job.parameters.emplace(key, *value);
  }
  // Fragment ids and, later, request ids are built from this id, so it is set before the fragments
  // are made.
  job.job_id = "job-" + to_decimal(clock.unix_nanos());
  job.created_at = clock.unix_seconds();
  job.num_fragments = num_fragments;

  std::vector<Piece> pieces = split_input(job.input_data, num_fragments);
  job.fragments.reserve(pieces.size());
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    LlamaFragment fragment;
    fragment.fragment_id = job.job_id + "-frag-" + std::to_string(index);
    fragment.job_id = job.job_id;
    fragment.model_name = job.model_name;
    fragment.input_data = std::move(pieces[index].input);
    fragment.parameters = job.parameters;
    // The index counts the pieces kept, so it has no gaps even if the splitter dropped one. With 5
    // bytes in 4 parts the indexes are 0 to 2 while total_fragments is 4; the number of answers to
    // expect is fragments.size().
    fragment.fragment_index = index;
    fragment.total_fragments = num_fragments;
    fragment.context_window_start = pieces[index].window_start;
    fragment.context_window_end = pieces[index].window_end;
    job.fragments.push_back(std::move(fragment));
  }
  return job;
}

Command LlamaJob::fragment_to_command(const LlamaFragment& fragment, std::string target_node,
                                      const Clock& clock) {
  Command command = Command::create("EXECUTE_TASK", "coordinator", std::move(target_node), clock);
  // Replaces the id set by Command::create with one derived from the fragment: index 2 of "job-5"
  // gives "req-job-5-2". Sending the same fragment to another node therefore repeats the id.
  command.request_id =
      "req-" + fragment.job_id + "-" + std::to_string(fragment.fragment_index);
  json::object_t& params = command.params;
  params.insert_or_assign("task_type", "llama_fragment");
  params.insert_or_assign("job_id", fragment.job_id);
  params.insert_or_assign("fragment_id", fragment.fragment_id);
  params.insert_or_assign("fragment_index", fragment.fragment_index);
  params.insert_or_assign("total_fragments", fragment.total_fragments);
  params.insert_or_assign("model_name", fragment.model_name);
  params.insert_or_assign("input_data", fragment.input_data);
  params.insert_or_assign("context_window_start", fragment.context_window_start);
  params.insert_or_assign("context_window_end", fragment.context_window_end);
  for (const auto& [key, value] : fragment.parameters) params.insert_or_assign(key, value);
  return command;
}

p2p::Result<FragmentResult> FragmentResult::from_response(const CommandResponse& response,
                                                          std::string fragment_id,
                                                          std::string node_id) {
  if (!response.result) return p2p::make_error("Response missing result");
  const json::object_t& result = *response.result;

  const json* job_id = find_param(result, "job_id");
  if (job_id == nullptr || !job_id->is_string()) return p2p::make_error("Missing job_id in result");
  const json* index = find_param(result, "fragment_index");
  const std::optional<std::uint64_t> fragment_index =
      index == nullptr ? std::nullopt : json_to_u64(*index);
  // One message covers both an absent index and one that json_to_u64 cannot read.
  if (!fragment_index) return p2p::make_error("Missing fragment_index in result");
  const json* output = find_param(result, "output");
  if (output == nullptr) return p2p::make_error("Missing output in result");

  FragmentResult fragment;
  // The fragment and node ids are the caller's, while job_id is taken from the answer; they are
  // not compared here.
  fragment.fragment_id = std::move(fragment_id);
  fragment.job_id = job_id->get<std::string>();
  fragment.node_id = std::move(node_id);
  fragment.output = *output;
  fragment.fragment_index = *fragment_index;
  if (const json* tokens = find_param(result, "tokens_generated")) {
    // The cast drops the high bits: 4294967297 becomes 1.
    fragment.tokens_generated = static_cast<std::uint32_t>(json_to_u64(*tokens).value_or(0));
  }
  if (const json* time = find_param(result, "processing_time_ms")) {
    fragment.processing_time_ms = json_to_f64(*time).value_or(0.0);
  }
  return fragment;
}

JobResult JobResult::from_fragments(std::string job_id, std::vector<FragmentResult> fragments,
                                    const Clock& clock) {
  // Answers may arrive in any order, but the text is joined by position: "c", "a", "b" with
  // indexes 2, 0, 1 become "abc". Equal indexes keep the order in which they were passed.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const FragmentResult& a, const FragmentResult& b) {
                     return a.fragment_index < b.fragment_index;
                   });
  JobResult merged;
  merged.job_id = std::move(job_id);
  for (const FragmentResult& fragment : fragments) {
    // Outputs are joined without a separator. One that is not a string adds no text, yet its
    // tokens and time still count and it stays in `fragments`.
    if (fragment.output.is_string()) merged.output += fragment.output.get_ref<const std::string&>();
    merged.total_tokens += fragment.tokens_generated;  // unsigned: wraps
    merged.total_processing_time_ms += fragment.processing_time_ms;
  }
  merged.completed_at = clock.unix_seconds();
  // Moved only now, because the loop above still reads the results.
  merged.fragments = std::move(fragments);
  return merged;
}

CommandResponse JobResult::to_response(const Command& command, const Clock& clock) const {
  json::object_t result;
  result.emplace("output", output);
  result.emplace("total_tokens", total_tokens);
  // JSON has no notation for infinity or NaN, so a sum that is not finite is sent as null.
  result.emplace("total_processing_time_ms",
                 std::isfinite(total_processing_time_ms) ? json(total_processing_time_ms)
                                                         : json(nullptr));
  result.emplace("fragments_processed", fragments.size());
  result.emplace("job_id", job_id);
  // Reuses the command's request_id, by which the requester can match the answer to its request.
  return CommandResponse::success(command.command, command.request_id,
                                  command.to.value_or("coordinator"), command.from,
                                  std::move(result), clock);
}

std::uint32_t estimate_tokens(std::string_view text) {
  // Counts bytes, not characters: 5 bytes give 1.25, rounded up to 2, and empty text gives 0.
  // Beyond 2^24 bytes a float no longer holds every length exactly, so the estimate becomes
  // coarser.
  const float estimate = std::ceil(static_cast<float>(text.size()) * 0.25f);
  constexpr float kLimit = 4294967296.0f;  // 2^32, exactly representable
  // Converting a float of 2^32 or more to 32 bits is undefined behaviour, so the test must come
  // before the cast.
  if (estimate >= kLimit) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(estimate);
}

}  // namespace corvane
