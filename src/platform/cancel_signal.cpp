#include "platform/cancel_signal.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvane::platform {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelSignal::cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    // A full counter (impossible after one write) or EINTR would only delay
    // waiters with a descriptor; the flag itself is already set.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace corvane::platform
