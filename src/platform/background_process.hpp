#pragma once
// Programs that run beside this process (local shard nodes, for one): started
// in the background, watched without blocking, and ended on request. Each
// child leads a process group of its own, so that whatever it starts ends
// with it, and so that a Ctrl+C typed at the terminal does not reach it: its
// owner ends it. This file and background_process.cpp are the only place
// that knows how the operating system does that.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/result.hpp"

namespace corvane::platform {

// The children one owner started and has not yet seen end. Safe to use from
// several threads.
class BackgroundProcesses {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{std::chrono::seconds(5)};

  BackgroundProcesses() = default;
  // Stops every child still running (stop_all with kDefaultGrace).
  ~BackgroundProcesses();
  BackgroundProcesses(const BackgroundProcesses&) = delete;
  BackgroundProcesses& operator=(const BackgroundProcesses&) = delete;

  // Starts `program` (a path, or a bare name looked up on PATH) with `args`
  // (not including the program name) and returns its process id once the
  // program itself runs; it does not wait for anything further. Standard
  // input reads from /dev/null. Standard output and standard error are this
  // process's own when `log_file` is none; otherwise both are appended to
  // that file, which is created when missing. Fails, leaving nothing behind,
  // when the log file cannot be opened or the program cannot be run
  // (missing, not executable).
  p2p::Result<std::int64_t> start(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& log_file = std::nullopt);

  // True once the child has ended; never waits. An ended child is reaped
  // here, together with whatever it left running in its group. An id that
  // was reaped before, or that this object never started, counts as ended.
  // False while another thread is stopping the child.
  bool has_exited(std::int64_t process_id);

  // Asks the child's group to end (SIGTERM), waits up to `grace` for the
  // child to end, then kills whatever is left of the group (SIGKILL) and
  // reaps the child. Does nothing for an id that has ended already; when
  // another thread is stopping the same child, returns once that is done.
  void stop(std::int64_t process_id, std::chrono::milliseconds grace);

  // Stops every child not yet seen to end, all within one grace period.
  void stop_all(std::chrono::milliseconds grace);

  // The children not yet seen to end, by process id.
  std::vector<std::int64_t> running() const;

 private:
  struct Child {
    bool stopping = false;  // a stop is under way in some thread
  };

  // Ends the children that the calling thread has claimed (marked stopping).
  void end_claimed(const std::vector<std::int64_t>& process_ids, std::chrono::milliseconds grace);

  mutable std::mutex mutex_;
  std::condition_variable forgotten_;  // a child left `children_`
  // Started and not yet reaped. A child's id cannot be reused by another
  // process while it is here, which is what makes signalling it safe.
  std::map<std::int64_t, Child> children_;
};

}  // namespace corvane::platform
