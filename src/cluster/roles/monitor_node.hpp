#pragma once
// The monitor's process: it listens on --listen-addr:--port over QUIC,
// joins through its bootstrap nodes, keeps a NetworkState of every peer it
// meets (identify, ping, connections), looks the cluster's shards up as the
// shard nodes do and asks their holders for their announcements, asks nodes
// that speak the metrics protocol for their figures, and serves the web
// page on --web-addr:--web-port. The page's documents are rebuilt on the
// loop and handed to the web server's threads, so that neither a slow
// browser nor a slow peer ever holds the other up.

#include <chrono>
#include <iosfwd>
#include <memory>

#include "cluster/node/role_process.hpp"
#include "cluster/roles/monitor.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::monitor {

// How often the page's documents are rebuilt (when something changed).
inline constexpr std::chrono::seconds kPublishInterval{1};
// How often the figures join the history and nodes are asked for metrics.
inline constexpr std::chrono::seconds kSampleInterval{5};
// How often the cluster's shards are looked up again.
inline constexpr std::chrono::seconds kLookupInterval{10};
// How long a holder whose connection closed has to answer before its
// shards count as missing (until it announces again).
inline constexpr std::chrono::seconds kRecheckTimeout{3};
// Metrics requests in flight at most.
inline constexpr std::size_t kMaxMetricsInFlight = 64;
// Nodes kept in the state at most; the longest unseen leave first.
inline constexpr std::size_t kMaxNodes = 4096;

// Start-up and the event loop. Returns when `stop` is requested, or with an
// error when a start-up step fails (the web port taken, say).
p2p::Task<p2p::Result<void>> run_monitor(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                         std::shared_ptr<StopRequest> stop);

int main(int argc, const char* const* argv);

}  // namespace corvane::monitor
