/*
 * Builds the coordinator and its optional helpers, and holds the two pieces of logic that belong
 * to them: choosing a node to serve alone and signalling shutdown. The shared parts are allocated
 * once, at construction, and handed out as shared pointers, so tasks that hold them keep seeing
 * the same objects when the coordinator is moved. The loader, the spawner and the shutdown signal
 * stay empty until their own calls set them.
 */
#include "cluster/discovery/pipeline_coordinator.hpp"

namespace corvane {

const ShardAnnouncement* SingleNodeFallback::find_capable_node(
    std::span<const ShardAnnouncement* const> candidates, std::uint64_t min_memory_mb) {
  const ShardAnnouncement* best = nullptr;
  double best_rating = 0.0;
  for (const ShardAnnouncement* candidate : candidates) {
    const ShardCapabilities& caps = candidate->capabilities;
    if (caps.memory_available_mb < min_memory_mb) continue;
    // The added 1 keeps a latency of zero from dividing by zero. 8000 MB at 19 ms rates 400 and
    // loses to 4000 MB at 4 ms, which rates 800.
    const double rating =
        static_cast<double>(caps.memory_available_mb) / (caps.latency_ms + 1.0);
    // A later candidate takes over unless the current one rates strictly
    // higher, so ties go to the later one.
    if (best == nullptr || !(best_rating > rating)) {
      best = candidate;
      best_rating = rating;
    }
  }
  // selected_node gets its own copy and so outlives the candidates; the returned pointer still
  // refers to the caller's object and is valid only as long as that is.
  if (best != nullptr) selected_node = *best;
  return best;
}

DynamicShardLoader DynamicShardLoader::create(LlamaModelManager manager) {
  DynamicShardLoader loader;
  loader.model_manager = std::make_shared<RwLocked<LlamaModelManager>>(std::move(manager));
  // The maps start empty but must exist, since a default-constructed loader holds null pointers.
  // Copies of the loader share these maps and their locks.
  loader.loading_shards =
      std::make_shared<RwLocked<std::map<std::string, std::vector<std::uint32_t>>>>();
  loader.load_started_at = std::make_shared<RwLocked<std::map<std::string, std::uint64_t>>>();
  return loader;
}

NodeSpawner NodeSpawner::create(std::string program, std::string shards_dir,
                                std::uint32_t base_port, std::uint32_t max_nodes,
                                std::string cluster_name, std::string bootstrap_addr) {
  NodeSpawner spawner;
  spawner.program = std::move(program);
  spawner.shards_dir = std::move(shards_dir);
  spawner.base_port = base_port;
  spawner.max_nodes = max_nodes;
  spawner.cluster_name = std::move(cluster_name);
  spawner.bootstrap_addr = std::move(bootstrap_addr);
  // The spawning functions dereference processes without a test, so a spawner has to be given its
  // map here before it is used.
  spawner.processes = std::make_shared<RwLocked<std::map<std::uint32_t, SpawnedNode>>>();
  return spawner;
}

PipelineCoordinator::PipelineCoordinator(KademliaShardDiscovery discovery)
    : strategy_(PipelineStrategy::default_strategy()),
      discovery_(std::make_shared<RwLocked<KademliaShardDiscovery>>(std::move(discovery))),
      state_(std::make_shared<RwLocked<CoordinatorState>>(CoordinatorState::initializing())),
      request_queue_(std::make_shared<MutexLocked<std::deque<QueuedRequest>>>()),
      node_queue_(std::make_shared<MutexLocked<std::vector<QueuedNode>>>()),
      fallback_(std::make_shared<RwLocked<SingleNodeFallback>>()),
      stats_(std::make_shared<RwLocked<CoordinatorStats>>()),
      active_requests_(std::make_shared<RwLocked<std::map<std::string, InferenceRequest>>>()) {}

PipelineCoordinator PipelineCoordinator::create(KademliaShardDiscovery discovery) {
  return PipelineCoordinator(std::move(discovery));
}

// Callable only on an rvalue, so builders chain from create(). The result takes over the whole
// coordinator, and the object it was called on is left moved-from.
PipelineCoordinator PipelineCoordinator::with_model_manager(LlamaModelManager manager) && {
  shard_loader_ = DynamicShardLoader::create(std::move(manager));
  return std::move(*this);
}

PipelineCoordinator PipelineCoordinator::with_node_spawner(NodeSpawner spawner) && {
  node_spawner_ = std::make_shared<NodeSpawner>(std::move(spawner));
  return std::move(*this);
}

OneShotReceiver<std::monostate> PipelineCoordinator::arm_shutdown_signal(
    const asio::any_io_executor& executor) {
  auto [sender, receiver] = make_one_shot<std::monostate>(executor);
  // Overwriting the member destroys the earlier sender, and that is what ends a loop still waiting
  // on it.
  shutdown_signal_ = std::move(sender);
  // Names from a structured binding are not moved implicitly on return, so the move is spelled
  // out.
  return std::move(receiver);
}

bool PipelineCoordinator::shutdown() {
  // The sender stays in place after firing, so a later call reaches send() again and reports its
  // false.
  return shutdown_signal_.has_value() && shutdown_signal_->send(std::monostate{});
}

}  // namespace corvane
