// with_timeout: the task's result when it finishes in time, "timed out" (and
// the task cancelled) when it does not, and cancellation of the caller
// reaching the task, as when one time-out encloses another.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "libp2p/net/stream_io.hpp"
#include "support/memory_pipe.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_task;

// Waits on a signal nobody notifies, as a read on a silent stream does;
// `ended` tells when its frame is gone.
Task<Result<int>> never(AsyncSignal& signal, bool& ended) {
  struct Guard {
    bool& ended;
    ~Guard() { ended = true; }
  } guard{ended};
  for (;;) co_await signal.wait();
}

// What a task gave, in a form run_task can hold.
struct Outcome {
  bool ok = false;
  int value = 0;
  std::string error;
};
Task<Outcome> outcome_of(Task<Result<int>> task) {
  auto r = co_await std::move(task);
  if (!r) co_return Outcome{false, 0, r.error_message()};
  co_return Outcome{true, *r, {}};
}

Task<Result<int>> answer(int value) {
  co_await sleep_for(1ms);
  co_return value;
}

TEST(WithTimeout, AFinishedTaskGivesItsResultAndLeavesNoTimerBehind) {
  asio::io_context io;
  const auto start = Clock::now();
  auto r = run_task(io, outcome_of(with_timeout(answer(42), 60s)));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 42);
  // run_task returns once the context has no work left: the 60 s timer went.
  EXPECT_LT(Clock::now() - start, 30s);

  auto refuse = []() -> Task<Result<int>> { co_return Error{"refused"}; };
  auto failed = run_task(io, outcome_of(with_timeout(refuse(), 60s)));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "refused");
}

TEST(WithTimeout, ATaskPastItsTimeOutIsCancelledAndReportedAsTimedOut) {
  asio::io_context io;
  AsyncSignal signal(io.get_executor());
  bool ended = false;
  const auto start = Clock::now();
  auto r = run_task(io, outcome_of(with_timeout(never(signal, ended), 50ms)));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timed out");
  EXPECT_TRUE(ended);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(WithTimeout, AnOuterTimeOutCancelsATaskUnderALongerInnerOne) {
  asio::io_context io;
  AsyncSignal signal(io.get_executor());
  bool ended = false;
  const auto start = Clock::now();
  auto r = run_task(io, outcome_of(with_timeout(with_timeout(never(signal, ended), 60s), 50ms)));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timed out");
  EXPECT_TRUE(ended);
  EXPECT_LT(Clock::now() - start, 30s);  // not the inner 60 s
}

TEST(WithTimeout, AnExceptionFromTheTaskReachesTheCaller) {
  asio::io_context io;
  auto thrower = []() -> Task<Result<int>> {
    co_await sleep_for(1ms);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(run_task(io, outcome_of(with_timeout(thrower(), 60s))), std::runtime_error);
}

}  // namespace
}  // namespace p2p
