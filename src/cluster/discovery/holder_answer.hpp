#pragma once
// Reading a shard holder's answer to "GET_CAPABILITIES" into a record for
// the discovery table. A node asks the holders its DHT lookups name for
// their announcements first hand: a fresh record may still be on its way
// into the DHT, while the holder's answer is current.

#include <cstdint>
#include <optional>
#include <string>

#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/protocol/message.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// The record to feed the discovery table from `holder`'s answer (a JSON
// message whose text is the response to GET_CAPABILITIES), asked about
// `shard_id` (any shard when none is named). Refused, with the reason, when
// the answer is an error or unreadable, or when its announcement speaks for
// another peer or shard: a holder speaks for itself alone, as the connection
// proved it.
p2p::Result<DhtRecord> holder_announcement(const JsonMessage& answer, const std::string& holder,
                                           std::optional<std::uint32_t> shard_id,
                                           const KademliaShardDiscovery& table);

}  // namespace corvane
