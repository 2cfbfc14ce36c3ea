/*
 * Feeds network events into one state object and turns that state into JSON documents for the web
 * page. Event handlers update node records and mark the state changed; a sampling timer refreshes
 * the figures and sends metrics requests, and a publishing timer rebuilds the documents if the
 * mark is set. The web server is handed only the snapshot object, not the live state. Shutdown
 * stops the shard lookup before closing the request client it uses.
 */
#include "cluster/roles/monitor_node.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "cluster/common/clock.hpp"
#include "cluster/discovery/json_node_client.hpp"
#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/roles/cluster_lookup.hpp"
#include "cluster/roles/monitor_view.hpp"
#include "cluster/roles/monitor_web.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane::monitor {
namespace {

using MonitorSwarm = p2p::ComposedSwarm<NodeBehaviour>;
namespace rr = p2p::request_response;
namespace kad = p2p::kad;
namespace ev = p2p::swarm_event;

// Merges several lambdas into one callable, so that std::visit picks the overload by event type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Addresses kept per node.
constexpr std::size_t kMaxAddresses = 16;
// Routing-table entries kept in the state.
constexpr std::size_t kMaxRoutingEntries = 1024;

// Keeps values unique, oldest first. A repeated value is not moved to the back, so age counts from
// the first insertion: with limit 2, adding a, b, a, c leaves b, c. `limit` must be at least 1,
// because a full list is assumed to have a front element.
void add_bounded(std::vector<std::string>& list, std::string value, std::size_t limit) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  if (list.size() >= limit) list.erase(list.begin());
  list.push_back(std::move(value));
}

// The monitor, owned by its loop.
class MonitorNode {
 public:
  // Fields are initialised in the order they are declared, not in the order of this list: `local_`
  // must precede `state_` and `client_`, and `client_` must precede `lookup_`. `args` is kept by
  // reference and must outlive the node.
  MonitorNode(MonitorSwarm& swarm, const Args& args, std::shared_ptr<MonitorSnapshots> snapshots, std::ostream& out,
              std::ostream& err)
      : swarm_(swarm),
        args_(args),
        snapshots_(std::move(snapshots)),
        out_(out),
        err_(err),
        local_(swarm.swarm().local_peer_id().to_base58()),
        state_(NetworkState::create(local_)),
        table_(args.cluster),
        client_(swarm.behaviour().request_response, local_, swarm.swarm().executor()),
        lookup_(swarm.behaviour().kademlia, swarm.behaviour().request_response, client_, swarm.swarm().executor(),
                local_, ClusterLookup::Settings{args.cluster, "[MONITOR]", std::nullopt, kLookupInterval},
                lookup_hooks(), err) {
    state_.started_at = now();
  }

  void say(const std::string& line) { print_line(out_, line); }

  void joined() { lookup_.start(); }

  void handle(const MonitorSwarm::Event& event) {
    if (const auto* e = std::get_if<p2p::SwarmEvent>(&event)) return handle_swarm(*e);
    // The generic lambda swallows relay, relay client and DCUtR events; a new event type without a
    // lambda of its own would also be dropped silently.
    std::visit(Overloaded{
                   [&](const kad::Event& e) { handle_kademlia(e); },
                   [&](const p2p::identify::Event& e) { handle_identify(e); },
                   [&](const p2p::ping::Event& e) { handle_ping(e); },
                   [&](const NodeBehaviour::Json::Event& e) { client_.handle(e); },
                   [&](const NodeBehaviour::Metrics::Event& e) { handle_metrics(e); },
                   [](const auto&) {},
               },
               std::get<NodeBehaviour::Event>(event));
  }

  // Every few seconds: the figures join the history, nodes are asked for
  // their metrics, stale announcements leave.
  void sample() {
    table_.cleanup_stale();
    forget_beyond_bound();
    NetworkMetrics& m = state_.metrics;
    const std::uint64_t t = now();
    m.uptime_secs = t - state_.started_at;
    m.active_connections = swarm_.swarm().connection_count();
    m.total_peers_seen = state_.nodes.size();
    // Uptime under a minute counts as one minute, which avoids a division by zero and inflated
    // early rates: 6 connections after 30 seconds give 6 per minute, after 180 seconds 2.
    const double minutes = std::max(1.0, static_cast<double>(m.uptime_secs) / 60.0);
    m.connections_per_minute = static_cast<double>(m.total_connections) / minutes;
    double ping_sum = 0.0;
    std::size_t pinged = 0;
    for (const auto& [peer, node] : state_.nodes) {
      // Disconnected nodes keep their last ping but do not count here, nor do nodes without a
      // measurement. Connected nodes at 10 and 30 ms average 20 ms.
      if (node.active_connections == 0 || node.ping_ms <= 0.0) continue;
      ping_sum += node.ping_ms;
      ++pinged;
    }
    m.average_ping_ms = pinged == 0 ? 0.0 : ping_sum / static_cast<double>(pinged);
    // Sums the latest count reported by each node, disconnected ones included, until
    // forget_beyond_bound() drops them.
    std::uint64_t requests = 0;
    for (const auto& [peer, figures] : figures_) requests += figures.requests_served.value_or(0);
    history_.push_back(HistoryPoint{t, requests, pinged == 0 ? std::nullopt : std::optional<double>(m.average_ping_ms),
                                    m.active_connections});
    while (history_.size() > kMaxHistoryPoints) history_.pop_front();
    ask_for_metrics();
    changed_ = true;
  }

  // Rebuilds the page's documents when something changed.
  void publish() {
    if (!changed_) return;
    changed_ = false;
    state_.last_updated = now();
    const KademliaShardDiscovery visible = visible_table();
    // Reads the full table, departed holders included, and keeps the earlier name when no replicas
    // are left. If shards name different models, the last non-empty one visited wins.
    for (const auto& [shard, replicas] : table_.shards()) {
      if (!replicas.empty()) model_name_ = replicas.front().model_name;
    }
    const auto pipelines = pipelines_document(visible, state_.nodes, model_name_);
    const auto nodes = nodes_document(state_, visible, figures_);
    const auto state = state_document(state_, args_.cluster, pipelines, nodes, history_, state_.last_updated);
    snapshots_->publish(json_text(state), json_text(nodes), json_text(pipelines));
  }

  void shut_down() {
    lookup_.stop();
    client_.close("the monitor is stopping");
  }

  std::string status_line(const std::string& reason) const {
    return "[MONITOR] ✓ Stopped (" + reason + "): " + count_text(state_.nodes.size(), "peer", "peers") + " seen, " +
           table_.status().to_string();
  }

  std::size_t asks_running() const { return lookup_.asks_running(); }

 private:
  static std::uint64_t now() { return system_clock().unix_seconds(); }

  // Runs inside the constructor's initialiser list, before `changed_` is set, so it only builds
  // closures and reads no field itself.
  ClusterLookup::Hooks lookup_hooks() {
    ClusterLookup::Hooks hooks;
    hooks.shard_count = [this] { return table_.expected_shards().value_or(1); };
    hooks.feed = [this](const DhtRecord& record) {
      // The timestamp test keeps an old announcement from reviving a holder: with a departure
      // noted at 1000, an accepted record stamped 990 or 1000 leaves it departed, and one stamped
      // 1001 brings it back.
      if (auto taken = table_.process_shard_record(record)) {
        // A fresh announcement brings a holder back.
        if (auto gone = departed_.find(taken->peer_id); gone != departed_.end() && taken->timestamp > gone->second) {
          departed_.erase(gone);
        }
        changed_ = true;
      }
    };
    hooks.unreachable = [this](const std::string& peer) {
      // Only the first report counts. A repeat neither prints again nor moves the departure time
      // forward, which would make announcements sent in between look too old.
      if (holds_shard(peer) && !departed_.contains(peer)) {
        departed_[peer] = now();
        say("[MONITOR] ✗ Holder " + peer + " is unreachable: its shards count as missing until it announces again");
        changed_ = true;
      }
    };
    return hooks;
  }

  bool holds_shard(const std::string& peer) const {
    for (const auto& [shard, replicas] : table_.shards()) {
      for (const ShardAnnouncement& a : replicas) {
        if (a.peer_id == peer) return true;
      }
    }
    return false;
  }

  // The table as the page shows it: holders known to be gone left out.
  KademliaShardDiscovery visible_table() const {
    // Copies the expected shard count over when it is known, so the count does not shrink when
    // holders are left out.
    KademliaShardDiscovery visible(args_.cluster);
    if (table_.expected_shards()) {
      visible = KademliaShardDiscovery::with_expected_shards(args_.cluster, *table_.expected_shards());
    }
    for (const auto& [shard, replicas] : table_.shards()) {
      for (const ShardAnnouncement& a : replicas) {
        if (!departed_.contains(a.peer_id)) visible.add_shard(a);
      }
    }
    return visible;
  }

  // Finds or creates the record and marks the peer as seen now. Since `last_seen` decides who is
  // dropped when there are too many nodes, call this only for real contact with the peer.
  NodeInfo& node(const p2p::PeerId& peer) {
    const std::string id = peer.to_base58();
    auto [it, fresh] = state_.nodes.try_emplace(id);
    if (fresh) {
      it->second.peer_id = id;
      it->second.first_seen = now();
    }
    it->second.last_seen = now();
    return it->second;
  }

  void log_event(std::string peer, std::string_view kind, std::string detail) {
    state_.add_connection_event(ConnectionEvent{std::move(peer), std::string(kind), std::move(detail), now()});
    changed_ = true;
  }

  void handle_swarm(const p2p::SwarmEvent& event) {
    if (auto record = connection_event_log(event)) print_log(out_, err_, *record);
    if (const auto* e = std::get_if<ev::ConnectionEstablished>(&event)) {
      NodeInfo& n = node(e->peer);
      ++n.connection_count;
      // Takes the count carried by the event instead of adding one, so it cannot drift;
      // `connection_count` is the running total.
      n.active_connections = e->num_established;
      add_bounded(n.addresses, e->remote_addr.to_string(), kMaxAddresses);
      ++state_.metrics.total_connections;
      log_event(n.peer_id, ConnectionEvent::kConnected, e->remote_addr.to_string());
    } else if (const auto* e = std::get_if<ev::ConnectionClosed>(&event)) {
      NodeInfo& n = node(e->peer);
      n.active_connections = e->num_established;
      if (e->cause) n.last_close_cause = *e->cause;
      ++state_.metrics.total_disconnections;
      log_event(n.peer_id, ConnectionEvent::kDisconnected, e->cause.value_or("closed"));
      // A holder whose last connection closed is asked again: if it cannot
      // be reached, its shard is missing now, not when its announcement
      // ages out.
      if (e->num_established == 0 && holds_shard(n.peer_id) && !departed_.contains(n.peer_id)) {
        lookup_.ask(n.peer_id, std::nullopt, kRecheckTimeout);
      }
    } else if (const auto* e = std::get_if<ev::OutgoingConnectionError>(&event)) {
      // A failed dial may not name a peer; the logged event then has an empty peer string. No node
      // record is created or touched, so failures do not refresh `last_seen`.
      ++state_.metrics.connection_errors;
      log_event(e->peer ? e->peer->to_base58() : std::string(), ConnectionEvent::kConnectionError, e->error);
    } else if (const auto* e = std::get_if<ev::NewListenAddr>(&event)) {
      add_bounded(state_.listen_addresses, e->address.to_string(), kMaxAddresses);
      say("[MONITOR] Listening on " + e->address.to_string());
      changed_ = true;
    }
  }

  void handle_kademlia(const kad::Event& event) {
    // Routing updates are noted for the page, but every Kademlia event, these included, still goes
    // on to the lookup.
    if (const auto* routed = std::get_if<kad::RoutingUpdated>(&event)) {
      ++state_.metrics.routing_table_updates;
      add_bounded(state_.routing_table, routed->peer.to_base58(), kMaxRoutingEntries);
      changed_ = true;
    }
    lookup_.handle(event);
  }

  void handle_identify(const p2p::identify::Event& event) {
    const auto* received = std::get_if<p2p::identify::event::Received>(&event);
    if (!received) return;
    NodeInfo& n = node(received->peer);
    // Counts move only when the agent string changes, so repeated identify messages do not count a
    // node twice.
    if (n.agent_version != received->info.agent_version) {
      if (n.agent_version) {
        // The decrement sits inside the condition and takes effect even when the entry stays. When
        // a node goes from A to B, a count of 2 for A becomes 1, and a count of 1 removes A's
        // entry.
        if (auto it = state_.agent_counts.find(*n.agent_version); it != state_.agent_counts.end() && --it->second == 0) {
          state_.agent_counts.erase(it);
        }
      }
      n.agent_version = received->info.agent_version;
      ++state_.agent_counts[received->info.agent_version];
    }
    n.protocol_version = received->info.protocol_version;
    for (const p2p::Multiaddr& a : received->info.listen_addrs) add_bounded(n.addresses, a.to_string(), kMaxAddresses);
    const auto& protocols = received->info.protocols;
    // Only peers that advertised the metrics protocol are asked for figures later.
    if (std::find(protocols.begin(), protocols.end(), MetricsCodec::kProtocol) != protocols.end()) {
      speaks_metrics_.insert(n.peer_id);
    }
    ++state_.metrics.identify_received;
    changed_ = true;
  }

  void handle_ping(const p2p::ping::Event& event) {
    // A failed ping leaves the last round-trip time and `last_seen` untouched. Microseconds become
    // milliseconds: 12345 gives 12.345.
    const auto* rtt = std::get_if<std::chrono::microseconds>(&event.result);
    if (!rtt) return;
    node(event.peer).ping_ms = static_cast<double>(rtt->count()) / 1000.0;
    changed_ = true;
  }

  // Keeps at most one request per peer pending and stops at the limit on requests in flight. Slots
  // free up when handle_metrics() sees an answer or a failure.
  void ask_for_metrics() {
    for (const std::string& peer : speaks_metrics_) {
      if (metrics_asked_.size() >= kMaxMetricsInFlight) break;
      auto it = state_.nodes.find(peer);
      if (it == state_.nodes.end() || it->second.active_connections == 0) continue;
      if (std::any_of(metrics_asked_.begin(), metrics_asked_.end(), [&](const auto& a) { return a.second == peer; })) {
        continue;
      }
      auto id = p2p::PeerId::parse(peer);
      if (!id) continue;
      metrics_asked_[swarm_.behaviour().metrics.send_request(*id, MetricsRequest{})] = peer;
    }
  }

  void handle_metrics(const NodeBehaviour::Metrics::Event& event) {
    using Exchange = rr::Message<MetricsRequest, MetricsResponse>;
    if (const auto* m = std::get_if<Exchange>(&event)) {
      const auto* response = std::get_if<Exchange::Response>(&m->message);
      if (!response) return;
      auto it = metrics_asked_.find(response->request_id);
      if (it == metrics_asked_.end()) return;
      // Figures are the node's own word about itself, and only about itself.
      if (response->response.metrics && it->second == m->peer.to_base58()) {
        figures_[it->second].requests_served = response->response.metrics->messages_received;
        changed_ = true;
      }
      // The slot is freed even when the answer held no metrics or came from another peer id, so
      // the peer can be asked again.
      metrics_asked_.erase(it);
    } else if (const auto* failure = std::get_if<rr::OutboundFailure>(&event)) {
      metrics_asked_.erase(failure->request_id);
    }
  }

  // Nodes beyond the bound leave, those unseen the longest first; connected
  // ones stay.
  void forget_beyond_bound() {
    // Each pass removes the disconnected node with the smallest `last_seen`. If all the nodes are
    // connected, the search finds none and the loop ends with the map still above the bound.
    while (state_.nodes.size() > kMaxNodes) {
      auto oldest = state_.nodes.end();
      for (auto it = state_.nodes.begin(); it != state_.nodes.end(); ++it) {
        if (it->second.active_connections > 0) continue;
        if (oldest == state_.nodes.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
      }
      if (oldest == state_.nodes.end()) break;
      // The side tables go first, because the key they need belongs to the node entry and is gone
      // once that is erased.
      figures_.erase(oldest->first);
      speaks_metrics_.erase(oldest->first);
      state_.nodes.erase(oldest);
    }
  }

  MonitorSwarm& swarm_;
  const Args& args_;
  std::shared_ptr<MonitorSnapshots> snapshots_;
  std::ostream& out_;
  std::ostream& err_;
  std::string local_;
  NetworkState state_;
  KademliaShardDiscovery table_;
  std::map<std::string, NodeFigures> figures_;
  std::deque<HistoryPoint> history_;
  // Holders that could not be reached, and since when.
  std::map<std::string, std::uint64_t> departed_;
  std::set<std::string> speaks_metrics_;
  // Requests still waiting for an outcome: the request id, and the peer it was sent to.
  std::map<rr::RequestId, std::string> metrics_asked_;
  JsonNodeClient client_;
  // Must stay declared after `table_`, `departed_` and `client_`, which it or its hooks use:
  // fields are destroyed in reverse order, so it goes before them.
  ClusterLookup lookup_;
  // The model the cluster's holders last named.
  std::string model_name_;
  // Starts true so that the first publish() produces documents before any event has arrived.
  bool changed_ = true;
};

}  // namespace

// As a coroutine it takes `args`, `key` and `stop` by value, so they live in its frame across
// suspensions; the node's reference to `args` depends on that. The two streams are references and
// must outlive the task.
p2p::Task<p2p::Result<void>> run_monitor(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                         std::shared_ptr<StopRequest> stop) {
  auto bootstrap_list = parse_bootstrap_list(args.bootstrap);
  if (!bootstrap_list) co_return bootstrap_list.error();
  auto listen_address = p2p::Multiaddr::parse("/ip4/" + args.listen_addr + "/udp/" + std::to_string(args.port) +
                                              "/quic-v1");
  if (!listen_address) co_return p2p::make_error("--listen-addr is not an IPv4 address: " + args.listen_addr);

  print_line(out, "=== Network Monitor ===\n");
  const p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(key.public_key());
  print_line(out, "Local peer id: " + local_peer_id.to_base58());
  print_line(out, "Cluster: " + args.cluster);
  for (const std::string& skipped : bootstrap_list->skipped) print_line(err, "[MONITOR] ✗ Skipped " + skipped);
  for (const p2p::Multiaddr& a : bootstrap_list->addresses) print_line(out, "Bootstrap: " + a.to_string());
  print_line(out, "");

  // The page first: a port that is taken ends the start-up before anything
  // joins the network.
  auto snapshots = std::make_shared<MonitorSnapshots>();
  MonitorWebServer web(snapshots, WebSettings{args.web_addr, args.web_port});
  auto web_port = web.start();
  if (!web_port) co_return p2p::make_error("Failed to serve the web page: " + web_port.error_message());
  print_line(out, "[MONITOR] Web page on http://" + args.web_addr + ":" + std::to_string(*web_port) + "/");

  p2p::Executor strand = co_await asio::this_coro::executor;
  // The transport needs the relay client inside the behaviour, so the behaviour is made first.
  // Moving the unique_ptr into the swarm leaves the object at the same address, so references into
  // it stay valid.
  auto behaviour = std::make_unique<NodeBehaviour>(local_peer_id);
  auto transport = with_relay_client(strand, key, create_quic_transport(strand, key), behaviour->relay_client);
  if (auto* error = std::get_if<TransportError>(&transport)) {
    co_return p2p::Error{"Failed to create QUIC transport: " + error->to_string()};
  }
  MonitorSwarm swarm(strand, std::move(std::get<p2p::TransportPtr>(transport)), key, std::move(behaviour));
  MonitorNode node(swarm, args, snapshots, out, err);
  if (auto listening = swarm.listen_on(*listen_address); !listening) {
    co_return p2p::Error{"Failed to listen on " + listen_address->to_string() + ": " + listening.error_message()};
  }

  auto sampler = std::make_shared<Periodic>(strand, kSampleInterval);
  auto publisher = std::make_shared<Periodic>(strand, kPublishInterval);
  asio::co_spawn(strand, run_periodically(sampler, [&node] { node.sample(); }), asio::detached);
  asio::co_spawn(strand, run_periodically(publisher, [&node] { node.publish(); }), asio::detached);
  // Fills the snapshots at once, since the web server is already running and the first timer tick
  // may be some way off.
  node.publish();
  BootstrapJoin join(swarm.swarm(), swarm.behaviour().kademlia, bootstrap_list->addresses,
                     console_join_observer("[MONITOR]", out, err, [&node] { node.joined(); }));

  print_line(out, "✅ Monitor started! Open the web page to watch the cluster.");
  print_line(out, "Press Ctrl+C to stop the monitor.");
  print_line(out, "");

  std::string reason =
      co_await run_role_loop(swarm, join, *sampler, *stop, [&](const auto& event) { node.handle(event); });
  // The event loop was handed the sampler but not the publisher, so the publisher is stopped here.
  // The status line comes last and still reads the node's state, which shut_down() does not clear.
  publisher->stop();
  node.shut_down();
  web.stop();
  print_line(out, node.status_line(reason));
  co_return p2p::ok_result();
}

// The parse result may be an exit status instead of Args, so the whole variant is passed on.
int main(int argc, const char* const* argv) {
  return run_role_main(parse_args(argc, argv), [](const Args& args, const p2p::KeyPair& key,
                                                  std::shared_ptr<StopRequest> stop) {
    return run_monitor(args, key, std::cout, std::cerr, std::move(stop));
  });
}

}  // namespace corvane::monitor
