/*
 * Runs the swarm as cooperating coroutines on one strand: a reader of transport events, an idle
 * sweeper, one accept loop per connection and a short negotiation task per inbound stream. They
 * share connections_ and by_peer_, which add_connection and remove_connection change together.
 * Closing a connection only closes the transport object; its entry goes away when run_connection
 * sees accept_stream fail and calls remove_connection. There are no locks, but at a co_await other
 * tasks may run and change the maps, so iterators are looked up again afterwards.
 */
#include "libp2p/swarm/swarm.hpp"

#include <algorithm>

#include "libp2p/net/multistream.hpp"
#include "libp2p/net/stream_io.hpp"

namespace p2p {
namespace {

bool is_relayed(const Multiaddr& addr) { return addr.has(Protocol::P2pCircuit); }

// Removes every element equal to `value`, keeping the order of the rest. `value` must not refer
// into `v`, since elements are moved while it is still being compared.
template <class T>
void erase_value(std::vector<T>& v, const T& value) {
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

}  // namespace

// The peer id is derived from the member local_key_, as the parameter has been moved from by then.
// This relies on local_key_ being declared before local_peer_id_.
Swarm::Swarm(Executor strand, TransportPtr transport, KeyPair local_key, SwarmConfig config)
    : strand_(std::move(strand)),
      transport_(std::move(transport)),
      local_key_(std::move(local_key)),
      local_peer_id_(PeerId::from_public_key(local_key_.public_key())),
      config_(config) {
  // Must exist before the sweeper is spawned, because that task copies the pointer, and close()
  // cancels through it.
  sweeper_timer_ = std::make_shared<asio::steady_timer>(strand_);
  spawn(run_transport_events());
  spawn(run_idle_sweeper());
}

// Counts the task until its completion handler runs. The handler holds its own reference to the
// counter and does not touch `this`; an exception that ends a task is dropped here.
void Swarm::spawn(Task<void> task) {
  tasks_->running++;
  asio::co_spawn(strand_, std::move(task), [tasks = tasks_](std::exception_ptr) {
    if (--tasks->running == 0 && tasks->on_idle) {
      // Moved to a local first, because the callback may own the swarm itself, as ComposedSwarm's
      // does. Clearing on_idle keeps it from being called a second time.
      auto idle = std::move(tasks->on_idle);
      tasks->on_idle = nullptr;
      idle();
    }
  });
}

Swarm::~Swarm() { close(); }

// Keeps a plain pointer, so the behaviour must outlive the swarm's use of it. The order of calls
// decides who answers a protocol that two behaviours list.
void Swarm::add_behaviour(NetworkBehaviour& behaviour) {
  behaviours_.push_back(&behaviour);
  behaviour.attach(*this);
}

Result<ListenerId> Swarm::listen_on(const Multiaddr& address) {
  if (closed_) return Error{"swarm is closed"};
  return transport_->listen(address);
}

// Does its work once; later calls, including the destructor's, return at once. closed_ is set
// before anything is cancelled or closed, so tasks that wake up as a result see it and stop.
void Swarm::close() {
  if (closed_) return;
  closed_ = true;
  sweeper_timer_->cancel();
  for (NetworkBehaviour* b : behaviours_) b->shutdown();
  for (auto& [id, entry] : connections_) {
    if (!entry.close_reason) entry.close_reason = std::optional<std::string>{};
    entry.connection->close();
  }
  transport_->close();
}

void Swarm::emit(SwarmEvent event) {
  if (sink_) sink_(std::move(event));
}

// Rebuilds instead of using the kept table, so the list reflects what the behaviours answer at
// this moment.
std::vector<std::string> Swarm::supported_protocols() const { return rebuild_protocol_table().protocols; }

NetworkBehaviour* Swarm::ProtocolTable::owner_of(const std::string& protocol) const {
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (protocols[i] == protocol) return owners[i];
  }
  return nullptr;
}

const Swarm::ProtocolTable& Swarm::protocol_table() const {
  return protocol_table_ ? *protocol_table_ : rebuild_protocol_table();
}

const Swarm::ProtocolTable& Swarm::rebuild_protocol_table() const {
  ProtocolTable table;
  for (NetworkBehaviour* b : behaviours_) {
    for (auto& p : b->inbound_protocols()) {
      // The first behaviour to list a protocol keeps it. If A lists /a and /b, and B lists /b and
      // /c, the table reads /a to A, /b to A, /c to B.
      if (table.owner_of(p)) continue;
      table.protocols.push_back(std::move(p));
      table.owners.push_back(b);
    }
  }
  protocol_table_ = std::move(table);
  return *protocol_table_;
}

// Returns null when no behaviour answers the protocol. A hit in the kept table costs one call to
// its owner; a miss or a dropped protocol costs a full rebuild.
NetworkBehaviour* Swarm::behaviour_for(const std::string& protocol) const {
  if (NetworkBehaviour* b = protocol_table().owner_of(protocol)) {
    // Lists change (Kademlia's with its mode): the owner confirms its own.
    auto listed = b->inbound_protocols();
    if (std::find(listed.begin(), listed.end(), protocol) != listed.end()) return b;
  }
  // Not known, or dropped: a behaviour may have taken it up since.
  return rebuild_protocol_table().owner_of(protocol);
}

bool Swarm::is_connected(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  return it != by_peer_.end() && !it->second.empty();
}

std::vector<ConnectionInfo> Swarm::connections_to(const PeerId& peer) const {
  std::vector<ConnectionInfo> out;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    // at() relies on each id in by_peer_ having an entry in connections_; it throws if the two
    // maps disagree.
    for (ConnectionId id : it->second) out.push_back(connections_.at(id).info);
  }
  return out;
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (auto& [peer, ids] : by_peer_) {
    if (!ids.empty()) out.push_back(peer);
  }
  return out;
}

// Runs until next_event yields nothing, not until closed_ is set, so events still queued after
// close() are handled too.
Task<void> Swarm::run_transport_events() {
  while (true) {
    auto event = co_await transport_->next_event();
    if (!event) break;
    std::visit(
        [this](auto&& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, transport_event::Incoming>) {
            // close() has already walked connections_, so a connection arriving after it has to be
            // closed here.
            if (closed_) {
              ev.connection->close();
              return;
            }
            add_connection(ev.connection, Direction::Inbound);
          } else if constexpr (std::is_same_v<T, transport_event::IncomingError>) {
            emit(swarm_event::IncomingConnectionError{ev.local_addr, ev.send_back_addr, ev.error});
          } else if constexpr (std::is_same_v<T, transport_event::NewAddress>) {
            // Stored before anyone is told, so a behaviour that calls listen_addresses() from its
            // callback sees the new address.
            listen_addrs_.push_back(ev.address);
            emit(swarm_event::NewListenAddr{ev.listener, ev.address});
            for (NetworkBehaviour* b : behaviours_) b->on_new_listen_addr(ev.address);
          } else if constexpr (std::is_same_v<T, transport_event::AddressExpired>) {
            erase_value(listen_addrs_, ev.address);
            emit(swarm_event::ExpiredListenAddr{ev.listener, ev.address});
          } else if constexpr (std::is_same_v<T, transport_event::ListenerClosed>) {
            emit(swarm_event::ListenerClosed{
                ev.listener, ev.error.empty() ? std::nullopt : std::optional<std::string>(ev.error)});
          }
        },
        *event);
  }
}

Task<void> Swarm::run_idle_sweeper() {
  using namespace std::chrono;
  auto timer = sweeper_timer_;
  // A tenth of the time-out, held between 50 ms and 10 s. A 2 s time-out is swept every 200 ms;
  // the default 86400 s would give 8640 s and is cut to 10 s.
  auto interval = std::clamp<steady_clock::duration>(config_.idle_connection_timeout / 10, milliseconds(50),
                                                     seconds(10));
  while (!closed_) {
    timer->expires_after(interval);
    std::error_code ec;
    // Cancelling the timer arrives as an error code instead of an exception, and the closed_ check
    // that follows ends the loop.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    auto now = steady_clock::now();
    std::vector<ConnectionId> expired;
    for (auto& [id, entry] : connections_) {
      // A stream still negotiating counts as use, so a connection is not closed in the middle of a
      // handshake.
      if (entry.connection->open_stream_count() > 0 || entry.negotiating > 0) {
        entry.idle = false;
      } else if (!entry.idle) {
        // The first quiet pass only starts the clock. Idle time is therefore measured from a
        // sweep, and a connection can outlive the time-out by a few intervals.
        entry.idle = true;
        entry.idle_since = now;
      } else if (now - entry.idle_since >= config_.idle_connection_timeout) {
        // Only collected here; closing waits until the loop over connections_ is done.
        expired.push_back(id);
      }
    }
    for (ConnectionId id : expired) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      // run_connection reports this text as the cause, in place of whatever error accept_stream
      // returns.
      it->second.close_reason = "keep-alive timeout";
      it->second.connection->close();
    }
  }
}

// Enters the connection in both maps before the event and the callbacks, so is_connected() is
// already true for whoever hears of it. The accept loop is spawned last, after every behaviour has
// been told. Ids count up from 1 and are not reused.
ConnectionId Swarm::add_connection(ConnectionPtr connection, Direction direction) {
  ConnectionId id = next_connection_id_++;
  ConnectionInfo info{id, connection->remote_peer(), direction, connection->remote_addr(),
                      connection->local_addr(), is_relayed(connection->remote_addr()),
                      connection->is_limited()};
  connections_.emplace(id, Entry{connection, info});
  auto& ids = by_peer_[info.peer];
  ids.push_back(id);

  emit(swarm_event::ConnectionEstablished{info.peer, id, direction, info.remote_addr,
                                          static_cast<std::uint32_t>(ids.size())});
  for (NetworkBehaviour* b : behaviours_) b->on_connection_established(info);
  spawn(run_connection(id));
  return id;
}

// Accepts streams until the connection fails or closes, then removes its entry.
Task<void> Swarm::run_connection(ConnectionId id) {
  ConnectionPtr connection = connections_.at(id).connection;
  std::optional<std::string> cause;
  while (true) {
    auto stream = co_await connection->accept_stream();
    if (!stream) {
      if (!stream.error_message().empty()) cause = stream.error_message();
      break;
    }
    auto it = connections_.find(id);
    if (it == connections_.end()) break;
    // Past the limit the stream is reset and the loop goes on; the connection itself stays open.
    if (it->second.negotiating >= config_.max_negotiating_inbound_streams) {
      (*stream)->reset();
      continue;
    }
    // Raised before the task is spawned, so the next pass of this loop already counts it.
    // negotiate_inbound lowers it again.
    it->second.negotiating++;
    it->second.idle = false;
    spawn(negotiate_inbound(id, std::move(*stream)));
  }
  auto it = connections_.find(id);
  if (it != connections_.end() && it->second.close_reason) cause = it->second.close_reason;
  if (it != connections_.end() && it->second.close_reason && it->second.close_reason->empty()) cause.reset();
  remove_connection(id, cause);
}

void Swarm::remove_connection(ConnectionId id, std::optional<std::string> cause) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Copied because the entry is erased next, while the event and the callbacks still need its
  // details.
  ConnectionInfo info = it->second.info;
  connections_.erase(it);
  auto& ids = by_peer_[info.peer];
  erase_value(ids, id);
  // Read before by_peer_ drops the peer, which would leave `ids` dangling. What identify learned
  // of the peer goes with its last connection.
  std::size_t remaining = ids.size();
  if (ids.empty()) {
    by_peer_.erase(info.peer);
    peer_infos_.erase(info.peer);
  }
  emit(swarm_event::ConnectionClosed{info.peer, id, info.direction, info.remote_addr, std::move(cause),
                                     static_cast<std::uint32_t>(remaining)});
  for (NetworkBehaviour* b : behaviours_) b->on_connection_closed(info, remaining);
}

Task<void> Swarm::negotiate_inbound(ConnectionId id, StreamPtr stream) {
  auto selected = co_await with_timeout(
      multistream::select_inbound(*stream,
                                  [this](const std::string& protocol) { return behaviour_for(protocol) != nullptr; }),
      config_.negotiation_timeout);
  // The connection may have been removed during the negotiation; its counter went with the entry,
  // so there is nothing to lower.
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    stream->reset();
    co_return;
  }
  it->second.negotiating--;
  if (!selected) {
    stream->reset();
    co_return;
  }
  // Asked again because the owner may have dropped the protocol since the negotiation accepted it.
  NetworkBehaviour* behaviour = behaviour_for(*selected);
  if (!behaviour) {
    stream->reset();
    co_return;
  }
  behaviour->handle_inbound_stream(std::move(stream), it->second.info);
}

Task<Result<StreamPtr>> Swarm::negotiate_outbound(ConnectionPtr connection, std::vector<std::string> protocols) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return stream.error();
  StreamPtr s = std::move(*stream);
  // The time-out covers the negotiation only, not the opening of the stream above.
  auto selected = co_await with_timeout(multistream::select_outbound(*s, protocols), config_.negotiation_timeout);
  if (!selected) {
    s->reset();
    co_return selected.error();
  }
  co_return s;
}

// Returns null when no open connection exists. With relayed 3, relayed 5 and direct 7, all open,
// it picks 7; without 7 it keeps 3, the first relayed one.
ConnectionPtr Swarm::connection_to(const PeerId& peer) const {
  ConnectionPtr connection;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    // Prefer a direct connection over a relayed one.
    for (ConnectionId id : it->second) {
      const Entry& e = connections_.at(id);
      // A closed connection stays in the maps until its accept loop has ended.
      if (e.connection->is_closed()) continue;
      if (!connection || !e.info.relayed) connection = e.connection;
      if (!e.info.relayed) break;
    }
  }
  return connection;
}

namespace {

// Whether the address is on 127.0.0.0/8 or ::1.
bool is_loopback_address(const Multiaddr& address) {
  if (auto ip4 = address.value_of(Protocol::Ip4)) return ip4->size() == 4 && (*ip4)[0] == 127;
  if (auto ip6 = address.value_of(Protocol::Ip6)) {
    static const Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip6 == kLoopback6;
  }
  return false;
}

}  // namespace

Task<Result<StreamPtr>> Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols,
                                           std::vector<Multiaddr> addresses) {
  if (closed_) co_return Error{"swarm is closed"};
  ConnectionPtr connection = connection_to(peer);
  if (!connection) {
    if (auto pending = dialling_.find(peer); pending != dialling_.end()) {
      // Another stream is already dialling this peer: use its connection,
      // and dial only when that dial found none.
      std::shared_ptr<PendingDial> dial_under_way = pending->second;
      while (!dial_under_way->finished) co_await dial_under_way->done.wait();
      if (closed_) co_return Error{"swarm is closed"};
      connection = connection_to(peer);
    }
  }
  if (!connection) {
    auto own = std::make_shared<PendingDial>(strand_);
    // False when another stream registered a dial first, as can happen when several waiters wake
    // after a failed one. This call then dials unregistered and must leave the other's entry
    // alone.
    const bool registered = dialling_.try_emplace(peer, own).second;
    std::string last_error = "no connection to " + peer.to_base58() + " and no address to dial";
    // A peer on another host lists its loopback address among the others,
    // and a dial there waits out the handshake time-out; a peer on this host
    // is reached at its other addresses too. So loopback addresses go last.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const Multiaddr& a) { return !is_loopback_address(a); });
    for (const Multiaddr& addr : addresses) {
      // Adds the wanted peer to an address that names none, so dial() passes an expected identity
      // to the transport.
      Multiaddr target = addr.peer_id() ? addr : addr.with_p2p(peer);
      auto dialled = co_await dial(target);
      if (!dialled) {
        last_error = dialled.error_message();
        continue;
      }
      // Looks for the wanted peer itself: if the address led to a different one, or the connection
      // is already gone, the next address is tried. back() is the newest connection.
      if (auto it = by_peer_.find(peer); it != by_peer_.end() && !it->second.empty()) {
        connection = connections_.at(it->second.back()).connection;
        break;
      }
    }
    if (registered) {
      // Erased first, so new callers don't find a dial that is over; `finished` is set before the
      // wake-up because waiters test it in their loop. This runs on failure too, or they would
      // wait forever.
      dialling_.erase(peer);
      own->finished = true;
      own->done.notify();
    }
    if (!connection) co_return Error{last_error};
  }
  co_return co_await negotiate_outbound(connection, std::move(protocols));
}

Task<Result<StreamPtr>> Swarm::open_stream_on(ConnectionId id, std::vector<std::string> protocols) {
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return Error{"connection is closed"};
  co_return co_await negotiate_outbound(it->second.connection, std::move(protocols));
}

// Refusals and transport failures are both emitted as events and returned; a closed swarm only
// returns the error.
Task<Result<PeerId>> Swarm::dial(const Multiaddr& address) {
  if (closed_) co_return Error{"swarm is closed"};
  std::optional<PeerId> expected = address.peer_id();
  if (expected && *expected == local_peer_id_) {
    std::string error = "refusing to dial the local peer";
    emit(swarm_event::OutgoingConnectionError{expected, error});
    co_return Error{error};
  }
  if (!transport_->supports(address)) {
    std::string error = "no transport for " + address.to_string();
    emit(swarm_event::OutgoingConnectionError{expected, error});
    co_return Error{error};
  }
  auto connection = co_await transport_->dial(address, expected);
  if (!connection) {
    emit(swarm_event::OutgoingConnectionError{expected, connection.error_message()});
    co_return connection.error();
  }
  // The swarm may have closed while the dial was under way, too late for close() to find this
  // connection.
  if (closed_) {
    (*connection)->close();
    co_return Error{"swarm is closed"};
  }
  PeerId peer = (*connection)->remote_peer();
  add_connection(std::move(*connection), Direction::Outbound);
  co_return peer;
}

void Swarm::report_peer_info(const PeerInfo& info) {
  // Peer info is erased with the peer's last connection, so storing it for an unconnected peer
  // would leave an entry that nothing removes.
  if (!is_connected(info.peer)) return;
  peer_infos_.insert_or_assign(info.peer, info);
  for (NetworkBehaviour* b : behaviours_) b->on_peer_info(info);
}

std::optional<PeerInfo> Swarm::peer_info(const PeerId& peer) const {
  if (auto it = peer_infos_.find(peer); it != peer_infos_.end()) return it->second;
  return std::nullopt;
}

void Swarm::report_observed_address(const Multiaddr& address) {
  // A repeat does not move the address up: it keeps its place and leaves in the order of first
  // sight.
  if (std::find(observed_addrs_.begin(), observed_addrs_.end(), address) != observed_addrs_.end()) return;
  // Observed addresses are candidates only: a node confirms its external
  // address by other means. Keep a bounded list.
  if (observed_addrs_.size() >= 16) observed_addrs_.erase(observed_addrs_.begin());
  observed_addrs_.push_back(address);
}

void Swarm::add_external_address(const Multiaddr& address) {
  // A known address is not announced again, so behaviours hear one confirmation until it is
  // withdrawn.
  if (std::find(external_addrs_.begin(), external_addrs_.end(), address) != external_addrs_.end()) return;
  external_addrs_.push_back(address);
  for (NetworkBehaviour* b : behaviours_) b->on_external_addr_confirmed(address);
}

void Swarm::remove_external_address(const Multiaddr& address) {
  auto it = std::find(external_addrs_.begin(), external_addrs_.end(), address);
  if (it == external_addrs_.end()) return;
  // Erased before the callbacks, so external_addresses() no longer lists it when behaviours react.
  external_addrs_.erase(it);
  for (NetworkBehaviour* b : behaviours_) b->on_external_addr_expired(address);
}

bool Swarm::can_hole_punch(const Multiaddr& address) const {
  return !closed_ && transport_->supports_hole_punch(address);
}

Task<Result<void>> Swarm::hole_punch(Multiaddr address, PeerId peer, std::chrono::steady_clock::duration timeout) {
  if (closed_) co_return Error{"swarm is closed"};
  co_return co_await transport_->hole_punch(std::move(address), std::move(peer), timeout);
}

}  // namespace p2p
