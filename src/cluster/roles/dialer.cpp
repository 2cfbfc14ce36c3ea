/*
 * Turns the dialer's command line into settings and wires up the network behaviour it runs.
 * Options are bound to the fields of one settings object that already holds its defaults, so
 * parsing writes into it and the caller gets either that object or an exit status. The behaviour
 * is built from the local peer id, and its parts then report through one sink as alternatives of a
 * single event type.
 */
#include "cluster/roles/dialer.hpp"

#include <iostream>

#include "cluster/node/role_command_line.hpp"

namespace corvane::dialer {

std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Args parsed;
  RoleCommandLine cli("dialer", "Simple Kademlia Dialer - Discovers peers via DHT and connects");
  CLI::Option* bootstrap =
      cli.text("--bootstrap", parsed.bootstrap, "BOOTSTRAP", std::string(kBootstrapHelp), parsed.bootstrap);
  cli.long_help(bootstrap, std::string(kBootstrapLongHelp));
  cli.text("--namespace", parsed.namespace_, "NAMESPACE", "Namespace for peer discovery", parsed.namespace_);
  cli.text("--prompt", parsed.prompt, "PROMPT",
           "Send a single ai_inference prompt to a shard listener and exit after response");
  cli.text("--to-peer", parsed.to_peer, "TO_PEER", "Target peer id to send the prompt to (optional)");
  cli.text("--model-name", parsed.model_name, "MODEL_NAME",
           "Model name (metadata for ai_inference; optional for current shard_listener)", parsed.model_name);
  cli.text("--model-path", parsed.model_path, "MODEL_PATH",
           "Optional GGUF model path to force real inference on the target node Example: "
           "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf",
           std::string(kDefaultModelPath));
  cli.number("--max-tokens", parsed.max_tokens, "MAX_TOKENS", "Max tokens for inference (optional)");
  cli.number("--temperature", parsed.temperature, "TEMPERATURE", "Temperature for inference (optional)");
  // The default text repeats the initialiser of this field in Args, as the "1" of --fragments
  // does; when one changes, the other has to follow.
  cli.number("--prompt-timeout-seconds", parsed.prompt_timeout_seconds, "PROMPT_TIMEOUT_SECONDS",
             "Timeout in seconds for prompt response", "60");
  cli.text("--target-addr", parsed.target_addr, "TARGET_ADDR",
           "Directly dial this peer address (Multiaddr) before sending the prompt Example: "
           "/ip4/127.0.0.1/udp/40001/quic-v1");
  cli.text("--cluster", parsed.cluster, "CLUSTER", "Cluster whose shard nodes serve the prompt", parsed.cluster);
  cli.number("--fragments", parsed.fragments, "FRAGMENTS",
             "Split the prompt into this many fragments, each served by a different shard node", "1");
  if (std::optional<int> status = cli.parse(args, process_environment(), out, err)) return *status;
  return parsed;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  // Skips the program name when there is one: with argc 3 the strings 1 and 2 are taken, with argc
  // 0 both ends are argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parse_args(args, std::cout, std::cerr);
}

Behaviour::Behaviour(const p2p::PeerId& local_peer_id)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), role_kademlia_config()),
      identify(role_identify_config("corvane-dialer/1.0.0")),
      ping(role_ping_config()),
      request_response(JsonCodec{}, Json::Config{.request_timeout = kLongestExchange}),
      relay(p2p::relay::Config{}) {}

// The parts are listed in the order of Event's alternatives and of parts(); a new part needs its
// place in each of the three.
void Behaviour::set_event_sink(p2p::EventSink<Event> sink) {
  p2p::forward_sub_events(sink, kademlia, identify, ping, request_response, relay, relay_client, dcutr);
}

std::string to_debug_string(const BehaviourEvent& event) { return composed_event_debug("BehaviourEvent", event); }

}  // namespace corvane::dialer
