/*
 * Turns the monitor's command line into Args or an exit status, and sets up its two behaviours: a
 * plain one with four parts, and the one with JSON and metrics that the node runs.
 */
#include "cluster/roles/monitor.hpp"

#include <iostream>

#include "cluster/node/role_command_line.hpp"

namespace corvane::monitor {

// The options write into `parsed`, which starts with the defaults of Args, so an option that is
// not given leaves its default standing.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Args parsed;
  RoleCommandLine cli("monitor", "Network Monitor - Web-based monitoring for Kademlia P2P network");
  // The help texts name their defaults themselves.
  cli.text("--listen-addr", parsed.listen_addr, "LISTEN_ADDR", "Listen address for P2P (default: 0.0.0.0)");
  cli.number("--port", parsed.port, "PORT", "Listen port for P2P (default: 51820)");
  cli.number("--web-port", parsed.web_port, "WEB_PORT", "Web server port (default: 8080)");
  CLI::Option* bootstrap =
      cli.text("--bootstrap", parsed.bootstrap, "BOOTSTRAP", std::string(kBootstrapHelp), parsed.bootstrap);
  cli.long_help(bootstrap, std::string(kBootstrapLongHelp));
  cli.text("--cluster", parsed.cluster, "CLUSTER", "Cluster whose shards the page shows", parsed.cluster);
  cli.text("--web-addr", parsed.web_addr, "WEB_ADDR",
           "Address the web page is served on (default: 127.0.0.1, this machine alone)");
  cli.text("--identity", parsed.identity, "FILE",
           "File holding the node's private key, created when missing (default: a new key at every start)");
  // A status here means the run ends at once, after help or a usage error; only without one are
  // the parsed values handed back.
  if (std::optional<int> status = cli.parse(args, process_environment(), out, err)) return *status;
  return parsed;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  // Skips the program name: argc 3 gives two strings. With argc 0 there is no name to skip and the
  // range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parse_args(args, std::cout, std::cerr);
}

Behaviour::Behaviour(const p2p::PeerId& local_peer_id)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), role_kademlia_config()),
      identify(role_identify_config("corvane-monitor/1.0.0")),
      ping(role_ping_config()),
      relay(p2p::relay::Config{}) {}

void Behaviour::set_event_sink(p2p::EventSink<Event> sink) {
  p2p::forward_sub_events(sink, kademlia, identify, ping, relay);
}

// Passing false keeps the monitor a pure asker: it sends JSON and metrics requests but does not
// offer either protocol.
NodeBehaviour::NodeBehaviour(const p2p::PeerId& local_peer_id)
    : MessagingBehaviour(local_peer_id, "corvane-monitor/1.0.0", false) {}

std::string to_debug_string(const BehaviourEvent& event) { return composed_event_debug("BehaviourEvent", event); }

}  // namespace corvane::monitor
