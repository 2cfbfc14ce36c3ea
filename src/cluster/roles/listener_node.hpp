#pragma once
// The listener's process: it joins the network through its bootstrap nodes,
// announces itself in the DHT as a provider of its namespace's key, answers
// JSON messages with an acknowledgement and metrics requests with its
// figures, and prints what happens until it is asked to stop.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cluster/common/clock.hpp"
#include "cluster/node/role_process.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "cluster/roles/listener.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::listener {

inline constexpr std::string_view kAckPrefix = "ack: ";
// Provider entries expire at the DHT nodes that hold them (after a day in
// libp2p's stock settings, sooner in some); announcing again this often
// keeps the listener findable and repairs the entry after the nodes that held
// it went away.
inline constexpr std::chrono::minutes kReprovideInterval{10};
// Latency samples kept for the metrics answer (the newest ones).
inline constexpr std::size_t kMaxLatencySamples = 1000;

// The answer to a JSON message: from `local_peer_id`, "ack: " followed by the
// received text. A text too long for the answer to fit the codec's limit
// is cut at a character boundary.
JsonMessage acknowledgement(const std::string& local_peer_id, const JsonMessage& received,
                            const Clock& clock = system_clock());

// The stop request every role shares.
using StopRequest = corvane::StopRequest;

// Start-up and the event loop with the node's key. Returns when `stop` is
// requested (after the last status line), or with an error when a start-up
// step fails. Console lines go to `out`, failures to `err`.
p2p::Task<p2p::Result<void>> run_listener(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                          std::shared_ptr<StopRequest> stop);

// The process: arguments, the key (from --identity or fresh), the runtime,
// SIGINT/SIGTERM as a stop request, run_listener; "Error: ..." and status 1
// when start-up fails.
int main(int argc, const char* const* argv);

}  // namespace corvane::listener
