#include "cluster/shard/task_runner.hpp"

#include "cluster/inference/llama_cpp_runner.hpp"
#include "cluster/shard/shard_listener.hpp"

namespace corvane::shard_listener {

namespace {

TaskSettings node_task_settings() {
  TaskSettings settings;
  settings.llama_cli = find_llama_cli();
  // A task's answer leaves on the stream that asked for it, which the
  // command protocol holds open for a bounded time.
  settings.max_timeout = kLongestTask;
  if (settings.default_timeout > settings.max_timeout) settings.default_timeout = settings.max_timeout;
  return settings;
}

}  // namespace

TaskRunner::TaskRunner(p2p::Executor event_loop, std::uint32_t max_concurrent, std::string node_id)
    : node_id_(std::move(node_id)),
      settings_(node_task_settings()),
      pool_(std::move(event_loop), max_concurrent, kMaxWaitingTasks) {}

TaskRunner::Admission TaskRunner::submit(const Command& command, std::function<void(CommandResponse)> done) {
  TaskAdmission admission = pool_.submit(
      [command, node_id = node_id_, settings = settings_](const platform::CancelSignal& cancel) {
        return execute_task(command, node_id, settings, cancel);
      },
      std::move(done));
  if (admission.accepted()) return {};
  return {admission.refusal_text()};
}

}  // namespace corvane::shard_listener
