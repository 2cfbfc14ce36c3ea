#pragma once
// ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back. We answer pings on
// every connection and ping each connection ourselves every `interval`,
// reporting the round-trip time or the failure.

#include <chrono>
#include <string>
#include <unordered_map>
#include <variant>

#include "libp2p/protocols/due_schedule.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::ping {

inline constexpr std::string_view kProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

struct Config {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
  // Concurrent inbound ping streams accepted per connection; more are reset.
  // (Per connection, not per peer: a peer may hold many connections, each
  // pinged on its own.)
  std::size_t max_inbound_streams_per_connection = 2;
};

namespace failure {
struct Timeout {};
struct Unsupported {};
struct Other {
  std::string error;
};
}  // namespace failure
using Failure = std::variant<failure::Timeout, failure::Unsupported, failure::Other>;

struct Event {
  PeerId peer;
  ConnectionId connection;
  // The round-trip time, or why the ping failed.
  std::variant<std::chrono::microseconds, Failure> result;
};

std::string to_debug_string(const Event& event);

class Behaviour final : public NetworkBehaviour {
 public:
  explicit Behaviour(Config config = {});

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocol)}; }
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_established(const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void shutdown() override;

 private:
  Task<void> echo(StreamPtr stream, ConnectionId connection);
  Task<void> ping_once(ConnectionInfo connection);
  Task<void> run_schedule();
  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }

  Config config_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  struct Scheduled {
    ConnectionInfo connection;
    std::chrono::steady_clock::time_point next;
    bool in_flight = false;
    bool unsupported = false;
  };
  std::unordered_map<ConnectionId, Scheduled> schedule_;
  // Each connection's `next`, earliest first.
  DueSchedule due_;
  std::unordered_map<ConnectionId, std::size_t> inbound_streams_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool shut_down_ = false;
};

}  // namespace p2p::ping
