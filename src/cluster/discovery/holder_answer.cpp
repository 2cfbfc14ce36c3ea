/*
 * Peels a holder's reply in stages: the command response, its result, the announcement member,
 * then that member encoded as bytes and parsed. The first stage that fails ends the work with an
 * error, so a record is built only from an announcement that passed all of them.
 */
#include "cluster/discovery/holder_answer.hpp"

#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane {

p2p::Result<DhtRecord> holder_announcement(const JsonMessage& answer, const std::string& holder,
                                           std::optional<std::uint32_t> shard_id,
                                           const KademliaShardDiscovery& table) {
  auto response = CommandResponse::from_json(answer.message);
  if (!response) return p2p::Error{"unreadable answer: " + response.error_message()};
  if (response->status != ResponseStatus::Success || !response->result) {
    return p2p::Error{"the holder refused: " + p2p::debug_quoted(response->error.value_or("no result"))};
  }
  auto member = response->result->find("announcement");
  if (member == response->result->end()) return p2p::Error{"the answer carries no announcement"};
  // The replace handler turns invalid UTF-8 into replacement characters; the default handler would
  // throw here.
  std::string text = member->second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > ShardAnnouncement::kMaxEncodedSize) return p2p::Error{"the announcement is too large"};
  p2p::Bytes bytes(text.begin(), text.end());
  auto announcement = ShardAnnouncement::from_bytes(bytes);
  if (!announcement) return p2p::Error{"unreadable announcement: " + announcement.error_message()};
  if (announcement->peer_id != holder) return p2p::Error{"the announcement names another peer"};
  if (shard_id && announcement->shard_id != *shard_id) {
    return p2p::Error{"the announcement is for another shard"};
  }
  // The key uses the announcement's own shard id, because shard_id may be absent.
  return DhtRecord{table.shard_record_key(announcement->shard_id), std::move(bytes), holder,
                   std::nullopt};
}

}  // namespace corvane
