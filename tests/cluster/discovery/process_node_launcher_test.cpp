// The launcher that runs shard nodes as child processes, tried on small shell
// scripts standing in for the node: each records its arguments to a file and
// reports on a FIFO that it is up (and, in some, that it got SIGTERM or which
// process it started), so that every wait here is on an event with a
// time-out.

#include "cluster/discovery/process_node_launcher.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cluster/discovery/node_spawning.hpp"
#include "cluster/process_watch.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::process_ends_within;
using testing::read_file;
using testing::TempDir;

constexpr auto kEventLimit = 10s;

// Lines the scripts write to a FIFO, read with a time-out.
class ReportFifo {
 public:
  explicit ReportFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    read_fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Our own write end keeps the FIFO from reporting "no writers" between
    // two scripts, so waiting on it never spins.
    if (read_fd_ >= 0) keep_open_fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReportFifo() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (keep_open_fd_ >= 0) ::close(keep_open_fd_);
  }
  ReportFifo(const ReportFifo&) = delete;
  ReportFifo& operator=(const ReportFifo&) = delete;

  bool ok() const { return read_fd_ >= 0 && keep_open_fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // True once `line` has arrived (now or earlier) within `limit`.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) {
    return wait_for_prefix(line + "\n", limit).has_value();
  }

  // The first line (without its end) that starts with `prefix`, waiting up
  // to `limit` for it.
  std::optional<std::string> wait_for_prefix(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& line : lines_) {
        if ((line + "\n").rfind(prefix, 0) == 0) return line;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{read_fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending_.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
  }

 private:
  std::filesystem::path path_;
  int read_fd_ = -1;
  int keep_open_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// True when `pid` is no child of ours any more and no process at all: it was
// reaped, not left a zombie.
bool reaped(std::int64_t pid) {
  const bool not_our_child = ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1 && errno == ECHILD;
  return not_our_child && !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ProcessNodeLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reports.ok()); }

  // A stand-in for the node: records "$0" and its arguments in
  // args-{pid}, runs `before`, reports "ready {pid}", then runs `after`.
  std::filesystem::path script(const std::string& name, const std::string& before,
                               const std::string& after) const {
    return dir.write_script(name, "report='" + reports.path().string() + "'\n" +
                                      "printf '%s\\n' \"$0\" \"$@\" > '" + dir.path().string() +
                                      "/args-'$$\n" + before + "\n" +
                                      "echo \"ready $$\" > \"$report\"\n" + after);
  }
  // Stays up until it is killed.
  std::filesystem::path staying_node() const { return script("staying.sh", "", "exec sleep 600"); }

  NodeSpawner spawner_for(const std::filesystem::path& program, std::string bootstrap = "") const {
    return NodeSpawner::create(program.string(), (dir.path() / "shard files").string(), 9400, 4,
                               "test-cluster", std::move(bootstrap));
  }

  // The arguments the node with `pid` was started with, "$0" first.
  std::vector<std::string> recorded_args(std::int64_t pid) const {
    return lines_of(read_file(dir.path() / ("args-" + std::to_string(pid))));
  }

  // Waits until the node with `pid` reports it is up.
  bool up(std::int64_t pid) { return reports.wait_for("ready " + std::to_string(pid), kEventLimit); }

  TempDir dir;
  ReportFifo reports{dir.path() / "reports"};
};

TEST_F(ProcessNodeLauncherTest, StartsTheNodeWithItsOptionsAndTheExtraArguments) {
  const std::filesystem::path program = staying_node();
  const std::string shards_dir = (dir.path() / "shard files").string();
  struct Case {
    std::string bootstrap;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001",
       {program.string(), "--shard-id", "2", "--shards-dir", shards_dir, "--cluster", "test-cluster",
        "--port", "9401", "--bootstrap", "/ip4/127.0.0.1/tcp/4001", "--total-shards", "3",
        "--model-name", "llama-8b"}},
      // Without a bootstrap address the node keeps its own default.
      {"",
       {program.string(), "--shard-id", "2", "--shards-dir", shards_dir, "--cluster", "test-cluster",
        "--port", "9401", "--total-shards", "3", "--model-name", "llama-8b"}},
  };

  ProcessNodeLauncher launcher(
      ProcessNodeLauncherSettings{{"--total-shards", "3", "--model-name", "llama-8b"}, std::nullopt, 5s});
  for (const Case& c : cases) {
    SCOPED_TRACE("bootstrap '" + c.bootstrap + "'");
    const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(program, c.bootstrap), 2, 9401);
    ASSERT_TRUE(pid.ok()) << pid.error_message();
    ASSERT_TRUE(up(*pid));
    EXPECT_EQ(recorded_args(*pid), c.expected);
    EXPECT_FALSE(launcher.has_exited(*pid));

    launcher.stop(*pid);
    EXPECT_TRUE(reaped(*pid));
    EXPECT_TRUE(launcher.has_exited(*pid));
  }
}

TEST_F(ProcessNodeLauncherTest, NodeThatEndsByItselfIsReapedAndRemembered) {
  ProcessNodeLauncher launcher;
  const auto program = script("ending.sh", "", "exit 3");
  const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(program), 0, 9400);
  ASSERT_TRUE(pid.ok()) << pid.error_message();
  ASSERT_TRUE(up(*pid));
  ASSERT_TRUE(process_ends_within(static_cast<pid_t>(*pid), kEventLimit));

  EXPECT_TRUE(launcher.has_exited(*pid));
  EXPECT_TRUE(reaped(*pid));
  // Asking again, or stopping it, is safe and changes nothing.
  EXPECT_TRUE(launcher.has_exited(*pid));
  launcher.stop(*pid);
  EXPECT_TRUE(launcher.has_exited(*pid));
}

TEST_F(ProcessNodeLauncherTest, StopAsksTheNodeToEndBeforeKillingIt) {
  // A grace far longer than the test may take: the node ends because it was
  // asked to, not because it was killed.
  ProcessNodeLauncher launcher(ProcessNodeLauncherSettings{{}, std::nullopt, 30s});
  const auto program = script("polite.sh", "trap 'echo \"term $$\" > \"$report\"; exit 0' TERM",
                              "sleep 600 & wait");
  const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(program), 0, 9400);
  ASSERT_TRUE(pid.ok()) << pid.error_message();
  ASSERT_TRUE(up(*pid));

  launcher.stop(*pid);
  EXPECT_TRUE(reports.wait_for("term " + std::to_string(*pid), kEventLimit));
  EXPECT_TRUE(reaped(*pid));
}

TEST_F(ProcessNodeLauncherTest, StopKillsANodeThatIgnoresTermWithWhatItStarted) {
  ProcessNodeLauncher launcher(ProcessNodeLauncherSettings{{}, std::nullopt, 200ms});
  const auto program =
      script("stubborn.sh", "trap '' TERM", "sleep 600 &\necho \"child $$ $!\" > \"$report\"\nwait");
  const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(program), 0, 9400);
  ASSERT_TRUE(pid.ok()) << pid.error_message();
  const std::optional<std::string> child = reports.wait_for_prefix("child " + std::to_string(*pid) + " ", kEventLimit);
  ASSERT_TRUE(child.has_value());
  const pid_t grandchild = std::stoi(child->substr(child->rfind(' ') + 1));

  launcher.stop(*pid);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_TRUE(launcher.has_exited(*pid));
  // The sleep it started ignores SIGTERM as well; it ends with its group.
  EXPECT_TRUE(process_ends_within(grandchild, kEventLimit));
}

TEST_F(ProcessNodeLauncherTest, ProgramThatCannotRunIsAnErrorAtStart) {
  const auto not_executable = dir.write_file("plain.sh", "#!/bin/sh\nexit 0\n");
  std::filesystem::create_directories(dir.path() / "a directory");
  struct Case {
    std::string program;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "missing").string(), "No such file or directory"},
      {not_executable.string(), "Permission denied"},
      {(dir.path() / "a directory").string(), "Permission denied"},
      {"corvane-no-such-program-anywhere", "not found on PATH"},
  };
  ProcessNodeLauncher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(c.program), 0, 9400);
    ASSERT_FALSE(pid.ok());
    EXPECT_NE(pid.error_message().find(c.program), std::string::npos) << pid.error_message();
    EXPECT_NE(pid.error_message().find(c.reason), std::string::npos) << pid.error_message();
  }
  NodeSpawner no_program = spawner_for("");
  EXPECT_FALSE(launcher.start(no_program, 0, 9400).ok());
}

TEST_F(ProcessNodeLauncherTest, LogFileCollectsBothStreamsAndIsAppendedTo) {
  const std::filesystem::path log_dir = dir.path() / "logs" / "nodes";
  ProcessNodeLauncher launcher(ProcessNodeLauncherSettings{{}, log_dir, 5s});
  // A descriptor of ours that was left inheritable (a listening socket, say)
  // must not stay open in a node that may outlive us.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const std::string fd = "/proc/$$/fd/" + std::to_string(inheritable);
  // Standard input is empty, not the test's own.
  const auto program = script("talking.sh",
                              "echo \"out $2\"\necho \"err $2\" >&2\n"
                              "if read line; then echo \"stdin: $line\"; else echo 'stdin: end'; fi\n"
                              "if [ -e " + fd + " ]; then echo 'inherited'; else echo 'not inherited'; fi",
                              "exit 0");
  for (int run = 0; run < 2; ++run) {
    const p2p::Result<std::int64_t> pid = launcher.start(spawner_for(program), 4, 9404);
    ASSERT_TRUE(pid.ok()) << pid.error_message();
    ASSERT_TRUE(up(*pid));
    ASSERT_TRUE(process_ends_within(static_cast<pid_t>(*pid), kEventLimit));
    EXPECT_TRUE(launcher.has_exited(*pid));
  }
  ::close(inheritable);
  const std::filesystem::path log = log_dir / "shard-4-port-9404.log";
  EXPECT_EQ(launcher.log_file(4, 9404), log);
  const std::string one_run = "out 4\nerr 4\nstdin: end\nnot inherited\n";
  EXPECT_EQ(read_file(log), one_run + one_run);
}

TEST_F(ProcessNodeLauncherTest, DestructorStopsEveryNodeStillRunning) {
  const auto staying = staying_node();
  const auto stubborn =
      script("stubborn.sh", "trap '' TERM", "sleep 600 &\necho \"child $$ $!\" > \"$report\"\nwait");
  std::int64_t staying_pid = 0;
  std::int64_t stubborn_pid = 0;
  pid_t grandchild = 0;
  {
    ProcessNodeLauncher launcher(ProcessNodeLauncherSettings{{}, std::nullopt, 200ms});
    const p2p::Result<std::int64_t> first = launcher.start(spawner_for(staying), 0, 9400);
    const p2p::Result<std::int64_t> second = launcher.start(spawner_for(stubborn), 1, 9401);
    ASSERT_TRUE(first.ok()) << first.error_message();
    ASSERT_TRUE(second.ok()) << second.error_message();
    staying_pid = *first;
    stubborn_pid = *second;
    ASSERT_TRUE(up(staying_pid));
    const auto child = reports.wait_for_prefix("child " + std::to_string(stubborn_pid) + " ", kEventLimit);
    ASSERT_TRUE(child.has_value());
    grandchild = std::stoi(child->substr(child->rfind(' ') + 1));
  }
  EXPECT_TRUE(reaped(staying_pid));
  EXPECT_TRUE(reaped(stubborn_pid));
  EXPECT_TRUE(process_ends_within(grandchild, kEventLimit));
}

TEST_F(ProcessNodeLauncherTest, SpawnerStartsReapsAndStopsRealNodes) {
  // The node for shard 1 ends by itself once it is up.
  const auto program = script("node.sh", "", "case \"$2\" in 1) exit 0 ;; esac\nexec sleep 600");
  NodeSpawner spawner = spawner_for(program, "/ip4/127.0.0.1/tcp/4001");
  ProcessNodeLauncher launcher;

  for (std::uint32_t shard : {0u, 1u}) {
    const auto outcome = spawn_node_for_shard(spawner, launcher, shard, 4);
    ASSERT_TRUE(outcome.ok()) << outcome.error_message();
    EXPECT_EQ(*outcome, SpawnOutcome::Started);
  }
  const auto again = spawn_node_for_shard(spawner, launcher, 0, 4);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, SpawnOutcome::AlreadyRunning);

  auto nodes = spawner.processes->snapshot();
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& [shard, node] : nodes) {
    SCOPED_TRACE("shard " + std::to_string(shard));
    ASSERT_TRUE(up(node.process_id));
    const std::vector<std::string> args = recorded_args(node.process_id);
    ASSERT_GE(args.size(), 9u);
    EXPECT_EQ(args[2], std::to_string(shard));
    EXPECT_EQ(args[8], std::to_string(node.port));
  }
  EXPECT_EQ(nodes.at(0).port, 9400u);
  EXPECT_EQ(nodes.at(1).port, 9401u);

  const std::int64_t ended = nodes.at(1).process_id;
  ASSERT_TRUE(process_ends_within(static_cast<pid_t>(ended), kEventLimit));
  EXPECT_EQ(reap_spawned_nodes(spawner, launcher), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(reaped(ended));

  // The port the ended node held is free again.
  const auto replacement = spawn_node_for_shard(spawner, launcher, 2, 4);
  ASSERT_TRUE(replacement.ok()) << replacement.error_message();
  EXPECT_EQ(*replacement, SpawnOutcome::Started);
  nodes = spawner.processes->snapshot();
  ASSERT_EQ(nodes.count(2), 1u);
  EXPECT_EQ(nodes.at(2).port, 9401u);
  ASSERT_TRUE(up(nodes.at(2).process_id));

  EXPECT_EQ(stop_spawned_nodes(spawner, launcher), 2u);
  EXPECT_TRUE(spawner.processes->snapshot().empty());
  for (const auto& [shard, node] : nodes) EXPECT_TRUE(reaped(node.process_id)) << "shard " << shard;

  // A program that cannot run leaves nothing in the map.
  NodeSpawner broken = spawner_for(dir.path() / "missing");
  EXPECT_FALSE(spawn_node_for_shard(broken, launcher, 0, 4).ok());
  EXPECT_TRUE(broken.processes->snapshot().empty());
}

}  // namespace
}  // namespace corvane
