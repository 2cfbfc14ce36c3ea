/*
 * Builds the keys of a cluster by extending one common prefix, and reads a shard id back off the
 * tail of a key.
 */
#include "cluster/discovery/dht_keys.hpp"

#include "cluster/common/environment_settings.hpp"

namespace corvane::dht_keys {

namespace {
constexpr std::string_view kPrefix = "/llama-cluster/";
}

std::string cluster_key(std::string_view cluster) {
  std::string key(kPrefix);
  key += cluster;
  return key;
}

std::string shard_key(std::string_view cluster, std::uint32_t shard_id) {
  return cluster_key(cluster) + "/shard/" + std::to_string(shard_id);
}

std::string all_shards_key(std::string_view cluster) { return cluster_key(cluster) + "/shards"; }

std::string metadata_key(std::string_view cluster) { return cluster_key(cluster) + "/metadata"; }

std::optional<std::uint32_t> parse_shard_id(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  // For "/llama-cluster/demo/shard/7" this is "7". A key that ends in "/" leaves an empty view, as
  // substr() accepts a start equal to the size.
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return parse_strict_u32(last);
}

}  // namespace corvane::dht_keys
