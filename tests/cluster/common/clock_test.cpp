/*
 * Checks the wall and monotonic readings of a TestClock set by hand, and the few things that hold
 * for the real system clock at any time. Wall time is kept in nanoseconds in a type wider than 64
 * bits, and seconds and milliseconds are derived from it.
 */
#include <gtest/gtest.h>

#include "cluster/common/clock.hpp"

namespace corvane {
namespace {

TEST(ClockTest, WholeUnitsTruncateAndClampBeforeTheEpoch) {
  // One nanosecond short of the next second, so rounding in place of truncating would show in both
  // readings.
  TestClock clock(1'700'000'000'999'999'999);
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'000u);
  EXPECT_EQ(clock.unix_millis(), 1'700'000'000'999u);
  EXPECT_EQ(to_decimal(clock.unix_nanos()), "1700000000999999999");

  clock.set_wall_nanos(-1);
  EXPECT_EQ(clock.unix_seconds(), 0u);
  EXPECT_EQ(clock.unix_millis(), 0u);
  EXPECT_EQ(clock.unix_nanos(), 0u);

  // Far beyond 64-bit seconds the count saturates rather than wrapping.
  clock.set_wall_nanos(static_cast<UnixNanos>(1) << 126);
  // 2^126 ns is about 8.5e28 seconds, while 64 bits end near 1.8e19.
  EXPECT_EQ(clock.unix_seconds(), UINT64_MAX);
  EXPECT_EQ(to_decimal(clock.unix_nanos()), "85070591730234615865843651857942052864");
}

TEST(ClockTest, AdvanceMovesWallAndMonotonicClocks) {
  TestClock clock;
  clock.set_unix_seconds(100);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.unix_millis(), 101'500u);
  // Only the advance counts here; setting the wall clock to 100 added nothing.
  EXPECT_EQ(clock.monotonic(), std::chrono::milliseconds(1500));
  clock.set_unix_seconds(5);  // a wall-clock step back leaves the monotonic clock alone
  EXPECT_EQ(clock.unix_seconds(), 5u);
  EXPECT_EQ(clock.monotonic(), std::chrono::milliseconds(1500));
}

TEST(ClockTest, SystemClockReadsAfterTheEpochAndNeverRunsBackwards) {
  const Clock& clock = system_clock();
  EXPECT_GT(clock.unix_seconds(), 1'600'000'000u);
  auto first = clock.monotonic();
  auto second = clock.monotonic();
  EXPECT_LE(first, second);
  EXPECT_EQ(to_decimal(0), "0");
}

}  // namespace
}  // namespace corvane
