#pragma once
// A child process for tests that talk to other programs (our `server`, js
// peers): stdin kept open until close_stdin(), stdout and stderr read line by
// line with a deadline. The child is killed when the object goes away.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up on PATH) with `argv`, in `cwd` if given.
  ChildProcess(std::vector<std::string> argv, std::string cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next stdout line, or nullopt at end of output or when `timeout` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads stdout lines until one contains `needle`; every line read is kept in
  // lines(). Returns the matching line.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
  const std::vector<std::string>& lines() const { return lines_; }
  // Everything the child wrote on stderr so far (non-blocking).
  std::string drain_stderr();

  void close_stdin();
  // Waits up to `timeout` for the exit status; kills the child after that.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  int pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::string out_buffer_;
  std::string err_text_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace corvane::testing
