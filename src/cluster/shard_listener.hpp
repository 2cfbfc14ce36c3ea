#pragma once
// The shard listener: the node role that serves one shard of a model. It
// joins the DHT through bootstrap nodes, announces its shard, answers JSON
// commands and metrics requests, and seeds and fetches shard files.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/bootstrap_defaults.hpp"
#include "cluster/role_command_line.hpp"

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

  friend bool operator==(const Args&, const Args&) = default;
};

// Parses `args` (without the program name); LLAMA_SHARD_ID,
// LLAMA_TOTAL_SHARDS, LLAMA_TOTAL_LAYERS, LLAMA_MODEL_NAME and
// LLAMA_SHARDS_DIR stand in for options the list does not give. Help and
// usage errors are printed to `out` and `err`; the int is the exit status.
std::variant<Args, int> parse_args(const std::vector<std::string>& args, const EnvironmentLookup& env,
                                   std::ostream& out, std::ostream& err);
// The process's arguments (argv[0] is the program) and environment.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace corvane::shard_listener
