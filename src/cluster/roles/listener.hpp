#pragma once
// The listener role: joins the DHT through bootstrap nodes and waits for
// connections, answering JSON messages and metrics requests.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/roles/messaging_behaviour.hpp"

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


// The composed behaviour: the JSON message and metrics protocols, answered.
struct Behaviour : MessagingBehaviour {
  explicit Behaviour(const p2p::PeerId& local_peer_id);
};
using BehaviourEvent = Behaviour::Event;

// "BehaviourEvent: " and the carried event's debug form.
std::string to_debug_string(const BehaviourEvent& event);

}  // namespace corvane::listener
