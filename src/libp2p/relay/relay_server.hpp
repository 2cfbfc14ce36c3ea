#pragma once
// Circuit relay v2, server side. Peers reserve a slot on the hop protocol
// ("/libp2p/circuit/relay/0.2.0/hop") and get our addresses, an expiry and a
// signed voucher; other peers then ask on the same protocol to be connected
// to a peer holding a reservation. We reach that peer over its reserved
// connection with the stop protocol ("/libp2p/circuit/relay/0.2.0/stop") and,
// once it accepts, copy bytes between the two streams within the circuit
// limits. Whatever the two ends run over the circuit (their own security
// and multiplexer) is theirs; we only carry bytes.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/relay/circuit_pipe.hpp"
#include "libp2p/relay/relay_config.hpp"
#include "libp2p/relay/relay_events.hpp"
#include "libp2p/relay/relay_ledger.hpp"
#include "libp2p/relay/relay_messages.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::relay {

class Behaviour final : public NetworkBehaviour {
 public:
  explicit Behaviour(Config config = {});
  ~Behaviour() override;
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }
  const Config& config() const { return config_; }
  // Reservations and circuits held now.
  const Ledger& ledger() const { return ledger_; }

  // The limits we apply to, and announce for, every circuit.
  Limit circuit_limit() const;

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(kHopProtocol)}; }
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void shutdown() override;

 private:
  using Alive = std::shared_ptr<bool>;

  Task<void> serve_hop(StreamPtr stream, ConnectionInfo connection, Alive alive);
  Task<void> reserve(StreamPtr stream, ConnectionInfo connection, Alive alive);
  Task<void> connect(StreamPtr stream, ConnectionInfo connection, PeerId dst, Alive alive);
  Task<void> refuse(StreamPtr stream, Status status);
  Task<void> run_expiry(Alive alive, std::shared_ptr<asio::steady_timer> timer);
  Reservation make_reservation(const PeerId& peer, std::uint64_t expire_unix) const;
  bool connection_open(const ConnectionInfo& connection) const;
  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }

  Config config_;
  Ledger ledger_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  // Tasks run through Host::spawn, which keeps a swarm's behaviours alive
  // until they end; they also check this after every suspension, so that a
  // behaviour owned elsewhere may go first.
  Alive alive_ = std::make_shared<bool>(true);
  std::shared_ptr<asio::steady_timer> expiry_timer_;
  std::unordered_map<CircuitId, std::shared_ptr<CircuitPipe>> pipes_;
  bool shut_down_ = false;
};

}  // namespace p2p::relay
