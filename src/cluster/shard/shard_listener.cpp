/*
 * Turns the command line and environment into an Args value, and sets up the composed network
 * behaviour of the shard node. Options are tied to the fields of a default-made Args, the parser
 * fills those fields, and a last check rejects a refresh interval that cannot be waited for. The
 * caller gets either the filled Args or the exit status to leave with. The behaviour half gives
 * the sub-behaviours their settings and funnels their events into one sink.
 */
#include "cluster/shard/shard_listener.hpp"

#include <iostream>

namespace corvane::shard_listener {

std::variant<Args, int> parse_args(const std::vector<std::string>& args, const EnvironmentLookup& env,
                                   std::ostream& out, std::ostream& err) {
  Args parsed;
  RoleCommandLine cli("shard_listener",
                      "Kademlia Shard Listener - Announces model shards for distributed Llama inference");
  CLI::Option* bootstrap =
      cli.text("--bootstrap", parsed.bootstrap, "BOOTSTRAP", std::string(kBootstrapHelp), parsed.bootstrap);
  cli.long_help(bootstrap, std::string(kBootstrapLongHelp));
  cli.text("--cluster", parsed.cluster, "CLUSTER", "Cluster name for shard discovery", parsed.cluster);
  cli.environment(cli.number("--shard-id", parsed.shard_id, "SHARD_ID", "Shard ID for this node (0, 1, 2, ...)"),
                  "LLAMA_SHARD_ID");
  // The default texts "4", "32", "0" and "60" repeat the initializers in Args, so a changed
  // default has to be changed in both places.
  cli.environment(cli.number("--total-shards", parsed.total_shards, "TOTAL_SHARDS",
                             "Total number of shards in cluster", "4"),
                  "LLAMA_TOTAL_SHARDS");
  cli.environment(
      cli.number("--total-layers", parsed.total_layers, "TOTAL_LAYERS", "Total layers in the model", "32"),
      "LLAMA_TOTAL_LAYERS");
  cli.environment(cli.text("--model-name", parsed.model_name, "MODEL_NAME", "Model name", parsed.model_name),
                  "LLAMA_MODEL_NAME");
  cli.number("--port", parsed.port, "PORT", "Listen port (0 for random)", "0");
  cli.number("--refresh-interval", parsed.refresh_interval, "REFRESH_INTERVAL",
             "Announcement refresh interval in seconds", "60");
  cli.environment(cli.text("--shards-dir", parsed.shards_dir, "SHARDS_DIR",
                           "Directory containing GGUF shards to seed via torrent", parsed.shards_dir),
                  "LLAMA_SHARDS_DIR");
  cli.flag("--enable-torrent", parsed.enable_torrent, "Enable torrent server to seed all GGUF files", "true");
  cli.text("--identity", parsed.identity, "FILE",
           "File holding the node's private key, created when missing (default: a new key at every start)");
  cli.text("--allow-peers", parsed.allow_peers, "FILE",
           "File of peer ids (one per line, # comments) allowed to send commands and fetch files (default: all)");
  // A status comes back when the process should end here, after help or a usage error; without
  // one, the fields of `parsed` hold the final values.
  if (std::optional<int> status = cli.parse(args, env, out, err)) return *status;
  // The announcement is published again every interval; zero or less would
  // never wait between publications.
  if (parsed.refresh_interval <= 0) {
    return cli.app().exit(
        CLI::ValidationError("--refresh-interval",
                             "must be at least 1 second, got " + std::to_string(parsed.refresh_interval)),
        out, err);
  }
  return parsed;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  // Skips the program name, so argc 3 gives two arguments; the test on argc keeps the range valid
  // when argc is 0.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parse_args(args, process_environment(), std::cout, std::cerr);
}

// metrics, relay_client and dcutr are left to their default constructors. A JSON exchange may last
// 600 + 30 = 630 seconds, so that the answer of the longest task can still leave.
ShardBehaviour::ShardBehaviour(const p2p::PeerId& local_peer_id)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), role_kademlia_config()),
      identify(role_identify_config("corvane-shard/1.0.0")),
      ping(role_ping_config()),
      request_response(JsonCodec{}, Json::Config{.request_timeout = kCommandExchangeLimit}),
      torrent(TorrentCodec{}, Torrent::Config{.request_timeout = kTorrentExchangeLimit}),
      relay(p2p::relay::Config{}),
      autonat(role_autonat_config()) {}

void ShardBehaviour::set_event_sink(p2p::EventSink<Event> sink) {
  // The order matches the alternatives of Event and the list in parts(); a new sub-behaviour has
  // to be added to all three.
  p2p::forward_sub_events(sink, kademlia, identify, ping, request_response, metrics, torrent, relay, relay_client, autonat, dcutr);
}

std::string to_debug_string(const ShardBehaviourEvent& event) {
  return composed_event_debug("ShardBehaviourEvent", event);
}

}  // namespace corvane::shard_listener
