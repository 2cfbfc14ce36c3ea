#pragma once
// The coordinator's processing loop: takes requests from the coordinator's
// request queue, sends each to shard nodes through a NodeClient, and answers
// it once through its one-shot channel with an InferenceResponse or a
// PipelineError.
//
// - A request goes to the best node of the ranking (node_ranking.hpp). A
//   node that fails, times out or disconnects is marked down (its reputation
//   falls and it ranks last for a while); a node that answers with an error
//   only loses reputation. Either way the request is replayed on the next
//   node it has not tried, up to max_attempts nodes, and answered once.
// - A request asking for more than one fragment is split into a fragment
//   job; fragment i goes to node i of the ranking, round-robin; a failed
//   fragment is re-sent to the next node; the results are merged in
//   fragment order.
// - While the table lacks shards, the coordinator's strategy decides:
//   WaitAndRetry waits, SingleNodeFallback hands the whole request to the
//   node find_capable_node picks, DynamicLoading asks nodes to "LOAD_SHARD"
//   the missing shards, Adaptive waits and then falls back or loads,
//   SpawnNodes starts local shard nodes through a ShardNodeLauncher.
// - The coordinator's state and statistics follow what happens.
// - The coordinator's shutdown signal (PipelineCoordinator::shutdown) ends
//   the loop: every request not yet answered is answered Cancelled, and the
//   spawned nodes are stopped.
//
// Everything runs as coroutines on one executor, which must be a strand (or
// an io_context run by one thread). The coordinator's shared parts are used
// through their locks, never across a suspension.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cluster/common/clock.hpp"
#include "cluster/common/one_shot.hpp"
#include "cluster/discovery/node_client.hpp"
#include "cluster/discovery/node_health.hpp"
#include "cluster/discovery/node_spawning.hpp"
#include "cluster/discovery/pipeline_coordinator.hpp"
#include "cluster/discovery/shard_optimization.hpp"
#include "cluster/inference/llama_fragment_processor.hpp"
#include "libp2p/core/async.hpp"

namespace corvane {

struct CoordinatorLoopSettings {
  // The sender the commands name. A shard node checks it against the
  // connection's peer, so a node program puts its own peer id here.
  // (Fragment commands always come from "coordinator".)
  std::string local_peer_id = "coordinator";
  // Requests served at once; the others wait in the request queue.
  std::size_t max_in_flight = 64;
  // Nodes one request, one fragment or one shard load is tried on before
  // it fails.
  std::uint32_t max_attempts = 3;
  // The most fragments a request may ask for.
  std::uint32_t max_fragments = 64;
  // The time-out of one inference command when the request names no time
  // limit: a shard node's default task limit (300 s) and a margin.
  std::chrono::milliseconds node_timeout{std::chrono::seconds(330)};
  // Added to a request's own time limit for its commands' time-out, for the
  // answer's way back.
  std::chrono::milliseconds timeout_margin{std::chrono::seconds(30)};
  // The time-out of one "LOAD_SHARD"; the node may fetch the shard first.
  std::chrono::milliseconds load_timeout{std::chrono::seconds(630)};
  // How long a node that failed counts as down.
  std::chrono::milliseconds down_period{std::chrono::seconds(30)};
  // How often waiting requests look at the table again when the strategy
  // names no interval; notify_discovery_changed() wakes them at once.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  // How nodes are ranked.
  OptimizationPriority priority = OptimizationPriority::Balanced;
  // Starts local shard nodes for SpawnNodes; without one that strategy
  // answers NoFallback. Must outlive the loop.
  ShardNodeLauncher* launcher = nullptr;
  // Measures waits and latencies and judges freshness; give the discovery
  // table's clock. Must outlive the loop.
  const Clock* clock = &system_clock();
};

class CoordinatorLoop {
 public:
  // Shard loads one Adaptive request runs at once (its strategy names no
  // figure of its own).
  static constexpr std::uint32_t kAdaptiveConcurrentLoads = 2;

  // Arms the coordinator's shutdown signal. The coordinator and the client
  // must outlive the loop.
  CoordinatorLoop(PipelineCoordinator& coordinator, NodeClient& client, p2p::Executor executor,
                  CoordinatorLoopSettings settings = {});
  CoordinatorLoop(const CoordinatorLoop&) = delete;
  CoordinatorLoop& operator=(const CoordinatorLoop&) = delete;

  // Puts a request into the request queue; its answer arrives once on the
  // receiver. After shutdown the answer is Cancelled at once. Safe from any
  // thread.
  OneShotReceiver<PipelineOutcome> submit(InferenceRequest request);

  // Serves the queue until the shutdown signal fires (or its sender is
  // dropped); then answers what is left with Cancelled, stops the spawned
  // nodes, and returns once every request task has ended (a command in
  // flight ends within its time-out). To be awaited once; the loop must
  // outlive it.
  p2p::Task<void> run();

  // Wakes the requests that wait for shards, after the table changed. Safe
  // from any thread.
  void notify_discovery_changed();
  // Wakes the loop after requests were put into the request queue other
  // than by submit(). Safe from any thread.
  void notify_queue_changed();

  const NodeHealth& node_health() const { return health_; }
  std::size_t requests_in_flight() const { return active_.size(); }
  const CoordinatorLoopSettings& settings() const { return settings_; }

 private:
  // One request being served.
  struct RequestTask {
    InferenceRequest request;
    std::optional<OneShotSender<PipelineOutcome>> reply;
    std::chrono::nanoseconds started{0};  // monotonic
    bool answered = false;                // also set when shutdown cancelled it
    std::uint32_t attempts = 0;
    std::set<std::string> tried;                            // nodes the whole request went to
    std::optional<std::chrono::nanoseconds> wait_started;   // WaitAndRetry
    std::optional<std::chrono::nanoseconds> spawn_started;  // SpawnNodes
    bool counted_fallback = false;
    std::optional<PipelineError> last_failure;
  };
  // The nodes a request may go to, best first.
  struct Route {
    std::vector<ShardAnnouncement> nodes;
    bool fallback = false;  // a single node serves it while shards are missing
  };
  using RouteResult = std::variant<Route, PipelineError>;
  // The table as one request sees it at one instant.
  struct PipelineView {
    bool complete = false;
    std::vector<std::uint32_t> missing;
    std::vector<ShardAnnouncement> ranked;
  };
  // A "LOAD_SHARD" that other requests needing the shard wait for.
  struct ShardLoad {
    bool done = false;
    std::optional<PipelineError> error;
  };

  // coordinator_loop.cpp: intake, answers, state and shutdown.
  p2p::Task<void> watch_shutdown(OneShotReceiver<std::monostate> signal);
  void stop();
  void start_queued();
  p2p::Task<void> serve(std::shared_ptr<RequestTask> task, std::uint64_t id);
  void answer(RequestTask& task, PipelineOutcome outcome);
  void set_state(CoordinatorState state);
  void note_retry(RequestTask& task);
  std::chrono::milliseconds command_timeout(const InferenceRequest& request) const;
  std::chrono::nanoseconds now() const { return settings_.clock->monotonic(); }
  static double elapsed_ms(std::chrono::nanoseconds from, std::chrono::nanoseconds to);

  // coordinator_routing.cpp: where a request goes, and the strategies.
  PipelineView look(const InferenceRequest& request) const;
  p2p::Task<RouteResult> find_route(RequestTask& task);
  RouteResult fallback_route(const RequestTask& task, const PipelineView& view,
                             std::uint64_t min_memory_mb);
  p2p::Task<bool> wait_for_shards(RequestTask& task, const PipelineView& view,
                                  std::chrono::nanoseconds since, std::chrono::nanoseconds timeout,
                                  std::chrono::milliseconds interval, bool waiting_state);
  PipelineError shard_timeout(std::chrono::nanoseconds since, const PipelineView& view) const;
  p2p::Task<std::optional<PipelineError>> load_missing(RequestTask& task, const PipelineView& view,
                                                       std::uint64_t budget_mb,
                                                       std::uint32_t max_loads);
  p2p::Task<void> load_shard(RequestTask& task, std::uint32_t shard_id, std::uint64_t need_mb,
                             std::uint32_t max_loads, const std::vector<ShardAnnouncement>& ranked,
                             std::optional<PipelineError>& error);
  std::optional<std::string> pick_loader(std::uint32_t shard_id, std::uint64_t need_mb,
                                         const std::vector<ShardAnnouncement>& ranked,
                                         const std::set<std::string>& asked);
  std::optional<PipelineError> spawn_missing(const PipelineView& view,
                                             const PipelineStrategy::SpawnNodes& strategy);

  // coordinator_serving.cpp: sending a request whole or in fragments.
  p2p::Task<PipelineOutcome> serve_request(RequestTask& task);
  p2p::Task<PipelineOutcome> serve_whole(RequestTask& task);
  p2p::Task<PipelineOutcome> serve_fragments(RequestTask& task);
  p2p::Task<void> serve_fragment(RequestTask& task, const LlamaFragment& fragment,
                                 const std::vector<ShardAnnouncement>& nodes,
                                 std::optional<FragmentResult>& result, ShardLatency& latency,
                                 std::optional<PipelineError>& error);
  void count_fallback(RequestTask& task);

  PipelineCoordinator& coordinator_;
  NodeClient& client_;
  p2p::Executor executor_;
  CoordinatorLoopSettings settings_;
  NodeHealth health_;
  std::optional<OneShotReceiver<std::monostate>> shutdown_;
  // Shared so that a notification posted from another thread can still
  // land after the loop is gone.
  std::shared_ptr<p2p::AsyncSignal> queue_changed_;     // work queued, a request ended
  std::shared_ptr<p2p::AsyncSignal> pipeline_changed_;  // table changed, a load ended, stopping
  std::atomic<bool> stopping_{false};
  bool watching_shutdown_ = false;
  std::map<std::uint64_t, std::shared_ptr<RequestTask>> active_;
  std::uint64_t next_task_id_ = 0;
  // When a request first found the pipeline incomplete (Adaptive waits from
  // then, not per request); cleared once it is complete again.
  std::optional<std::chrono::nanoseconds> incomplete_since_;
  // Shards nodes loaded at our request: they count as present while that
  // node is up, until the node's own announcement arrives.
  std::map<std::uint32_t, std::string> loaded_shards_;
  std::map<std::uint32_t, std::shared_ptr<ShardLoad>> loads_;
  std::uint32_t loads_running_ = 0;
};

}  // namespace corvane
