#pragma once
// The text keys under which a cluster's data lives in the DHT. As record keys
// they are the UTF-8 bytes of the text, without a terminator. The cluster
// name is inserted verbatim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dht_keys {

// "/llama-cluster/{cluster}"
std::string cluster_key(std::string_view cluster);
// "/llama-cluster/{cluster}/shard/{shard_id}"
std::string shard_key(std::string_view cluster, std::uint32_t shard_id);
// "/llama-cluster/{cluster}/shards"
std::string all_shards_key(std::string_view cluster);
// "/llama-cluster/{cluster}/metadata"
std::string metadata_key(std::string_view cluster);

// The shard id at the end of a key: the text after the last "/" (the whole
// key when there is none) as an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_shard_id(std::string_view key);

}  // namespace corvane::dht_keys
