#pragma once
// The ShardNodeLauncher that runs local shard nodes as child processes of
// this one: `spawner.program` is started with the shard node's options, each
// node in a process group of its own, its output in this process's console
// or in a log file per node. Whatever it started and is still running ends
// with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cluster/discovery/node_spawning.hpp"
#include "platform/background_process.hpp"

namespace corvane {

struct ProcessNodeLauncherSettings {
  // Appended to every node's options, e.g. {"--total-shards", "3",
  // "--model-name", "llama-8b"}: what all nodes of the cluster share.
  std::vector<std::string> extra_args;
  // One log file per node here ("shard-{id}-port-{port}.log", appended to),
  // the directory made when missing; none: the nodes write to this process's
  // standard output and standard error.
  std::optional<std::filesystem::path> log_dir;
  // How long a node asked to end (SIGTERM) may take before it is killed.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};

class ProcessNodeLauncher final : public ShardNodeLauncher {
 public:
  explicit ProcessNodeLauncher(ProcessNodeLauncherSettings settings = {});
  // Stops every node still running, all within one grace period.
  ~ProcessNodeLauncher() override;
  ProcessNodeLauncher(const ProcessNodeLauncher&) = delete;
  ProcessNodeLauncher& operator=(const ProcessNodeLauncher&) = delete;

  // Runs: program --shard-id N --shards-dir D --cluster C --port P
  // [--bootstrap B, when the spawner names one] followed by the extra
  // arguments. Fails when the program cannot be run or its log file opened.
  p2p::Result<std::int64_t> start(const NodeSpawner& spawner, std::uint32_t shard_id,
                                  std::uint32_t port) override;
  bool has_exited(std::int64_t process_id) override;
  // Ends the node as the settings' grace allows, and reaps it.
  void stop(std::int64_t process_id) override;

  // The log file of the node for `shard_id` on `port`; none without a log
  // directory.
  std::optional<std::filesystem::path> log_file(std::uint32_t shard_id, std::uint32_t port) const;

 private:
  ProcessNodeLauncherSettings settings_;
  platform::BackgroundProcesses processes_;
};

}  // namespace corvane
