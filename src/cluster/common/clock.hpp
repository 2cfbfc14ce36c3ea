#pragma once
// Where the cluster library reads time. Production code uses system_clock();
// tests hand in a TestClock so that freshness rules and generated ids can be
// checked at exact instants.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvane {

// Nanoseconds since the Unix epoch. Signed so that a wall clock set before the
// epoch can be represented; 128 bits so that the count never overflows.
using UnixNanos = __int128;
using UnsignedNanos = unsigned __int128;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time; may jump when the system time is changed.
  virtual UnixNanos wall_nanos() const = 0;
  // Time on a clock that never goes backwards, for measuring durations.
  virtual std::chrono::nanoseconds monotonic() const = 0;

  // Whole units since the Unix epoch; a clock that reads earlier than the
  // epoch counts as 0.
  std::uint64_t unix_seconds() const;
  std::uint64_t unix_millis() const;
  UnsignedNanos unix_nanos() const;
};

// The operating system's clocks.
const Clock& system_clock();

// A clock that only moves when told to. Safe to share between threads.
class TestClock final : public Clock {
 public:
  explicit TestClock(UnixNanos wall = 0);

  UnixNanos wall_nanos() const override;
  std::chrono::nanoseconds monotonic() const override;

  void set_wall_nanos(UnixNanos nanos);
  void set_unix_seconds(std::int64_t seconds);
  // Moves both the wall clock and the monotonic clock forward.
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  UnixNanos wall_;
  std::chrono::nanoseconds monotonic_{0};
};

// Decimal text of a 128-bit count, without leading zeros.
std::string to_decimal(UnsignedNanos value);

}  // namespace corvane
