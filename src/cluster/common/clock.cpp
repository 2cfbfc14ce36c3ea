/*
 * Derives seconds, milliseconds and unsigned nanoseconds from the one virtual wall_nanos(), so the
 * system clock and the test clock share the same rounding and the same floor at the epoch. The
 * test clock guards its two times with a mutex, and to_decimal prints the 128-bit counts.
 */
#include "cluster/common/clock.hpp"

#include <algorithm>

namespace corvane {
namespace {

constexpr UnixNanos kNanosPerSecond = 1'000'000'000;
constexpr UnixNanos kNanosPerMilli = 1'000'000;

class SystemClock final : public Clock {
 public:
  UnixNanos wall_nanos() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<UnixNanos>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  }
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

// Saturates at both ends instead of wrapping: -5 gives 0, and anything above UINT64_MAX gives
// UINT64_MAX.
std::uint64_t clamp_to_u64(UnixNanos value) {
  if (value <= 0) return 0;
  constexpr auto kMax = static_cast<UnixNanos>(UINT64_MAX);
  return static_cast<std::uint64_t>(std::min(value, kMax));
}

}  // namespace

std::uint64_t Clock::unix_seconds() const { return clamp_to_u64(wall_nanos() / kNanosPerSecond); }

std::uint64_t Clock::unix_millis() const { return clamp_to_u64(wall_nanos() / kNanosPerMilli); }

UnsignedNanos Clock::unix_nanos() const {
  UnixNanos nanos = wall_nanos();
  return nanos <= 0 ? 0 : static_cast<UnsignedNanos>(nanos);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

TestClock::TestClock(UnixNanos wall) : wall_(wall) {}

UnixNanos TestClock::wall_nanos() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::nanoseconds TestClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void TestClock::set_wall_nanos(UnixNanos nanos) {
  std::lock_guard lock(mutex_);
  // Leaves monotonic_ alone, so a test can make the wall clock jump without disturbing measured
  // durations.
  wall_ = nanos;
}

void TestClock::set_unix_seconds(std::int64_t seconds) {
  // Widens before multiplying, since 10'000'000'000 seconds in nanoseconds would overflow 64 bits.
  // The lock is left to set_wall_nanos, as mutex_ is not recursive.
  set_wall_nanos(static_cast<UnixNanos>(seconds) * kNanosPerSecond);
}

void TestClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  wall_ += step.count();
  monotonic_ += step;
}

std::string to_decimal(UnsignedNanos value) {
  if (value == 0) return "0";
  std::string digits;
  // Digits come out lowest first: 120 builds "021", which the reverse turns into "120".
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace corvane
