#pragma once
// A one-way "stop now" flag that one thread raises and others wait on. Its
// descriptor becomes readable once the flag is raised, so a thread blocked in
// poll() on a child's pipes wakes at once instead of at its next timeout.

#include <atomic>

namespace corvane::platform {

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Raises the flag. Safe from any thread, any number of times; it stays
  // raised.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Readable (for poll) once the flag is raised; never read from, so it stays
  // readable. -1 when the system could not make one: a waiter must then look
  // at cancelled() at short intervals.
  int wait_descriptor() const noexcept { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace corvane::platform
