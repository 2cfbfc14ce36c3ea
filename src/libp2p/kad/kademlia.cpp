// Construction, mode, routing-table membership and the server side.
#include "libp2p/kad/kademlia.hpp"

#include <algorithm>

#include "libp2p/kad/query_state.hpp"
#include "libp2p/net/stream_io.hpp"

namespace p2p::kad {

// Keeps a Kademlia node's mode, routing table and inbound request service in step with what its
// host reports. Connection and peer-info callbacks decide whether a peer enters the table as
// connected or disconnected, and a full bucket may lead to a probe dial of an older entry. In
// server mode, inbound streams pass a count check and are then served request by request in a
// coroutine. Nearly everything depends on the host pointer set by attach(), and coroutines test a
// weak pointer to alive_ after each wait before touching the object again.
std::string routing_update_name(RoutingUpdate update) {
  switch (update) {
    case RoutingUpdate::Success:
      return "Success";
    case RoutingUpdate::Pending:
      return "Pending";
    case RoutingUpdate::Failed:
      return "Failed";
  }
  return "Unknown";
}

// The handler is given pointers to members and lambdas that capture this, so the object must stay
// at one address for its whole life. With no mode configured it starts as a client.
Kademlia::Kademlia(PeerId local, MemoryStore store, KademliaConfig config)
    : local_(std::move(local)),
      config_(std::move(config)),
      table_(local_, config_.kbucket_size, config_.kbucket_pending_timeout),
      store_(std::move(store)),
      handler_(RequestHandler::Context{&local_, &table_, &store_, &config_,
                                       [this] { return local_addresses(); },
                                       [this](const PeerId& p) { return host_ && host_->is_connected(p); }}),
      mode_setting_(config_.mode),
      mode_(config_.mode.value_or(Mode::Client)) {
  // Calling an empty std::function throws, so a config without a clock falls back to the steady
  // clock.
  if (!config_.clock) config_.clock = system_clock();
}

Kademlia::~Kademlia() = default;

void Kademlia::emit(Event event) {
  // Without a sink the event is dropped.
  if (sink_) sink_(std::move(event));
}

// ---- Mode ------------------------------------------------------------------

void Kademlia::set_mode(std::optional<Mode> mode) {
  mode_setting_ = mode;
  update_mode();
}

// An explicit setting wins over the confirmed-address flag, and an event goes out only on a real
// change. For example, with Client set and an address confirmed the mode stays Client;
// set_mode(nullopt) then switches to Server and emits one ModeChanged.
void Kademlia::update_mode() {
  Mode wanted = mode_setting_ ? *mode_setting_ : (external_address_confirmed_ ? Mode::Server : Mode::Client);
  if (wanted == mode_) return;
  mode_ = wanted;
  emit(ModeChanged{mode_});
}

void Kademlia::on_external_addr_confirmed(const Multiaddr&) {
  external_address_confirmed_ = true;
  update_mode();
}

// Automatic mode goes back to client mode once no confirmed address is left.
void Kademlia::on_external_addr_expired(const Multiaddr&) {
  // The host is asked again because other confirmed addresses may remain; no host counts as none.
  external_address_confirmed_ = host_ && !host_->external_addresses().empty();
  update_mode();
}

std::vector<std::string> Kademlia::inbound_protocols() const {
  // An empty list keeps the protocol from being offered in client mode.
  if (mode_ != Mode::Server) return {};
  return {config_.protocol_name};
}

void Kademlia::attach(Host& host) {
  host_ = &host;
  if (!host.external_addresses().empty()) external_address_confirmed_ = true;
  update_mode();
  Instant t = now();
  // The first run is due one full interval after attaching, with the defaults 3600 s for records
  // and 43200 s for providers. A missing interval schedules nothing here.
  if (config_.record_replication_interval) next_record_job_ = t + *config_.record_replication_interval;
  if (config_.provider_publication_interval) next_provider_job_ = t + *config_.provider_publication_interval;
  tick_timer_ = std::make_shared<asio::steady_timer>(host.executor());
  host_->spawn(maintenance_loop(alive_));
  // The list is moved out before launching, so the loop runs over its own copy and
  // waiting_for_attach_ is empty by the time the first query starts.
  auto waiting = std::move(waiting_for_attach_);
  waiting_for_attach_.clear();
  for (auto& q : waiting) launch(q);
}

std::vector<Multiaddr> Kademlia::local_addresses() const {
  if (!host_) return {};
  auto external = host_->external_addresses();
  if (!external.empty()) return external;
  // Without a confirmed address, the listen addresses that name a host.
  std::vector<Multiaddr> out;
  for (auto& addr : host_->listen_addresses()) {
    auto ip4 = addr.value_of(Protocol::Ip4);
    auto ip6 = addr.value_of(Protocol::Ip6);
    bool unspecified = (ip4 && std::all_of(ip4->begin(), ip4->end(), [](auto b) { return b == 0; })) ||
                       (ip6 && std::all_of(ip6->begin(), ip6->end(), [](auto b) { return b == 0; }));
    if (!unspecified) out.push_back(addr);
  }
  return out;
}

// ---- Routing-table membership -----------------------------------------------

RoutingUpdate Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  // The local peer never enters its own table.
  if (peer == local_) return RoutingUpdate::Failed;
  if (table_.find(peer) || table_.find_pending(peer)) {
    bool added = table_.add_address(peer, address, config_.max_addresses_per_peer);
    // A pending peer can gain an address too, but the event is emitted only for one that is
    // already in the table.
    if (const Node* node = table_.find(peer); added && node) {
      emit(RoutingUpdated{peer, false, node->addresses, *table_.bucket_index(node->key), std::nullopt});
    }
    return table_.find(peer) ? RoutingUpdate::Success : RoutingUpdate::Pending;
  }
  // A peer whose identify did not list the protocol enters as disconnected,
  // so that a DHT server may take its place.
  bool connected = host_ && host_->is_connected(peer) && !not_dht_servers_.contains(peer);
  Node node{peer, sha256_key(peer.bytes()), {address},
            connected ? NodeStatus::Connected : NodeStatus::Disconnected};
  auto result = table_.insert(std::move(node), now());
  switch (result.kind) {
    case InsertResult::Kind::Inserted:
      emit(RoutingUpdated{peer, true, {address}, result.bucket, std::nullopt});
      return RoutingUpdate::Success;
    case InsertResult::Kind::Pending:
      // The bucket is full but holds a disconnected entry; dialling it settles whether it keeps
      // its place.
      if (result.disconnected) probe(*result.disconnected);
      return RoutingUpdate::Pending;
    case InsertResult::Kind::Full:
    case InsertResult::Kind::Local:
      return RoutingUpdate::Failed;
  }
  return RoutingUpdate::Failed;
}

std::optional<Node> Kademlia::remove_peer(const PeerId& peer) { return table_.remove(peer); }

void Kademlia::peer_confirmed(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  if (peer == local_) return;
  // Being confirmed cancels an earlier mark as a non-server, so later connections count as
  // connected again.
  not_dht_servers_.erase(peer);
  NodeStatus status = host_ && host_->is_connected(peer) ? NodeStatus::Connected : NodeStatus::Disconnected;
  if (table_.find(peer) || table_.find_pending(peer)) {
    table_.set_status(peer, status);
    bool added = false;
    // The |= does not short-circuit, so each address is offered to the table and the whole batch
    // yields at most one event.
    for (const auto& a : addresses) added |= table_.add_address(peer, a, config_.max_addresses_per_peer);
    if (const Node* node = table_.find(peer); added && node) {
      emit(RoutingUpdated{peer, false, node->addresses, *table_.bucket_index(node->key), std::nullopt});
    }
    return;
  }
  // A new peer without addresses is reported but not inserted; the code below also relies on kept
  // having a front element.
  if (addresses.empty()) {
    emit(UnroutablePeer{peer});
    return;
  }
  std::vector<Multiaddr> kept = addresses;
  // Only the first addresses are kept: with the default limit of 32, a list of 40 loses its last
  // 8.
  if (kept.size() > config_.max_addresses_per_peer) kept.resize(config_.max_addresses_per_peer);
  auto result = table_.insert(Node{peer, sha256_key(peer.bytes()), kept, status}, now());
  switch (result.kind) {
    case InsertResult::Kind::Inserted:
      emit(RoutingUpdated{peer, true, kept, result.bucket, std::nullopt});
      break;
    case InsertResult::Kind::Pending:
      emit(PendingRoutablePeer{peer, kept.front()});
      if (result.disconnected) probe(*result.disconnected);
      break;
    case InsertResult::Kind::Full:
      emit(RoutablePeer{peer, kept.front()});
      break;
    case InsertResult::Kind::Local:
      break;
  }
}

namespace {

// Dials the least recently seen entry of a full bucket: if it answers, the
// swarm reports the connection and the entry stays; if not, the pending
// entry takes its place when its time comes.
Task<void> dial_any(Host& host, std::weak_ptr<int> alive, std::vector<Multiaddr> addresses, PeerId peer,
                    Duration timeout, std::unordered_set<PeerId>* probing) {
  // Addresses are tried one after another, each with its own timeout, so three silent ones at the
  // default 10 s take about 30 s.
  for (const auto& addr : addresses) {
    // Naming the peer lets the transport check who answers.
    Multiaddr target = addr.peer_id() ? addr : addr.with_p2p(peer);
    auto dialled = co_await with_timeout(host.dial(target), timeout);
    // The set behind probing belongs to the Kademlia object, so it must not be touched once alive
    // has expired.
    if (alive.expired()) co_return;
    if (dialled && *dialled == peer) break;
  }
  if (!alive.expired()) probing->erase(peer);
}

}  // namespace

void Kademlia::probe(const PeerId& peer) {
  if (!host_) return;
  // An existing connection already answers the question, so the status is corrected without a
  // dial.
  if (host_->is_connected(peer)) {
    table_.set_status(peer, NodeStatus::Connected);
    return;
  }
  const Node* node = table_.find(peer);
  // probing_ allows one running probe per peer; dial_any removes the peer when it ends.
  if (!node || node->addresses.empty() || probing_.contains(peer)) return;
  probing_.insert(peer);
  host_->spawn(dial_any(*host_, alive_, node->addresses, peer, config_.request_timeout, &probing_));
}

void Kademlia::on_connection_established(const ConnectionInfo& connection) {
  const PeerId& peer = connection.peer;
  if (table_.find(peer) || table_.find_pending(peer)) {
    // A connected peer known not to serve the protocol stays marked disconnected, which keeps it
    // replaceable.
    if (!not_dht_servers_.contains(peer)) table_.set_status(peer, NodeStatus::Connected);
    return;
  }
  if (!host_) return;
  // For a peer not in the table, information the host already holds is used at once.
  if (auto info = host_->peer_info(peer)) on_peer_info(*info);
}

void Kademlia::on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) {
  // Other connections to the peer are still open, so its status stands.
  if (remaining > 0) return;
  table_.set_status(connection.peer, NodeStatus::Disconnected);
  // The mark lasts only as long as the connection; the peer is judged afresh next time.
  not_dht_servers_.erase(connection.peer);
}

void Kademlia::on_peer_info(const PeerInfo& info) {
  if (info.peer == local_) return;
  bool server = std::find(info.protocols.begin(), info.protocols.end(), config_.protocol_name) != info.protocols.end();
  if (!server) {
    // Not (or no longer) a DHT server: keep it, but let others replace it.
    if (host_ && host_->is_connected(info.peer)) not_dht_servers_.insert(info.peer);
    table_.set_status(info.peer, NodeStatus::Disconnected);
    return;
  }
  // Only a peer connected right now goes on to be confirmed.
  if (!host_ || !host_->is_connected(info.peer)) return;
  std::vector<Multiaddr> addresses = info.listen_addrs;
  for (const auto& c : host_->connections_to(info.peer)) {
    // The address we dialled is one it surely listens on.
    if (c.direction == Direction::Outbound && !c.relayed &&
        std::find(addresses.begin(), addresses.end(), c.remote_addr) == addresses.end()) {
      addresses.push_back(c.remote_addr);
    }
  }
  peer_confirmed(info.peer, addresses);
}

// ---- Server side -------------------------------------------------------------

void Kademlia::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  if (mode_ != Mode::Server || !host_) {
    stream->reset();
    return;
  }
  // operator[] creates a zero entry for a new peer. If the total limit then refuses the stream,
  // that entry is erased again, so refused peers leave nothing behind.
  auto& per_peer = inbound_per_peer_[connection.peer];
  if (per_peer >= config_.max_inbound_streams_per_peer || inbound_total_ >= config_.max_inbound_streams) {
    if (per_peer == 0) inbound_per_peer_.erase(connection.peer);
    stream->reset();
    return;
  }
  // Both counts rise before the coroutine is spawned, so streams arriving in quick succession are
  // measured against the limits correctly.
  ++per_peer;
  ++inbound_total_;
  host_->spawn(serve_inbound(std::move(stream), connection.peer));
}

// Takes the peer by value, because the coroutine outlives the caller's ConnectionInfo reference.
Task<void> Kademlia::serve_inbound(StreamPtr stream, PeerId peer) {
  std::weak_ptr<int> alive = alive_;
  // Gives the stream's slot back on every way out of the coroutine, and drops the peer's entry
  // when its count reaches zero. It does nothing if the Kademlia object is already gone.
  struct Release {
    Kademlia* self;
    std::weak_ptr<int> alive;
    PeerId peer;
    ~Release() {
      if (alive.expired()) return;
      --self->inbound_total_;
      auto it = self->inbound_per_peer_.find(peer);
      if (it != self->inbound_per_peer_.end() && --it->second == 0) self->inbound_per_peer_.erase(it);
    }
  } release{this, alive, peer};

  const std::size_t max = config_.max_packet_size;
  const Duration idle = config_.inbound_idle_timeout;
  while (true) {
    auto frame = co_await with_timeout(read_length_prefixed(*stream, max), idle);
    if (alive.expired()) co_return;
    // Two levels of result: a failed read or the idle timeout resets the stream, while a
    // successful read without a frame is an orderly end and closes the write side.
    if (!frame) {
      stream->reset();
      co_return;
    }
    if (!frame->has_value()) {
      // The requester is done with this stream.
      (void)co_await stream->close_write();
      co_return;
    }
    auto request = decode_message(**frame, max);
    // The mode is tested again because it may have changed to client while the read was waiting.
    if (!request || mode_ != Mode::Server) {
      stream->reset();
      co_return;
    }
    auto handled = handler_.handle(peer, *request, now());
    // The event is emitted before the error check, so a request that ends in a reset can still be
    // reported.
    if (handled.event) emit(InboundRequest{std::move(*handled.event)});
    if (handled.error) {
      stream->reset();
      co_return;
    }
    // Some requests have no answer; the stream stays open for the next one.
    if (!handled.response) continue;
    auto body = encode_message_within(*handled.response, max);
    if (!body) {
      stream->reset();
      co_return;
    }
    auto written = co_await write_length_prefixed(*stream, *body);
    if (alive.expired()) co_return;
    if (!written) {
      stream->reset();
      co_return;
    }
  }
}

}  // namespace p2p::kad
