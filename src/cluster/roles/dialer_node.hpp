#pragma once
// The dialer's process: it joins the network through its bootstrap nodes and
// finds the shard nodes of its cluster in the DHT (the record and the
// holders of every shard, each holder asked for its announcement first
// hand), or takes the node at --target-addr or the peer --to-peer names.
// With --prompt it runs one request through the coordinator's loop and
// prints the answer's output on standard output, a one-line summary on
// standard error, and ends: status 0 with an answer, 1 with "Error: ..."
// otherwise. Without --prompt it prints the peers it finds in its namespace
// until it is asked to stop.

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>

#include "cluster/discovery/pipeline_records.hpp"
#include "cluster/node/role_process.hpp"
#include "cluster/roles/dialer.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::dialer {

// How often the dialer looks the cluster up again while a prompt waits for
// its nodes, and while it only watches its namespace.
inline constexpr std::chrono::seconds kPromptLookupPause{2};
inline constexpr std::chrono::seconds kWatchInterval{15};
// How long a holder may take to tell its announcement.
inline constexpr std::chrono::seconds kAskTimeout{10};
// Holders of one shard asked per lookup.
inline constexpr std::size_t kMaxHoldersAsked = 16;

// How long the dialer waits for the answer: --prompt-timeout-seconds, or,
// given 0, as long as a node may take over its longest task.
std::chrono::seconds prompt_wait(const Args& args);

// The request --prompt makes: the prompt, model name and path, token limit,
// temperature, fragment count, and a time limit for the serving node that
// ends its run when the dialer stops waiting.
InferenceRequest prompt_request(const Args& args);

// The one-line summary of an answer: who served it, tokens and latency.
std::string answer_summary(const InferenceResponse& response);

// Start-up, discovery and, with a prompt, the request. Returns when the
// answer came (after printing it), when the prompt failed (the error), or
// when `stop` is requested. Console lines go to `err` when a prompt is
// given (standard output then carries the answer alone), to `out` otherwise.
p2p::Task<p2p::Result<void>> run_dialer(Args args, p2p::KeyPair key, std::ostream& out,
                                        std::ostream& err, std::shared_ptr<StopRequest> stop);

// The process: arguments, a fresh key, the runtime, SIGINT/SIGTERM as a
// stop request, run_dialer; "Error: ..." and status 1 when it fails.
int main(int argc, const char* const* argv);

}  // namespace corvane::dialer
