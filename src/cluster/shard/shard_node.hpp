#pragma once
// The shard node's process: it catalogues its shards directory, listens on
// QUIC and TCP, joins the network through its bootstrap nodes, publishes its
// shard's announcement (the record under the shard key, and itself as a
// provider of that key, so that every holder of a shard can be found) at
// once and every refresh interval, looks up every shard of the cluster into
// its discovery table, answers JSON commands and metrics requests, and prints
// what happens until it is asked to stop.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "cluster/node/role_process.hpp"
#include "cluster/shard/shard_listener.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::shard_listener {

// Holders of one shard asked for their announcement in one lookup round.
inline constexpr std::size_t kMaxHoldersAskedPerShard = 8;
// Latency samples kept for the metrics answer (the newest ones).
inline constexpr std::size_t kMaxLatencySamples = 1000;

// Start-up and the event loop with the node's key. Returns when `stop` is
// requested (after the last status line), or with an error when a start-up
// step fails. Console lines go to `out`, failures to `err`.
p2p::Task<p2p::Result<void>> run_shard_node(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                            std::shared_ptr<StopRequest> stop);

// The process: arguments, the key (from --identity or fresh), the runtime,
// SIGINT/SIGTERM as a stop request, run_shard_node; "Error: ..." and status 1
// when start-up fails.
int main(int argc, const char* const* argv);

}  // namespace corvane::shard_listener
