#pragma once
// The pipeline coordinator: what a node holds to plan inference over the
// shard pipeline. It ties together the shard discovery table, a queue of
// waiting requests, a queue of offered nodes, the choice of a single node
// that can serve a request alone, statistics, and optionally a loader that
// fetches missing shards and a spawner that starts local shard nodes.
//
// Every part that concurrent tasks share sits behind its own lock (see
// locked.hpp): read-write locks for the table, the state, the fallback
// choice, the statistics and the maps; mutexes for the two queues. The
// builders and set_strategy take the coordinator itself and need no lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/inference/llama_model_loader.hpp"
#include "cluster/common/locked.hpp"
#include "cluster/common/one_shot.hpp"
#include "cluster/discovery/pipeline_records.hpp"
#include "cluster/discovery/shard_announcement.hpp"

namespace corvane {

// What a waiting request is finally answered with.
using PipelineOutcome = std::variant<InferenceResponse, PipelineError>;

struct QueuedRequest {
  InferenceRequest request;
  std::uint64_t queued_at = 0;  // seconds since the Unix epoch
  std::uint32_t attempts = 0;
  // Where the answer goes; nothing when nobody waits for it.
  std::optional<OneShotSender<PipelineOutcome>> reply;
};

// A node that offered to serve a shard.
struct QueuedNode {
  std::string peer_id;
  std::uint32_t shard_id = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t queued_at = 0;  // seconds since the Unix epoch
};

// The node chosen to serve requests alone while the pipeline is incomplete.
struct SingleNodeFallback {
  std::optional<ShardAnnouncement> selected_node;
  // The model file the selected node runs, once known.
  std::optional<std::string> model_path;

  // Among the candidates with at least `min_memory_mb` free, the one with
  // the best free memory per millisecond of latency (memory / (latency + 1));
  // on equal ratings the later candidate wins. The choice is remembered in
  // selected_node; when nothing qualifies, nullptr is returned and the
  // earlier choice stays.
  const ShardAnnouncement* find_capable_node(std::span<const ShardAnnouncement* const> candidates,
                                             std::uint64_t min_memory_mb);
};

// Fetches shards this node lacks into its model cache.
struct DynamicShardLoader {
  SharedRwLocked<LlamaModelManager> model_manager;
  // Model name → the shard ids being fetched for it.
  SharedRwLocked<std::map<std::string, std::vector<std::uint32_t>>> loading_shards;
  // Shard file name → when its load began, in seconds since the Unix epoch.
  SharedRwLocked<std::map<std::string, std::uint64_t>> load_started_at;
  // Stops the background load task while one runs.
  std::optional<std::stop_source> load_task;

  static DynamicShardLoader create(LlamaModelManager manager);
};

// A shard node process started by the spawner.
struct SpawnedNode {
  std::uint32_t shard_id = 0;
  std::int64_t process_id = 0;
  std::uint32_t port = 0;
  std::uint64_t started_at = 0;  // seconds since the Unix epoch
};

// Starts local shard nodes for shards nobody serves.
struct NodeSpawner {
  std::string program;      // the shard node program
  std::string shards_dir;   // where the spawned nodes find their shard files
  std::uint32_t base_port = 0;  // the first spawned node listens here, the next one above
  std::uint32_t max_nodes = 0;
  std::string cluster_name;
  std::string bootstrap_addr;  // multiaddr the spawned nodes dial first
  // Shard id → the node started for it.
  SharedRwLocked<std::map<std::uint32_t, SpawnedNode>> processes;

  static NodeSpawner create(std::string program, std::string shards_dir, std::uint32_t base_port,
                            std::uint32_t max_nodes, std::string cluster_name,
                            std::string bootstrap_addr);
};

class PipelineCoordinator {
 public:
  // The coordinator owns the table from now on.
  static PipelineCoordinator create(KademliaShardDiscovery discovery);

  PipelineCoordinator(PipelineCoordinator&&) = default;
  PipelineCoordinator& operator=(PipelineCoordinator&&) = default;

  // Replaces the shard loader with one built on `manager`.
  PipelineCoordinator with_model_manager(LlamaModelManager manager) &&;
  // Replaces the node spawner.
  PipelineCoordinator with_node_spawner(NodeSpawner spawner) &&;
  void set_strategy(PipelineStrategy strategy) { strategy_ = std::move(strategy); }

  const PipelineStrategy& strategy() const { return strategy_; }
  const SharedRwLocked<KademliaShardDiscovery>& discovery() const { return discovery_; }
  const SharedRwLocked<CoordinatorState>& state() const { return state_; }
  const SharedMutexLocked<std::deque<QueuedRequest>>& request_queue() const {
    return request_queue_;
  }
  const SharedMutexLocked<std::vector<QueuedNode>>& node_queue() const { return node_queue_; }
  const SharedRwLocked<SingleNodeFallback>& fallback() const { return fallback_; }
  const SharedRwLocked<CoordinatorStats>& stats() const { return stats_; }
  const std::optional<DynamicShardLoader>& shard_loader() const { return shard_loader_; }
  const std::optional<std::shared_ptr<NodeSpawner>>& node_spawner() const { return node_spawner_; }
  const SharedRwLocked<std::map<std::string, InferenceRequest>>& active_requests() const {
    return active_requests_;
  }
  const std::optional<std::stop_source>& processing_task() const { return processing_task_; }
  const std::optional<OneShotSender<std::monostate>>& shutdown_signal() const {
    return shutdown_signal_;
  }

  // Arms a fresh shutdown signal for a processing loop and returns the end
  // the loop awaits. An earlier signal is dropped, which ends its loop too.
  OneShotReceiver<std::monostate> arm_shutdown_signal(const asio::any_io_executor& executor);
  // Fires the shutdown signal. False when none is armed or it fired already.
  bool shutdown();

 private:
  explicit PipelineCoordinator(KademliaShardDiscovery discovery);

  PipelineStrategy strategy_;
  SharedRwLocked<KademliaShardDiscovery> discovery_;
  SharedRwLocked<CoordinatorState> state_;
  SharedMutexLocked<std::deque<QueuedRequest>> request_queue_;
  SharedMutexLocked<std::vector<QueuedNode>> node_queue_;
  SharedRwLocked<SingleNodeFallback> fallback_;
  SharedRwLocked<CoordinatorStats> stats_;
  std::optional<DynamicShardLoader> shard_loader_;
  std::optional<std::shared_ptr<NodeSpawner>> node_spawner_;
  // Request id → the request being served.
  SharedRwLocked<std::map<std::string, InferenceRequest>> active_requests_;
  // Stops the request processing task while one runs.
  std::optional<std::stop_source> processing_task_;
  std::optional<OneShotSender<std::monostate>> shutdown_signal_;
};

}  // namespace corvane
