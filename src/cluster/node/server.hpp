#pragma once
// The bootstrap node: the first contact every other node dials. It listens on
// one QUIC address, answers identify, ping, Kademlia and relay requests,
// feeds the listen addresses peers report into its routing table, and prints
// every connection, Kademlia and identify event.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/protocols/autonat.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane::server {

inline constexpr std::string_view kProtocolVersion = "corvane-bootstrap/1.0.0";

struct Args {
  std::string listen_addr = "0.0.0.0";
  std::uint16_t port = 51820;
  // Where the node keeps its key; without it every start makes a new one.
  std::optional<std::string> identity;
};

// Parses the command line. On --help or a usage error the parser has printed
// its text; the int is the exit status to end with.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

// The composed behaviour, in polling order. Kademlia runs in server mode:
// a bootstrap node that answered no DHT request would bootstrap nobody, and
// peers only add a node to their tables when it lists the Kademlia protocol.
// Last comes the server side of AutoNAT: peers that join through a bootstrap
// node learn from it whether others can dial them, and those that cannot
// reserve on its relay.
struct Behaviour {
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, p2p::relay::Event,
                             p2p::autonat::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  p2p::relay::Behaviour relay;
  p2p::autonat::Behaviour autonat;

  explicit Behaviour(const p2p::PeerId& local_peer_id);
  std::vector<p2p::NetworkBehaviour*> parts() { return {&kademlia, &identify, &ping, &relay, &autonat}; }
  void set_event_sink(p2p::EventSink<Event> sink);
};
using BehaviourEvent = Behaviour::Event;
using BootstrapSwarm = p2p::ComposedSwarm<Behaviour>;

// The console lines for one event; the identify case also feeds the
// reported listen addresses to the routing table.
std::vector<std::string> handle_event(BootstrapSwarm& swarm, const BootstrapSwarm::Event& event);

// Start-up and the event loop with the node's key; returns only when a
// start-up step fails. `out` receives the console lines.
p2p::Task<p2p::Result<void>> run_bootstrap(std::string listen_addr, std::uint16_t port, p2p::KeyPair key,
                                           std::ostream& out);

// The process: arguments, the key (from --identity or fresh), runtime,
// run_bootstrap, "Error: ..." and status 1.
int main(int argc, const char* const* argv);

}  // namespace corvane::server
