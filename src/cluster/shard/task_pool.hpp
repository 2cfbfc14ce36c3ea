#pragma once
// Runs the node's long tasks (llama-cli runs for EXECUTE_TASK commands) on
// threads of their own, so that the event loop never blocks on them. At most
// `max_concurrent` run at once and at most `max_waiting` wait behind them;
// beyond that a task is refused at once, so that senders cannot pile up
// work or memory on the node. Each answer is handed back on the node's
// executor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/core/async.hpp"
#include "platform/cancel_signal.hpp"

namespace corvane::shard_listener {

// What became of one submitted task.
struct TaskAdmission {
  enum class Outcome {
    Started,  // a thread took it at once
    Queued,   // it waits for a running task to end
    Refused,  // max_waiting tasks were already waiting
    Stopped,  // the pool has been stopped
  };
  Outcome outcome = Outcome::Refused;
  // The pool's counts when it decided, not counting this task.
  std::size_t running = 0;
  std::size_t waiting = 0;

  bool accepted() const { return outcome == Outcome::Started || outcome == Outcome::Queued; }
  // The error text to answer a task that was not accepted with: "Too many
  // tasks: {running} running and {waiting} waiting; try again later", or
  // "Node is stopping; task not accepted". Empty for an accepted task.
  std::string refusal_text() const;
};

class TaskPool {
 public:
  // Runs on a pool thread; must return promptly once the signal is raised.
  using Work = std::function<CommandResponse(const platform::CancelSignal&)>;
  // Runs on the completion executor with what `work` returned.
  using Done = std::function<void(CommandResponse)>;

  // Starts max(max_concurrent, 1) threads, which wait for tasks.
  TaskPool(p2p::Executor completion_executor, std::size_t max_concurrent,
           std::size_t max_waiting);
  // Stops the pool (see stop()).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands `work` to a free thread, or queues it (oldest first) when all are
  // busy, or refuses it. Never waits for a task. `done` is posted to the
  // completion executor when `work` returns; if `work` throws, the task ends
  // without an answer.
  TaskAdmission submit(Work work, Done done);

  std::size_t running() const;
  std::size_t waiting() const;

  // Raises the cancel signal of every running task (their llama-cli runs
  // are killed), drops the waiting ones, and waits for the threads to end.
  // No `done` is called for a task that had not delivered its answer when
  // stop() began, nor any `done` at all once stop() has returned; later
  // submissions are refused. Callable more than once, and from inside a
  // `done`, but not from inside a `work`.
  void stop();

 private:
  struct Task {
    Work work;
    Done done;
  };
  struct CompletionGate;

  void run_tasks();
  void deliver(Done done, CommandResponse response);

  p2p::Executor completion_executor_;
  const std::size_t max_concurrent_;
  const std::size_t max_waiting_;
  // Raised once, by stop(): every running task watches the same signal.
  platform::CancelSignal stopping_signal_;
  std::shared_ptr<CompletionGate> gate_;

  mutable std::mutex mutex_;
  std::condition_variable task_ready_;
  std::deque<Task> handed_out_;  // taken by a thread next; counted in running_
  std::deque<Task> waiting_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::shard_listener
