#pragma once
// Circuit relay v2, client side: how a peer that cannot be dialled directly
// (behind a NAT or a firewall) is reached through a relay, and how we dial
// such a peer.
//
// The client has two halves that share their state. The transport half is
// joined to the node's transport before the swarm is built:
//   - listening on "<relay address>/p2p/<relay>/p2p-circuit" reserves a slot
//     on that relay (hop protocol, RESERVE), keeps the reservation renewed,
//     and reports the relayed address as a listen address while it holds;
//   - dialling "<relay address>/p2p/<relay>/p2p-circuit/p2p/<peer>" asks the
//     relay to connect us (hop protocol, CONNECT).
// The behaviour half answers the relay's stop protocol when a peer reaches us
// through a relay we hold a reservation on. Either way the circuit's bytes
// are secured with Noise and multiplexed with Yamux, as over TCP, and the
// connection keeps to the limits the relay announced.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/relay/relay_client_events.hpp"
#include "libp2p/swarm/behaviour.hpp"
#include "libp2p/yamux/yamux.hpp"

namespace p2p::relay {

struct ClientConfig {
  // A hop or stop exchange, and the Noise + Yamux upgrade after it, must
  // each finish within this.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // A reservation is renewed this long before it expires; one granted for
  // less than twice this is renewed halfway through.
  std::chrono::seconds renew_before{300};
  // After a failed reservation the client tries again after `retry_min`,
  // doubling up to `retry_max` while failures go on.
  std::chrono::seconds retry_min{5};
  std::chrono::seconds retry_max{300};
  // Largest relay message read from a relay.
  std::size_t max_message_size = 4096;
  // Inbound circuits being set up at once; more are refused.
  std::size_t max_pending_inbound = 16;
  yamux::Config yamux;
};

class Client final : public NetworkBehaviour {
 public:
  explicit Client(ClientConfig config = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The transport half, for `key` (which must be the swarm's key: circuits
  // are secured with it). Call once, before the swarm is built, and join the
  // result to the node's own transport (DualTransport).
  Result<TransportPtr> make_transport(const Executor& strand, const KeyPair& key);

  void set_event_sink(EventSink<ClientEvent> sink);
  // Relays we hold a reservation on now.
  std::vector<PeerId> reserved_relays() const;

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override;
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void shutdown() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p::relay
