#include "cluster/shard/task_pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <asio/post.hpp>

namespace corvane::shard_listener {

// Lets stop() promise that no `done` runs after it returns: an answer already
// posted to the executor runs only while the gate is open, and closing it
// waits for the answers that are running at that moment.
struct TaskPool::CompletionGate {
  std::mutex mutex;
  std::condition_variable quiet;
  bool open = true;
  std::size_t running = 0;

  // The gate whose `done` this thread is inside, so that a stop() called
  // from there does not wait for itself.
  static thread_local const CompletionGate* current;

  void close() {
    std::unique_lock lock(mutex);
    open = false;
    const std::size_t own = current == this ? 1 : 0;
    quiet.wait(lock, [&] { return running == own; });
  }
};

thread_local const TaskPool::CompletionGate* TaskPool::CompletionGate::current = nullptr;

std::string TaskAdmission::refusal_text() const {
  switch (outcome) {
    case Outcome::Refused:
      return "Too many tasks: " + std::to_string(running) + " running and " +
             std::to_string(waiting) + " waiting; try again later";
    case Outcome::Stopped:
      return "Node is stopping; task not accepted";
    case Outcome::Started:
    case Outcome::Queued:
      break;
  }
  return {};
}

TaskPool::TaskPool(p2p::Executor completion_executor, std::size_t max_concurrent,
                   std::size_t max_waiting)
    : completion_executor_(std::move(completion_executor)),
      max_concurrent_(std::max<std::size_t>(max_concurrent, 1)),
      max_waiting_(max_waiting),
      gate_(std::make_shared<CompletionGate>()) {
  threads_.reserve(max_concurrent_);
  try {
    for (std::size_t i = 0; i < max_concurrent_; ++i) {
      threads_.emplace_back([this] { run_tasks(); });
    }
  } catch (...) {
    // Threads already started must be joined before they are destroyed.
    stop();
    throw;
  }
}

TaskPool::~TaskPool() { stop(); }

TaskAdmission TaskPool::submit(Work work, Done done) {
  using Outcome = TaskAdmission::Outcome;
  std::lock_guard lock(mutex_);
  const TaskAdmission counts{Outcome::Refused, running_, waiting_.size()};
  if (stopping_) return {Outcome::Stopped, counts.running, counts.waiting};
  // running_ never exceeds the thread count, so a thread is free for it.
  if (running_ < max_concurrent_) {
    ++running_;
    handed_out_.push_back(Task{std::move(work), std::move(done)});
    task_ready_.notify_one();
    return {Outcome::Started, counts.running, counts.waiting};
  }
  if (waiting_.size() < max_waiting_) {
    waiting_.push_back(Task{std::move(work), std::move(done)});
    return {Outcome::Queued, counts.running, counts.waiting};
  }
  return counts;
}

std::size_t TaskPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t TaskPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TaskPool::run_tasks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    task_ready_.wait(lock, [&] { return stopping_ || !handed_out_.empty(); });
    if (stopping_) return;
    Task task = std::move(handed_out_.front());
    handed_out_.pop_front();
    lock.unlock();

    std::optional<CommandResponse> response;
    try {
      response = task.work(stopping_signal_);
    } catch (...) {
      // Nothing to answer with: the command is known only to `work`.
    }

    lock.lock();
    // Decided under the lock that stop() sets stopping_ under, so that an
    // answer finished after stop() began is never posted.
    if (response && !stopping_) deliver(std::move(task.done), std::move(*response));
    // The slot goes to the longest waiting task, which keeps it counted as
    // running; with none waiting it is free again.
    if (!stopping_ && !waiting_.empty()) {
      handed_out_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    } else {
      --running_;
    }
    // What the task held is released off the lock: its destructors may call
    // back into the pool.
    lock.unlock();
    task = Task{};
    lock.lock();
  }
}

void TaskPool::deliver(Done done, CommandResponse response) {
  asio::post(completion_executor_, [gate = gate_, done = std::move(done),
                                    response = std::move(response)]() mutable {
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      ++gate->running;
    }
    struct Leave {
      CompletionGate& gate;
      const CompletionGate* outer;
      ~Leave() {
        CompletionGate::current = outer;
        std::lock_guard lock(gate.mutex);
        --gate.running;
        gate.quiet.notify_all();
      }
    } leave{*gate, CompletionGate::current};
    CompletionGate::current = gate.get();
    done(std::move(response));
  });
}

void TaskPool::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      running_ -= handed_out_.size();
      dropped.swap(waiting_);
      for (Task& task : handed_out_) dropped.push_back(std::move(task));
      handed_out_.clear();
    }
  }
  stopping_signal_.cancel();
  task_ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  gate_->close();
}

}  // namespace corvane::shard_listener
