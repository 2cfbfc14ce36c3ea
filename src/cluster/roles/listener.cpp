/*
 * Turns the listener's command line into Args or an exit status, and supplies the composed
 * behaviour with its agent string and the debug form of its events.
 */
#include "cluster/roles/listener.hpp"

#include <iostream>

#include "cluster/node/role_command_line.hpp"

namespace corvane::listener {

std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Args parsed;
  RoleCommandLine cli("listener", "Simple Kademlia Listener - Joins DHT and waits for connections");
  CLI::Option* bootstrap =
      cli.text("--bootstrap", parsed.bootstrap, "BOOTSTRAP", std::string(kBootstrapHelp), parsed.bootstrap);
  cli.long_help(bootstrap, std::string(kBootstrapLongHelp));
  cli.text("--namespace", parsed.namespace_, "NAMESPACE", "Namespace for peer discovery", parsed.namespace_);
  cli.text("--identity", parsed.identity, "FILE",
           "File holding the node's private key, created when missing (default: a new key at every start)");
  // A status ends the run, after help as after a usage error; without one, parsed holds the
  // options that cli wrote into it.
  if (std::optional<int> status = cli.parse(args, process_environment(), out, err)) return *status;
  return parsed;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  // Skips the program name. With argc 3 the list holds argv[1] and argv[2]; with argc 0 both ends
  // are argv and it is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parse_args(args, std::cout, std::cerr);
}

Behaviour::Behaviour(const p2p::PeerId& local_peer_id)
    : MessagingBehaviour(local_peer_id, "corvane-listener/1.0.0", true) {}

std::string to_debug_string(const BehaviourEvent& event) { return composed_event_debug("BehaviourEvent", event); }

}  // namespace corvane::listener
