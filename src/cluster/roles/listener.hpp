#pragma once
// The listener role: joins the DHT through bootstrap nodes and waits for
// connections, answering JSON messages and metrics requests.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "cluster/node/role_behaviour.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane::listener {

struct Args {
  // Comma-separated multiaddrs; split by the role that dials them.
  std::string bootstrap = default_bootstrap_list();
  std::string namespace_ = "simple-chat";  // the discovery namespace (--namespace)
  // Where the node keeps its key (--identity); without it every start makes
  // a new one and nothing is written.
  std::optional<std::string> identity;

  friend bool operator==(const Args&, const Args&) = default;
};

// Parses `args` (without the program name). Help and usage errors are
// printed to `out` and `err`; the int is the exit status.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The process's arguments; argv[0] is the program.
std::variant<Args, int> parse_args(int argc, const char* const* argv);


// The composed behaviour, in polling order: the four every role carries, with
// the JSON message and metrics protocols between ping and relay.
struct Behaviour {
  using Json = p2p::request_response::Behaviour<JsonCodec>;
  using Metrics = p2p::request_response::Behaviour<MetricsCodec>;
  // One alternative per sub-behaviour, in field order: Kademlia, Identify,
  // Ping, RequestResponse, Metrics, Relay.
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, Json::Event,
                             Metrics::Event, p2p::relay::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  Json request_response;
  Metrics metrics;
  p2p::relay::Behaviour relay;

  explicit Behaviour(const p2p::PeerId& local_peer_id);
  std::vector<p2p::NetworkBehaviour*> parts() {
    return {&kademlia, &identify, &ping, &request_response, &metrics, &relay};
  }
  void set_event_sink(p2p::EventSink<Event> sink);
};
using BehaviourEvent = Behaviour::Event;

// "BehaviourEvent: " and the carried event's debug form.
std::string to_debug_string(const BehaviourEvent& event);

}  // namespace corvane::listener
