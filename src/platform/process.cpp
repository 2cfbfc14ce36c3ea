#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/environment.hpp"
#include "platform/file_descriptor.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

std::string errno_text(int error) { return std::strerror(error); }

// A pipe whose two ends are closed on exec, so that children started at the
// same time from other threads never inherit them. Ends are kept above the
// standard descriptors so that placing them at 0, 1 and 2 in the child
// cannot overwrite one another.
bool make_pipe(FileDescriptor& read_end, FileDescriptor& write_end, int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  for (int& fd : fds) {
    if (fd <= STDERR_FILENO) {
      const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(fd);
      fd = lifted;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    error = EMFILE;
    return false;
  }
  return true;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes to a pipe without letting SIGPIPE end the process when the reader
// has gone: the signal is blocked for this thread during the write, and one
// the write raised is taken back before the mask is restored. The caller sees
// EPIPE instead.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t n = ::write(fd, data, size);
  const int saved_errno = errno;
  if (n < 0 && saved_errno == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved_errno;
  return n;
}

// Lets a child we no longer wait for end without leaving a zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }


class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  // The child leads a new process group whose id is its own pid.
  bool start_own_group() {
    return ok_ && posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// Kills a child that leads its own group, and everything in that group. The
// child must not have been reaped yet: until then its pid, and so the group
// id, cannot be reused by an unrelated process. The child itself is also
// named in case it left its group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool reap(pid_t pid, int& status) {
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == pid;
}

// True when the child has ended. It is left unreaped, so that its pid stays
// ours until reap(). A child someone else reaped counts as ended; reap()
// then reports the failure.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// A descriptor that polls readable when the child ends, so that a child that
// closed its output (or left it to a process outside its group) is noticed
// at once; -1 where the system has none.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  return -1;
#endif
}

// How often a bounded run looks at its child and its cancel signal when it
// has no descriptor to wait on for them.
constexpr std::chrono::milliseconds kLookInterval{50};

// How long poll may sleep in a bounded run: up to the deadline, rounded up
// so that the wake-up is never early, and at most kLookInterval when
// something has to be looked at by hand.
int poll_timeout(const RunControl& control, bool must_look) {
  using namespace std::chrono;
  std::optional<milliseconds> wait;
  if (control.deadline) {
    const auto left = *control.deadline - steady_clock::now();
    wait = left <= steady_clock::duration::zero() ? milliseconds(0) : ceil<milliseconds>(left);
  }
  if (must_look && (!wait || *wait > kLookInterval)) wait = kLookInterval;
  if (!wait) return -1;
  return static_cast<int>(std::min<milliseconds::rep>(wait->count(), 1 << 30));
}

std::optional<PipedProcessFailure> stopped_from_outside(const RunControl& control) {
  using Stage = PipedProcessFailure::Stage;
  if (control.cancel != nullptr && control.cancel->cancelled()) {
    return PipedProcessFailure{Stage::Cancelled, "cancelled"};
  }
  if (control.deadline && std::chrono::steady_clock::now() >= *control.deadline) {
    return PipedProcessFailure{Stage::TimedOut, "deadline passed"};
  }
  return std::nullopt;
}

// Both forms of run_process_with_input; `control` is null for a run that
// nothing ends but the program itself.
PipedProcessResult run_piped(const std::filesystem::path& program,
                             const std::vector<std::string>& args, std::string_view input,
                             std::size_t max_output, const RunControl* control) {
  using Stage = PipedProcessFailure::Stage;
  const bool bounded = control != nullptr;
  if (bounded) {
    if (auto stopped = stopped_from_outside(*control)) return *stopped;
  }
  const std::string program_text = program.string();

  FileDescriptor stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
  int error = 0;
  if (!make_pipe(stdin_read, stdin_write, error) || !make_pipe(stdout_read, stdout_write, error) ||
      !make_pipe(stderr_read, stderr_write, error)) {
    return PipedProcessFailure{Stage::Start, errno_text(error)};
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() ||
      posix_spawn_file_actions_adddup2(actions.get(), stdin_read.get(), STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), stdout_write.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), stderr_write.get(), STDERR_FILENO) != 0 ||
      (bounded && !attributes.start_own_group())) {
    return PipedProcessFailure{Stage::Start, errno_text(ENOMEM)};
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, program_text.c_str(), actions.get(),
                                        bounded ? attributes.get() : nullptr, argv.data(), environ);
  if (spawn_error != 0) return PipedProcessFailure{Stage::Start, errno_text(spawn_error)};

  // Only the child may hold its ends now, so that each side sees the other's
  // end of stream.
  stdin_read.reset();
  stdout_write.reset();
  stderr_write.reset();

  // An unbounded child is left to finish on its own; a bounded one is never
  // left behind.
  auto give_up = [&](PipedProcessFailure failure) {
    stdin_write.reset();
    stdout_read.reset();
    stderr_read.reset();
    if (bounded) {
      kill_group(pid);
      int status = 0;
      reap(pid, status);
    } else {
      reap_in_background(pid);
    }
    return failure;
  };
  auto abandon = [&](Stage stage, int failure) {
    return give_up(PipedProcessFailure{stage, errno_text(failure)});
  };

  if (!set_nonblocking(stdin_write.get()) || !set_nonblocking(stdout_read.get()) ||
      !set_nonblocking(stderr_read.get())) {
    return abandon(Stage::Wait, errno);
  }

  // A bounded run also waits for the child's end inside the loop, so that
  // the deadline and the cancel signal hold after its output has closed.
  bool child_ended = !bounded;
  FileDescriptor process_fd(bounded ? open_process_descriptor(pid) : -1);
  const int cancel_fd =
      bounded && control->cancel != nullptr ? control->cancel->wait_descriptor() : -1;

  PipedProcessOutput output;
  struct Stream {
    FileDescriptor* fd;
    std::string* text;
    bool* truncated;
  };
  Stream streams[] = {{&stdout_read, &output.stdout_text, &output.stdout_truncated},
                      {&stderr_read, &output.stderr_text, &output.stderr_truncated}};

  std::size_t written = 0;
  if (input.empty()) stdin_write.reset();
  char buffer[65536];
  while (stdin_write.get() >= 0 || stdout_read.get() >= 0 || stderr_read.get() >= 0 ||
         !child_ended) {
    pollfd fds[5];
    nfds_t count = 0;
    int input_slot = -1;
    int stream_slot[2] = {-1, -1};
    if (stdin_write.get() >= 0) {
      input_slot = static_cast<int>(count);
      fds[count++] = pollfd{stdin_write.get(), POLLOUT, 0};
    }
    for (int k = 0; k < 2; ++k) {
      if (streams[k].fd->get() >= 0) {
        stream_slot[k] = static_cast<int>(count);
        fds[count++] = pollfd{streams[k].fd->get(), POLLIN, 0};
      }
    }
    int timeout = -1;
    if (bounded) {
      // Their events only wake the loop; what they mean is looked up below.
      if (!child_ended && process_fd.get() >= 0) fds[count++] = pollfd{process_fd.get(), POLLIN, 0};
      if (cancel_fd >= 0) fds[count++] = pollfd{cancel_fd, POLLIN, 0};
      const bool must_look = (!child_ended && process_fd.get() < 0) ||
                             (control->cancel != nullptr && cancel_fd < 0);
      timeout = poll_timeout(*control, must_look);
    }
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return abandon(Stage::Wait, errno);
    }
    if (bounded) {
      if (auto stopped = stopped_from_outside(*control)) return give_up(*stopped);
    }

    if (input_slot >= 0 && fds[input_slot].revents != 0) {
      const std::size_t chunk = std::min(input.size() - written, sizeof buffer);
      const ssize_t n = write_without_sigpipe(stdin_write.get(), input.data() + written, chunk);
      if (n < 0 && !would_block(errno)) return abandon(Stage::WriteInput, errno);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing standard input is how the child learns the input is complete.
      if (written == input.size()) stdin_write.reset();
    }

    for (int k = 0; k < 2; ++k) {
      if (stream_slot[k] < 0 || fds[stream_slot[k]].revents == 0) continue;
      const ssize_t n = ::read(streams[k].fd->get(), buffer, sizeof buffer);
      if (n < 0) {
        if (would_block(errno)) continue;
        return abandon(Stage::Wait, errno);
      }
      if (n == 0) {
        streams[k].fd->reset();
        continue;
      }
      const std::size_t room = max_output - std::min(max_output, streams[k].text->size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      streams[k].text->append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) *streams[k].truncated = true;
    }

    if (!child_ended && has_ended(pid)) {
      child_ended = true;
      // What the child started goes with it; that also ends the last writers
      // of its pipes, so reading reaches the end of what is left in them.
      kill_group(pid);
    }
  }

  int status = 0;
  if (!reap(pid, status)) return PipedProcessFailure{Stage::Wait, errno_text(errno)};
  if (WIFEXITED(status)) {
    output.exited = true;
    output.exit_code = WEXITSTATUS(status);
  }
  return output;
}

}  // namespace

p2p::Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::size_t max_output) {
  const std::string program_text = program.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return p2p::make_error("cannot create a pipe: " + errno_text(errno));
  }
  FileDescriptor read_end(pipe_fds[0]);
  FileDescriptor write_end(pipe_fds[1]);

  SpawnActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return p2p::make_error("cannot prepare to start " + program_text);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    return p2p::make_error("cannot start " + program_text + ": " + errno_text(spawn_error));
  }
  // Only the child may hold the write end now, so that reading sees the end.
  write_end.reset();

  ProcessOutput output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = max_output - output.stdout_text.size();
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    output.stdout_text.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) output.stdout_truncated = true;
  }
  read_end.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && WIFEXITED(status)) {
    output.exited = true;
    output.exit_code = WEXITSTATUS(status);
  }
  return output;
}

PipedProcessResult run_process_with_input(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input, std::size_t max_output) {
  return run_piped(program, args, input, max_output, nullptr);
}

PipedProcessResult run_process_with_input(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input, const RunControl& control,
                                          std::size_t max_output) {
  return run_piped(program, args, input, max_output, &control);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> path = get_environment_variable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current directory; a program is not
    // looked up there implicitly.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace corvane::platform
