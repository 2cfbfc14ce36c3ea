// The loop's intake and answers: taking requests from the queue, answering
// each exactly once, keeping the state and statistics, and shutting down.

#include "cluster/discovery/coordinator_loop.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

namespace corvane {
namespace {

PipelineError cancelled() { return PipelineError{PipelineError::Cancelled{}}; }

// Errors that say the cluster cannot serve requests now, rather than that
// one request failed.
bool reports_unavailability(const PipelineError& error) {
  // Other errors, such as Cancelled or Internal, leave the coordinator's state alone.
  return std::holds_alternative<PipelineError::Timeout>(error.value) ||
         std::holds_alternative<PipelineError::NoFallback>(error.value) ||
         std::holds_alternative<PipelineError::ShardLoadFailed>(error.value);
}

}  // namespace

// settings_.clock must be set, as it is dereferenced here. Members are initialised in declaration
// order, so settings_ has to be declared ahead of health_, and executor_ ahead of the signals.
CoordinatorLoop::CoordinatorLoop(PipelineCoordinator& coordinator, NodeClient& client,
                                 p2p::Executor executor, CoordinatorLoopSettings settings)
    : coordinator_(coordinator),
      client_(client),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      health_(*settings_.clock, settings_.down_period),
      shutdown_(coordinator_.arm_shutdown_signal(executor_)),
      queue_changed_(std::make_shared<p2p::AsyncSignal>(executor_)),
      pipeline_changed_(std::make_shared<p2p::AsyncSignal>(executor_)) {}

OneShotReceiver<PipelineOutcome> CoordinatorLoop::submit(InferenceRequest request) {
  auto [sender, receiver] = make_one_shot<PipelineOutcome>(executor_);
  QueuedRequest queued{std::move(request), settings_.clock->unix_seconds(), 0, std::move(sender)};
  // Checked under the queue's lock, which stop() takes to drain the queue,
  // so a request is either drained and cancelled there or refused here.
  const bool queued_it = coordinator_.request_queue()->lock([&](std::deque<QueuedRequest>& queue) {
    // Returns before the move, so on refusal `queued` still owns its reply sender and the code
    // below can answer through it.
    if (stopping_) return false;
    queue.push_back(std::move(queued));
    return true;
  });
  if (!queued_it) {
    // A refused request never reaches start_queued() or stop(), which count the others, so its
    // total is added here along with the failure.
    coordinator_.stats()->write([](CoordinatorStats& s) {
      ++s.total_requests;
      ++s.failed_requests;
    });
    queued.reply->send(cancelled());
    return std::move(receiver);
  }
  notify_queue_changed();
  return std::move(receiver);
}

void CoordinatorLoop::notify_queue_changed() {
  // Posting runs the notification on the loop's executor whichever thread calls. The handler holds
  // the shared signal rather than `this`, so it does not depend on the loop still existing.
  asio::post(executor_, [signal = queue_changed_] { signal->notify(); });
}

void CoordinatorLoop::notify_discovery_changed() {
  asio::post(executor_, [signal = pipeline_changed_] { signal->notify(); });
}

p2p::Task<void> CoordinatorLoop::run() {
  if (!shutdown_) co_return;  // run once
  // Set before the watcher starts, so the final wait in this function also covers that coroutine,
  // which uses this object's members.
  watching_shutdown_ = true;
  asio::co_spawn(executor_, watch_shutdown(std::move(*shutdown_)), asio::detached);
  // Moving out the receiver leaves the optional engaged; the reset is what makes a second run()
  // return at once.
  shutdown_.reset();

  // An empty request serves to look at the pipeline once, giving a first state before any request
  // arrives.
  const PipelineView view = look(InferenceRequest{});
  if (view.complete) {
    set_state(CoordinatorState{CoordinatorState::Ready{}});
  } else if (view.ranked.empty()) {
    set_state(CoordinatorState{CoordinatorState::Unavailable{"No shard nodes discovered"}});
  } else {
    set_state(CoordinatorState{CoordinatorState::WaitingForShards{view.missing}});
  }

  // New requests, finished tasks and stop() all notify the same signal, and each wake fills as
  // many free slots as the queue allows.
  while (!stopping_) {
    start_queued();
    if (stopping_) break;
    co_await queue_changed_->wait();
  }
  // stop() has answered everything; the tasks end as their commands return.
  while (!active_.empty() || watching_shutdown_) co_await queue_changed_->wait();
  // Reached only when no task is active, so no command is still waiting on a node that is stopped
  // here.
  if (const auto& spawner = coordinator_.node_spawner(); spawner && settings_.launcher) {
    stop_spawned_nodes(**spawner, *settings_.launcher);
  }
}

p2p::Task<void> CoordinatorLoop::watch_shutdown(OneShotReceiver<std::monostate> signal) {
  // A value or a dropped sender: either way the loop ends.
  co_await signal.receive();
  stop();
  // Cleared before the notification, so run() finds the flag down when it checks its condition
  // again.
  watching_shutdown_ = false;
  queue_changed_->notify();
}

void CoordinatorLoop::stop() {
  std::deque<QueuedRequest> waiting =
      coordinator_.request_queue()->lock([&](std::deque<QueuedRequest>& queue) {
        // Setting the flag and emptying the queue under one lock leaves no gap in which submit()
        // could add a request that nobody answers.
        stopping_ = true;
        return std::exchange(queue, {});
      });
  set_state(CoordinatorState{CoordinatorState::Unavailable{"Shut down"}});
  for (QueuedRequest& queued : waiting) {
    // Queued requests never became tasks, so a temporary one lets answer() do the counting and
    // sending. The total is added here because start_queued() did not see them.
    RequestTask task;
    task.request = std::move(queued.request);
    task.reply = std::move(queued.reply);
    coordinator_.stats()->write([](CoordinatorStats& s) { ++s.total_requests; });
    answer(task, cancelled());
  }
  // The tasks stay in active_ after this answer. When their commands return, serve() calls
  // answer() again, which does nothing, and then removes them.
  for (auto& [id, task] : active_) answer(*task, cancelled());
  pipeline_changed_->notify();
  queue_changed_->notify();
}

void CoordinatorLoop::start_queued() {
  while (!stopping_ && active_.size() < settings_.max_in_flight) {
    // The lock covers only the pop, so submit() is not held up while the task is set up.
    std::optional<QueuedRequest> next =
        coordinator_.request_queue()->lock([](std::deque<QueuedRequest>& queue) {
          std::optional<QueuedRequest> front;
          if (!queue.empty()) {
            front = std::move(queue.front());
            queue.pop_front();
          }
          return front;
        });
    if (!next) return;

    auto task = std::make_shared<RequestTask>();
    task->request = std::move(next->request);
    task->reply = std::move(next->reply);
    task->started = now();
    coordinator_.stats()->write([](CoordinatorStats& s) { ++s.total_requests; });
    coordinator_.active_requests()->write([&](std::map<std::string, InferenceRequest>& active) {
      active.insert_or_assign(task->request.request_id, task->request);
    });
    const std::uint64_t id = next_task_id_++;
    // Keyed by a counter, not the request id, so two requests with the same id remain separate
    // tasks. The entry is made before the coroutine starts, so stop() and the limit on tasks in
    // flight count it.
    active_.emplace(id, task);
    asio::co_spawn(executor_, serve(task, id), asio::detached);
  }
}

// Takes the shared pointer by value: the coroutine's own copy keeps the task alive after active_
// drops it.
p2p::Task<void> CoordinatorLoop::serve(std::shared_ptr<RequestTask> task, std::uint64_t id) {
  PipelineOutcome outcome = cancelled();
  try {
    outcome = co_await serve_request(*task);
  } catch (const std::exception& error) {
    // Turns an exception into an ordinary outcome, so the request is still answered and its slot
    // is still freed below.
    outcome = PipelineError{PipelineError::Internal{error.what()}};
  }
  answer(*task, std::move(outcome));
  coordinator_.active_requests()->write([&](std::map<std::string, InferenceRequest>& active) {
    active.erase(task->request.request_id);
  });
  active_.erase(id);
  // Wakes run() to start the next queued request or, during shutdown, to see whether active_ is
  // empty.
  queue_changed_->notify();
}

void CoordinatorLoop::answer(RequestTask& task, PipelineOutcome outcome) {
  // The first answer wins. A response that arrives after stop() has cancelled the task is neither
  // sent nor counted.
  if (task.answered) return;
  task.answered = true;
  if (const auto* response = std::get_if<InferenceResponse>(&outcome)) {
    const double latency = response->total_latency_ms;
    coordinator_.stats()->write([&](CoordinatorStats& s) {
      ++s.successful_requests;
      // Running mean without a stored sum; the count is raised first, so the divisor is at least
      // 1. With a mean of 100 after one success, a 200 ms response gives 100 + (200 - 100) / 2 =
      // 150. Failures do not enter it.
      s.avg_latency_ms += (latency - s.avg_latency_ms) / static_cast<double>(s.successful_requests);
    });
  } else {
    const PipelineError& error = std::get<PipelineError>(outcome);
    coordinator_.stats()->write([&](CoordinatorStats& s) {
      ++s.failed_requests;
      if (std::holds_alternative<PipelineError::Timeout>(error.value)) ++s.timed_out_requests;
    });
    // The stopping_ test keeps the "Shut down" state from being replaced by a late error.
    if (reports_unavailability(error) && !stopping_) {
      set_state(CoordinatorState{CoordinatorState::Unavailable{error.to_string()}});
    }
  }
  // Nobody may listen any more; the answer still counts as given.
  if (task.reply) task.reply->send(std::move(outcome));
}

void CoordinatorLoop::set_state(CoordinatorState state) {
  coordinator_.state()->write([&](CoordinatorState& current) {
    if (!(current == state)) current = std::move(state);
  });
}

void CoordinatorLoop::note_retry(RequestTask& task) {
  const std::uint32_t retries = ++task.request.retry_count;
  coordinator_.active_requests()->write([&](std::map<std::string, InferenceRequest>& active) {
    // The map holds its own copy of the request, so the count is written to both. Using find()
    // avoids creating an entry for a request that is no longer listed.
    if (auto it = active.find(task.request.request_id); it != active.end()) {
      it->second.retry_count = retries;
    }
  });
}

std::chrono::milliseconds CoordinatorLoop::command_timeout(const InferenceRequest& request) const {
  if (!request.timeout_secs) return settings_.node_timeout;
  // The request's own limit replaces node_timeout altogether: 30 s with a margin of 2 s waits 32
  // s, even if node_timeout is shorter.
  return std::chrono::seconds(*request.timeout_secs) + settings_.timeout_margin;
}

double CoordinatorLoop::elapsed_ms(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  // The floating-point duration keeps fractions: 1,500,000 ns becomes 1.5.
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace corvane
