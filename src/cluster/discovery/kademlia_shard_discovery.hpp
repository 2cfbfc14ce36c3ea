#pragma once
// A node's table of the shard announcements it has seen for one cluster.
// Records fetched from the DHT are fed in; the table keeps every replica of
// every shard, ages them out, and answers what a pipeline needs: the best
// node for each shard, the entry and exit nodes, the missing shards, and
// whether the chain 0…N−1 is complete. It also builds the DHT record for the
// node's own announcement. It has no network code and no internal locking:
// the owner serialises mutations.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/shard_announcement.hpp"
#include "cluster/discovery/shard_optimization.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// A snapshot of how far pipeline discovery has come.
struct PipelineStatus {
  std::string cluster_name;
  std::vector<std::uint32_t> missing_shards;
  std::uint32_t discovered_shards = 0;  // shard ids known, stale ones included
  std::uint32_t expected_shards = 0;    // discovered_shards when the count is unknown
  std::uint32_t total_replicas = 0;     // stale ones included
  bool is_complete = false;
  bool has_entry = false;
  bool has_exit = false;

  // "Pipeline '{cluster}': 3/4 shards, 3 replicas, complete: false, entry: true, exit: true"
  std::string to_string() const;

  nlohmann::json to_json() const;
  static p2p::Result<PipelineStatus> from_json_value(const nlohmann::json& value);

  friend bool operator==(const PipelineStatus&, const PipelineStatus&) = default;
};

// Descriptive data about a cluster, for nodes that publish or load it.
struct ClusterMetadata {
  std::string cluster_name;
  std::string model_name;
  std::uint32_t total_shards = 0;
  std::uint32_t total_layers = 0;

  nlohmann::json to_json() const;
  static p2p::Result<ClusterMetadata> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ClusterMetadata&, const ClusterMetadata&) = default;
};

class KademliaShardDiscovery {
 public:
  static constexpr std::uint64_t kDefaultMaxAgeSecs = 300;
  // An announcement claiming more shards than this is refused: the expected
  // count it would set drives per-shard work (the missing-shard list).
  static constexpr std::uint32_t kMaxTotalShards = 10000;

  // The clock must outlive the table.
  explicit KademliaShardDiscovery(std::string cluster_name, const Clock& clock = system_clock());
  static KademliaShardDiscovery with_expected_shards(std::string cluster_name,
                                                     std::uint32_t expected_shards,
                                                     const Clock& clock = system_clock());

  void set_local_peer_id(std::string peer_id);
  void update_routing_depth(std::string peer_id, std::uint32_t depth);

  // Parses the record's value as an announcement and stores it if it is
  // fresh, replacing the same peer's earlier replica of that shard. The first
  // accepted announcement fixes the expected shard count. Returns the stored
  // announcement, or nothing when the value is unreadable or stale.
  std::optional<ShardAnnouncement> process_shard_record(const DhtRecord& record);
  // Stores an announcement as it is, without a freshness test.
  void add_shard(ShardAnnouncement announcement);
  // Drops stale announcements, then shards left without any.
  void cleanup_stale();

  // The shard's whole list, stale entries included; nullptr for an unknown id.
  const std::vector<ShardAnnouncement>* get_shard_replicas(std::uint32_t shard_id) const;
  std::optional<ShardAnnouncement> get_best_node_for_shard(std::uint32_t shard_id) const;
  // The best fresh replica; on equal scores the later one in the list wins.
  std::optional<ShardAnnouncement> get_best_node_for_shard_with_priority(
      std::uint32_t shard_id, OptimizationPriority priority) const;
  double calculate_priority_score(const ShardAnnouncement& announcement,
                                  OptimizationPriority priority) const;

  // The best fresh replica of each known shard in ascending order; shards
  // without one are left out.
  std::vector<ShardAnnouncement> get_pipeline() const;
  std::vector<ShardAnnouncement> get_pipeline_with_priority(OptimizationPriority priority) const;

  // Shard 0's best replica, if it holds the embeddings.
  std::optional<ShardAnnouncement> entry_node() const;
  // With a known count N, shard N−1's best replica if it holds the output
  // stage; otherwise the fresh output-stage holder with the highest shard id.
  std::optional<ShardAnnouncement> exit_node() const;
  std::optional<ShardAnnouncement> next_shard(std::uint32_t shard_id) const;
  std::optional<ShardAnnouncement> previous_shard(std::uint32_t shard_id) const;

  bool is_pipeline_complete() const;
  // Ids 0…N−1 without a fresh replica; empty while the count is unknown.
  std::vector<std::uint32_t> get_missing_shards() const;
  std::size_t replica_count() const;
  PipelineStatus status() const;

  // Closeness of two peer ids: the number of leading zero bits of the XOR of
  // their SipHash-1-3 hashes (zero key, UTF-8 bytes followed by 0xFF);
  // 64 when the hashes are equal.
  static std::uint32_t xor_distance(std::string_view a, std::string_view b);
  // 160 minus the closeness to the local peer id; 80 while that is unknown.
  std::uint32_t calculate_routing_depth(std::string_view peer_id) const;

  // The DHT record for an announcement: the shard key of this cluster, the
  // announcement's JSON (empty when it cannot be written), no publisher, no
  // expiry.
  DhtRecord create_announcement_record(const ShardAnnouncement& announcement) const;
  p2p::Bytes shard_record_key(std::uint32_t shard_id) const;

  const std::string& cluster_name() const { return cluster_name_; }
  const std::map<std::uint32_t, std::vector<ShardAnnouncement>>& shards() const { return shards_; }
  // The known shard ids in ascending order.
  const std::vector<std::uint32_t>& pipeline() const { return pipeline_; }
  std::optional<std::uint32_t> expected_shards() const { return expected_shards_; }
  const std::optional<std::string>& local_peer_id() const { return local_peer_id_; }
  const std::unordered_map<std::string, std::uint32_t>& routing_depths() const {
    return routing_depths_;
  }
  const std::optional<ClusterMetadata>& metadata() const { return metadata_; }
  std::uint64_t max_age_secs() const { return max_age_secs_; }
  // How old an announcement may be and still count. A node that publishes
  // every T seconds sets about 2T, so that a holder that went away leaves
  // the table within two of its missed publications.
  void set_max_age_secs(std::uint64_t seconds) { max_age_secs_ = seconds; }
  const NodeWeights& weights() const { return weights_; }

 private:
  // Queries read the clock once, so one answer is judged at one instant.
  bool fresh(const ShardAnnouncement& a, std::uint64_t now) const;
  // Whether the shard has a best replica at all, without ranking them.
  bool has_fresh_replica(std::uint32_t shard_id, std::uint64_t now) const;
  const ShardAnnouncement* best_at(std::uint32_t shard_id, OptimizationPriority priority,
                                std::uint64_t now) const;
  const ShardAnnouncement* entry_at(std::uint64_t now) const;
  const ShardAnnouncement* exit_at(std::uint64_t now) const;
  bool complete_at(std::uint64_t now) const;
  std::vector<std::uint32_t> missing_at(std::uint64_t now) const;
  std::vector<ShardAnnouncement> pipeline_at(OptimizationPriority priority,
                                             std::uint64_t now) const;
  void store(ShardAnnouncement announcement);
  void rebuild_pipeline();

  std::string cluster_name_;
  std::map<std::uint32_t, std::vector<ShardAnnouncement>> shards_;
  std::vector<std::uint32_t> pipeline_;
  std::optional<std::uint32_t> expected_shards_;
  std::optional<std::string> local_peer_id_;
  std::unordered_map<std::string, std::uint32_t> routing_depths_;
  std::optional<ClusterMetadata> metadata_;
  std::uint64_t max_age_secs_ = kDefaultMaxAgeSecs;
  NodeWeights weights_{0.15, 0.15, 0.05, 0.2, 0.2, 0.25};
  const Clock* clock_;
};

}  // namespace corvane
