#pragma once
// The dialer role: finds peers through the DHT and connects to them, and can
// send one ai_inference prompt to a shard node and stop after the answer.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/node/role_behaviour.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane::dialer {

inline constexpr std::string_view kDefaultModelPath = "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf";

struct Args {
  // Comma-separated multiaddrs; split by the role that dials them.
  std::string bootstrap = default_bootstrap_list();
  std::string namespace_ = "simple-chat";  // the discovery namespace (--namespace)
  std::optional<std::string> prompt;
  std::optional<std::string> to_peer;
  std::string model_name = "llama-8b";
  // Has a default, so it holds a path unless a caller clears it.
  std::optional<std::string> model_path = std::string(kDefaultModelPath);
  std::optional<std::uint64_t> max_tokens;
  std::optional<double> temperature;
  std::uint64_t prompt_timeout_seconds = 60;
  std::optional<std::string> target_addr;
  // The cluster whose shard nodes serve the prompt.
  std::string cluster = "llama-cluster";
  // How many shard nodes share the prompt: 1 sends it whole to one node.
  std::uint32_t fragments = 1;

  friend bool operator==(const Args&, const Args&) = default;
};

// Parses `args` (without the program name). Help and usage errors are
// printed to `out` and `err`; the int is the exit status.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The process's arguments; argv[0] is the program.
std::variant<Args, int> parse_args(int argc, const char* const* argv);


// A shard node runs a task for ten minutes at most; its answer then still
// has its way back.
inline constexpr std::chrono::seconds kLongestExchange{630};

// The most fragments a prompt may be split into.
inline constexpr std::uint32_t kMaxFragments = 64;

// The composed behaviour, in polling order: the four every role carries, with
// the JSON message protocol between ping and relay, then the relay client,
// through which it reaches nodes behind a NAT, and DCUtR, which moves such a
// connection to a direct one where the NAT allows. Its exchanges may last
// as long as a shard node's longest task and the answer's way back.
struct Behaviour {
  using Json = p2p::request_response::Behaviour<JsonCodec>;
  // One alternative per sub-behaviour, in field order: Kademlia, Identify,
  // Ping, RequestResponse, Relay, RelayClient, Dcutr.
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, Json::Event,
                             p2p::relay::Event, p2p::relay::ClientEvent, p2p::dcutr::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  Json request_response;
  p2p::relay::Behaviour relay;
  p2p::relay::Client relay_client;
  p2p::dcutr::Behaviour dcutr;

  explicit Behaviour(const p2p::PeerId& local_peer_id);
  std::vector<p2p::NetworkBehaviour*> parts() { return {&kademlia, &identify, &ping, &request_response, &relay, &relay_client, &dcutr}; }
  void set_event_sink(p2p::EventSink<Event> sink);
};
using BehaviourEvent = Behaviour::Event;

// "BehaviourEvent: " and the carried event's debug form.
std::string to_debug_string(const BehaviourEvent& event);

}  // namespace corvane::dialer
