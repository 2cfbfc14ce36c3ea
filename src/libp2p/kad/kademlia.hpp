#pragma once
// The Kademlia DHT behaviour ("/ipfs/kad/1.0.0"): a routing table of peers
// that run the DHT in server mode, an in-memory record store, the server side
// that answers every request type on inbound streams (in server mode only),
// and iterative client queries. Everything runs on the swarm's strand.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/kad/config.hpp"
#include "libp2p/kad/events.hpp"
#include "libp2p/kad/memory_store.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/kad/request_handler.hpp"
#include "libp2p/kad/routing_table.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::kad {

// How an address offered for a peer was taken.
enum class RoutingUpdate {
  Success,  // the peer is in the table (new or updated)
  Pending,  // its bucket is full; it waits as the pending entry
  Failed,   // its bucket is full, or the peer is ourselves
};

std::string routing_update_name(RoutingUpdate update);

class Kademlia : public NetworkBehaviour {
 public:
  Kademlia(PeerId local, MemoryStore store, KademliaConfig config = {});
  ~Kademlia() override;
  Kademlia(const Kademlia&) = delete;
  Kademlia& operator=(const Kademlia&) = delete;

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  // nullopt switches to automatic mode (server while the swarm holds a
  // confirmed external address). A change of the effective mode is reported.
  void set_mode(std::optional<Mode> mode);
  Mode mode() const { return mode_; }

  // Adds an address of a peer to the routing table, inserting the peer when
  // it is not there yet.
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
  std::optional<Node> remove_peer(const PeerId& peer);

  // ---- Queries. Each reports through OutboundQueryProgressed events; a
  // query started before the swarm takes the behaviour runs once it does.

  // Looks up our own id, then random keys in the farther buckets.
  Result<QueryId> bootstrap();
  QueryId get_closest_peers(Bytes key);
  // Finds a record; the local store answers first when it holds it and one
  // copy is enough.
  QueryId get_record(Bytes key, std::size_t quorum = 1);
  // Stores the record locally as ours, then at the closest peers. Fails at
  // once when the record cannot be stored or sent.
  Result<QueryId> put_record(Record record, std::size_t quorum = 1);
  // Records us as provider of `key` locally and at the closest peers.
  Result<QueryId> start_providing(Bytes key);
  void stop_providing(ByteView key);
  QueryId get_providers(Bytes key);

  // ---- The same as coroutines returning the final result. Errors carry the
  // debug form of the query error.
  Task<Result<void>> bootstrap_async();
  Task<Result<std::vector<PeerEntry>>> get_closest_peers_async(Bytes key);
  Task<Result<PeerRecord>> get_record_async(Bytes key, std::size_t quorum = 1);
  Task<Result<void>> put_record_async(Record record, std::size_t quorum = 1);
  Task<Result<void>> start_providing_async(Bytes key);
  Task<Result<std::vector<PeerEntry>>> get_providers_async(Bytes key);

  const RoutingTable& routing_table() const { return table_; }
  // Direct access for preloading a table (benchmarks, tests); changes made
  // through it are not reported as events.
  RoutingTable& mutable_routing_table() { return table_; }
  MemoryStore& store() { return store_; }
  const MemoryStore& store() const { return store_; }
  const KademliaConfig& config() const { return config_; }
  const PeerId& local_peer_id() const { return local_; }
  std::size_t active_queries() const { return queries_.size(); }

  // ---- NetworkBehaviour
  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override;
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_established(const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void on_peer_info(const PeerInfo& info) override;
  void on_external_addr_confirmed(const Multiaddr& address) override;
  void on_external_addr_expired(const Multiaddr& address) override;
  // Stops the periodic work; running queries end as their streams fail.
  void shutdown() override;

  // Runs the periodic work now: pending routing-table entries whose time
  // came, expired records, and the republication and replication jobs when
  // due. The behaviour calls it every second on its own.
  void poll_maintenance();

 private:
  enum class QueryKind { Bootstrap, GetClosestPeers, GetRecord, PutRecord, StartProviding, GetProviders };
  struct Query;
  struct Lookup;
  using QueryPtr = std::shared_ptr<Query>;
  using Observer = std::function<void(const OutboundQueryProgressed&)>;

  Instant now() const { return config_.clock(); }
  void emit(Event event);
  void update_mode();

  // A peer shown to run the DHT in server mode (identify lists the protocol,
  // or it answered one of our requests).
  void peer_confirmed(const PeerId& peer, const std::vector<Multiaddr>& addresses);
  void probe(const PeerId& peer);
  std::vector<Multiaddr> local_addresses() const;

  QueryPtr new_query(QueryKind kind, Bytes key, Observer observer = {});
  void launch(const QueryPtr& query);
  void report(const QueryPtr& query, QueryResult result, bool last);
  Task<void> run_query(QueryPtr query);
  Task<void> run_bootstrap(QueryPtr query);
  Task<void> run_get_closest_peers(QueryPtr query);
  Task<void> run_get_record(QueryPtr query);
  Task<void> run_put_record(QueryPtr query);
  Task<void> run_start_providing(QueryPtr query);
  Task<void> run_get_providers(QueryPtr query);

  using AnswerHandler = std::function<bool(const PeerEntry& from, const Message& response)>;
  struct LookupOutcome {
    std::vector<PeerEntry> closest;
    bool timed_out = false;
    bool alive = true;
  };
  // One iterative lookup towards `key` sending `request` to each peer;
  // `on_answer` returning true ends the lookup early.
  Task<LookupOutcome> lookup(QueryPtr query, Bytes key, Message request, AnswerHandler on_answer);
  Task<void> lookup_request(std::weak_ptr<int> alive, std::shared_ptr<Lookup> state, QueryPtr query,
                            PeerEntry peer, Message request);
  // Sends `request` to every peer at once and counts those that accepted it.
  Task<std::vector<PeerId>> fan_out(QueryPtr query, std::vector<PeerEntry> peers, Message request,
                                    bool expect_response);

  // One request/response exchange on a fresh stream, under the request
  // timeout. Updates the routing table with what the attempt showed.
  Task<Result<std::optional<Message>>> send_request(PeerEntry peer, Message request, bool expect_response);

  Task<void> serve_inbound(StreamPtr stream, PeerId peer);
  Task<void> maintenance_loop(std::weak_ptr<int> alive);
  Task<void> run_jobs(std::weak_ptr<int> alive, bool records_due, bool providers_due);

  // Checks and local effects of the queries that can fail at once.
  Result<QueryPtr> prepare_bootstrap();
  Result<QueryPtr> prepare_put_record(Record record, std::size_t quorum);
  Result<QueryPtr> prepare_start_providing(Bytes key);
  // Launches the query and waits for its last step; returns every step.
  Task<std::vector<OutboundQueryProgressed>> launch_and_wait(QueryPtr query);

  struct FanOut;
  Task<void> fan_out_request(std::weak_ptr<int> alive, std::shared_ptr<FanOut> state, QueryPtr query,
                             PeerEntry peer, Message request, bool expect_response);
  Task<void> cache_record(std::weak_ptr<int> alive, PeerEntry peer, Message request);

  PeerId local_;
  KademliaConfig config_;
  RoutingTable table_;
  MemoryStore store_;
  RequestHandler handler_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;

  std::optional<Mode> mode_setting_;
  Mode mode_ = Mode::Client;
  bool external_address_confirmed_ = false;

  QueryId next_query_id_ = 1;
  std::map<QueryId, QueryPtr> queries_;
  std::vector<QueryPtr> waiting_for_attach_;

  std::unordered_map<PeerId, std::size_t> inbound_per_peer_;
  std::size_t inbound_total_ = 0;
  std::unordered_set<PeerId> probing_;
  // Connected peers whose identify did not list the protocol.
  std::unordered_set<PeerId> not_dht_servers_;

  // When each of our own records was last published.
  std::map<Bytes, Instant, BytesLess> published_at_;
  std::optional<Instant> next_record_job_;
  std::optional<Instant> next_provider_job_;
  Instant next_expiry_sweep_{};
  bool jobs_running_ = false;
  bool shut_down_ = false;
  std::shared_ptr<asio::steady_timer> tick_timer_;

  // Coroutines hold a weak reference: once it expires the behaviour is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace p2p::kad
