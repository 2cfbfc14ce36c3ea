#pragma once
// The record a shard node publishes in the DHT: which shard of which model it
// holds, the layers that shard covers, where the node can be dialled and what
// hardware it has. Its JSON form is shared by every node of a cluster, so
// member names, order and number forms are fixed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/discovery/capability_collector.hpp"
#include "cluster/common/clock.hpp"
#include "cluster/discovery/shard_optimization.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

struct ShardAnnouncement {
  // Every announcement built here carries this format version.
  static constexpr std::uint32_t kVersion = 2;
  // Announcements are a few hundred bytes; anything far larger from a peer
  // is refused before parsing.
  static constexpr std::size_t kMaxEncodedSize = 64 * 1024;

  std::string peer_id;  // base58 text form
  std::uint32_t shard_id = 0;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;  // exclusive
  std::uint32_t num_layers = 0;
  bool has_embeddings = false;  // shard 0: holds the token-embedding stage
  bool has_output = false;      // last shard: holds the output stage
  std::string multiaddr;        // may be empty
  ShardCapabilities capabilities;
  std::string model_name;
  std::uint32_t total_shards = 0;
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  std::uint32_t version = kVersion;
  QuantizationType quantization = QuantizationType::FP16;
  float model_params_billions = 7.0f;

  // An announcement for shard `shard_id` of a model of `total_layers` layers
  // cut into `total_shards` shards. Each shard gets total_layers / total_shards
  // layers and the last one also takes the remainder. Capabilities are this
  // node's own, the timestamp is now. Fails when total_shards is 0.
  static p2p::Result<ShardAnnouncement> create(std::string_view peer_id, std::uint32_t shard_id,
                                               std::uint32_t total_shards,
                                               std::uint32_t total_layers,
                                               std::string_view multiaddr,
                                               std::string_view model_name,
                                               const Clock& clock = system_clock());

  // Built from LLAMA_SHARD_ID (required), LLAMA_TOTAL_SHARDS (4),
  // LLAMA_TOTAL_LAYERS (32), LLAMA_MODEL_NAME ("llama-8b"),
  // LLAMA_QUANTIZATION (recognised like a file name; FP16) and
  // LLAMA_MODEL_PARAMS_B (7.0). Nothing when the shard id is missing or
  // malformed, or when the shard count is 0.
  static std::optional<ShardAnnouncement> from_env(std::string_view peer_id,
                                                   std::string_view multiaddr,
                                                   const Clock& clock = system_clock());

  // True while the age (now minus timestamp, never below 0) is strictly less
  // than `max_age_secs`.
  bool is_fresh(std::uint64_t max_age_secs, const Clock& clock = system_clock()) const;
  // The same test at a given time, in whole seconds since the Unix epoch.
  bool is_fresh_at(std::uint64_t max_age_secs, std::uint64_t now_secs) const;

  // Compact JSON with the fifteen members in field order.
  p2p::Result<p2p::Bytes> to_bytes() const;
  // Exactly one JSON value: an object (members in any order, unknown ones
  // skipped, none missing or repeated) or an array of the fifteen values.
  static p2p::Result<ShardAnnouncement> from_bytes(p2p::ByteView bytes);

  friend bool operator==(const ShardAnnouncement&, const ShardAnnouncement&) = default;
};

}  // namespace corvane
