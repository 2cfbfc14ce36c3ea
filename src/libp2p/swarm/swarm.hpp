#pragma once
// The swarm owns the transport, every connection and the behaviours that run
// protocols over them. It accepts connections and streams, negotiates each
// inbound stream's protocol and hands the stream to the behaviour that
// answers it, opens streams for behaviours, closes connections that stay idle,
// and reports what happens as SwarmEvents.
//
// Everything runs on one strand: call every method from it.

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/swarm/behaviour.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace p2p {

struct SwarmConfig {
  // A connection with no open stream for this long is closed.
  std::chrono::steady_clock::duration idle_connection_timeout = std::chrono::seconds(86400);
  // Protocol negotiation on one stream must finish within this.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  // Inbound streams of one connection still negotiating; more are reset.
  std::size_t max_negotiating_inbound_streams = 128;
};

class Swarm final : public Host {
 public:
  Swarm(Executor strand, TransportPtr transport, KeyPair local_key, SwarmConfig config = {});
  ~Swarm() override;
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Behaviours in the order they are asked about inbound protocols.
  void add_behaviour(NetworkBehaviour& behaviour);
  void set_event_sink(EventSink<SwarmEvent> sink) { sink_ = std::move(sink); }

  Result<ListenerId> listen_on(const Multiaddr& address);
  // Stops listeners, closes every connection and ends the swarm's tasks.
  void close();

  std::size_t connection_count() const { return connections_.size(); }
  // Tasks of the swarm and its behaviours still running.
  std::size_t running_tasks() const { return tasks_->running; }
  // Called once when the last running task ends (set after close()).
  void on_tasks_finished(std::function<void()> callback) { tasks_->on_idle = std::move(callback); }

  // Host
  Executor executor() const override { return strand_; }
  void spawn(Task<void> task) override;
  const PeerId& local_peer_id() const override { return local_peer_id_; }
  const KeyPair& local_key() const override { return local_key_; }
  std::vector<Multiaddr> listen_addresses() const override { return listen_addrs_; }
  std::vector<Multiaddr> external_addresses() const override { return external_addrs_; }
  std::vector<std::string> supported_protocols() const override;
  bool is_connected(const PeerId& peer) const override;
  std::vector<ConnectionInfo> connections_to(const PeerId& peer) const override;
  std::vector<PeerId> connected_peers() const override;
  Task<Result<StreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols,
                                      std::vector<Multiaddr> addresses = {}) override;
  Task<Result<StreamPtr>> open_stream_on(ConnectionId connection, std::vector<std::string> protocols) override;
  Task<Result<PeerId>> dial(const Multiaddr& address) override;
  void report_peer_info(const PeerInfo& info) override;
  std::optional<PeerInfo> peer_info(const PeerId& peer) const override;
  void report_observed_address(const Multiaddr& address) override;
  void add_external_address(const Multiaddr& address) override;
  void remove_external_address(const Multiaddr& address) override;
  std::vector<Multiaddr> observed_addresses() const override { return observed_addrs_; }

  bool can_hole_punch(const Multiaddr& address) const override;
  Task<Result<void>> hole_punch(Multiaddr address, PeerId peer, std::chrono::steady_clock::duration timeout) override;

 private:
  struct Entry {
    ConnectionPtr connection;
    ConnectionInfo info;

    std::size_t negotiating = 0;
    bool idle = false;
    std::chrono::steady_clock::time_point idle_since{};
    std::optional<std::string> close_reason{};  // set when we close it
  };

  Task<void> run_transport_events();
  Task<void> run_idle_sweeper();
  Task<void> run_connection(ConnectionId id);
  Task<void> negotiate_inbound(ConnectionId id, StreamPtr stream);
  ConnectionId add_connection(ConnectionPtr connection, Direction direction);
  void remove_connection(ConnectionId id, std::optional<std::string> cause);
  // Which behaviour answers an inbound protocol. The table is kept between
  // streams (building it asks every behaviour for its list) and built again
  // when it does not know a protocol, or knows one its owner has dropped.
  struct ProtocolTable {
    std::vector<std::string> protocols;  // in behaviour order, without repeats
    std::vector<NetworkBehaviour*> owners;  // owners[i] answers protocols[i]
    NetworkBehaviour* owner_of(const std::string& protocol) const;
  };
  const ProtocolTable& protocol_table() const;
  const ProtocolTable& rebuild_protocol_table() const;
  NetworkBehaviour* behaviour_for(const std::string& protocol) const;
  Task<Result<StreamPtr>> negotiate_outbound(ConnectionPtr connection, std::vector<std::string> protocols);
  // The connection streams to `peer` open on: a direct one first.
  ConnectionPtr connection_to(const PeerId& peer) const;
  void emit(SwarmEvent event);

  Executor strand_;
  TransportPtr transport_;
  KeyPair local_key_;
  PeerId local_peer_id_;
  SwarmConfig config_;
  EventSink<SwarmEvent> sink_;
  std::vector<NetworkBehaviour*> behaviours_;
  mutable std::optional<ProtocolTable> protocol_table_;
  std::unordered_map<ConnectionId, Entry> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::unordered_map<PeerId, PeerInfo> peer_infos_;
  // Dials that open_stream runs to a peer it has no connection to: streams
  // asked for meanwhile wait for that dial instead of each opening a
  // connection of its own.
  struct PendingDial {
    explicit PendingDial(const Executor& ex) : done(ex) {}
    AsyncSignal done;
    bool finished = false;
  };
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dialling_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<Multiaddr> external_addrs_;
  std::vector<Multiaddr> observed_addrs_;
  ConnectionId next_connection_id_ = 1;
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> sweeper_timer_;
  struct TaskCount {
    std::size_t running = 0;
    std::function<void()> on_idle;
  };
  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
};

// A swarm together with its composed behaviour, handing out one event at a
// time: either a swarm event or one of the behaviour's events. `TBehaviour`
// provides `using Event`, `std::vector<NetworkBehaviour*> parts()` and
// `void set_event_sink(EventSink<Event>)`.
template <class TBehaviour>
class ComposedSwarm {
 public:
  using BehaviourEvent = typename TBehaviour::Event;
  using Event = std::variant<SwarmEvent, BehaviourEvent>;

  ComposedSwarm(Executor strand, TransportPtr transport, KeyPair key, std::unique_ptr<TBehaviour> behaviour,
                SwarmConfig config = {})
      : swarm_(std::make_unique<Swarm>(strand, std::move(transport), std::move(key), config)),
        behaviour_(std::move(behaviour)),
        queue_(strand) {
    swarm_->set_event_sink([this](SwarmEvent e) { queue_.push(Event(std::in_place_index<0>, std::move(e))); });
    behaviour_->set_event_sink(
        [this](BehaviourEvent e) { queue_.push(Event(std::in_place_index<1>, std::move(e))); });
    for (NetworkBehaviour* part : behaviour_->parts()) swarm_->add_behaviour(*part);
  }

  // Closes the swarm. Its tasks may still be winding down on the strand; the
  // swarm and the behaviour are then kept until the last one has ended.
  ~ComposedSwarm() {
    close();
    swarm_->set_event_sink([](SwarmEvent) {});
    behaviour_->set_event_sink([](BehaviourEvent) {});
    if (swarm_->running_tasks() == 0) return;
    Swarm* swarm = swarm_.get();
    auto remains = std::make_shared<std::pair<std::unique_ptr<Swarm>, std::unique_ptr<TBehaviour>>>(
        std::move(swarm_), std::move(behaviour_));
    Executor ex = swarm->executor();
    swarm->on_tasks_finished([remains, ex]() mutable {
      // Freed in a handler of its own, after the finishing task has returned.
      asio::post(ex, [r = std::move(remains)] {});
    });
  }
  ComposedSwarm(const ComposedSwarm&) = delete;
  ComposedSwarm& operator=(const ComposedSwarm&) = delete;

  Swarm& swarm() { return *swarm_; }
  TBehaviour& behaviour() { return *behaviour_; }

  Result<ListenerId> listen_on(const Multiaddr& address) { return swarm_->listen_on(address); }
  // The next event; nullopt once the swarm is closed and every event was taken.
  Task<std::optional<Event>> next_event() { co_return co_await queue_.pop(); }
  std::optional<Event> try_next_event() { return queue_.try_pop(); }
  void close() {
    swarm_->close();
    queue_.close();
  }

 private:
  std::unique_ptr<Swarm> swarm_;
  std::unique_ptr<TBehaviour> behaviour_;
  AsyncQueue<Event> queue_;
};

}  // namespace p2p
