/*
 * Drives a task pool that runs blocking work up to a limit, queues a bounded number behind it and
 * hands answers back through an executor. Work closures block on a gate, a child process or a
 * cancel descriptor, so the test controls when a slot frees up, while answer callbacks record what
 * arrives. The tests declare the pool after whatever its callbacks refer to, so it is destroyed
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <poll.h>

#include "cluster/inference/task_execution.hpp"
#include "cluster/process_watch.hpp"
#include "cluster/shard/task_pool.hpp"
#include "cluster/test_support.hpp"

namespace corvane::shard_listener {
namespace {

using namespace std::chrono_literals;
using Outcome = TaskAdmission::Outcome;

CommandResponse answer(const std::string& request_id) {
  return CommandResponse::success("EXECUTE_TASK", request_id, "node", "peer", {});
}

// The node's event loop stand-in: an io_context on a thread of its own.
class EventLoop {
 public:
  EventLoop() : thread_([this] { io_.run(); }) {}
  ~EventLoop() {
    // The guard has to go before the join: while it lives, run() does not return even with nothing
    // to do, and join() would wait forever.
    guard_.reset();
    thread_.join();
  }
  p2p::Executor executor() { return io_.get_executor(); }
  bool on_loop() { return io_.get_executor().running_in_this_thread(); }
  // Waits until everything posted to the loop before this call has run.
  bool drain() {
    std::promise<void> drained;
    auto done = drained.get_future();
    asio::post(io_, [&drained] { drained.set_value(); });
    return done.wait_for(10s) == std::future_status::ready;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  // Declared last so that io_ and guard_ exist before the thread calls run(); without the guard in
  // place, run() could find no work and return at once.
  std::thread thread_;
};

// Tasks that block until the test opens the gate, counting how many run at
// once; answers are collected as they arrive on the loop.
class GatedTasks {
 public:
  TaskPool::Work work(std::string id) {
    // The id is copied because the closure runs after work() has returned; this stays a plain
    // pointer, so the object must outlive the pool's tasks.
    return [this, id](const platform::CancelSignal&) {
      std::unique_lock lock(mutex_);
      ++started_;
      // The new task is counted before the comparison: when b joins a, running_ goes from 1 to 2
      // and the maximum becomes 2.
      most_at_once_ = std::max(most_at_once_, ++running_);
      changed_.notify_all();
      // The wait releases mutex_, letting other tasks in to be counted. A gate that is never
      // opened holds a task for 20 seconds, after which it answers all the same.
      changed_.wait_for(lock, 20s, [&] { return open_; });
      --running_;
      return answer(id);
    };
  }
  TaskPool::Done done(EventLoop& loop) {
    return [this, &loop](CommandResponse response) {
      std::lock_guard lock(mutex_);
      if (!loop.on_loop()) off_loop_ = true;
      answered_.insert(response.request_id);
      changed_.notify_all();
    };
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    // started_ never falls, so a count already past the one asked for makes the wait time out and
    // return false.
    return changed_.wait_for(lock, 10s, [&] { return started_ == count; });
  }
  bool wait_answered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return answered_.size() == count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  std::set<std::string> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  bool off_loop() {
    std::lock_guard lock(mutex_);
    return off_loop_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
  std::size_t most_at_once_ = 0;
  std::set<std::string> answered_;
  bool off_loop_ = false;
};

TEST(TaskPoolTest, RunsAtMostItsLimitQueuesBehindItAndRefusesBeyond) {
  EventLoop loop;
  GatedTasks tasks;
  TaskPool pool(loop.executor(), 2, 2);
  // The gate is still shut, so no slot frees up between these calls: a and b fill the two slots, c
  // and d the two places behind them, and e finds neither.
  EXPECT_EQ(pool.submit(tasks.work("a"), tasks.done(loop)).outcome, Outcome::Started);
  EXPECT_EQ(pool.submit(tasks.work("b"), tasks.done(loop)).outcome, Outcome::Started);
  EXPECT_EQ(pool.submit(tasks.work("c"), tasks.done(loop)).outcome, Outcome::Queued);
  EXPECT_EQ(pool.submit(tasks.work("d"), tasks.done(loop)).outcome, Outcome::Queued);
  const TaskAdmission refused = pool.submit(tasks.work("e"), tasks.done(loop));
  EXPECT_EQ(refused.outcome, Outcome::Refused);
  EXPECT_FALSE(refused.accepted());
  EXPECT_EQ(refused.refusal_text(), "Too many tasks: 2 running and 2 waiting; try again later");

  ASSERT_TRUE(tasks.wait_started(2));
  EXPECT_EQ(pool.running(), 2u);
  EXPECT_EQ(pool.waiting(), 2u);
  EXPECT_EQ(tasks.started(), 2u);

  tasks.open();
  ASSERT_TRUE(tasks.wait_answered(4));
  EXPECT_EQ(tasks.answered(), (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(tasks.most_at_once(), 2u);
  EXPECT_FALSE(tasks.off_loop());
  // Read as soon as the fourth answer is recorded, so the pool has to free a slot before it
  // delivers that task's answer.
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);
  // With the slots free again a task starts at once.
  EXPECT_EQ(pool.submit(tasks.work("f"), tasks.done(loop)).outcome, Outcome::Started);
  ASSERT_TRUE(tasks.wait_answered(5));
}

TEST(TaskPoolTest, ALimitOfZeroRunsOneTaskAtATime) {
  EventLoop loop;
  GatedTasks tasks;
  // The zero running limit counts as one, while the zero waiting limit stays zero: a starts and b
  // is refused, not queued.
  TaskPool pool(loop.executor(), 0, 0);
  EXPECT_EQ(pool.submit(tasks.work("a"), tasks.done(loop)).outcome, Outcome::Started);
  EXPECT_EQ(pool.submit(tasks.work("b"), tasks.done(loop)).outcome, Outcome::Refused);
  tasks.open();
  ASSERT_TRUE(tasks.wait_answered(1));
}

TEST(TaskPoolTest, StopKillsRunningChildrenDropsWaitingTasksAndAnswersNothing) {
  testing::TempDir dir;
  testing::PidReports reports(dir.path() / "pids");
  ASSERT_TRUE(reports.ok());
  const auto model = dir.write_file("slow.gguf", "slow " + reports.path().string());
  TaskSettings settings;
  settings.llama_cli = CORVANE_FAKE_LLAMA_CLI;
  Command command = Command::create("EXECUTE_TASK", "peer", "node");
  command.params = {{"task_type", "ai_inference"}, {"model_name", "slow"},
                    {"model_path", model.string()}, {"input_data", "hello"}};

  EventLoop loop;
  std::atomic<int> answers{0};
  std::atomic<bool> queued_ran{false};
  auto count_answer = [&](CommandResponse) { ++answers; };
  TaskPool pool(loop.executor(), 1, 1);
  ASSERT_EQ(pool.submit([&](const platform::CancelSignal& cancel) {
                          return execute_task(command, "node", settings, cancel);
                        },
                        count_answer)
                .outcome,
            Outcome::Started);
  ASSERT_EQ(pool.submit([&](const platform::CancelSignal&) {
                          queued_ran = true;
                          return answer("queued");
                        },
                        count_answer)
                .outcome,
            Outcome::Queued);
  // Waiting for the pids proves that the processes exist before stop(); otherwise the checks on
  // their end could pass with nothing started.
  const auto pids = reports.next(10s);
  ASSERT_TRUE(pids);

  auto stopping = std::async(std::launch::async, [&pool] { pool.stop(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testing::process_ends_within(pids->child, 5s));
  EXPECT_TRUE(testing::process_ends_within(pids->grandchild, 5s));
  // Anything posted to the loop before stop() returned has run after this, so a zero count means
  // that no answer is still on its way.
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(answers, 0);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);

  const TaskAdmission late = pool.submit(
      [](const platform::CancelSignal&) { return answer("late"); }, count_answer);
  EXPECT_EQ(late.outcome, Outcome::Stopped);
  EXPECT_EQ(late.refusal_text(), "Node is stopping; task not accepted");
}

TEST(TaskPoolTest, AnAnswerStillWaitingForTheLoopIsDroppedByStop) {
  // The loop does not run until the pool has stopped.
  asio::io_context io;
  std::atomic<int> answers{0};
  std::promise<void> second_started;
  TaskPool pool(io.get_executor(), 1, 1);
  pool.submit([](const platform::CancelSignal&) { return answer("first"); },
              [&](CommandResponse) { ++answers; });
  // With one slot the second task starts only once the first has handed its
  // answer to the loop.
  pool.submit(
      [&](const platform::CancelSignal& cancel) {
        second_started.set_value();
        // Holds the pool's one slot until the cancel descriptor turns readable or 20 seconds pass.
        pollfd stop{cancel.wait_descriptor(), POLLIN, 0};
        ::poll(&stop, 1, 20000);
        return answer("second");
      },
      [&](CommandResponse) { ++answers; });
  ASSERT_EQ(second_started.get_future().wait_for(10s), std::future_status::ready);
  pool.stop();
  // Runs what the first task posted before stop(); that handler must no longer reach the callback,
  // or the count would be 1.
  io.run_for(2s);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace corvane::shard_listener
