#pragma once
// The pieces of the shard node's announcement work that need no network:
// the checks on the settings the loop needs and the capabilities an
// announcement carries when it is published again.

#include <cstdint>
#include <string>

#include "cluster/discovery/capability_collector.hpp"
#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/holder_answer.hpp"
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

// Read the same way by every node that asks holders for announcements.
using corvane::holder_announcement;

}  // namespace corvane::shard_listener
