#pragma once
// The commands the coordinator sends to shard nodes and how it reads their
// answers: the "ai_inference" task built from an InferenceRequest, one
// fragment of a spread job, and "LOAD_SHARD". An answer that is not a
// success, or that does not belong to the command, is an error whose text
// says why; the coordinator then tries another node.

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/common/clock.hpp"
#include "cluster/discovery/pipeline_records.hpp"
#include "cluster/inference/llama_fragment_processor.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// "EXECUTE_TASK" with task type "ai_inference": model_name, model_path (when
// the request names one), input_data (the prompt), max_tokens, temperature,
// top_p and timeout_seconds (when the request names one). Its request id is
// the request's.
Command inference_command(const InferenceRequest& request, std::string_view model_name,
                          std::string from, std::string to, const Clock& clock = system_clock());

struct InferenceAnswer {
  std::string output;
  std::uint32_t tokens_used = 0;
  std::string model;  // the model the node names, or the one asked for
};

// Reads a node's answer to an inference command.
p2p::Result<InferenceAnswer> read_inference_answer(const CommandResponse& response,
                                                   const Command& command);

// The command that carries `fragment` to `to`, with the request's model
// path and time limit added.
Command fragment_command(const LlamaFragment& fragment, const InferenceRequest& request,
                         std::string to, const Clock& clock = system_clock());

// Reads a node's answer to a fragment command; it must be for that job and
// fragment.
p2p::Result<FragmentResult> read_fragment_answer(const CommandResponse& response,
                                                 const Command& command,
                                                 const LlamaFragment& fragment,
                                                 std::string node_id);

// "LOAD_SHARD" of `shard_id`.
Command load_shard_command(std::uint32_t shard_id, std::string from, std::string to,
                           const Clock& clock = system_clock());

// Reads a node's answer to "LOAD_SHARD": a success that says it loaded.
p2p::Result<void> read_load_shard_answer(const CommandResponse& response, const Command& command);

}  // namespace corvane
