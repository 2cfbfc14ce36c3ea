#pragma once
// identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0"):
// peers tell each other their key, addresses, protocols and software. We ask
// every new connection once and again every `interval`, answer every request,
// and take pushes. What we learn, asked for or pushed, goes to the swarm (and
// so to every other behaviour) and to a small cache of peers' addresses.

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libp2p/protocols/due_schedule.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::identify {

inline constexpr std::string_view kProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocol = "/ipfs/id/push/1.0.0";

// The agent text of this libp2p stack, used unless the node sets its own.
std::string default_agent_version();

struct Config {
  std::string protocol_version;
  std::string agent_version = default_agent_version();
  std::chrono::steady_clock::duration interval = std::chrono::seconds(300);
  // Push our info to connected peers when our listen addresses change.
  bool push_listen_addr_updates = false;
  // Peers whose listen addresses we remember after they disconnect.
  std::size_t cache_size = 100;
  // Largest identify message accepted; a peer controls this size.
  std::size_t max_message_size = 64 * 1024;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

struct Info {
  PublicKey public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

namespace event {
// A peer's info reached us: its answer to our request, or a push it sent
// when its info changed. Either way this is the peer's latest info.
struct Received {
  ConnectionId connection;
  PeerId peer;
  Info info;
};
// We answered a peer's request with our info.
struct Sent {
  ConnectionId connection;
  PeerId peer;
};
// We pushed our info to a peer; `info` is what we sent.
struct Pushed {
  ConnectionId connection;
  PeerId peer;
  Info info;
};
// A request, answer or push in either direction failed.
struct Error {
  ConnectionId connection;
  PeerId peer;
  std::string error;
};
}  // namespace event

using Event = std::variant<event::Received, event::Sent, event::Pushed, event::Error>;

std::string to_debug_string(const Event& event);

// Wire form. `decode` leaves out listen addresses that do not parse (a peer
// may list protocols we do not know) and refuses a missing or bad key.
Bytes encode(const Info& info);
// A push may leave the key out; `fallback_key` (the connection's) is used then.
Result<Info> decode(ByteView message, const std::optional<PublicKey>& fallback_key = std::nullopt);

class Behaviour final : public NetworkBehaviour {
 public:
  explicit Behaviour(Config config);

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  // Sends our current info to every connected peer; each push that got
  // through is reported as event::Pushed.
  void push_to_connected_peers();
  // Listen addresses a peer reported, kept for up to `cache_size` peers.
  std::vector<Multiaddr> cached_addresses(const PeerId& peer) const;

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override;
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_established(const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void on_new_listen_addr(const Multiaddr& address) override;
  void shutdown() override;

 private:
  Info local_info(const ConnectionInfo& connection) const;
  Task<void> identify_connection(ConnectionInfo connection);
  Task<void> answer(StreamPtr stream, ConnectionInfo connection);
  Task<void> take_push(StreamPtr stream, ConnectionInfo connection);
  Task<void> push(ConnectionInfo connection);
  Task<void> run_schedule();
  void learned(const ConnectionInfo& connection, const Info& info);
  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }

  Config config_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  struct Scheduled {
    ConnectionInfo connection;
    std::chrono::steady_clock::time_point next;
  };
  std::unordered_map<ConnectionId, Scheduled> schedule_;
  // Each connection's `next`, earliest first.
  DueSchedule due_;
  // Address cache, most recently used first.
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool shut_down_ = false;
};

}  // namespace p2p::identify
