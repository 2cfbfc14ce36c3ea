/*
 * Reads the listener's command line and puts together its network behaviour from Kademlia,
 * identify, ping, JSON messages, metrics and relay. Parsing yields either filled Args or a status
 * to hand back. Once set_event_sink has run, events from all six protocols go to one sink, each
 * wrapped in an Event whose index tells which protocol it came from.
 */
#include "cluster/listener.hpp"

#include <iostream>

#include "cluster/role_command_line.hpp"

namespace corvane::listener {

std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Args parsed;
  RoleCommandLine cli("listener", "Simple Kademlia Listener - Joins DHT and waits for connections");
  // The current value of parsed.bootstrap is also passed as the default, so the defaults stay in
  // Args alone.
  CLI::Option* bootstrap =
      cli.text("--bootstrap", parsed.bootstrap, "BOOTSTRAP", std::string(kBootstrapHelp), parsed.bootstrap);
  cli.long_help(bootstrap, std::string(kBootstrapLongHelp));
  cli.text("--namespace", parsed.namespace_, "NAMESPACE", "Namespace for peer discovery", parsed.namespace_);
  if (std::optional<int> status = cli.parse(args, process_environment(), out, err)) return *status;
  return parsed;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  // Skips the program name; when argc is 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parse_args(args, std::cout, std::cerr);
}

Behaviour::Behaviour(const p2p::PeerId& local_peer_id)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), role_kademlia_config()),
      identify(role_identify_config("corvane-listener/1.0.0")),
      ping(role_ping_config()),
      relay(p2p::relay::Config{}) {}

void Behaviour::set_event_sink(p2p::EventSink<Event> sink) {
  // Each lambda holds its own copy of the sink. The indexes must follow the order of Event's
  // alternatives.
  kademlia.set_event_sink([sink](p2p::kad::Event e) { sink(Event(std::in_place_index<0>, std::move(e))); });
  identify.set_event_sink([sink](p2p::identify::Event e) { sink(Event(std::in_place_index<1>, std::move(e))); });
  ping.set_event_sink([sink](p2p::ping::Event e) { sink(Event(std::in_place_index<2>, std::move(e))); });
  request_response.set_event_sink([sink](Json::Event e) { sink(Event(std::in_place_index<3>, std::move(e))); });
  metrics.set_event_sink([sink](Metrics::Event e) { sink(Event(std::in_place_index<4>, std::move(e))); });
  relay.set_event_sink([sink](p2p::relay::Event e) { sink(Event(std::in_place_index<5>, std::move(e))); });
}

std::string to_debug_string(const BehaviourEvent& event) { return composed_event_debug("BehaviourEvent", event); }

}  // namespace corvane::listener
