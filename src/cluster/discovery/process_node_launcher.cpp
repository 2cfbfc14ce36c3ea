/*
 * Builds the command line of one shard node and hands it to processes_, which does the starting,
 * watching and ending. The id that start returns is what later has_exited and stop calls on the
 * same launcher take. One settings_ object supplies the extra arguments, the log directory and the
 * grace period.
 */
#include "cluster/discovery/process_node_launcher.hpp"

#include <system_error>
#include <utility>

namespace corvane {

ProcessNodeLauncher::ProcessNodeLauncher(ProcessNodeLauncherSettings settings)
    : settings_(std::move(settings)) {}

// Runs before the members are destroyed, so processes_ and the grace period both still exist here.
ProcessNodeLauncher::~ProcessNodeLauncher() { processes_.stop_all(settings_.stop_grace); }

p2p::Result<std::int64_t> ProcessNodeLauncher::start(const NodeSpawner& spawner, std::uint32_t shard_id,
                                                     std::uint32_t port) {
  if (spawner.program.empty()) return p2p::make_error("no shard node program is set");

  std::vector<std::string> args = {"--shard-id",   std::to_string(shard_id), "--shards-dir",
                                   spawner.shards_dir, "--cluster",         spawner.cluster_name,
                                   "--port",       std::to_string(port)};
  // Without one the node dials its own default bootstrap nodes.
  if (!spawner.bootstrap_addr.empty()) {
    // Flag and value are separate arguments, so both are added or neither.
    args.push_back("--bootstrap");
    args.push_back(spawner.bootstrap_addr);
  }
  args.insert(args.end(), settings_.extra_args.begin(), settings_.extra_args.end());

  const std::optional<std::filesystem::path> log = log_file(shard_id, port);
  if (log) {
    std::error_code error;
    // A directory that already exists is no error, and filesystem failures arrive in `error`.
    // Dereferencing log_dir is valid because log_file gives a path only when it is set.
    std::filesystem::create_directories(*settings_.log_dir, error);
    if (error) {
      return p2p::make_error("cannot create the log directory " + settings_.log_dir->string() + ": " +
                             error.message());
    }
  }
  return processes_.start(spawner.program, args, log);
}

bool ProcessNodeLauncher::has_exited(std::int64_t process_id) { return processes_.has_exited(process_id); }

void ProcessNodeLauncher::stop(std::int64_t process_id) { processes_.stop(process_id, settings_.stop_grace); }

std::optional<std::filesystem::path> ProcessNodeLauncher::log_file(std::uint32_t shard_id,
                                                                   std::uint32_t port) const {
  if (!settings_.log_dir) return std::nullopt;
  return *settings_.log_dir /
         ("shard-" + std::to_string(shard_id) + "-port-" + std::to_string(port) + ".log");
}

}  // namespace corvane
