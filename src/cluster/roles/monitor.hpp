#pragma once
// The network monitor: a node role that joins the network and serves a web
// view of it. Its state records are in monitor_records.hpp.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/roles/monitor_records.hpp"
#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/node/role_behaviour.hpp"
#include "cluster/roles/messaging_behaviour.hpp"

namespace corvane::monitor {

struct Args {
  std::string listen_addr = "0.0.0.0";
  std::uint16_t port = 51820;
  std::uint16_t web_port = 8080;
  // Comma-separated multiaddrs of the bootstrap nodes.
  std::string bootstrap = default_bootstrap_list();
  // The cluster whose shards the page shows.
  std::string cluster = "llama-cluster";
  // Where the web page is served: this machine alone unless the operator
  // says otherwise, since the page shows the cluster's addresses and load.
  std::string web_addr = "127.0.0.1";
  // Where the node keeps its key; without it every start makes a new one.
  std::optional<std::string> identity;

  friend bool operator==(const Args&, const Args&) = default;
};

// Parses `args` (without the program name). Help and usage errors are
// printed to `out` and `err`; the int is the exit status.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The process's arguments; argv[0] is the program.
std::variant<Args, int> parse_args(int argc, const char* const* argv);


// The composed behaviour, in polling order: the four sub-behaviours of the
// bootstrap node.
struct Behaviour {
  // One alternative per sub-behaviour, in field order: Kademlia, Identify,
  // Ping, Relay.
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, p2p::relay::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  p2p::relay::Behaviour relay;

  explicit Behaviour(const p2p::PeerId& local_peer_id);
  std::vector<p2p::NetworkBehaviour*> parts() { return {&kademlia, &identify, &ping, &relay}; }
  void set_event_sink(p2p::EventSink<Event> sink);
};
using BehaviourEvent = Behaviour::Event;

// What the monitor program runs: the JSON message and metrics protocols,
// used to ask nodes for their announcements and figures; the monitor
// answers neither.
struct NodeBehaviour : MessagingBehaviour {
  explicit NodeBehaviour(const p2p::PeerId& local_peer_id);
};

// "BehaviourEvent: " and the carried event's debug form.
std::string to_debug_string(const BehaviourEvent& event);

}  // namespace corvane::monitor
