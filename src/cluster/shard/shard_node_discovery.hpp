#pragma once
// The pieces of the shard node's announcement work that need no network:
// the checks on the settings the loop needs, the capabilities an
// announcement carries when it is published again, and the reading of a
// holder's answer to GET_CAPABILITIES into a record for the discovery table.

#include <cstdint>
#include <string>

#include "cluster/discovery/capability_collector.hpp"
#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/shard/shard_listener.hpp"
#include "libp2p/core/result.hpp"

namespace corvane::shard_listener {

// The shard this node serves (none: it only seeds and answers until a
// LOAD_SHARD gives it one): below the shard count, and a shard count from 1
// to KademliaShardDiscovery::kMaxTotalShards.
p2p::Result<std::optional<std::uint32_t>> checked_shard(const Args& args);

// `current` with the hardware figures of `fresh`; the node's own figures
// (shard loaded, active and maximum requests) stay.
ShardCapabilities refreshed_capabilities(const ShardCapabilities& current, const NodeCapabilities& fresh);

// The record to feed the discovery table from `holder`'s answer (a JSON
// message whose text is the response to GET_CAPABILITIES), asked about
// `shard_id`. Refused, with the reason, when the answer is an error or
// unreadable, or when its announcement speaks for another peer or shard: a
// holder speaks for itself alone, as the connection proved it.
p2p::Result<DhtRecord> holder_announcement(const JsonMessage& answer, const std::string& holder,
                                           std::uint32_t shard_id, const KademliaShardDiscovery& table);

}  // namespace corvane::shard_listener
