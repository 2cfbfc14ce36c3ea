// The shard node as a running program: `shard_listener` processes joined
// through a `server` bootstrap node, all on 127.0.0.1, each in a temporary
// directory of its own (removed at the end). Prints, from one run:
//  1. start to readable record: a shard node for a new shard is started
//     next to a bootstrap node and a running shard node (the reader); the
//     time from its process start until a client of ours finds its
//     announcement (record lookups and provider lookups of the shard key,
//     back to back), and until the reader prints that it processed it;
//  2. command round trip: GET_CAPABILITIES commands sent one after another
//     over one held connection to a shard node;
//  3. seeding: one shard node holds a shard file, three nodes without it
//     start at once and each fetch it from the seeder; times, rates, memory
//     and CPU, and each copy compared with the original.
// Every wait is bounded; nothing here asserts a timing.
//
//   shard_node_bench [--rounds R] [--commands N] [--seed-bytes B] [--only start|rtt|seed]
//                    [--server PATH] [--shard-listener PATH] [--work-dir DIR] [--logs DIR]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cluster/discovery/dht_keys.hpp"
#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/provider_keys.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "cluster/protocol/message.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/request_response/behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "support/bench_process.hpp"

// Starts the benchmarked programs and measures them from outside, largely by the arrival times of
// the lines they print. A `Child` wraps one process, and its reader thread turns the pipe into
// time-stamped `Line`s that the main thread waits for; `Client` runs a swarm on one thread of its
// own and is reached through `run`. `main` starts the server first, since the nodes and the
// joining client are given the address it prints, and then calls the parts in turn. A part gives
// up by throwing `Failure`, destructors stop its processes, and remarks gather in `g_notes` until
// the end.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace corvane;
namespace fs = std::filesystem;
namespace kad = p2p::kad;
namespace rr = p2p::request_response;
using SteadyClock = std::chrono::steady_clock;

// The printed MB and MB/s count 1048576 bytes each, in line with the KiB figures that the seeding
// part divides by 1024.
constexpr double kMB = 1024.0 * 1024.0;

// Ends the current part with a message; the part's processes are stopped on
// the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps fractions, so 1500 us gives 1.5. The result is negative when `to` is earlier than `from`.
double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Kept logs stamp each line with the time since this moment.
const SteadyClock::time_point g_bench_start = SteadyClock::now();

// Odd things seen along the way, printed at the end.
std::vector<std::string> g_notes;

// ---------------------------------------------------------------------------
// Child processes

using ProcFigures = bench::ProcStats;
using bench::read_proc;

struct Line {
  SteadyClock::time_point at;  // when the line reached us
  std::string text;
};

// A program started with its standard output and error on one pipe, read
// line by line (with the time each line arrived) by a thread of its own.
class Child {
 public:
  // `ends_on_term`: the program has no handler for SIGTERM, so dying of it
  // is its normal end.
  Child(std::string label, const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
        std::optional<fs::path> log_dir, bool ends_on_term = false)
      : label_(std::move(label)), log_dir_(std::move(log_dir)), ends_on_term_(ends_on_term) {
    // Tested ahead of the spawn so that the message can point to the options; the error of
    // posix_spawn below would give just the system's text.
    if (!fs::exists(program)) throw Failure("no program at " + program + " (build it, or name it with an option)");
    int fds[2];
    // O_CLOEXEC keeps both ends of this pipe out of programs started later. If a sibling inherited
    // the write end, this pipe would not reach end of file when its own program exits.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the exec while
    // the originals are closed by it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The directory change takes effect before the exec, so a relative program path would be
    // looked up from `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must therefore stay unchanged until
    // posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken just before the spawn, so times measured from started() include creating the process
    // and loading the program.
    started_ = SteadyClock::now();
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end: read() reports end of file once the last writer is
    // gone, and this copy would keep the pipe open for ever. Done ahead of the test of `rc`, it
    // covers the failure path too.
    close(fds[1]);
    // posix_spawn returns the error number instead of setting errno. The read end is closed by
    // hand because ~Child does not run for an object whose constructor throws.
    if (rc != 0) {
      close(fds[0]);
      throw Failure("cannot start " + program + ": " + std::strerror(rc));
    }
    fd_ = fds[0];
    // Started last, once `fd_` is set, because the thread begins to poll it at once.
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& label() const { return label_; }
  pid_t pid() const { return pid_; }
  SteadyClock::time_point started() const { return started_; }

  // The count serves as a bookmark: passed later as `from` to a waiting method, it leaves out what
  // was printed before.
  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // The first line from index `from` on that `match` accepts, waiting until
  // `deadline`; nothing when the deadline passes or the program's output
  // ends first.
  std::optional<Line> wait_line(const std::function<bool(const std::string&)>& match, SteadyClock::time_point deadline,
                                std::size_t from = 0) {
    // `match` is called with the mutex held, so it must not call back into this Child. The wait
    // below releases the mutex, which lets the reader thread add lines meanwhile.
    std::unique_lock lock(mutex_);
    // Keeps its place across wake-ups, so a line is tested once however often the thread wakes.
    // The index stays valid because lines are appended and not removed.
    std::size_t next = from;
    while (true) {
      for (; next < lines_.size(); ++next) {
        if (match(lines_[next].text)) return lines_[next];
      }
      // Tested after the scan, so lines that came in together with the end of the output still
      // count.
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Lines may have been added between the last scan and the time-out, so they get a final
        // look.
        for (; next < lines_.size(); ++next) {
          if (match(lines_[next].text)) return lines_[next];
        }
        return std::nullopt;
      }
    }
  }

  std::optional<Line> wait_prefix(const std::string& prefix, SteadyClock::time_point deadline, std::size_t from = 0) {
    // With position 0, rfind can match at the start of the line and nowhere else, which makes this
    // a starts-with test. A deadline of now turns the call into a check of the lines already
    // there.
    return wait_line([&](const std::string& t) { return t.rfind(prefix, 0) == 0; }, deadline, from);
  }

  // Every line from `from` on that `match` accepts, without waiting.
  std::vector<Line> lines_matching(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    // The result holds copies, because the reader thread may make `lines_` grow and move its
    // elements while the caller still uses them.
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i].text)) out.push_back(lines_[i]);
    }
    return out;
  }

  bool output_ended() {
    std::lock_guard lock(mutex_);
    return eof_;
  }

  // Why the program is not running, or nothing while it runs.
  std::optional<std::string> exit_text() {
    // A successful waitpid reaps the process, and its status cannot be asked for a second time, so
    // the first answer is kept in `exit_`. WNOHANG makes the call return at once while the program
    // runs.
    if (!exit_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) exit_ = describe(status);
    }
    return exit_;
  }

  // A failure naming the program, with what it printed last.
  Failure failure(const std::string& what, std::size_t tail = 25) {
    std::string text = label_ + ": " + what;
    if (auto ended = exit_text()) text += " (the process " + *ended + ")";
    std::lock_guard lock(mutex_);
    text += "\n    last lines of " + label_ + ":";
    // Guards the unsigned subtraction: with a tail of 25, 100 lines start at index 75 and 10 lines
    // at 0.
    const std::size_t first = lines_.size() > tail ? lines_.size() - tail : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) text += "\n      " + lines_[i].text;
    return Failure(text);
  }

  ProcFigures figures() const { return read_proc(pid_); }

  // SIGTERM, then SIGKILL after 10 s; notes anything but a clean exit.
  void stop() {
    // Makes a repeated call harmless: the parts stop their processes explicitly, and the
    // destructor then calls again.
    if (pid_ <= 0 || stopped_) return;
    stopped_ = true;
    // exit_text() also reaps, so a program that has ended by itself is sent no signal. Its pid is
    // free by then and could belong to another process.
    if (!exit_text()) {
      const auto asked = SteadyClock::now();
      kill(pid_, SIGTERM);
      const auto deadline = SteadyClock::now() + 10s;
      while (!exit_text() && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
      // Still no `exit_` here means that the 10 s ran out. SIGKILL can be neither handled nor
      // ignored, which is why the waitpid after it has no time limit.
      if (!exit_) {
        g_notes.push_back(label_ + " did not stop within 10 s of SIGTERM; killed");
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exit_ = describe(status);
      } else {
        if (SteadyClock::now() - asked > 3s) {
          g_notes.push_back(label_ + " took " + std::to_string(std::lround(ms_between(asked, SteadyClock::now()))) +
                            " ms to stop after SIGTERM");
        }
        // These strings are compared with the text that describe() builds, so the wording in both
        // places has to change together.
        if (*exit_ != "exited with status 0" &&
            !(ends_on_term_ && *exit_ == "was ended by signal " + std::to_string(SIGTERM))) {
          g_notes.push_back(label_ + " " + *exit_ + " after SIGTERM");
        }
      }
    } else {
      g_notes.push_back(label_ + " had ended before it was stopped: " + *exit_);
    }
    {
      // Gives the reader thread time to take in what the program printed last. The limit is for
      // the case that some other process still holds the write end, as end of file does not come
      // then.
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 2s, [this] { return eof_; });
    }
    // The reader has to be joined before `fd_` is closed, because it polls that descriptor and the
    // number could be given to another file. It sees the flag after one poll of at most 100 ms.
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
    // With the reader thread gone, nothing adds to `lines_` any more, so it is read here without
    // the mutex.
    if (log_dir_) {
      std::ofstream log(*log_dir_ / (label_ + ".log"));
      // Each line with the time it arrived, in ms since the bench started.
      char stamp[32];
      for (const Line& l : lines_) {
        std::snprintf(stamp, sizeof stamp, "%10.1f ", ms_between(g_bench_start, l.at));
        log << stamp << l.text << "\n";
      }
    }
  }

 private:
  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended (status " + std::to_string(status) + ")";
  }

  // Cuts the byte stream into lines and holds an unfinished one in `pending` until its newline
  // arrives: a read of `ab\ncd` followed by one of `ef\n` gives the lines `ab` and `cdef`.
  void read_lines() {
    std::string pending;
    std::vector<char> buffer(1 << 16);
    while (!stop_reading_) {
      pollfd p{fd_, POLLIN, 0};
      // The time-out is there for `stop_reading_`: with an unlimited poll, stop() would hang in
      // its join as long as the pipe stays open and silent.
      const int ready = poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // One time serves all lines completed by this read, so lines that arrive together carry
      // equal stamps. What counts is the read that brings the newline, not the one that brings the
      // first bytes.
      const auto now = SteadyClock::now();
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::vector<Line> fresh;
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        fresh.push_back({now, pending.substr(start, nl - start)});
      }
      pending.erase(0, start);
      // Complete lines are collected first and handed over in one go, so the mutex is taken once
      // per read and waiting threads wake once.
      if (!fresh.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& l : fresh) lines_.push_back(std::move(l));
        cv_.notify_all();
      }
    }
    // A last line without a newline is kept as well. `eof_` has to be set however the loop ended,
    // since wait_line and stop() use it to end their waits early.
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back({SteadyClock::now(), pending});
    eof_ = true;
    cv_.notify_all();
  }

  std::string label_;
  std::optional<fs::path> log_dir_;
  bool ends_on_term_ = false;
  pid_t pid_ = -1;
  int fd_ = -1;
  SteadyClock::time_point started_;
  std::thread reader_;
  // Guards `lines_` and `eof_`, which the reader thread writes and the waiting methods read.
  // `exit_` and `stopped_` are not touched by the reader thread and are used without it.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool eof_ = false;
  std::atomic<bool> stop_reading_{false};
  bool stopped_ = false;
  std::optional<std::string> exit_;
};

// A directory removed with everything in it when it goes out of scope.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `pattern`
    // afterwards holds the name of the directory it made.
    std::string pattern = (parent / "shard-node-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw Failure("cannot create a directory in " + parent.string() + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    // The form with an error code is used so that a file that cannot be removed does not throw out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// The programs under test

struct Settings {
  std::string server_path;
  std::string shard_path;
  fs::path work;
  std::optional<fs::path> log_dir;
};

// The process is held by pointer because a Child can be neither copied nor moved, while this
// struct is returned by value.
struct Server {
  std::unique_ptr<Child> process;
  std::string address;  // QUIC multiaddr with /p2p/<id>
};

// Port 0 lets the system pick a free port, so the address is not known until the server prints it.
// The server is marked as ending on SIGTERM, which keeps its normal death out of the notes.
Server start_server(const Settings& s) {
  fs::path dir = s.work / "server";
  fs::create_directories(dir);
  Server server;
  server.process = std::make_unique<Child>("server", s.server_path,
                                           std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"}, dir,
                                           s.log_dir, /*ends_on_term=*/true);
  // Both waits share this deadline, so together they take 20 s at most. Each scans from the first
  // line, so the order in which the server prints the two does not matter.
  const auto deadline = SteadyClock::now() + 20s;
  auto id = server.process->wait_prefix("Local peer id: ", deadline);
  auto listening = server.process->wait_prefix("[SERVER] Listening on ", deadline);
  if (!id || !listening) throw server.process->failure("no peer id and listen address within 20 s");
  // 22 is the length of `[SERVER] Listening on ` and 15 that of `Local peer id: `, each with its
  // trailing space. A change to either prefix has to change its number too.
  server.address = listening->text.substr(22) + "/p2p/" + id->text.substr(15);
  return server;
}

// Also filled by position in `part_seed` and `main`, so the order of the fields matters there: the
// two strings, then shard, total shards and total layers.
struct NodeSpec {
  std::string label;
  std::string cluster;
  std::uint32_t shard_id = 0;
  std::uint32_t total_shards = 4;
  std::uint32_t total_layers = 32;
};

// Nodes are kept in vectors and move when these grow. The Child behind the pointer stays where it
// is, as it must, because its reader thread has captured its address.
struct Node {
  std::unique_ptr<Child> process;
  fs::path dir;
  fs::path shards_dir;
  std::string peer_id;  // filled by node_identity
  std::string quic_address;
};

// A node's directory with its shards directory (left empty).
fs::path make_node_dir(const Settings& s, const std::string& label) {
  fs::path dir = s.work / label;
  fs::create_directories(dir / "shards");
  return dir;
}

Node start_node(const Settings& s, const Server& server, const NodeSpec& spec, const fs::path& dir) {
  Node node;
  node.dir = dir;
  node.shards_dir = dir / "shards";
  std::vector<std::string> args{"--bootstrap",
                                server.address,
                                "--cluster",
                                spec.cluster,
                                "--shard-id",
                                std::to_string(spec.shard_id),
                                "--total-shards",
                                std::to_string(spec.total_shards),
                                "--total-layers",
                                std::to_string(spec.total_layers),
                                "--model-name",
                                "bench-model",
                                "--port",
                                "0",
                                "--refresh-interval",
                                "1",
                                "--shards-dir",
                                node.shards_dir.string()};
  node.process = std::make_unique<Child>(spec.label, s.shard_path, args, dir, s.log_dir);
  return node;
}

// Waits for the node's peer id and its QUIC address on 127.0.0.1.
void node_identity(Node& node, SteadyClock::time_point deadline) {
  auto id = node.process->wait_prefix("Local peer id: ", deadline);
  if (!id) throw node.process->failure("no \"Local peer id\" line in time");
  node.peer_id = id->text.substr(15);
  // Both ends of the line are tested, so addresses of another interface or transport are passed
  // over.
  auto quic = node.process->wait_line(
      [](const std::string& t) {
        return t.rfind("[SHARD] Listening on /ip4/127.0.0.1/udp/", 0) == 0 && t.ends_with("/quic-v1");
      },
      deadline);
  if (!quic) throw node.process->failure("no QUIC listen address on 127.0.0.1 in time");
  node.quic_address = quic->text.substr(std::string("[SHARD] Listening on ").size());
}

// Waits until the node has stored its announcement in the DHT.
void wait_announced(Node& node, std::uint32_t shard, SteadyClock::time_point deadline) {
  // The text after the number matters: if the prefix ended with the number, a wait for shard 1
  // would also accept a line about shard 10.
  if (!node.process->wait_prefix("[SHARD] ✓ Announced shard " + std::to_string(shard) + " in the DHT", deadline)) {
    throw node.process->failure("shard " + std::to_string(shard) + " was not announced in time");
  }
}

// SIZE bytes from xoshiro256** (far faster than the system's random source).
void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  // The state is derived from `seed` through splitmix, so even seed 0, used for the reader's file,
  // does not leave all four words zero, a state in which this generator returns nothing but zeros.
  // The same seed and size give the same bytes.
  std::uint64_t st[4];
  auto splitmix = [&seed] {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (auto& w : st) w = splitmix();
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  auto next = [&] {
    const std::uint64_t result = rotl(st[1] * 5, 7) * 9;
    const std::uint64_t t = st[1] << 17;
    st[2] ^= st[0];
    st[3] ^= st[1];
    st[1] ^= st[2];
    st[0] ^= st[3];
    st[2] ^= t;
    st[3] = rotl(st[3], 45);
    return result;
  };
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw Failure("cannot create " + path.string() + ": " + std::strerror(errno));
  for (std::uint64_t written = 0; written < size;) {
    // The whole block is filled on each pass and just the needed part is written: a file of 64 KiB
    // costs one pass of 8 MiB, of which the first 65536 bytes are used.
    for (auto& w : block) w = next();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      throw Failure("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    written += n;
  }
  // fwrite may leave data in the stream's buffer, so a full disk can show up first when fclose
  // flushes it.
  if (std::fclose(f) != 0) throw Failure("cannot write " + path.string() + ": " + std::strerror(errno));
}

// Empty when the two files hold the same bytes, else where they differ.
std::string compare_files(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return "cannot read " + a.string() + ": " + ec.message();
  const auto size_b = fs::file_size(b, ec);
  if (ec) return "cannot read " + b.string() + ": " + ec.message();
  // With equal sizes settled here, the loop below can read both files in equal steps to one common
  // end. `a` counts as the original: 100 bytes in `a` and 90 in `b` give "size 90 instead of 100".
  if (size_a != size_b) return "size " + std::to_string(size_b) + " instead of " + std::to_string(size_a);
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(8 << 20), bb(8 << 20);
  for (std::uint64_t offset = 0; offset < size_a;) {
    // Asking for no more than what is left keeps the last read from running into end of file,
    // which would set the fail bit and look like a read error.
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size_a - offset, ba.size()));
    fa.read(ba.data(), n);
    fb.read(bb.data(), n);
    if (!fa || !fb) return "read failed at byte " + std::to_string(offset);
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(n)) != 0) {
      // memcmp has found a difference within these `n` bytes, so the search for it needs no bound
      // of its own.
      std::uint64_t i = 0;
      while (ba[i] == bb[i]) ++i;
      return "bytes differ from offset " + std::to_string(offset + i);
    }
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The client: a swarm of ours with Kademlia (client mode), identify and the
// JSON command protocol, driven on a thread of its own.

struct ClientBehaviour {
  using Json = rr::Behaviour<JsonCodec>;
  using Event = std::variant<kad::Event, p2p::identify::Event, Json::Event>;

  static kad::KademliaConfig kad_config() {
    kad::KademliaConfig config;
    config.mode = kad::Mode::Client;
    // Has to stay below the 12 s that poll_shard_task allows for lookups under way; a longer query
    // could still be running when the next round starts.
    config.query_timeout = 10s;
    config.request_timeout = 5s;
    return config;
  }

  kad::Kademlia kademlia;
  p2p::identify::Behaviour identify{p2p::identify::Config{.protocol_version = "shard-node-bench/1.0.0"}};
  Json json{JsonCodec{}, Json::Config{.request_timeout = 10s, .answer_inbound = false}};

  explicit ClientBehaviour(const p2p::PeerId& local) : kademlia(local, kad::MemoryStore(local), kad_config()) {}
  // The pointers lead into this object, so it has to stay at one address; the client creates it
  // behind a unique_ptr.
  std::vector<p2p::NetworkBehaviour*> parts() { return {&kademlia, &identify, &json}; }
  void set_event_sink(p2p::EventSink<Event> sink) { p2p::forward_sub_events(sink, kademlia, identify, json); }
};
using ClientSwarm = p2p::ComposedSwarm<ClientBehaviour>;

using JsonAnswer = std::variant<JsonMessage, rr::OutboundFailure>;

// Who a lookup of a shard key found, and when.
struct Sighting {
  std::optional<SteadyClock::time_point> record_at;
  std::string record_peer;
  std::optional<SteadyClock::time_point> provider_at;
  std::string provider_peer;
  std::size_t record_lookups = 0;
  std::size_t provider_lookups = 0;
  double lookup_ms_total = 0;  // both kinds, for the time one lookup takes
  std::string last_error;
};

struct RttFigures {
  std::vector<double> micros;  // measured commands only
  double seconds = 0;          // wall time of the measured commands
  std::size_t failures = 0;
  std::string first_failure;
  double client_cpu_seconds = 0;  // the client's thread, measured commands only
  std::size_t connections_at_start = 0;
  std::size_t connections_at_end = 0;
  bool one_connection = false;  // the same single connection before and after
};

// Counts the CPU time of the calling thread, so it must be called on the client's thread to give
// the client's cost. round_trip_task does so, because a single thread runs `io_`.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Client {
 public:
  Client()
      : key_(p2p::KeyPair::generate_ed25519()),
        local_(p2p::PeerId::from_public_key(key_.public_key())),
        strand_(asio::make_strand(io_)),
        signal_(strand_) {
    auto transport = create_quic_transport(strand_, key_);
    if (auto* error = std::get_if<TransportError>(&transport)) throw Failure("client transport: " + error->to_string());
    swarm_ = std::make_unique<ClientSwarm>(strand_, std::move(std::get<p2p::TransportPtr>(transport)), key_,
                                           std::make_unique<ClientBehaviour>(local_));
    // Without this guard io_.run() could find nothing to do and return before pump() is spawned,
    // and no task would run after that.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    asio::co_spawn(strand_, pump(), asio::detached);
  }

  ~Client() {
    try {
      // Goes through run() because the swarm is used on the strand. Whatever it throws is
      // swallowed, since an exception must not leave a destructor.
      run(close_task(), 5s, "closing the client");
    } catch (const std::exception&) {
    }
    // The io thread keeps running during this pause, so handlers set off by the closing still get
    // their turn; io_.stop() ends that.
    std::this_thread::sleep_for(300ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  const p2p::PeerId& peer_id() const { return local_; }

  // Runs `task` on the client's strand and waits for its result.
  template <class T>
  T run(p2p::Task<T> task, SteadyClock::duration limit, const std::string& what) {
    // Must not be called on the client's own thread: it would block the one thread that can carry
    // out the task.
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    // The task is not cancelled when the limit passes. Limits are therefore longer than the
    // deadlines inside the tasks, such as 20 s for join_task, which gives up by itself after 15 s.
    if (future.wait_for(limit) != std::future_status::ready) {
      throw Failure("the client took more than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s for " + what);
    }
    // get() also rethrows what the task threw, so a Failure raised on the strand reaches the
    // caller of run().
    return future.get();
  }

  // Joins through the bootstrap node.
  void join(const std::string& server_address) {
    auto address = p2p::Multiaddr::parse(server_address);
    if (!address) throw Failure("bad server address " + server_address + ": " + address.error_message());
    run(join_task(*address), 20s, "joining");
  }

  // Looks up the record and the providers of a shard key, each back to
  // back, until both showed a holder or `deadline`; after the first
  // sighting it goes on for at most `linger` for the other one.
  Sighting poll_shard(const std::string& cluster, std::uint32_t shard, SteadyClock::time_point deadline,
                      SteadyClock::duration linger) {
    // The extra 15 s cover the wait of up to 12 s that the task adds after its deadline for
    // lookups under way.
    return run(poll_shard_task(cluster, shard, deadline, linger), deadline - SteadyClock::now() + 15s, "the lookups");
  }

  RttFigures round_trips(const std::string& address, int warmup, int commands) {
    auto target = p2p::Multiaddr::parse(address);
    if (!target) throw Failure("bad node address " + address + ": " + target.error_message());
    // The task gives up after 20 failed commands of at most 15 s each.
    const auto limit = 30s + 20 * 15s + 50ms * (warmup + commands);
    // With the default 2000 commands and their 200 for warm-up, the limit is 30 + 300 + 110 = 440
    // s.
    return run(round_trip_task(*target, warmup, commands), limit, "the command round trips");
  }

 private:
  // Shared by poll_shard_task and its two lookup loops, and held by shared_ptr because a loop can
  // outlast the task. All three run on the strand, so the plain fields need no lock.
  // `loops_running` has to equal the number of loops spawned.
  struct PollState {
    explicit PollState(const p2p::Executor& ex) : signal(ex) {}
    Sighting sighting;
    bool stop = false;
    int loops_running = 2;
    p2p::AsyncSignal signal;
  };

  p2p::Task<void> close_task() {
    if (join_) join_->stop();
    swarm_->close();
    co_return;
  }

  p2p::Task<void> join_task(p2p::Multiaddr address) {
    JoinObserver observer;
    // The callback captures the client and no local variable, because `join_` is a member and
    // lives on after this coroutine has ended.
    observer.joined = [this](std::size_t, const p2p::Result<kad::QueryId>&) {
      joined_ = true;
      signal_.notify();
    };
    join_ = std::make_unique<BootstrapJoin>(swarm_->swarm(), swarm_->behaviour().kademlia,
                                            std::vector<p2p::Multiaddr>{address}, std::move(observer));
    join_->start();
    const auto deadline = SteadyClock::now() + 15s;
    // `signal_` is also used for command answers, so a wake-up by itself proves nothing and
    // `joined_` is tested again each time.
    while (!joined_) {
      if (!co_await signal_.wait_until(deadline)) break;
    }
    if (!joined_) throw Failure("the client could not join through the server within 15 s");
  }

  // Spawned by the constructor, it runs until next_event yields nothing. It passes over all events
  // but the answers and failures of the command protocol, which it files in `answers_`;
  // round_trip_task depends on it, as it waits for its request id to appear there.
  p2p::Task<void> pump() {
    while (auto event = co_await swarm_->next_event()) {
      auto* b = std::get_if<ClientSwarm::BehaviourEvent>(&*event);
      if (!b) continue;
      auto* json = std::get_if<ClientBehaviour::Json::Event>(b);
      if (!json) continue;
      using Exchange = rr::Message<JsonMessage, JsonMessage>;
      if (auto* m = std::get_if<Exchange>(json)) {
        if (auto* response = std::get_if<Exchange::Response>(&m->message)) {
          answers_.insert_or_assign(response->request_id, JsonAnswer(response->response));
          signal_.notify();
        }
      } else if (auto* failure = std::get_if<rr::OutboundFailure>(json)) {
        answers_.insert_or_assign(failure->request_id, JsonAnswer(*failure));
        signal_.notify();
      }
    }
  }

  // A lookup that fails at once (before the routing table fills) must not
  // spin: the loop then pauses briefly.
  static p2p::Task<void> pace(SteadyClock::time_point lookup_started) {
    if (SteadyClock::now() - lookup_started < 1ms) co_await p2p::sleep_for(5ms);
  }

  // `state` and `key` are taken by value, as in provider_loop: the coroutine is detached, and
  // references to the spawner's variables could dangle.
  p2p::Task<void> record_loop(std::shared_ptr<PollState> state, p2p::Bytes key) {
    auto& kademlia = swarm_->behaviour().kademlia;
    while (!state->stop && !state->sighting.record_at) {
      const auto started = SteadyClock::now();
      auto found = co_await kademlia.get_record_async(key);
      // Counted before the result is looked at, so failed lookups are part of the number and of
      // the average time too.
      ++state->sighting.record_lookups;
      state->sighting.lookup_ms_total += ms_between(started, SteadyClock::now());
      if (found) {
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // for which is_object() is false. A record without a string `peer_id` is noted in
        // `last_error`, and the loop goes on.
        auto value = nlohmann::json::parse(found->record.value.begin(), found->record.value.end(), nullptr, false);
        if (value.is_object() && value.contains("peer_id") && value["peer_id"].is_string()) {
          state->sighting.record_at = SteadyClock::now();
          state->sighting.record_peer = value["peer_id"].get<std::string>();
          state->signal.notify();
          break;
        }
        state->sighting.last_error = "a record without a peer id";
      } else {
        state->sighting.last_error = found.error_message();
      }
      co_await pace(started);
    }
    // Reached after the break as well as after the loop's own end. poll_shard_task counts on it to
    // learn that this loop has no lookup left.
    --state->loops_running;
    state->signal.notify();
  }

  p2p::Task<void> provider_loop(std::shared_ptr<PollState> state, p2p::Bytes key) {
    auto& kademlia = swarm_->behaviour().kademlia;
    while (!state->stop && !state->sighting.provider_at) {
      const auto started = SteadyClock::now();
      auto found = co_await kademlia.get_providers_async(key);
      ++state->sighting.provider_lookups;
      state->sighting.lookup_ms_total += ms_between(started, SteadyClock::now());
      // An empty list is a valid answer that names nobody, so the loop goes on without touching
      // `last_error`. Of several providers the first is taken.
      if (found && !found->empty()) {
        state->sighting.provider_at = SteadyClock::now();
        state->sighting.provider_peer = found->front().id.to_base58();
        state->signal.notify();
        break;
      }
      if (!found) state->sighting.last_error = found.error_message();
      co_await pace(started);
    }
    --state->loops_running;
    state->signal.notify();
  }

  p2p::Task<Sighting> poll_shard_task(std::string cluster, std::uint32_t shard, SteadyClock::time_point deadline,
                                      SteadyClock::duration linger) {
    const std::string key = dht_keys::shard_key(cluster, shard);
    auto state = std::make_shared<PollState>(strand_);
    // The two loops use different keys: the record is looked up under the bytes of the shard key
    // itself, the providers under what provider_key makes of it.
    asio::co_spawn(strand_, record_loop(state, p2p::Bytes(key.begin(), key.end())), asio::detached);
    asio::co_spawn(strand_, provider_loop(state, provider_key(key)), asio::detached);
    std::optional<SteadyClock::time_point> until;
    while (true) {
      const Sighting& s = state->sighting;
      if (s.record_at && s.provider_at) break;
      // Set once, at the first sighting, so later wake-ups do not extend it. With a `linger` of 3
      // s and the record found 0.4 s after the start, the provider has until about 3.4 s; near the
      // deadline, the deadline wins.
      if ((s.record_at || s.provider_at) && !until) until = std::min(deadline, SteadyClock::now() + linger);
      if (!co_await state->signal.wait_until(until.value_or(deadline))) break;
    }
    // The loops test this flag between lookups, so it prevents the next one and does not break off
    // the current one.
    state->stop = true;
    // The lookups under way end on their own (each bounded by the query
    // time-out); wait for them so that no two rounds overlap.
    const auto drained = SteadyClock::now() + 12s;
    // (No co_await inside a loop condition: GCC 12 evaluates it even when
    // the left side of && is false.)
    while (state->loops_running > 0) {
      if (!co_await state->signal.wait_until(drained)) break;
    }
    // Copied after the wait above, so a sighting by a lookup that was still under way is included,
    // and its time can lie past the `linger` limit.
    co_return state->sighting;
  }

  p2p::Task<RttFigures> round_trip_task(p2p::Multiaddr target, int warmup, int commands) {
    RttFigures figures;
    auto dialed = co_await swarm_->swarm().dial(target);
    if (!dialed) throw Failure("cannot connect to " + target.to_string() + ": " + dialed.error_message());
    const p2p::PeerId peer = *dialed;
    auto connections = swarm_->swarm().connections_to(peer);
    if (connections.empty()) throw Failure("no connection after dialling " + target.to_string());
    figures.connections_at_start = connections.size();
    // The id is remembered because equal counts before and after would not show that the
    // connection had been replaced by a new one.
    const auto connection = connections.front().id;
    const std::string from = local_.to_base58();
    const std::string to = peer.to_base58();
    auto& json = swarm_->behaviour().json;
    figures.micros.reserve(static_cast<std::size_t>(commands));
    SteadyClock::time_point measured_from;
    double cpu_from = 0;
    for (int i = 0; i < warmup + commands; ++i) {
      // Both clocks start with the first measured command, which leaves out dialling and warm-up.
      // With 200 for warm-up this is i = 200, the 201st command.
      if (i == warmup) {
        measured_from = SteadyClock::now();
        cpu_from = thread_cpu_seconds();
      }
      auto text = Command::create("GET_CAPABILITIES", from, to).to_json();
      if (!text) throw Failure("cannot write the command: " + text.error_message());
      JsonMessage message = JsonMessage::create(from, *text);
      // Taken after the command has been written as JSON, so the round trip leaves that work out.
      // `seconds` spans the whole loop and includes it, along with reading the answers.
      const auto sent = SteadyClock::now();
      const rr::RequestId id = json.send_request(peer, std::move(message));
      const auto deadline = sent + 15s;
      // The test is for this command's id, because the signal says nothing about what arrived. The
      // next command is not sent until this wait is over, so one command at a time is measured.
      while (!answers_.contains(id)) {
        if (!co_await signal_.wait_until(deadline)) break;
      }
      const auto received = SteadyClock::now();
      std::string failure;
      auto it = answers_.find(id);
      if (it == answers_.end()) {
        failure = "no answer or failure within 15 s";
      } else if (auto* f = std::get_if<rr::OutboundFailure>(&it->second)) {
        failure = rr::to_debug_string(f->error);
      } else {
        // An answer counts as good when it can be read, reports Success and names the command that
        // was sent; otherwise `failure` says which of the three did not hold.
        auto response = CommandResponse::from_json(std::get<JsonMessage>(it->second).message);
        if (!response) {
          failure = "unreadable answer: " + response.error_message();
        } else if (response->status != ResponseStatus::Success) {
          failure = std::string(to_string(response->status)) + ": " + response->error.value_or("");
        } else if (response->command != "GET_CAPABILITIES") {
          failure = "answer to " + response->command;
        }
      }
      // Keeps the map from growing by an entry per command. `failure` is a string of its own and
      // stays usable after the erase.
      if (it != answers_.end()) answers_.erase(it);
      // Warm-up is strict: one failed command ends the part, whereas failed measured commands are
      // counted and end it at the twentieth.
      if (i < warmup) {
        if (!failure.empty()) throw Failure("warm-up command " + std::to_string(i) + " failed: " + failure);
        continue;
      }
      if (!failure.empty()) {
        // The old count is tested before the increment, so just the first failure's text is kept.
        // A failed command adds no time to `micros`.
        if (figures.failures++ == 0) figures.first_failure = failure;
        if (figures.failures >= 20)
          throw Failure(std::to_string(figures.failures) + " commands failed; the first: " + figures.first_failure);
        continue;
      }
      figures.micros.push_back(std::chrono::duration<double, std::micro>(received - sent).count());
    }
    figures.seconds = std::chrono::duration<double>(SteadyClock::now() - measured_from).count();
    figures.client_cpu_seconds = thread_cpu_seconds() - cpu_from;
    connections = swarm_->swarm().connections_to(peer);
    figures.connections_at_end = connections.size();
    figures.one_connection =
        figures.connections_at_start == 1 && connections.size() == 1 && connections.front().id == connection;
    co_return figures;
  }

  // Members are destroyed in reverse order, so `join_` goes before `swarm_`, which it was given a
  // reference to, and `io_`, on which the strand runs, goes last.
  asio::io_context io_;
  p2p::KeyPair key_;
  p2p::PeerId local_;
  p2p::Executor strand_;
  p2p::AsyncSignal signal_;
  std::unique_ptr<ClientSwarm> swarm_;
  std::unique_ptr<BootstrapJoin> join_;
  // Filled by pump() and emptied by round_trip_task. Both run on the strand, so there is no lock.
  std::map<rr::RequestId, JsonAnswer> answers_;
  bool joined_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Figures

double percentile(std::vector<double> sorted, double p) {
  // The parameter is a copy, so sorting it leaves the caller's figures in their order. No figures
  // at all give 0.
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  // Picks an existing figure and does not interpolate: for p = 0.5, five figures give ceil(2.5) =
  // 3, the third smallest, and four give 2, the lower of the middle two.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // p = 0 gives rank 0, which the clamp lifts to 1, so that percentile is the minimum. Ranks count
  // from 1, hence the subtraction below.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

std::string min_median_max_ms(const std::vector<double>& ms) {
  if (ms.empty()) return "no figures";
  char text[160];
  std::snprintf(text, sizeof text, "min %.1f ms, median %.1f ms, max %.1f ms", percentile(ms, 0.0), percentile(ms, 0.5),
                percentile(ms, 1.0));
  return text;
}

std::string mb_text(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMB);
  return text;
}

// ---------------------------------------------------------------------------
// 1. Start to readable record

constexpr const char* kCluster = "bench";

// The figures of a round count from `t0`, the start of the new node, to times taken by the client
// or stamped on lines of the reader and the node. All come from one steady clock in this process,
// so they can be subtracted directly.
void part_start(const Settings& s, const Server& server, Client& client, const NodeSpec& reader_spec, Node& reader,
                int rounds) {
  std::printf("start to readable record (%d rounds, refresh interval 1 s, target <= 1 s):\n", rounds);
  std::fflush(stdout);
  std::vector<double> readable, by_record, by_provider, by_reader, peer_id_line, announced;
  std::vector<Node> started;  // kept running until the part ends, so lookups meet no dead peers
  // Each round ends on the reader's discovery tick; a random pause before
  // the next start keeps the rounds from falling at the same phase of the
  // reader's 1 s period.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phase_ms(0, 999);
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(rng)));
    const std::uint32_t shard = static_cast<std::uint32_t>(r + 1);
    NodeSpec spec = reader_spec;
    spec.label = "new-node-" + std::to_string(shard);
    spec.shard_id = shard;
    const fs::path dir = make_node_dir(s, spec.label);
    write_random_file(dir / "shards" / ("shard-" + std::to_string(shard) + ".gguf"), 64 * 1024, shard);
    // Remembered before the node starts, so the search in the reader's output skips earlier rounds
    // and still covers all it prints about this node.
    const std::size_t reader_from = reader.process->line_count();

    started.push_back(start_node(s, server, spec, dir));
    // Good for this round alone: the next push_back may move the elements of `started`.
    Node& node = started.back();
    const SteadyClock::time_point t0 = node.process->started();
    // The lookups begin right after the start, ahead of any wait for the node's output, so reading
    // its identity cannot delay the sighting.
    Sighting seen = client.poll_shard(kCluster, shard, t0 + 30s, 3s);

    node_identity(node, SteadyClock::now() + 5s);
    if (!seen.record_at && !seen.provider_at) {
      throw node.process->failure("the client found no announcement of shard " + std::to_string(shard) +
                                  " within 30 s of the start (" + std::to_string(seen.record_lookups) + " record and " +
                                  std::to_string(seen.provider_lookups) +
                                  " provider lookups; last error: " + seen.last_error + ")");
    }
    if (seen.record_at && seen.record_peer != node.peer_id) {
      g_notes.push_back("shard " + std::to_string(shard) + ": the record names " + seen.record_peer + ", not " +
                        node.peer_id);
    }
    if (seen.provider_at && seen.provider_peer != node.peer_id) {
      g_notes.push_back("shard " + std::to_string(shard) + ": the provider found is " + seen.provider_peer + ", not " +
                        node.peer_id);
    }
    // max() stands for not seen, so the smaller of the two is a real sighting; the test above has
    // ruled out that both are missing.
    const SteadyClock::time_point first = std::min(seen.record_at.value_or(SteadyClock::time_point::max()),
                                                   seen.provider_at.value_or(SteadyClock::time_point::max()));
    readable.push_back(ms_between(t0, first));
    if (seen.record_at) by_record.push_back(ms_between(t0, *seen.record_at));
    if (seen.provider_at) by_provider.push_back(ms_between(t0, *seen.provider_at));

    // The trailing space makes the line match the whole peer id and not just a beginning of it.
    const std::string processed =
        "[DISCOVERY] Processed shard " + std::to_string(shard) + " from " + node.peer_id + " ";
    // The line was stamped by the reader's Child when it arrived, so the time is right even though
    // this wait starts after the lookups have ended.
    if (auto line = reader.process->wait_prefix(processed, t0 + 15s, reader_from)) {
      by_reader.push_back(ms_between(t0, line->at));
    } else {
      g_notes.push_back("round " + std::to_string(r + 1) + ": the reader printed no \"" + processed +
                        "...\" line within 15 s");
    }
    // node_identity has already waited for this line, so a deadline of now is enough to find it.
    if (auto line = node.process->wait_prefix("Local peer id: ", SteadyClock::now())) {
      peer_id_line.push_back(ms_between(t0, line->at));
    }
    if (auto line = node.process->wait_prefix("[SHARD] ✓ Announced shard " + std::to_string(shard) + " in the DHT",
                                              SteadyClock::now() + 5s)) {
      announced.push_back(ms_between(t0, line->at));
    }
    // The temporary strings behind c_str() live until the end of the full expression, and so
    // through the printf call.
    std::printf(
        "  round %d: readable after %.1f ms (record %s, provider %s; %zu + %zu lookups of %.1f ms on average)\n", r + 1,
        readable.back(),
        seen.record_at ? (std::to_string(std::lround(ms_between(t0, *seen.record_at))) + " ms").c_str() : "not seen",
        seen.provider_at ? (std::to_string(std::lround(ms_between(t0, *seen.provider_at))) + " ms").c_str()
                         : "not seen",
        seen.record_lookups, seen.provider_lookups,
        seen.lookup_ms_total /
            static_cast<double>(std::max<std::size_t>(1, seen.record_lookups + seen.provider_lookups)));
    std::fflush(stdout);
  }
  std::printf("  readable by a client lookup:     %s  (target <= 1000 ms)\n", min_median_max_ms(readable).c_str());
  std::printf("    through the record:            %s\n", min_median_max_ms(by_record).c_str());
  std::printf("    through the provider records:  %s\n", min_median_max_ms(by_provider).c_str());
  std::printf("  reader's \"Processed shard\" line: %s\n", min_median_max_ms(by_reader).c_str());
  std::printf("  new node's own lines: peer id %s; \"Announced shard\" %s\n", min_median_max_ms(peer_id_line).c_str(),
              min_median_max_ms(announced).c_str());
  // When an exception skips this line, the destructors of the nodes in `started` stop the
  // processes instead.
  for (Node& node : started) node.process->stop();
}

// ---------------------------------------------------------------------------
// 2. Command round trip

// A client of its own, which has not joined the DHT: its only connection is
// the one it dials.
void part_rtt(Node& target, int commands) {
  Client client;
  // A tenth of the commands, but at least 20 and at most 200: 50 commands give 20, 1000 give 100,
  // and 2000 or more give 200.
  const int warmup = std::min(200, std::max(20, commands / 10));
  std::printf(
      "command round trip (GET_CAPABILITIES over one held QUIC connection, %d after %d warm-up, "
      "target p50 <= 1 ms):\n",
      commands, warmup);
  std::fflush(stdout);
  // The two readings enclose the dial and the warm-up too. That is why the node's CPU time is
  // divided by warm-up plus commands below, and the client's by the commands alone.
  const ProcFigures before = target.process->figures();
  RttFigures f = client.round_trips(target.quic_address + "/p2p/" + target.peer_id, warmup, commands);
  const ProcFigures after = target.process->figures();
  std::printf(
      "  p50 %.0f us, p99 %.0f us, max %.0f us, mean %.0f us; %.0f commands/s (%zu answered, %zu failed)  "
      "(target p50 <= 1000 us)\n",
      percentile(f.micros, 0.5), percentile(f.micros, 0.99), percentile(f.micros, 1.0),
      f.micros.empty() ? 0.0
                       : std::accumulate(f.micros.begin(), f.micros.end(), 0.0) / static_cast<double>(f.micros.size()),
      static_cast<double>(commands) / f.seconds, f.micros.size(), f.failures);
  std::printf("  CPU per command: node %.0f us (warm-up included), client %.0f us; one connection throughout: %s\n",
              1e6 * (after.cpu_seconds - before.cpu_seconds) / static_cast<double>(warmup + commands),
              1e6 * f.client_cpu_seconds / static_cast<double>(commands),
              f.one_connection ? "yes"
                               : ("NO (" + std::to_string(f.connections_at_start) + " after dialling, " +
                                  std::to_string(f.connections_at_end) + " at the end)")
                                     .c_str());
  if (f.failures > 0) g_notes.push_back(std::to_string(f.failures) + " commands failed; the first: " + f.first_failure);
  if (!f.one_connection) g_notes.push_back("the command connection was not held throughout");
}

// ---------------------------------------------------------------------------
// 3. Seeding to three downloaders

// The resident memory of some processes, read every 50 ms, so that a peak
// can be placed in time.
class RssSampler {
 public:
  struct Sample {
    SteadyClock::time_point at;
    long rss_kib;
  };
  // `pids_` is declared before `samples_` and so is set first; the size is read from the member
  // because the parameter has been moved from.
  explicit RssSampler(std::vector<pid_t> pids) : pids_(std::move(pids)), samples_(pids_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < pids_.size(); ++i) samples_[i].push_back({now, read_proc(pids_[i]).rss_kib});
        // A peak that falls between two rounds of readings is missed. The seeding part therefore
        // shows the sampled values next to the peak from the process figures.
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~RssSampler() { finish(); }
  // Has to be called before peak_kib, because `samples_` has no lock and the thread appends to it.
  // A second call changes nothing, so the destructor can follow an explicit one.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The largest sample of process `i` taken in [from, to).
  long peak_kib(std::size_t i, SteadyClock::time_point from, SteadyClock::time_point to) const {
    // Stays 0 when no sample falls in the interval. As the end is excluded, a sample taken exactly
    // at a split time counts for the later interval alone.
    long peak = 0;
    for (const Sample& s : samples_[i]) {
      if (s.at >= from && s.at < to) peak = std::max(peak, s.rss_kib);
    }
    return peak;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::vector<Sample>> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void part_seed(const Settings& s, const Server& server, std::uint64_t size) {
  constexpr int kDownloaders = 3;
  std::printf("seeding %s to %d downloaders at once (all started together, shard 0):\n", mb_text(size).c_str(),
              kDownloaders);
  std::fflush(stdout);
  const auto space = fs::space(s.work);
  // Room for the original and three copies, half a copy to spare and 256 MiB: the default of 1 GiB
  // needs 4.75 GiB, printed as 4864.0 MB.
  const std::uint64_t needed = size * (kDownloaders + 1) + size / 2 + (256ull << 20);
  if (space.available < needed) {
    throw Failure("not enough disk in " + s.work.string() + ": " + mb_text(space.available) + " free, " +
                  mb_text(needed) + " needed; give a smaller --seed-bytes");
  }
  NodeSpec spec{"seeder", "bench-seed", 0, 4, 32};
  const fs::path seeder_dir = make_node_dir(s, "seeder");
  const fs::path original = seeder_dir / "shards" / "shard-0.gguf";
  const auto write_start = SteadyClock::now();
  write_random_file(original, size, 0x5eed);
  const double write_s = ms_between(write_start, SteadyClock::now()) / 1000;
  std::printf("  shard file written in %.2f s (pseudo-random bytes; it stays in the page cache)\n", write_s);

  Node seeder = start_node(s, server, spec, seeder_dir);
  node_identity(seeder, SteadyClock::now() + 20s);
  wait_announced(seeder, 0, SteadyClock::now() + 30s);
  // Without this wait a downloader could look for holders before the seeder is announced as one,
  // and its time would then include part of the seeder's start.
  if (!seeder.process->wait_prefix("[SHARD] ✓ Announced as holder of shard 0", SteadyClock::now() + 30s)) {
    throw seeder.process->failure("the seeder did not announce itself as holder of shard 0 in time");
  }
  // Read after the announcements and before a downloader exists, so the CPU difference printed at
  // the end leaves out the seeder's start-up.
  const ProcFigures seeder_before = seeder.process->figures();

  std::vector<Node> downloaders;
  for (int i = 0; i < kDownloaders; ++i) {
    NodeSpec d = spec;
    d.label = "downloader-" + std::to_string(i + 1);
    downloaders.push_back(start_node(s, server, d, make_node_dir(s, d.label)));
  }
  std::vector<pid_t> pids;
  for (Node& d : downloaders) pids.push_back(d.process->pid());
  RssSampler sampler(pids);
  // Bounded by a generous rate: a minute plus 4 MB/s.
  const auto deadline = SteadyClock::now() + 60s + std::chrono::seconds(size / (4ull << 20));
  // The deadline above is one for all three: for 1 GiB it is 60 + 1024 / 4 = 316 s. This start is
  // the origin of the aggregate rate, as the downloaders are started one after another.
  const SteadyClock::time_point first_start = downloaders.front().process->started();
  std::vector<double> seconds(kDownloaders);
  std::vector<std::string> holders(kDownloaders);
  SteadyClock::time_point last_done = first_start;
  // The downloaders are waited for in turn although they run at the same time. That does not
  // distort the figures, because each line was stamped by its own reader thread when it arrived.
  for (int i = 0; i < kDownloaders; ++i) {
    Node& d = downloaders[static_cast<std::size_t>(i)];
    node_identity(d, SteadyClock::now() + 20s);
    auto saved = d.process->wait_prefix("[TORRENT] ✓✓✓ File saved successfully", deadline);
    if (!saved) {
      throw d.process->failure(
          "no \"File saved successfully\" line within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline - first_start).count()) +
          " s of the start");
    }
    seconds[static_cast<std::size_t>(i)] = ms_between(d.process->started(), saved->at) / 1000;
    last_done = std::max(last_done, saved->at);
    for (const Line& l : d.process->lines_matching(
             [](const std::string& t) { return t.rfind("[TORRENT] Fetching shard 0 from holder ", 0) == 0; })) {
      std::string holder = l.text.substr(std::string("[TORRENT] Fetching shard 0 from holder ").size());
      std::string name = holder == seeder.peer_id ? "the seeder" : holder;
      for (int j = 0; j < kDownloaders; ++j) {
        if (holder == downloaders[static_cast<std::size_t>(j)].peer_id) name = "downloader " + std::to_string(j + 1);
      }
      holders[static_cast<std::size_t>(i)] += (holders[static_cast<std::size_t>(i)].empty() ? "" : ", then ") + name;
    }
  }
  // The sampler has to be at rest before peak_kib is used. The figures of the processes are read
  // here while they still run, ahead of the stop() calls at the end.
  sampler.finish();
  const ProcFigures seeder_after = seeder.process->figures();
  std::vector<ProcFigures> downloader_figures;
  for (Node& d : downloaders) downloader_figures.push_back(d.process->figures());

  for (int i = 0; i < kDownloaders; ++i) {
    Node& d = downloaders[static_cast<std::size_t>(i)];
    const double t = seconds[static_cast<std::size_t>(i)];
    // Compared after all downloads are over, so that reading these files does not slow a transfer
    // that is being timed.
    const std::string mismatch = compare_files(original, d.shards_dir / "shard-0.gguf");
    const auto failures =
        d.process->lines_matching([](const std::string& t) { return t.rfind("[TORRENT] ✗", 0) == 0; });
    // Where the peak falls: while pieces arrive, or in the check and write
    // that follow the last piece.
    const auto all_in = d.process->wait_prefix("[TORRENT] ✓✓✓ All pieces downloaded", SteadyClock::now());
    // If the line is missing, the split lies at the end of time: all samples then count as taken
    // while pieces arrived, and the second interval is empty and gives 0.
    const auto split = all_in ? all_in->at : SteadyClock::time_point::max();
    const double arriving_mb =
        static_cast<double>(sampler.peak_kib(static_cast<std::size_t>(i), SteadyClock::time_point::min(), split)) /
        1024;
    const double after_mb =
        static_cast<double>(sampler.peak_kib(static_cast<std::size_t>(i), split, SteadyClock::time_point::max())) /
        1024;
    std::printf(
        "  downloader %d: %.2f s from start to file saved, %.1f MB/s; peak RSS %.1f MB (sampled: %.1f MB "
        "while pieces arrived, %.1f MB after the last); from %s; %s\n",
        i + 1, t, static_cast<double>(size) / kMB / t,
        static_cast<double>(downloader_figures[static_cast<std::size_t>(i)].peak_rss_kib) / 1024, arriving_mb, after_mb,
        holders[static_cast<std::size_t>(i)].empty() ? "(no holder line)"
                                                     : holders[static_cast<std::size_t>(i)].c_str(),
        mismatch.empty() ? "verified (byte-identical)" : ("VERIFICATION FAILED: " + mismatch).c_str());
    if (!mismatch.empty()) g_notes.push_back(d.process->label() + ": the file differs from the seeder's: " + mismatch);
    if (!failures.empty()) {
      g_notes.push_back(d.process->label() + " printed " + std::to_string(failures.size()) +
                        " torrent failure line(s); the first: " + failures.front().text);
    }
  }
  // Includes start-up and the search for a holder, not just the transfer: three files of 1 GiB
  // within 12 s give 256 MB/s.
  const double all_s = ms_between(first_start, last_done) / 1000;
  std::printf("  aggregate: %.1f MB/s (%d x %s in %.2f s, until the last file was saved)\n",
              kDownloaders * static_cast<double>(size) / kMB / all_s, kDownloaders, mb_text(size).c_str(), all_s);
  std::printf("  seeder: peak RSS %.1f MB; CPU %.2f s during the transfers (%.2f s since its start)\n",
              static_cast<double>(seeder_after.peak_rss_kib) / 1024,
              seeder_after.cpu_seconds - seeder_before.cpu_seconds, seeder_after.cpu_seconds);
  for (Node& d : downloaders) d.process->stop();
  seeder.process->stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Looks for the programs one directory above this one's: run as `build/bench/shard_node_bench`,
  // it defaults to `build/server` once the `..` has been folded away.
  const fs::path build = fs::path(argv[0]).parent_path() / "..";
  std::string server_path = (build / "server").lexically_normal().string();
  std::string shard_path = (build / "shard_listener").lexically_normal().string();
  int rounds = 5, commands = 2000;
  std::uint64_t seed_bytes = 1ull << 30;
  std::string only, work_dir = fs::temp_directory_path().string(), logs;
  CLI::App app{"Shard node figures: start to readable record, command round trip, seeding", "shard_node_bench"};
  app.add_option("--server", server_path, "path of the server executable")->capture_default_str();
  app.add_option("--shard-listener", shard_path, "path of the shard_listener executable")->capture_default_str();
  app.add_option("--rounds", rounds, "nodes started for the start-to-record figure")
      ->capture_default_str()
      ->check(CLI::Range(1, 200));
  app.add_option("--commands", commands, "commands timed for the round-trip figure")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000000));
  app.add_option("--seed-bytes", seed_bytes, "size of the seeded shard file")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{64} << 30));
  app.add_option("--only", only, "run one part: start, rtt or seed")->check(CLI::IsMember({"start", "rtt", "seed"}));
  app.add_option("--work-dir", work_dir, "where the temporary directories go")->capture_default_str();
  app.add_option("--logs", logs, "a directory to keep every program's output in (kept)");
  CLI11_PARSE(app, argc, argv);
  // Writing to a closed pipe then returns an error and does not end the bench. An ignored signal
  // stays ignored across exec, so the programs started later inherit this.
  signal(SIGPIPE, SIG_IGN);
  // The programs start in directories of their own.
  server_path = fs::absolute(server_path).lexically_normal().string();
  shard_path = fs::absolute(shard_path).lexically_normal().string();

  const bool run_start = only.empty() || only == "start";
  const bool run_rtt = only.empty() || only == "rtt";
  const bool run_seed = only.empty() || only == "seed";
  int failed = 0;
  // Called from the catch blocks: it counts the failure for the exit status and lets the run go on
  // to what comes next.
  auto report = [&failed](const char* part, const std::exception& e) {
    ++failed;
    std::printf("  %s FAILED: %s\n", part, e.what());
    std::fflush(stdout);
  };

  try {
    // Declared first in this block and so destroyed last: the server and the nodes are stopped
    // before their directories are removed.
    TempDir work(work_dir);
    Settings settings{server_path, shard_path, work.path(), std::nullopt};
    if (!logs.empty()) {
      fs::create_directories(logs);
      settings.log_dir = fs::absolute(logs);
    }
    Server server = start_server(settings);
    std::printf("bootstrap node: %s\n", server.address.c_str());

    if (run_start || run_rtt) {
      // Used by the start part alone, since part_rtt makes a client of its own; with `--only rtt`
      // it stays null.
      std::unique_ptr<Client> client;
      std::optional<Node> reader;
      // Shard 0 is the reader's; the nodes started in part 1 take 1..rounds.
      const std::uint32_t total = static_cast<std::uint32_t>(std::max(4, rounds + 1));
      // One shard more than there are rounds, but at least 4, and no fewer layers than shards: 5
      // rounds give 6 shards and 32 layers, 200 rounds give 201 of each.
      NodeSpec reader_spec{"reader", kCluster, 0, total, std::max<std::uint32_t>(32, total)};
      try {
        if (run_start) {
          client = std::make_unique<Client>();
          // Joining is done before the first round, so its duration is not part of the times
          // measured there.
          client->join(server.address);
        }
        const fs::path dir = make_node_dir(settings, "reader");
        write_random_file(dir / "shards" / "shard-0.gguf", 64 * 1024, 0);
        reader = start_node(settings, server, reader_spec, dir);
        node_identity(*reader, SteadyClock::now() + 20s);
        wait_announced(*reader, 0, SteadyClock::now() + 30s);
      } catch (const std::exception& e) {
        report("setting up the client and the reader", e);
      }
      if (reader && run_start) {
        try {
          part_start(settings, server, *client, reader_spec, *reader, rounds);
        } catch (const std::exception& e) {
          report("start to readable record", e);
        }
      }
      if (reader && run_rtt) {
        try {
          part_rtt(*reader, commands);
        } catch (const std::exception& e) {
          report("command round trip", e);
        }
      }
      if (reader) reader->process->stop();
      client.reset();
    }
    if (run_seed) {
      try {
        part_seed(settings, server, seed_bytes);
      } catch (const std::exception& e) {
        report("seeding", e);
      }
    }
    server.process->stop();
  } catch (const std::exception& e) {
    report("setting up", e);
  }
  if (!g_notes.empty()) {
    std::printf("notes:\n");
    for (const std::string& note : g_notes) std::printf("  - %s\n", note.c_str());
  }
  // Only what went through `report` changes the exit status; notes by themselves leave it at 0.
  return failed == 0 ? 0 : 1;
}
