// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "cluster/roles/cluster_lookup.hpp"

#include <asio/co_spawn.hpp>

#include "cluster/discovery/dht_keys.hpp"
#include "cluster/discovery/holder_answer.hpp"
#include "cluster/node/provider_keys.hpp"
#include "cluster/node/role_process.hpp"

namespace corvane {

namespace kad = p2p::kad;

// Members are initialised in the order of their declaration, so keys_ can read the cluster name
// from settings_. The parameter `settings` has been moved from by then.
ClusterLookup::ClusterLookup(kad::Kademlia& kademlia, Json& json, JsonNodeClient& client, p2p::Executor executor,
                             std::string local_peer_id, Settings settings, Hooks hooks, std::ostream& err)
    : kademlia_(kademlia),
      json_(json),
      client_(client),
      executor_(executor),
      local_(std::move(local_peer_id)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      err_(err),
      keys_(settings_.cluster),
      pause_(executor) {}

// A second call does nothing; otherwise two series of rounds would run side by side.
void ClusterLookup::start() {
  if (started_) return;
  started_ = true;
  start_round();
}

// Cancelling makes a pending wait end with an error, which starts no round. The flag covers a wait
// that had already expired when it was cancelled.
void ClusterLookup::stop() {
  stopped_ = true;
  pause_.cancel();
}

// Holders that arrive from now on are filtered at once, while the lookup by id begins with the
// next round.
void ClusterLookup::keep_to(std::string peer_id) { only_peer_ = std::move(peer_id); }

void ClusterLookup::start_round() {
  if (stopped_) return;
  asked_this_round_.clear();
  if (settings_.name_space) {
    // The id each Kademlia call returns is the key by which handle() later recognises the query's
    // events.
    queries_[kademlia_.get_providers(provider_key(*settings_.name_space))] = Query{Query::Namespace, 0};
  }
  if (only_peer_ && !only_peer_answered_) {
    if (auto peer = p2p::PeerId::parse(*only_peer_)) {
      queries_[kademlia_.get_closest_peers(peer->bytes())] = Query{Query::Peer, 0};
    } else {
      print_line(err_, settings_.tag + " ✗ Not a peer id: " + *only_peer_);
    }
  }
  // Back to zero, so that each round looks up the known shards again.
  looked_up_ = 0;
  look_up_new_shards();
}

// looked_up_ carries on where the last call stopped: when a round began with shard 0 and the count
// then turns out to be 4, the next call adds shards 1, 2 and 3. A count of 0 is taken as 1, and a
// large one is cut at kMaxTotalShards.
void ClusterLookup::look_up_new_shards() {
  const std::uint32_t shards = std::min<std::uint32_t>(std::max<std::uint32_t>(hooks_.shard_count(), 1),
                                                       KademliaShardDiscovery::kMaxTotalShards);
  for (; looked_up_ < shards; ++looked_up_) {
    queries_[kademlia_.get_record(keys_.shard_record_key(looked_up_))] = Query{Query::ShardRecord, looked_up_};
    queries_[kademlia_.get_providers(provider_key(dht_keys::shard_key(settings_.cluster, looked_up_)))] =
        Query{Query::ShardHolders, looked_up_};
  }
}

void ClusterLookup::handle(const kad::Event& event) {
  const auto* progress = std::get_if<kad::OutboundQueryProgressed>(&event);
  if (!progress) return;
  auto it = queries_.find(progress->id);
  if (it == queries_.end()) return;
  // Copied because the erase below destroys the element, while take_provider still needs the
  // query.
  const Query query = it->second;
  if (progress->step.last) queries_.erase(it);
  if (const auto* r = std::get_if<kad::GetRecordResult>(&progress->result); r && r->ok()) {
    if (const auto* found = std::get_if<kad::FoundRecord>(&r->get())) {
      const kad::Record& stored = found->record.record;
      hooks_.feed(DhtRecord{stored.key, stored.value,
                            stored.publisher ? std::optional<std::string>(stored.publisher->to_base58())
                                             : std::nullopt,
                            std::nullopt});
      // The record just fed may have raised the shard count. The new queries enter the map before
      // the check at the end of this function, so they keep the round open.
      if (!stopped_) look_up_new_shards();
    }
  } else if (const auto* r = std::get_if<kad::GetProvidersResult>(&progress->result); r && r->ok()) {
    if (const auto* found = std::get_if<kad::FoundProviders>(&r->get())) {
      for (const kad::PeerEntry& peer : found->providers) take_provider(query, peer);
    }
  } else if (const auto* r = std::get_if<kad::GetClosestPeersResult>(&progress->result); r && r->ok()) {
    for (const kad::PeerEntry& entry : r->get().peers) {
      if (only_peer_ && entry.id.to_base58() == *only_peer_) {
        for (const p2p::Multiaddr& a : entry.addrs) json_.add_address(entry.id, a);
      }
    }
    // Asked even when the lookup did not name it: a peer that is connected
    // or in the routing table is reachable all the same.
    if (progress->step.last && only_peer_ && !stopped_) ask(*only_peer_, std::nullopt);
  }
  // Reached for failed results too, so a query that found nothing still counts towards the end of
  // the round.
  if (progress->step.last) end_round_when_done();
}

void ClusterLookup::take_provider(const Query& query, const kad::PeerEntry& peer) {
  const std::string id = peer.id.to_base58();
  if (id == local_ || stopped_) return;
  if (query.kind == Query::Namespace) {
    if (hooks_.namespace_peer) hooks_.namespace_peer(id);
    return;
  }
  if (query.kind != Query::ShardHolders || (only_peer_ && id != *only_peer_)) return;
  auto& asked = asked_this_round_[query.shard];
  // The same provider can come in several events, and is asked once per shard and round. With a
  // limit of 16, a seventeenth holder is dropped before it is inserted.
  if (asked.size() >= settings_.max_holders_asked || !asked.insert(id).second) return;
  for (const p2p::Multiaddr& a : peer.addrs) json_.add_address(peer.id, a);
  ask(id, query.shard);
}

void ClusterLookup::ask(const std::string& peer, std::optional<std::uint32_t> shard,
                        std::optional<std::chrono::milliseconds> timeout) {
  // Counted before the coroutine starts, so the round cannot end in between. The handler counts
  // down even after an exception, and it uses `this`, so the lookup must live until asks_running()
  // is 0.
  ++asks_running_;
  asio::co_spawn(executor_, ask_holder(peer, shard, timeout.value_or(settings_.ask_timeout)), [this](std::exception_ptr) {
    --asks_running_;
    end_round_when_done();
  });
}

// The holder's id is taken by value, since the coroutine outlives the string its caller passed.
p2p::Task<void> ClusterLookup::ask_holder(std::string holder, std::optional<std::uint32_t> shard,
                                          std::chrono::milliseconds timeout) {
  const Command question = Command::create("GET_CAPABILITIES", local_, holder);
  p2p::Result<CommandResponse> answer = co_await client_.send(holder, question, timeout);
  if (stopped_) co_return;
  if (!answer) {
    print_line(err_, settings_.tag + " ✗ " + holder + " did not tell its announcement: " + answer.error_message());
    if (hooks_.unreachable) hooks_.unreachable(holder);
    co_return;
  }
  p2p::Result<std::string> text = answer->to_json();
  if (!text) co_return;
  auto record = holder_announcement(JsonMessage::create(holder, std::move(*text)), holder, shard, keys_);
  if (!record) {
    print_line(err_, settings_.tag + " ✗ No announcement from " + holder + ": " + record.error_message());
    co_return;
  }
  // From here on start_round no longer looks this peer up by its id.
  if (only_peer_ && holder == *only_peer_) only_peer_answered_ = true;
  hooks_.feed(*record);
}

void ClusterLookup::end_round_when_done() {
  if (!queries_.empty() || asks_running_ > 0 || stopped_) return;
  ++rounds_done_;
  if (hooks_.round_ended) hooks_.round_ended();
  // A new expiry cancels a wait still pending, so an ask() that ends during the pause restarts the
  // pause instead of adding a second timer.
  pause_.expires_after(settings_.pause);
  pause_.async_wait([this](std::error_code error) {
    if (!error) start_round();
  });
}

}  // namespace corvane
