#include "cluster/shard/shard_node_discovery.hpp"

#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane::shard_listener {

p2p::Result<std::optional<std::uint32_t>> checked_shard(const Args& args) {
  if (args.total_shards == 0) return p2p::Error{"--total-shards must be at least 1"};
  if (args.total_shards > KademliaShardDiscovery::kMaxTotalShards) {
    return p2p::Error{"--total-shards must be at most " + std::to_string(KademliaShardDiscovery::kMaxTotalShards)};
  }
  if (!args.shard_id) return std::optional<std::uint32_t>();
  if (*args.shard_id >= args.total_shards) {
    return p2p::Error{"Shard id " + std::to_string(*args.shard_id) + " is not below the shard count " +
                      std::to_string(args.total_shards)};
  }
  return args.shard_id;
}

ShardCapabilities refreshed_capabilities(const ShardCapabilities& current, const NodeCapabilities& fresh) {
  ShardCapabilities c = current;
  c.cpu_cores = fresh.cpu_cores;
  c.cpu_usage = fresh.cpu_usage;
  c.memory_total_mb = fresh.memory_total_mb;
  c.memory_available_mb = fresh.memory_available_mb;
  c.gpu_memory_mb = fresh.gpu_memory_mb;
  c.gpu_compute_units = fresh.gpu_compute_units;
  c.gpu_usage = fresh.gpu_usage;
  c.gpu_available = fresh.gpu_available;
  c.latency_ms = fresh.latency_ms;
  c.reputation = fresh.reputation;
  return c;
}

p2p::Result<DhtRecord> holder_announcement(const JsonMessage& answer, const std::string& holder,
                                           std::uint32_t shard_id, const KademliaShardDiscovery& table) {
  auto response = CommandResponse::from_json(answer.message);
  if (!response) return p2p::Error{"unreadable answer: " + response.error_message()};
  if (response->status != ResponseStatus::Success || !response->result) {
    return p2p::Error{"the holder refused: " + p2p::debug_quoted(response->error.value_or("no result"))};
  }
  auto member = response->result->find("announcement");
  if (member == response->result->end()) return p2p::Error{"the answer carries no announcement"};
  std::string text = member->second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > ShardAnnouncement::kMaxEncodedSize) return p2p::Error{"the announcement is too large"};
  p2p::Bytes bytes(text.begin(), text.end());
  auto announcement = ShardAnnouncement::from_bytes(bytes);
  if (!announcement) return p2p::Error{"unreadable announcement: " + announcement.error_message()};
  if (announcement->peer_id != holder) return p2p::Error{"the announcement names another peer"};
  if (announcement->shard_id != shard_id) return p2p::Error{"the announcement is for another shard"};
  return DhtRecord{table.shard_record_key(shard_id), std::move(bytes), holder, std::nullopt};
}

}  // namespace corvane::shard_listener
