#pragma once
// The shard listener: the node role that serves one shard of a model. It
// joins the DHT through bootstrap nodes, announces its shard, answers JSON
// commands and metrics requests, and seeds and fetches shard files.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/node/bootstrap_defaults.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "cluster/node/role_behaviour.hpp"
#include "cluster/node/role_command_line.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane::shard_listener {

struct Args {
  // Comma-separated multiaddrs; split by the role that dials them.
  std::string bootstrap = default_bootstrap_list();
  std::string cluster = "llama-cluster";
  // Absent unless given on the command line or in LLAMA_SHARD_ID.
  std::optional<std::uint32_t> shard_id;
  std::uint32_t total_shards = 4;
  std::uint32_t total_layers = 32;
  std::string model_name = "llama-8b";
  std::uint16_t port = 0;  // 0: the system picks one
  std::int64_t refresh_interval = 60;  // seconds between re-publications of the announcement
  std::string shards_dir = "models_cache/shards";
  // Seeding of the node's GGUF files. The flag sets it, and it is on by
  // default, so it is always true.
  bool enable_torrent = true;
  // The file holding the node's key; a fresh key at every start when absent.
  std::optional<std::string> identity;
  // A file of the peer ids allowed to send commands and fetch files; all
  // peers when absent.
  std::optional<std::string> allow_peers;

  friend bool operator==(const Args&, const Args&) = default;
};

// Parses `args` (without the program name); LLAMA_SHARD_ID,
// LLAMA_TOTAL_SHARDS, LLAMA_TOTAL_LAYERS, LLAMA_MODEL_NAME and
// LLAMA_SHARDS_DIR stand in for options the list does not give. Help and
// usage errors are printed to `out` and `err`; the int is the exit status.
// A refresh interval below one second is a usage error.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, const EnvironmentLookup& env,
                                   std::ostream& out, std::ostream& err);
// The process's arguments (argv[0] is the program) and environment.
std::variant<Args, int> parse_args(int argc, const char* const* argv);


// How long one command exchange may take: an inference task runs for up to
// ten minutes, and its answer leaves on the stream that asked.
inline constexpr std::chrono::seconds kLongestTask{600};
inline constexpr std::chrono::seconds kCommandExchangeLimit = kLongestTask + std::chrono::seconds(30);
// A metadata request waits while the seeder hashes a large file.
inline constexpr std::chrono::seconds kTorrentExchangeLimit{120};

// The composed behaviour, in polling order: Kademlia, identify and ping, the
// JSON message, metrics and torrent protocols, the relay server, then what a
// node behind a NAT needs: the relay client, through which it is reached,
// AutoNAT, which tells it whether it is reachable (and answers others), and
// DCUtR, which turns a relayed connection into a direct one where it can.
struct ShardBehaviour {
  using Json = p2p::request_response::Behaviour<JsonCodec>;
  using Metrics = p2p::request_response::Behaviour<MetricsCodec>;
  using Torrent = p2p::request_response::Behaviour<TorrentCodec>;
  // One alternative per sub-behaviour, in field order: Kademlia, Identify,
  // Ping, RequestResponse, Metrics, Torrent, Relay, RelayClient, AutoNat, Dcutr.
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, Json::Event,
                             Metrics::Event, Torrent::Event, p2p::relay::Event, p2p::relay::ClientEvent,
                             p2p::autonat::Event, p2p::dcutr::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  Json request_response;
  Metrics metrics;
  Torrent torrent;
  p2p::relay::Behaviour relay;
  p2p::relay::Client relay_client;
  p2p::autonat::Behaviour autonat;
  p2p::dcutr::Behaviour dcutr;

  explicit ShardBehaviour(const p2p::PeerId& local_peer_id);
  std::vector<p2p::NetworkBehaviour*> parts() {
    return {&kademlia, &identify, &ping, &request_response, &metrics, &torrent, &relay, &relay_client, &autonat, &dcutr};
  }
  void set_event_sink(p2p::EventSink<Event> sink);
};
using ShardBehaviourEvent = ShardBehaviour::Event;

// "ShardBehaviourEvent: " and the carried event's debug form.
std::string to_debug_string(const ShardBehaviourEvent& event);

}  // namespace corvane::shard_listener
