#pragma once
// The shard node's EXECUTE_TASK work: each task runs llama-cli on a pool
// thread under its time limit, at most the node's max_concurrent at once and
// a bounded number waiting, and its answer comes back on the event loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cluster/inference/task_execution.hpp"
#include "cluster/shard/task_pool.hpp"

namespace corvane::shard_listener {

class TaskRunner {
 public:
  // Tasks that may wait for a free slot; more are refused at once.
  static constexpr std::size_t kMaxWaitingTasks = 16;

  TaskRunner(p2p::Executor event_loop, std::uint32_t max_concurrent, std::string node_id);

  struct Admission {
    std::optional<std::string> refusal;  // set when the task was not taken
  };
  // Starts or queues the task of `command`; `done` is called on the event
  // loop with its answer, never after stop().
  Admission submit(const Command& command, std::function<void(CommandResponse)> done);

  std::size_t running() const { return pool_.running(); }
  std::size_t waiting() const { return pool_.waiting(); }
  const TaskSettings& settings() const { return settings_; }

  // Kills the running tasks and drops the waiting ones.
  void stop() { pool_.stop(); }

 private:
  std::string node_id_;
  TaskSettings settings_;
  TaskPool pool_;
};

}  // namespace corvane::shard_listener
