#pragma once
// The contract between the swarm and the protocols it carries. A behaviour
// (identify, ping, Kademlia, relay, request-response) answers streams that
// remotes open for its protocols, opens streams of its own through the Host,
// and hears about connections and about what identify learned of peers.
// Everything runs on the swarm's strand.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/connection.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p {

using ConnectionId = std::uint64_t;

struct ConnectionInfo {
  ConnectionId id;
  PeerId peer;
  Direction direction = Direction::Inbound;
  Multiaddr remote_addr;
  Multiaddr local_addr;
  // True when the connection runs through a relay (its address has /p2p-circuit).
  bool relayed = false;
  // True when the connection may carry only so much or last only so long
  // (a relay's circuit limits); bulk transfers wait for a direct one.
  bool limited = false;
};

// What identify learned of a peer.
struct PeerInfo {
  PeerId peer;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
};

// The swarm as seen by behaviours.
class Host {
 public:
  virtual ~Host() = default;

  virtual Executor executor() const = 0;
  // Runs a behaviour's task on the swarm's strand. The swarm and its
  // behaviours stay alive until every such task has finished, so tasks may
  // use their behaviour freely; they must end soon after shutdown().
  virtual void spawn(Task<void> task) = 0;
  virtual const PeerId& local_peer_id() const = 0;
  virtual const KeyPair& local_key() const = 0;
  virtual std::vector<Multiaddr> listen_addresses() const = 0;
  virtual std::vector<Multiaddr> external_addresses() const = 0;
  // Every protocol that some behaviour answers inbound (identify lists these).
  virtual std::vector<std::string> supported_protocols() const = 0;

  virtual bool is_connected(const PeerId& peer) const = 0;
  virtual std::vector<ConnectionInfo> connections_to(const PeerId& peer) const = 0;
  virtual std::vector<PeerId> connected_peers() const = 0;

  // Opens a stream to `peer` and negotiates the first of `protocols` that the
  // remote accepts. When no connection exists, dials `addresses` first (in
  // order, first success wins).
  virtual Task<Result<StreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols,
                                              std::vector<Multiaddr> addresses = {}) = 0;
  // Opens a stream on one given connection.
  virtual Task<Result<StreamPtr>> open_stream_on(ConnectionId connection, std::vector<std::string> protocols) = 0;
  virtual Task<Result<PeerId>> dial(const Multiaddr& address) = 0;

  // Feeds what identify learned of a peer to every behaviour.
  virtual void report_peer_info(const PeerInfo& info) = 0;
  // The latest PeerInfo of a peer, if identify ran.
  virtual std::optional<PeerInfo> peer_info(const PeerId& peer) const = 0;
  // A listen address of ours, as another peer observed it.
  virtual void report_observed_address(const Multiaddr& address) = 0;
  // Confirms an external address (e.g. set by the operator).
  virtual void add_external_address(const Multiaddr& address) = 0;
  // Withdraws a confirmed external address (e.g. found unreachable again).
  // Hosts that never confirm addresses need not override it.
  virtual void remove_external_address(const Multiaddr& address) {}
  // Our addresses as other peers observed them (candidates, unconfirmed).
  virtual std::vector<Multiaddr> observed_addresses() const { return {}; }

  // Hole punching through the transport (see Transport::hole_punch): the
  // punch ends once `peer` has connected to us directly.
  virtual bool can_hole_punch(const Multiaddr& address) const { return false; }
  virtual Task<Result<void>> hole_punch(Multiaddr address, PeerId peer, std::chrono::steady_clock::duration timeout) {
    co_return Error{"hole punching is not supported for " + address.to_string()};
  }
};

class NetworkBehaviour {
 public:
  virtual ~NetworkBehaviour() = default;

  // Called once when the swarm takes the behaviour.
  virtual void attach(Host& host) = 0;
  // Protocols this behaviour answers on inbound streams (may change, e.g.
  // Kademlia's when its mode changes).
  virtual std::vector<std::string> inbound_protocols() const = 0;
  // A remote opened a stream for one of our protocols; stream->protocol()
  // tells which. The behaviour owns the stream from here.
  virtual void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) = 0;

  virtual void on_connection_established(const ConnectionInfo& connection) {}
  // `remaining` counts the connections to that peer still open.
  virtual void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) {}
  virtual void on_peer_info(const PeerInfo& info) {}
  virtual void on_new_listen_addr(const Multiaddr& address) {}
  virtual void on_external_addr_confirmed(const Multiaddr& address) {}
  // A confirmed external address was withdrawn.
  virtual void on_external_addr_expired(const Multiaddr& address) {}
  // The swarm is closing: stop timers and background tasks.
  virtual void shutdown() {}
};

template <class Event>
using EventSink = std::function<void(Event)>;

// For a composed behaviour: routes the events of each sub-behaviour into the
// alternative of `Event` at that sub-behaviour's position (the first into
// alternative 0, and so on), so the order is written once, in the call.
template <class Event, class... Subs>
void forward_sub_events(const EventSink<Event>& sink, Subs&... subs) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (subs.set_event_sink([sink](auto event) { sink(Event(std::in_place_index<I>, std::move(event))); }), ...);
  }(std::index_sequence_for<Subs...>{});
}

}  // namespace p2p
