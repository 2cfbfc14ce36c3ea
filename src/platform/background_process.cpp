#include "platform/background_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/file_descriptor.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

// How long a child killed with SIGKILL may take to end before it is left to
// a thread that reaps it whenever it does (a process stuck in the kernel
// cannot be hurried).
constexpr std::chrono::seconds kKillWait{5};

// How often the end of a child is looked at when the system offers no
// descriptor to wait on.
constexpr std::chrono::milliseconds kLookInterval{10};

std::string errno_text(int error) { return std::strerror(error); }

// Moves a close-on-exec descriptor above the standard ones, so that placing
// descriptors at 0, 1 and 2 in the child cannot overwrite one another.
// Returns -1 (with errno set) on failure; `fd` is consumed either way.
int lift_above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return lifted;
}

// What the child sends back through the exec pipe when it cannot run the
// program. Nothing arrives when the program runs: the pipe closes on exec.
struct ChildFailure {
  enum Step : int { OwnGroup, Streams, Exec };
  int step;
  int error;
};

[[noreturn]] void fail_in_child(int report_fd, ChildFailure::Step step) {
  const ChildFailure failure{step, errno};
  // Nothing can be done about a failed write; the parent then sees a child
  // that ended without running the program.
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec, where only async-signal-safe calls
// may be made: everything it needs was prepared by the parent.
[[noreturn]] void become_program(const char* path, char* const argv[], int stdin_fd, int output_fd,
                                 int report_fd) {
  if (::setpgid(0, 0) != 0) fail_in_child(report_fd, ChildFailure::OwnGroup);
  if (::dup2(stdin_fd, STDIN_FILENO) < 0) fail_in_child(report_fd, ChildFailure::Streams);
  if (output_fd >= 0 && (::dup2(output_fd, STDOUT_FILENO) < 0 || ::dup2(output_fd, STDERR_FILENO) < 0)) {
    fail_in_child(report_fd, ChildFailure::Streams);
  }

  // The program starts with the default handling of every signal and none
  // blocked, whatever this process set up for itself; otherwise an ignored
  // or blocked SIGTERM would make it deaf to being asked to end.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);  // fails for KILL and STOP: fine
  }
  sigset_t nothing;
  sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);

  // Descriptors this process left inheritable (sockets it listens on, for
  // one) must not stay open in a program that may outlive it.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif

  ::execve(path, argv, environ);
  fail_in_child(report_fd, ChildFailure::Exec);
}

std::string failure_text(const std::string& program, const ChildFailure& failure) {
  switch (failure.step) {
    case ChildFailure::OwnGroup:
      return "cannot start " + program + " in a process group of its own: " + errno_text(failure.error);
    case ChildFailure::Streams:
      return "cannot connect the standard streams of " + program + ": " + errno_text(failure.error);
    case ChildFailure::Exec:
    default:
      return "cannot start " + program + ": " + errno_text(failure.error);
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Lets a child we no longer wait for end without leaving a zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] { reap(pid); }).detach();
}

enum class ChildState {
  Running,
  Ended,  // ended and not yet reaped: its id, and that of its group, are still ours
  Gone,   // no longer our child (someone else reaped it): its id may name another process
};

// Looks at the child without reaping it, so that its id stays ours until
// reap().
ChildState state_of(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
    }
    if (errno != EINTR) return ChildState::Gone;
  }
}

// Sends `signal_number` to the child's group; to the child alone when the
// group is gone (the child may have left it).
void signal_group(pid_t pid, int signal_number) {
  if (::kill(-pid, signal_number) != 0) ::kill(pid, signal_number);
}

// Kills the child's group and the child itself, in case it left its group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits until the child has ended or `deadline` passes, without reaping it;
// returns what became of it.
ChildState wait_for_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  FileDescriptor process_fd;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) process_fd.reset(static_cast<int>(fd));
#endif
  for (;;) {
    const ChildState state = state_of(pid);
    if (state != ChildState::Running) return state;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return state;
    // Rounded up, so that the last look is never early.
    const auto wait = ceil<milliseconds>(left);
    if (process_fd.get() >= 0) {
      // Readable once the child has ended.
      pollfd ready{process_fd.get(), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::min(wait, kLookInterval));
    }
  }
}

}  // namespace

BackgroundProcesses::~BackgroundProcesses() { stop_all(kDefaultGrace); }

p2p::Result<std::int64_t> BackgroundProcesses::start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::optional<std::filesystem::path>& log_file) {
  const std::string program_text = program.string();
  if (program_text.empty()) return p2p::make_error("no program to start");

  // A bare name is looked up here rather than in the child, where searching
  // PATH is not safe after fork.
  std::filesystem::path resolved = program;
  if (program_text.find('/') == std::string::npos) {
    std::optional<std::filesystem::path> found = find_on_path(program_text);
    if (!found) return p2p::make_error("cannot start " + program_text + ": not found on PATH");
    resolved = *found;
  }
  const std::string path_text = resolved.string();

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Every descriptor is close-on-exec, so that children other threads start
  // meanwhile never inherit one.
  FileDescriptor null_input(lift_above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (null_input.get() < 0) return p2p::make_error("cannot open /dev/null: " + errno_text(errno));

  FileDescriptor output;
  if (log_file) {
    output.reset(lift_above_standard(
        ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)));
    if (output.get() < 0) {
      return p2p::make_error("cannot open log file " + log_file->string() + ": " + errno_text(errno));
    }
  }

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    return p2p::make_error("cannot create a pipe: " + errno_text(errno));
  }
  FileDescriptor report_read(lift_above_standard(report_fds[0]));
  FileDescriptor report_write(lift_above_standard(report_fds[1]));
  if (report_read.get() < 0 || report_write.get() < 0) {
    return p2p::make_error("cannot create a pipe: " + errno_text(errno));
  }

  const pid_t pid = ::fork();
  if (pid < 0) return p2p::make_error("cannot start " + program_text + ": " + errno_text(errno));
  if (pid == 0) {
    become_program(path_text.c_str(), argv.data(), null_input.get(), output.get(), report_write.get());
  }

  // Only the child may hold the write end now: reading then ends with the
  // child's failure report or, when the program runs, with the end of the
  // pipe at exec.
  report_write.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);

  if (got == 0) {
    std::lock_guard lock(mutex_);
    children_[pid] = Child{};
    return std::int64_t{pid};
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    reap(pid);  // it ends at once after its report
    return p2p::make_error(failure_text(program_text, failure));
  }
  // No sense can be made of the child: it is not left running unwatched.
  const int read_error = got < 0 ? errno : EPROTO;
  kill_group(pid);
  reap(pid);
  return p2p::make_error("cannot start " + program_text + ": " + errno_text(read_error));
}

bool BackgroundProcesses::has_exited(std::int64_t process_id) {
  const auto pid = static_cast<pid_t>(process_id);
  std::lock_guard lock(mutex_);
  const auto child = children_.find(process_id);
  if (child == children_.end()) return true;
  if (child->second.stopping) return false;
  const ChildState state = state_of(pid);
  if (state == ChildState::Running) return false;
  if (state == ChildState::Ended) {
    // What the child started goes with it; its group cannot be reused until
    // the child is reaped just below.
    kill_group(pid);
    reap(pid);
  }
  children_.erase(child);
  forgotten_.notify_all();
  return true;
}

void BackgroundProcesses::stop(std::int64_t process_id, std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mutex_);
    const auto child = children_.find(process_id);
    if (child == children_.end()) return;
    if (child->second.stopping) {
      forgotten_.wait(lock, [&] { return children_.count(process_id) == 0; });
      return;
    }
    child->second.stopping = true;
  }
  end_claimed({process_id}, grace);
}

void BackgroundProcesses::stop_all(std::chrono::milliseconds grace) {
  std::vector<std::int64_t> claimed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [process_id, child] : children_) {
      if (child.stopping) continue;
      child.stopping = true;
      claimed.push_back(process_id);
    }
  }
  end_claimed(claimed, grace);
  // Children other threads are stopping are gone when this returns, too.
  // (Children started meanwhile are not waited for: they are not stopping.)
  std::unique_lock lock(mutex_);
  forgotten_.wait(lock, [&] {
    return std::none_of(children_.begin(), children_.end(),
                        [](const auto& entry) { return entry.second.stopping; });
  });
}

std::vector<std::int64_t> BackgroundProcesses::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  ids.reserve(children_.size());
  for (const auto& [process_id, child] : children_) ids.push_back(process_id);
  return ids;
}

void BackgroundProcesses::end_claimed(const std::vector<std::int64_t>& process_ids,
                                      std::chrono::milliseconds grace) {
  if (process_ids.empty()) return;
  // Claimed children are reaped by this thread alone, so their ids stay
  // theirs until then and every signal below reaches the right processes;
  // only a child someone else reaped (Gone) is no longer signalled.
  std::vector<pid_t> pids;
  for (std::int64_t process_id : process_ids) {
    const auto pid = static_cast<pid_t>(process_id);
    if (state_of(pid) == ChildState::Gone) continue;
    signal_group(pid, SIGTERM);
    pids.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::max(grace, std::chrono::milliseconds(0));
  for (pid_t pid : pids) wait_for_end(pid, deadline);

  // Whatever is still running, the child or what it started, is ended now.
  for (pid_t pid : pids) {
    if (state_of(pid) != ChildState::Gone) kill_group(pid);
  }
  const auto kill_deadline = std::chrono::steady_clock::now() + kKillWait;
  for (pid_t pid : pids) {
    switch (wait_for_end(pid, kill_deadline)) {
      case ChildState::Ended:
        reap(pid);
        break;
      case ChildState::Running:
        reap_in_background(pid);
        break;
      case ChildState::Gone:
        break;
    }
  }

  std::lock_guard lock(mutex_);
  for (std::int64_t process_id : process_ids) children_.erase(process_id);
  forgotten_.notify_all();
}

}  // namespace corvane::platform
