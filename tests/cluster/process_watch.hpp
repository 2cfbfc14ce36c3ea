#pragma once
// Watching the processes that a test's child starts: the child appends
// "{pid} {grandchild pid}" lines to a FIFO that the test reads with a
// time-out, and the test waits, again with a time-out, for each of them to
// end.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::testing {

struct ReportedPids {
  pid_t child = 0;
  pid_t grandchild = 0;
};

class PidReports {
 public:
  // Makes the FIFO at `path` (which must not exist yet).
  explicit PidReports(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    read_fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Holding a write end ourselves means the FIFO never reports "no
    // writers" between two children, so waiting on it never spins.
    if (read_fd_ >= 0) keep_open_fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~PidReports() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (keep_open_fd_ >= 0) ::close(keep_open_fd_);
  }
  PidReports(const PidReports&) = delete;
  PidReports& operator=(const PidReports&) = delete;

  bool ok() const { return read_fd_ >= 0 && keep_open_fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // The next report, or nothing when none arrives within `limit`.
  std::optional<ReportedPids> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
        ReportedPids pids;
        const std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (std::sscanf(line.c_str(), "%d %d", &pids.child, &pids.grandchild) != 2) return {};
        return pids;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{read_fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n > 0) buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::filesystem::path path_;
  int read_fd_ = -1;
  int keep_open_fd_ = -1;
  std::string buffered_;
};

// True when process `pid` has ended within `limit`. A process that has ended
// but waits to be collected by its parent counts as ended: orphans are
// collected by init, on its own schedule.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;
  pollfd ready{static_cast<int>(fd), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (polled < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return polled == 1;
}

}  // namespace corvane::testing
