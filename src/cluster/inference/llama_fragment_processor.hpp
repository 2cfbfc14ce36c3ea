#pragma once
// Spreading one inference job over several nodes: an "EXECUTE_TASK" command
// becomes a LlamaJob whose input is split into fragments, each fragment is
// sent to a node as a "llama_fragment" command of its own, the nodes'
// answers are read back into FragmentResults, and those are merged into one
// JobResult that answers the requester. Choosing the nodes and sending the
// commands belong to the caller.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

struct LlamaFragment {
  std::string fragment_id;  // "{job_id}-frag-{fragment_index}"
  std::string job_id;
  std::string model_name;
  nlohmann::json input_data;  // this fragment's share of the job's input
  nlohmann::json::object_t parameters;
  std::uint64_t fragment_index = 0;
  // The number of fragments asked for, even when fewer were made.
  std::uint64_t total_fragments = 0;
  // Byte offsets (text) or element positions (arrays) of the surrounding
  // context; recorded only, the input itself does not overlap.
  std::uint64_t context_window_start = 0;
  std::uint64_t context_window_end = 0;

  friend bool operator==(const LlamaFragment&, const LlamaFragment&) = default;
};

struct LlamaJob {
  std::string job_id;  // "job-{nanoseconds since the Unix epoch}"
  std::string model_name;
  nlohmann::json input_data;
  // max_tokens, temperature and top_p from the command, when present.
  nlohmann::json::object_t parameters;
  std::vector<LlamaFragment> fragments;
  std::size_t num_fragments = 0;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch

  // Builds the job and splits its input `num_fragments` ways:
  // - text into pieces of ⌈length / n⌉ bytes, each boundary moved to the
  //   nearest character boundary so that every piece is valid UTF-8 (pieces
  //   left empty by the move are dropped); the context window reaches half a
  //   piece further on either side;
  // - an array into runs of ⌈length / n⌉ elements;
  // - any other value into n copies of the whole value.
  // Fails on anything but an "EXECUTE_TASK" of task type "ai_inference" or
  // "llama_inference" with a string model_name and an input_data.
  static p2p::Result<LlamaJob> from_request(const Command& command, std::size_t num_fragments,
                                            const Clock& clock = system_clock());

  // The "EXECUTE_TASK" command, from "coordinator" to `target_node`, that
  // carries one fragment; the job's parameters come last and win over a
  // fragment member of the same name.
  static Command fragment_to_command(const LlamaFragment& fragment, std::string target_node,
                                     const Clock& clock = system_clock());
};

struct FragmentResult {
  std::string fragment_id;
  std::string job_id;
  std::string node_id;
  nlohmann::json output;
  std::uint64_t fragment_index = 0;
  double processing_time_ms = 0.0;
  std::uint32_t tokens_generated = 0;

  // Reads a node's answer; its status is not looked at. The result must
  // hold a string job_id, a non-negative integer fragment_index and an
  // output of any kind; tokens_generated (low 32 bits) and
  // processing_time_ms are 0 when absent or malformed.
  static p2p::Result<FragmentResult> from_response(const CommandResponse& response,
                                                   std::string fragment_id, std::string node_id);

  friend bool operator==(const FragmentResult&, const FragmentResult&) = default;
};

struct JobResult {
  std::string job_id;
  std::string output;  // the string outputs joined in fragment order
  std::vector<FragmentResult> fragments;  // sorted by fragment_index
  double total_processing_time_ms = 0.0;
  std::uint64_t completed_at = 0;  // seconds since the Unix epoch
  std::uint32_t total_tokens = 0;  // wraps past the top

  // Sorts the results by index (stably), joins their string outputs and
  // adds up tokens and times. Missing or repeated indexes are not detected.
  static JobResult from_fragments(std::string job_id, std::vector<FragmentResult> fragments,
                                  const Clock& clock = system_clock());

  // The "success" answer to the command that asked for the job, from its
  // target (or "coordinator") to its sender.
  CommandResponse to_response(const Command& command, const Clock& clock = system_clock()) const;
};

// About one token per four bytes of text, rounded up.
std::uint32_t estimate_tokens(std::string_view text);

}  // namespace corvane
