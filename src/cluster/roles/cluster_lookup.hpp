#pragma once
// Looking a cluster up in the DHT, for the client roles (dialer, monitor):
// in rounds, the record and the holders of every shard (shard 0 alone until
// an announcement tells how many there are), each holder asked for its
// announcement with GET_CAPABILITIES, and the providers of a namespace.
// Results are taken as they arrive, so that a departed peer that holds a
// query up delays nothing that other peers answered; a round ends when its
// last query and its last question to a holder have, and the next one
// starts a pause later. What the records are fed into is the owner's affair.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <asio/steady_timer.hpp>

#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/json_node_client.hpp"
#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "libp2p/kad/kademlia.hpp"

namespace corvane {

class ClusterLookup {
 public:
  using Json = JsonNodeClient::Json;

  struct Settings {
    std::string cluster;
    std::string tag;                     // the console prefix, e.g. "[DIALER]"
    std::optional<std::string> name_space;  // whose providers are looked up too
    std::chrono::steady_clock::duration pause = std::chrono::seconds(15);  // between rounds
    std::size_t max_holders_asked = 16;  // per shard and round
    std::chrono::milliseconds ask_timeout{std::chrono::seconds(10)};
  };

  struct Hooks {
    // How many shards to look up; 1 until the owner learnt the count.
    std::function<std::uint32_t()> shard_count;
    // A record to feed: found in the DHT, or a holder's own answer.
    std::function<void(const DhtRecord&)> feed;
    // A peer that provides the namespace, each time it is found.
    std::function<void(const std::string& peer)> namespace_peer;
    // A round ended.
    std::function<void()> round_ended;
    // A peer asked for its announcement did not answer at all.
    std::function<void(const std::string& peer)> unreachable;
  };

  // The Kademlia and JSON behaviours and the client belong to the owner's
  // swarm and must outlive the lookup; everything runs on `executor`.
  ClusterLookup(p2p::kad::Kademlia& kademlia, Json& json, JsonNodeClient& client, p2p::Executor executor,
                std::string local_peer_id, Settings settings, Hooks hooks, std::ostream& err);
  ClusterLookup(const ClusterLookup&) = delete;
  ClusterLookup& operator=(const ClusterLookup&) = delete;

  // Starts the first round (later ones follow by themselves).
  void start();
  // Takes a Kademlia event; those of other queries pass by.
  void handle(const p2p::kad::Event& event);
  // Keeps to one peer from now on: only it is asked, and it is looked up by
  // its id each round until it answered once.
  void keep_to(std::string peer_id);
  // Asks `peer` for its announcement at once, as part of the current round,
  // waiting `timeout` at most (the settings' ask time-out when none).
  void ask(const std::string& peer, std::optional<std::uint32_t> shard,
           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // No round starts after this; answers still in flight end as the client
  // is closed.
  void stop();

  std::size_t rounds_done() const { return rounds_done_; }
  std::size_t asks_running() const { return asks_running_; }

 private:
  struct Query {
    enum Kind { ShardRecord, ShardHolders, Namespace, Peer } kind;
    std::uint32_t shard = 0;
  };

  void start_round();
  void look_up_new_shards();
  void take_provider(const Query& query, const p2p::kad::PeerEntry& peer);
  p2p::Task<void> ask_holder(std::string holder, std::optional<std::uint32_t> shard,
                             std::chrono::milliseconds timeout);
  void end_round_when_done();

  p2p::kad::Kademlia& kademlia_;
  Json& json_;
  JsonNodeClient& client_;
  p2p::Executor executor_;
  std::string local_;
  Settings settings_;
  Hooks hooks_;
  std::ostream& err_;
  // Makes the cluster's record keys.
  KademliaShardDiscovery keys_;
  asio::steady_timer pause_;
  std::map<p2p::kad::QueryId, Query> queries_;
  std::map<std::uint32_t, std::set<std::string>> asked_this_round_;
  std::optional<std::string> only_peer_;
  bool only_peer_answered_ = false;
  std::uint32_t looked_up_ = 0;
  std::size_t asks_running_ = 0;
  std::size_t rounds_done_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace corvane
