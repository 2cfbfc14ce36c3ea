// The test helper that runs our executables and the js peers: reading their
// output with short and zero time-outs, as polling loops do.
#include <gtest/gtest.h>

#include <thread>

#include "child_process.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Polls with `timeout` until the child's line arrives; gives up after 10 s.
std::optional<std::string> poll_for_line(ChildProcess& child, std::chrono::milliseconds timeout) {
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto line = child.read_line(timeout)) return line;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(ChildProcessTest, ShortTimeOutsStillReadALineThatIsReady) {
  for (auto timeout : {0ms, 1ms, 2ms}) {
    SCOPED_TRACE(timeout.count());
    ChildProcess child({"sh", "-c", "echo first; echo second; sleep 10"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(poll_for_line(child, timeout), "first");
    EXPECT_EQ(poll_for_line(child, timeout), "second");
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"first", "second"}));
  }
}

TEST(ChildProcessTest, AZeroTimeOutDoesNotWaitForALineThatIsNotThere) {
  ChildProcess child({"sh", "-c", "sleep 10"});
  ASSERT_TRUE(child.started());
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.read_line(0ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(ChildProcessTest, APartialLineIsKeptUntilItEnds) {
  ChildProcess child({"sh", "-c", "printf 'par'; read x; echo tial"});
  ASSERT_TRUE(child.started());
  EXPECT_FALSE(child.read_line(200ms).has_value());  // "par" has no line break yet
  child.close_stdin();                               // lets `read` return
  EXPECT_EQ(child.read_line(10s), "partial");
  EXPECT_FALSE(child.read_line(10s).has_value());  // end of output
  EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
}  // namespace corvane::testing
