#pragma once
// AutoNAT v1 ("/libp2p/autonat/1.0.0"), both sides.
//
// Client: peers whose identify lists the protocol are asked, one at a time,
// to dial us back at our listen addresses and the addresses others observed
// for us. Their answers move our status (Unknown / Public(address) /
// Private) through a StatusTracker; Public confirms the address on the host
// (Kademlia's automatic mode becomes a server), leaving Public withdraws it.
// Probes repeat every `retry_interval` while the status is Unknown, else
// every `refresh_interval`.
//
// Server: a DIAL is answered after dialling back the addresses that carry
// the IP of the connection it came on (plan_dial_back), from a transport of
// our own rather than the swarm's: our QUIC dials leave from the listening
// socket, which the asking peer's NAT already lets through, so a dial-back
// from there would call a node behind NAT reachable. The dial-back
// connection must authenticate the asking peer and is closed at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libp2p/net/transport.hpp"
#include "libp2p/protocols/autonat_messages.hpp"
#include "libp2p/protocols/autonat_rules.hpp"
#include "libp2p/relay/rate_limiter.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::autonat {

using RateLimit = relay::RateLimit;

// Makes the transport the server dials back with, from our key.
using DialBackTransportFactory = std::function<Result<TransportPtr>(Executor, const KeyPair&)>;

// QUIC and TCP joined, listening nowhere: QUIC dials from a socket of its
// own, TCP from an ephemeral port.
Result<TransportPtr> make_dial_back_transport(Executor strand, const KeyPair& key);

struct Config {
  // ---- Server
  bool server = true;
  DialBackRules dial_back;
  // Empty: make_dial_back_transport.
  DialBackTransportFactory dial_back_transport;
  // One dial-back attempt (connection and handshake).
  std::chrono::steady_clock::duration dial_back_timeout = std::chrono::seconds(10);
  // Requests that lead to dials, from all peers together and from one peer;
  // requests beyond them are answered E_DIAL_REFUSED.
  RateLimit global_limit{30, std::chrono::seconds(2)};
  RateLimit per_peer_limit{3, std::chrono::seconds(30)};
  // Requests whose dial-backs run at once; more are refused.
  std::size_t max_concurrent_dial_backs = 8;
  // Inbound streams of one peer open at once; more are reset.
  std::size_t max_inbound_streams_per_peer = 2;

  // ---- Client
  bool client = true;
  // The first probe, after start.
  std::chrono::steady_clock::duration boot_delay = std::chrono::seconds(15);
  // Between probes while the status is Unknown, and once it is known.
  std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(90);
  std::chrono::steady_clock::duration refresh_interval = std::chrono::minutes(15);
  // One server is asked at most once in this period.
  std::chrono::steady_clock::duration server_throttle = std::chrono::seconds(90);
  // See StatusTracker.
  std::size_t max_confidence = 3;
  // Addresses one probe asks to be dialled at, at most.
  std::size_t max_probe_addresses = 16;

  // ---- Both: one whole exchange on a stream (request, dials, response).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

namespace event {
// Our status changed.
struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
// We answered a peer's DIAL; `dialled` are the addresses we tried.
struct InboundProbe {
  PeerId peer;
  ConnectionId connection;
  std::vector<Multiaddr> dialled;
  DialResponse response;
};
// A peer's DIAL could not be read or answered.
struct InboundProbeError {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};
// A server answered our DIAL for `addrs`.
struct OutboundProbe {
  PeerId server;
  std::vector<Multiaddr> addrs;
  DialResponse response;
};
// Asking a server failed: no stream, no answer, or an answer we could not
// use (e.g. OK for an address we did not ask about).
struct OutboundProbeError {
  PeerId server;
  std::string error;
};
}  // namespace event

using Event = std::variant<event::StatusChanged, event::InboundProbe, event::InboundProbeError,
                           event::OutboundProbe, event::OutboundProbeError>;

std::string to_debug_string(const DialResponse& response);
std::string to_debug_string(const Event& event);

class Behaviour final : public NetworkBehaviour {
 public:
  explicit Behaviour(Config config = {});
  ~Behaviour() override;

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  const NatStatus& status() const { return tracker_.status(); }
  std::size_t confidence() const { return tracker_.confidence(); }
  // Peers known to answer the protocol (identify listed it), as the client
  // sees them.
  std::vector<PeerId> servers() const;
  // Probes at once (a server permitting) instead of waiting for the schedule.
  void probe_now();

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override;
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void on_peer_info(const PeerInfo& info) override;
  // A new address is worth asking about at once (after the boot delay).
  void on_new_listen_addr(const Multiaddr& address) override;
  void shutdown() override;

 private:
  using Clock = std::chrono::steady_clock;

  // Server
  Task<void> answer(StreamPtr stream, ConnectionInfo connection);
  Task<DialResponse> handle_request(Result<DialRequest> request, const ConnectionInfo& connection,
                                    std::vector<Multiaddr>& dialled);
  Task<DialResponse> dial_back(const std::vector<Multiaddr>& addrs, const PeerId& peer);
  Transport* dial_back_transport();
  Task<void> drain_dial_back_transport(Transport* transport);

  // Client
  Task<void> run_client();
  // Asks one server; false when no server could be asked.
  Task<bool> probe_once();
  std::optional<std::pair<PeerId, ConnectionId>> pick_server(Clock::time_point now);
  std::vector<Multiaddr> probe_addresses() const;
  void take_answer(const PeerId& server, const std::vector<Multiaddr>& sent, const DialResponse& response);

  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }

  Config config_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  bool shut_down_ = false;

  // Server state
  TransportPtr dial_back_transport_;
  std::string dial_back_transport_error_;
  relay::TokenBuckets<int> global_buckets_;
  relay::TokenBuckets<PeerId> peer_buckets_;
  std::size_t running_dial_backs_ = 0;
  std::unordered_map<PeerId, std::size_t> inbound_streams_;

  // Client state
  StatusTracker tracker_;
  // Servers with the time we last asked each (nullopt: never).
  std::unordered_map<PeerId, std::optional<Clock::time_point>> servers_;
  std::shared_ptr<asio::steady_timer> timer_;
  // Whether our Public address was confirmed by us (and is ours to withdraw).
  bool confirmed_by_us_ = false;
  bool waiting_for_server_ = false;
  bool probe_requested_ = false;
  bool booted_ = false;
};

}  // namespace p2p::autonat
