// Our `shard_listener` in a cluster whose meeting point is our `server`, all
// on 127.0.0.1: shard nodes announce themselves and find every holder of
// every shard, notice a holder that stopped announcing, and fetch a missing
// shard file from a holder. js-libp2p peers talk to them over the JSON
// command protocol: shard_peer.mjs dials a node directly, and
// shard_client_peer.mjs joins through the server and finds nodes by their
// provider records, then has them load shards, run inference tasks (through
// the fake llama-cli), time out, refuse a full queue, refuse peers outside
// their allow list and answer bad commands with errors. SIGTERM ends a node
// cleanly, killing the llama-cli runs in hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "cluster/node/identity_file.hpp"
#include "interop_support.hpp"
#include "libp2p/core/peer_id.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kClusterLimit = 45s;
// Every node re-announces at this period; a holder is dropped after two
// periods without an announcement.
constexpr auto kRefresh = 2s;
constexpr const char* kCluster = "interop";

std::string shard_binary() { return std::string(CORVANE_BINARY_DIR) + "/shard_listener"; }
std::string fake_llama_cli() { return std::string(CORVANE_BINARY_DIR) + "/tests/fake_llama_cli"; }

std::string after(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line) return {};
  auto at = line->find(prefix);
  return at == std::string::npos ? std::string() : line->substr(at + prefix.size());
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// The index of the first line of `process` containing `needle`, if any.
std::optional<std::size_t> line_index(const ChildProcess& process, const std::string& needle) {
  const auto& lines = process.lines();
  auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
  if (it == lines.end()) return std::nullopt;
  return static_cast<std::size_t>(it - lines.begin());
}

// Whether `process` printed a line containing `needle`, already or within `limit`.
bool printed(ChildProcess& process, const std::string& needle, std::chrono::milliseconds limit) {
  return line_index(process, needle).has_value() || process.wait_for_line(needle, limit).has_value();
}

std::string tail_of(const ChildProcess& process) {
  std::string text;
  const auto& lines = process.lines();
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

// Members read leniently, so that a wrong answer fails an expectation rather
// than throwing: null when absent, "" when not a text.
const json& member(const json& object, const std::string& key) {
  static const json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}
std::string text(const json& object, const std::string& key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}
double number(const json& object, const std::string& key) {
  const json& value = member(object, key);
  return value.is_number() ? value.get<double>() : -1.0;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Whether process `pid` (not our child) has ended, or ends within `limit`.
// A zombie has ended: nothing may reap it here.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

// The "{pid} {grandchild pid}" lines the fake llama-cli's "slow FILE" mode
// writes into a FIFO once both of its processes run.
class PidReports {
 public:
  explicit PidReports(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~PidReports() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidReports(const PidReports&) = delete;
  PidReports& operator=(const PidReports&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::optional<std::pair<pid_t, pid_t>> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left_until(deadline).count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      // A writer came and went with nothing more to say.
      if (n == 0 && buffer_.find('\n') == std::string::npos) return std::nullopt;
    }
    const std::string line = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, line.size() + 1);
    long child = 0, grandchild = 0;
    if (std::sscanf(line.c_str(), "%ld %ld", &child, &grandchild) != 2) return std::nullopt;
    return std::make_pair(static_cast<pid_t>(child), static_cast<pid_t>(grandchild));
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Reads the lines of `process` from index `from` on until each of `wanted`
// has been printed; fails when a holder other than `gone` is reported as
// left first, or when `limit` passes.
void expect_heard_again_without_departures(ChildProcess& process, std::size_t from, std::vector<std::string> wanted,
                                           const std::string& gone, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from; !wanted.empty(); ++i) {
    while (i >= process.lines().size()) {
      if (!process.read_line(left_until(deadline))) {
        std::string missing;
        for (const std::string& w : wanted) missing += "\n  " + w;
        ADD_FAILURE() << "not printed in time:" << missing << "\n" << tail_of(process);
        return;
      }
    }
    const std::string& line = process.lines()[i];
    if (line.find(" left: no announcement for ") != std::string::npos && line.find(gone) == std::string::npos) {
      ADD_FAILURE() << "a holder still alive was reported as gone: " << line << "\n" << tail_of(process);
      return;
    }
    std::erase_if(wanted, [&](const std::string& w) { return line.find(w) != std::string::npos; });
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "shard-cluster-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A shard node under a shell that reports its process id first (so that the
// test can signal it) and merges its standard error into the lines the test
// reads; the shell passes on its exit status.
struct RunningShard {
  std::unique_ptr<ChildProcess> process;
  pid_t pid = -1;
  std::string peer_id;
  std::string quic_address;  // on 127.0.0.1, with /p2p/<peer id>
  fs::path shards_dir;

  bool started() const { return pid > 0 && !quic_address.empty(); }
};

// A run of shard_client_peer.mjs: its JSON lines, read as they come.
class JsClient {
 public:
  JsClient(const std::string& bootstrap, const json& script)
      : process_(std::vector<std::string>{"node", "shard_client_peer.mjs", bootstrap, script.dump()}, js_peer_dir()) {
    if (auto started = next_event("started", 15s)) peer_ = text(*started, "peer");
  }

  const std::string& peer() const { return peer_; }

  // Reads events until one has the given "event" name.
  std::optional<json> next_event(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (; read_ < events_.size(); ++read_) {
        const json& e = events_[read_];
        if (text(e, "event") == name) return events_[read_++];
      }
      if (!read_one(left_until(deadline))) return std::nullopt;
    }
  }

  // Reads to the end of the run; false when it failed or overran `limit`.
  bool finish(std::chrono::milliseconds limit) {
    const bool done = next_event("done", limit).has_value();
    if (!done) ADD_FAILURE() << "the js client did not finish:\n" << transcript();
    return done;
  }

  // The answers to the step labelled `label`, in arrival order.
  std::vector<json> answers(const std::string& label) const {
    std::vector<json> found;
    for (const json& e : events_) {
      if (text(e, "event") == "answer" && text(e, "label") == label) found.push_back(e);
    }
    return found;
  }
  // The response of the step's single command; null, with a failure, when
  // there is none.
  json response(const std::string& label) const {
    std::vector<json> found = answers(label);
    if (found.size() != 1 || !member(found[0], "response").is_object()) {
      ADD_FAILURE() << "no single answer to step \"" << label << "\":\n" << transcript();
      return json();
    }
    return found[0]["response"];
  }
  // Where the step's first answer stands among all events.
  std::optional<std::size_t> position(const std::string& label) const {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (text(events_[i], "event") == "answer" && text(events_[i], "label") == label) return i;
    }
    return std::nullopt;
  }
  std::optional<json> event(const std::string& name) const {
    for (const json& e : events_) {
      if (text(e, "event") == name) return e;
    }
    return std::nullopt;
  }
  const std::vector<json>& events() const { return events_; }

  // The events so far (long ones cut short) and the client's stderr.
  std::string transcript() const {
    std::string all;
    for (const json& e : events_) all += e.dump().substr(0, 600) + "\n";
    return all + "stderr:\n" + process_.drain_stderr();
  }

 private:
  bool read_one(std::chrono::milliseconds limit) {
    auto line = process_.read_line(limit);
    if (!line) return false;
    json e = json::parse(*line, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return true;
    if (text(e, "event") == "error") ADD_FAILURE() << "js client error: " << text(e, "error");
    events_.push_back(std::move(e));
    return true;
  }

  mutable ChildProcess process_;
  std::string peer_;
  std::vector<json> events_;
  std::size_t read_ = 0;
};

// Steps of a client script.
json find_step(int shard, const std::string& peer = "") {
  json find{{"shard", shard}};
  if (!peer.empty()) find["peer"] = peer;
  return {{"find", find}};
}
json dial_step(const std::string& address) { return {{"dial", address}}; }
json command_step(const std::string& label, const std::string& name, json params = json::object(),
                  const std::string& from = "self") {
  return {{"label", label}, {"name", name}, {"params", std::move(params)}, {"from", from}};
}
json client_script(json steps) { return {{"cluster", kCluster}, {"steps", std::move(steps)}}; }

json inference_params(const fs::path& model, int timeout_seconds, const std::string& input = "hello") {
  return {{"task_type", "ai_inference"}, {"model_name", "tiny"}, {"model_path", model.string()},
          {"input_data", input},         {"max_tokens", 32},     {"timeout_seconds", timeout_seconds}};
}

class ShardClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.path.empty()); }

  void start_server() {
    server_ = corvane::testing::start_server();
    ASSERT_FALSE(server_.address.empty()) << "the server did not start";
  }

  // The shards directory of the node called `name` (created empty).
  fs::path dir(const std::string& name) {
    fs::path path = root_.path / name;
    fs::create_directories(path);
    return path;
  }

  // Puts a shard file of `size` bytes (after "GGUF") into `name`'s directory.
  fs::path put_shard_file(const std::string& name, int shard, std::size_t size = 60) {
    std::mt19937 random(static_cast<unsigned>(shard) + 1);
    std::string bytes = "GGUF";
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(random() & 0xff));
    fs::path path = dir(name) / ("shard-" + std::to_string(shard) + ".gguf");
    write_bytes(path, bytes);
    return path;
  }

  // A model file for the fake llama-cli: its first word chooses the behaviour.
  fs::path model_file(const std::string& name, const std::string& behaviour) {
    fs::path path = root_.path / name;
    write_bytes(path, behaviour + "\n");
    return path;
  }

  // Starts a node of the 3-shard, 30-layer model "tiny" in cluster "interop"
  // with `name`'s directory as its shards dir; without `shard` it has none.
  RunningShard& start_node(const std::string& name, std::optional<int> shard, std::vector<std::string> extra = {}) {
    RunningShard& s = nodes_.emplace_back();
    s.shards_dir = dir(name);
    // The shard id comes from the command line alone; tasks run the fake llama-cli.
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 & echo \"[TEST] pid $!\"; wait $!",
                                  "env", "-u", "LLAMA_SHARD_ID", "LLAMA_CPP_CLI=" + fake_llama_cli(),
                                  shard_binary(), "--bootstrap", server_.address, "--cluster", kCluster,
                                  "--total-shards", "3", "--total-layers", "30", "--model-name", "tiny",
                                  "--refresh-interval", std::to_string(kRefresh.count()), "--shards-dir",
                                  s.shards_dir.string()};
    if (shard) argv.insert(argv.end(), {"--shard-id", std::to_string(*shard)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.process = std::make_unique<ChildProcess>(std::move(argv));
    std::string pid = after(s.process->wait_for_line("[TEST] pid ", 10s), "[TEST] pid ");
    if (!pid.empty()) s.pid = static_cast<pid_t>(std::stol(pid));
    s.peer_id = after(s.process->wait_for_line("Local peer id: ", 10s), "Local peer id: ");
    std::string quic =
        after(s.process->wait_for_line("[SHARD] Listening on /ip4/127.0.0.1/udp/", 10s), "[SHARD] Listening on ");
    if (!quic.empty() && !s.peer_id.empty()) s.quic_address = quic + "/p2p/" + s.peer_id;
    if (!s.started()) ADD_FAILURE() << "shard node " << name << " did not start:\n" << tail_of(*s.process);
    return s;
  }

  // Shards 0, 1, 2 of the model, with a second holder of shard 1.
  void start_four_holders() {
    struct Plan {
      std::string name;
      int shard;
    };
    for (const Plan& plan : {Plan{"a", 0}, Plan{"b", 1}, Plan{"c", 1}, Plan{"d", 2}}) {
      put_shard_file(plan.name, plan.shard);
      ASSERT_TRUE(start_node(plan.name, plan.shard).started());
    }
  }

  // Every node of start_four_holders() announced itself and sees the whole
  // pipeline with both holders of shard 1.
  void expect_complete_pipeline_everywhere() {
    for (RunningShard& node : nodes_) {
      SCOPED_TRACE(node.peer_id);
      EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Announced as holder of shard ", kClusterLimit))
          << tail_of(*node.process);
      // Both holders of shard 1, whichever of them the shard's record names.
      for (const RunningShard* holder : {&nodes_[1], &nodes_[2]}) {
        EXPECT_TRUE(printed(*node.process,
                            "[DISCOVERY] Processed shard 1 from " + holder->peer_id + " (layers 10-20)", kClusterLimit))
            << tail_of(*node.process);
      }
      EXPECT_TRUE(printed(*node.process,
                          "[DISCOVERY] Pipeline 'interop': 3/3 shards, 4 replicas, complete: true, entry: true, exit: true",
                          kClusterLimit))
          << tail_of(*node.process);
    }
  }

  void expect_announced(RunningShard& node, int shard) {
    EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Announced as holder of shard " + std::to_string(shard),
                        kClusterLimit))
        << tail_of(*node.process);
  }

  // A node without a shard has reached the network.
  void expect_joined(RunningShard& node) {
    EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Joined through 1 bootstrap node", kClusterLimit))
        << tail_of(*node.process);
  }

  // SIGTERM ends the node with status 0 and its status line last.
  void expect_clean_stop(RunningShard& node) {
    SCOPED_TRACE(node.peer_id);
    ASSERT_EQ(::kill(node.pid, SIGTERM), 0);
    EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Stopped (SIGTERM): ", 10s)) << tail_of(*node.process);
    EXPECT_EQ(node.process->wait(10s), 0);
    ASSERT_FALSE(node.process->lines().empty());
    EXPECT_EQ(node.process->lines().back().rfind("[SHARD] ✓ Stopped (SIGTERM): ", 0), 0u)
        << node.process->lines().back();
  }

  std::string not_allowed(const std::string& peer) {
    return "Peer " + peer + " is not allowed to use this node (it is not in the node's allowed peers list)";
  }

  TempDir root_;
  RunningServer server_;
  std::deque<RunningShard> nodes_;
};

json expect_event(ChildProcess& peer, const std::string& name, std::chrono::milliseconds limit = 30s) {
  auto event = wait_for_js_event(peer, name, limit);
  if (!event) {
    ADD_FAILURE() << "js peer sent no \"" << name << "\" event; stderr:\n" << peer.drain_stderr();
    return json();
  }
  return *event;
}

TEST_F(ShardClusterTest, ShardNodesFindEveryHolderAndAnswerCommandsFromTheirAuthenticatedSender) {
  REQUIRE_JS_PEERS();
  ASSERT_NO_FATAL_FAILURE(start_server());
  ASSERT_NO_FATAL_FAILURE(start_four_holders());
  // The catalogue holds each node's shard file.
  EXPECT_TRUE(printed(*nodes_[0].process, "[TORRENT] ✓ Seeding primary shard: shard-0.gguf", 1s));
  expect_complete_pipeline_everywhere();

  // The shard's record names one holder of shard 1 at a time; the other one is
  // found as a provider of the shard key and asked for its announcement.
  for (RunningShard* node : {&nodes_[0], &nodes_[3]}) {
    SCOPED_TRACE(node->peer_id);
    EXPECT_TRUE(printed(*node->process, "[DISCOVERY] ✓ Announcement of shard 1 received from holder ", kClusterLimit))
        << tail_of(*node->process);
  }

  // Commands over the JSON protocol from a peer that is not ours.
  auto peer = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", "shard_peer.mjs", nodes_[0].quic_address, nodes_[1].peer_id}, js_peer_dir());
  std::string js_id = expect_event(*peer, "started").value("peer", "");
  ASSERT_FALSE(js_id.empty());

  json capabilities = expect_event(*peer, "capabilities");
  EXPECT_EQ(capabilities.value("envelope_from", ""), nodes_[0].peer_id) << capabilities.dump();
  const json response = capabilities.value("response", json::object());
  EXPECT_EQ(response.value("status", ""), "success") << capabilities.dump();
  EXPECT_EQ(response.value("command", ""), "GET_CAPABILITIES") << capabilities.dump();
  EXPECT_EQ(response.value("to", ""), js_id) << capabilities.dump();
  const json result = response.value("result", json::object());
  const json announcement = result.value("announcement", json::object());
  EXPECT_EQ(announcement.value("peer_id", ""), nodes_[0].peer_id) << capabilities.dump();
  EXPECT_EQ(announcement.value("shard_id", 99), 0) << capabilities.dump();
  EXPECT_EQ(announcement.value("layer_end", 0), 10) << capabilities.dump();
  EXPECT_EQ(announcement.value("model_name", ""), "tiny") << capabilities.dump();
  EXPECT_EQ(announcement.value("multiaddr", "").rfind("/ip4/127.0.0.1/udp/", 0), 0u) << capabilities.dump();
  EXPECT_EQ(result.value("capabilities", json()), announcement.value("capabilities", json())) << capabilities.dump();

  json nodes_answer = expect_event(*peer, "nodes");
  const json nodes_result = nodes_answer.value("response", json::object()).value("result", json::object());
  std::vector<std::string> listed;
  for (const json& node : nodes_result.value("nodes", json::array())) listed.push_back(node.value("peer_id", ""));
  for (const RunningShard& node : nodes_) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), node.peer_id), listed.end()) << nodes_answer.dump();
  }
  EXPECT_EQ(nodes_result.value("pipeline", json::object()).value("is_complete", false), true) << nodes_answer.dump();

  json forged = expect_event(*peer, "forged");
  const json refusal = forged.value("response", json::object());
  EXPECT_EQ(refusal.value("status", ""), "error") << forged.dump();
  EXPECT_TRUE(refusal.value("result", json::object()).is_null()) << forged.dump();
  EXPECT_NE(refusal.value("error", "").find("came from peer " + js_id), std::string::npos) << forged.dump();

  json metrics = expect_event(*peer, "metrics");
  const json figures = metrics.value("response", json::object()).value("metrics", json::object());
  EXPECT_EQ(metrics.value("response", json::object()).value("success", false), true) << metrics.dump();
  EXPECT_EQ(figures.value("peer_id", ""), nodes_[0].peer_id) << metrics.dump();
  EXPECT_EQ(figures.value("namespace", ""), "interop") << metrics.dump();
  // Other shard nodes may have asked this one for its announcement too.
  EXPECT_GE(figures.value("messages_received", 0), 3) << metrics.dump();
  ASSERT_FALSE(expect_event(*peer, "done").is_null());
  EXPECT_EQ(peer->wait(10s), 0);

  EXPECT_TRUE(printed(*nodes_[0].process, "[TX] ✓ json transaction completed: ", 5s));
  EXPECT_TRUE(printed(*nodes_[0].process, "[TX] ✓ metrics transaction completed: ", 5s));
  EXPECT_TRUE(printed(*nodes_[0].process, "[SHARD] Command \"GET_CAPABILITIES\" from " + js_id + ": error", 5s));

  for (RunningShard& node : nodes_) expect_clean_stop(node);
  EXPECT_NE(nodes_[0].process->lines().back().find(" commands answered, 1 metrics request answered | "
                                                    "Pipeline 'interop': 3/3 shards"),
            std::string::npos)
      << nodes_[0].process->lines().back();
}

TEST_F(ShardClusterTest, AHolderThatStopsAnnouncingIsDroppedByTheOthersWithinTwoRefreshPeriods) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  ASSERT_NO_FATAL_FAILURE(start_four_holders());
  expect_complete_pipeline_everywhere();

  // The second holder of shard 1 dies without a word.
  RunningShard& gone = nodes_[2];
  ASSERT_EQ(::kill(gone.pid, SIGKILL), 0);
  // Two periods without an announcement, and one lookup round to notice it.
  const auto deadline = std::chrono::steady_clock::now() + 2 * kRefresh + 10s;
  EXPECT_EQ(gone.process->wait(5s), 128 + SIGKILL);

  const std::string left = "[DISCOVERY] ✗ Holder " + gone.peer_id + " of shard 1 left: no announcement for ";
  for (RunningShard* node : {&nodes_[0], &nodes_[1], &nodes_[3]}) {
    SCOPED_TRACE(node->peer_id);
    ASSERT_TRUE(printed(*node->process, left, left_until(deadline))) << tail_of(*node->process);
    const std::size_t at = *line_index(*node->process, left);
    EXPECT_EQ(node->process->lines()[at].substr(node->process->lines()[at].size() - 2), " s");
    // The pipeline's state follows at once: still complete through the other holder.
    if (node->process->lines().size() == at + 1) node->process->read_line(5s);
    ASSERT_GT(node->process->lines().size(), at + 1) << tail_of(*node->process);
    EXPECT_EQ(node->process->lines()[at + 1],
              "[DISCOVERY] Pipeline 'interop': 3/3 shards, 3 replicas, complete: true, entry: true, exit: true")
        << tail_of(*node->process);
    // The holders still alive go on being heard from, and none is taken for gone.
    expect_heard_again_without_departures(*node->process, at + 1,
                                          {"[DISCOVERY] Processed shard 0 from " + nodes_[0].peer_id,
                                           "[DISCOVERY] Processed shard 1 from " + nodes_[1].peer_id,
                                           "[DISCOVERY] Processed shard 2 from " + nodes_[3].peer_id},
                                          gone.peer_id, 2 * kRefresh + 10s);
  }
}

TEST_F(ShardClusterTest, ANodeWithoutItsShardFileFetchesItFromAHolderAndThenAnnouncesIt) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  // Several pieces, the last one short.
  const fs::path original = put_shard_file("holder", 2, 2 * 1024 * 1024 + 12345);
  RunningShard& holder = start_node("holder", 2);
  ASSERT_TRUE(holder.started());
  expect_announced(holder, 2);

  RunningShard& fetcher = start_node("fetcher", 2);
  ASSERT_TRUE(fetcher.started());
  EXPECT_TRUE(printed(*fetcher.process, "[SHARD] The file of shard 2 is not in ", 5s)) << tail_of(*fetcher.process);
  EXPECT_TRUE(printed(*fetcher.process, "[TORRENT] Fetching shard 2 from holder " + holder.peer_id, kClusterLimit))
      << tail_of(*fetcher.process);
  const fs::path copy = fetcher.shards_dir / "shard-2.gguf";
  const std::string saved = "[TORRENT] ✓✓✓ File saved successfully: " + copy.string();
  ASSERT_TRUE(printed(*fetcher.process, saved, kClusterLimit)) << tail_of(*fetcher.process);
  const std::string bytes = read_bytes(copy);
  EXPECT_EQ(bytes.size(), fs::file_size(original));
  EXPECT_TRUE(bytes == read_bytes(original)) << "the fetched copy differs from the holder's file";

  // Announced only once the file is here, and then known to the other holder.
  const std::string announced = "[SHARD] ✓ Announced as holder of shard 2";
  ASSERT_TRUE(printed(*fetcher.process, announced, kClusterLimit)) << tail_of(*fetcher.process);
  EXPECT_LT(*line_index(*fetcher.process, saved), *line_index(*fetcher.process, announced)) << tail_of(*fetcher.process);
  EXPECT_TRUE(printed(*holder.process, "[DISCOVERY] Processed shard 2 from " + fetcher.peer_id + " (layers 20-30)",
                      kClusterLimit))
      << tail_of(*holder.process);
}

TEST_F(ShardClusterTest, AFetchKilledHalfWayResumesAndFetchesOnlyTheMissingPieces) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  // 192 pieces of 1 MiB: long enough to be cut off part-way.
  const fs::path original = put_shard_file("holder", 2, 192 * 1024 * 1024 - 4);
  RunningShard& holder = start_node("holder", 2);
  ASSERT_TRUE(holder.started());
  expect_announced(holder, 2);

  RunningShard& first = start_node("fetcher", 2);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(printed(*first.process, "[TORRENT] Download of shard 2: 10% ", kClusterLimit)) << tail_of(*first.process);
  ::kill(first.pid, SIGKILL);
  first.process->wait(10s);
  const fs::path copy = first.shards_dir / "shard-2.gguf";
  ASSERT_FALSE(fs::exists(copy)) << "a half-fetched file appeared under the shard's name";
  std::size_t hidden = 0;
  for (const auto& entry : fs::directory_iterator(first.shards_dir)) {
    if (entry.path().filename().string().starts_with(".shard-2.gguf.")) ++hidden;
  }
  EXPECT_EQ(hidden, 2u) << "the partial file and its metadata";

  RunningShard& again = start_node("fetcher", 2);
  ASSERT_TRUE(again.started());
  const std::string resuming = after(again.process->wait_for_line("[TORRENT] Resuming shard-2.gguf: ", kClusterLimit),
                                     "[TORRENT] Resuming shard-2.gguf: ");
  ASSERT_FALSE(resuming.empty()) << tail_of(*again.process);
  const std::uint64_t kept = std::stoull(resuming);
  const std::uint64_t total = std::stoull(resuming.substr(resuming.find('/') + 1));
  EXPECT_EQ(total, 192u);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, total);
  const std::string fetched =
      after(again.process->wait_for_line("[TORRENT] Shard 2: ", kClusterLimit), "[TORRENT] Shard 2: ");
  ASSERT_FALSE(fetched.empty()) << tail_of(*again.process);
  EXPECT_EQ(std::stoull(fetched), total - kept) << "only the missing pieces are fetched again";
  ASSERT_TRUE(printed(*again.process, "[TORRENT] ✓✓✓ File saved successfully: " + copy.string(), kClusterLimit))
      << tail_of(*again.process);
  EXPECT_TRUE(read_bytes(copy) == read_bytes(original)) << "the resumed copy differs from the holder's file";
  for (const auto& entry : fs::directory_iterator(again.shards_dir)) {
    EXPECT_EQ(entry.path().filename(), "shard-2.gguf") << "left behind: " << entry.path();
  }
}

TEST_F(ShardClusterTest, AJsClientFindsShardNodesByTheirProviderRecordsAndHasThemLoadShards) {
  REQUIRE_JS_PEERS();
  ASSERT_NO_FATAL_FAILURE(start_server());
  put_shard_file("first", 0);
  const fs::path shard_one = put_shard_file("second", 1, 300000);
  RunningShard& first = start_node("first", 0);
  RunningShard& second = start_node("second", 1);
  RunningShard& spare = start_node("spare", std::nullopt);
  ASSERT_TRUE(first.started() && second.started() && spare.started());
  EXPECT_TRUE(printed(*spare.process, "[SHARD] No shard id given", 5s)) << tail_of(*spare.process);
  expect_announced(first, 0);
  expect_announced(second, 1);
  expect_joined(spare);

  JsClient client(server_.address, client_script({
                                       find_step(0),
                                       command_step("capabilities", "GET_CAPABILITIES"),
                                       command_step("held", "LOAD_SHARD", {{"shard_id", 0}}),
                                       command_step("fetched", "LOAD_SHARD", {{"shard_id", 1}}),
                                       command_step("outside", "LOAD_SHARD", {{"shard_id", 3}}),
                                       dial_step(spare.quic_address),
                                       command_step("adopted", "LOAD_SHARD", {{"shard_id", 1}}),
                                       command_step("nowhere", "LOAD_SHARD", {{"shard_id", 2}}),
                                       // The spare node is now a provider of shard 1.
                                       find_step(1, spare.peer_id),
                                       command_step("announced", "GET_CAPABILITIES"),
                                   }));
  ASSERT_FALSE(client.peer().empty()) << client.transcript();
  ASSERT_TRUE(client.finish(60s));
  ASSERT_TRUE(client.event("found").has_value());
  EXPECT_EQ(text(*client.event("found"), "peer"), first.peer_id) << client.transcript();

  const json capabilities = client.response("capabilities");
  EXPECT_EQ(text(capabilities, "status"), "success") << capabilities.dump();
  EXPECT_EQ(text(capabilities, "to"), client.peer()) << capabilities.dump();
  EXPECT_EQ(text(member(member(capabilities, "result"), "announcement"), "peer_id"), first.peer_id)
      << capabilities.dump();

  // A load answers where the shard's file is and whether the node serves it.
  struct Load {
    std::string label;
    int shard;
    fs::path path;
    bool serving;
    fs::path source;  // where a fetched file came from
  };
  for (const Load& load : {Load{"held", 0, first.shards_dir / "shard-0.gguf", true, {}},
                           Load{"fetched", 1, first.shards_dir / "shard-1.gguf", false, shard_one},
                           Load{"adopted", 1, spare.shards_dir / "shard-1.gguf", true, shard_one}}) {
    SCOPED_TRACE(load.label);
    const json answer = client.response(load.label);
    EXPECT_EQ(text(answer, "status"), "success") << answer.dump();
    const json& result = member(answer, "result");
    EXPECT_EQ(member(result, "shard_id"), load.shard) << answer.dump();
    EXPECT_EQ(text(result, "path"), load.path.string()) << answer.dump();
    EXPECT_EQ(member(result, "loaded"), true) << answer.dump();
    EXPECT_EQ(member(result, "serving"), load.serving) << answer.dump();
    if (!load.source.empty()) {
      EXPECT_TRUE(read_bytes(load.path) == read_bytes(load.source)) << "the fetched copy differs from its source";
    }
  }
  EXPECT_TRUE(printed(*first.process, "[TORRENT] Fetching shard 1 from holder " + second.peer_id, 5s))
      << tail_of(*first.process);
  EXPECT_TRUE(printed(*spare.process, "[TORRENT] Fetching shard 1 from holder " + second.peer_id, 5s))
      << tail_of(*spare.process);
  EXPECT_TRUE(printed(*spare.process, "[SHARD] ✓ This node now serves shard 1", 5s)) << tail_of(*spare.process);
  expect_announced(spare, 1);

  struct Refusal {
    std::string label;
    std::string error;
  };
  for (const Refusal& refusal :
       {Refusal{"outside", "Shard 3 is not part of this cluster's model (shards 0 to 2)"},
        Refusal{"nowhere", "No holder of shard 2 was found in the cluster"}}) {
    const json answer = client.response(refusal.label);
    EXPECT_EQ(text(answer, "status"), "error") << answer.dump();
    EXPECT_EQ(text(answer, "error"), refusal.error) << answer.dump();
    EXPECT_TRUE(member(answer, "result").is_null()) << answer.dump();
  }

  // Found again, this time as the provider of shard 1 it adopted.
  const json announced = client.response("announced");
  const json& announcement = member(member(announced, "result"), "announcement");
  EXPECT_EQ(text(announcement, "peer_id"), spare.peer_id) << announced.dump();
  EXPECT_EQ(member(announcement, "shard_id"), 1) << announced.dump();
  EXPECT_EQ(member(announcement, "layer_start"), 10) << announced.dump();
  EXPECT_EQ(member(member(announcement, "capabilities"), "shard_loaded"), true) << announced.dump();

  EXPECT_TRUE(printed(*first.process, "[SHARD] Command \"LOAD_SHARD\" from " + client.peer() + ": success", 5s));
  EXPECT_TRUE(printed(*first.process,
                      "[SHARD] Command \"LOAD_SHARD\" from " + client.peer() +
                          ": error - \"Shard 3 is not part of this cluster's model (shards 0 to 2)\"",
                      5s));
}

TEST_F(ShardClusterTest, TasksRunThroughLlamaCliAndTheirAnswersComeBackOverTheNetwork) {
  REQUIRE_JS_PEERS();
  ASSERT_TRUE(fs::exists(fake_llama_cli())) << "build the fake_llama_cli target first";
  ASSERT_NO_FATAL_FAILURE(start_server());
  put_shard_file("worker", 0);
  RunningShard& worker = start_node("worker", 0);
  ASSERT_TRUE(worker.started());
  expect_announced(worker, 0);

  const fs::path echo = model_file("echo.model", "echo");
  const fs::path slow = model_file("slow.model", "slow");
  PidReports reports(root_.path / "pids");
  ASSERT_TRUE(reports.ok());
  const fs::path reporting = model_file("reporting.model", "slow " + (root_.path / "pids").string());

  json fragment_params{{"task_type", "llama_fragment"}, {"job_id", "job-7"},     {"fragment_id", "job-7-frag-1"},
                       {"fragment_index", 1},           {"total_fragments", 2},  {"model_name", "tiny"},
                       {"model_path", echo.string()},   {"input_data", "seven"}, {"context_window_start", 0},
                       {"context_window_end", 512}};
  json queue = command_step("queue", "EXECUTE_TASK", inference_params(slow, 1));
  queue["parallel"] = 21;      // 4 run, 16 wait, 1 is refused
  queue["proceed_after"] = 1;  // the refusal comes at once
  json cut = command_step("cut", "EXECUTE_TASK", inference_params(reporting, 60));
  cut["proceed_after"] = 0;  // the node is stopped under it
  const json settle{{"settle", true}};  // the queue drains first
  JsClient client(server_.address,
                  client_script({
                      find_step(0),
                      command_step("inference", "EXECUTE_TASK", inference_params(echo, 20, "six times seven?")),
                      command_step("fragment", "EXECUTE_TASK", fragment_params, "coordinator"),
                      command_step("late", "EXECUTE_TASK", inference_params(slow, 1)),
                      queue,
                      // Asked while the queue is full.
                      command_step("capabilities", "GET_CAPABILITIES"),
                      settle,
                      cut,
                  }));
  ASSERT_FALSE(client.peer().empty()) << client.transcript();

  // The last task runs; SIGTERM kills it, grandchild included.
  auto pids = reports.next(45s);
  ASSERT_TRUE(pids.has_value()) << client.transcript() << tail_of(*worker.process);
  EXPECT_FALSE(ended_within(pids->first, 0ms)) << "llama-cli ended before the node was stopped";
  expect_clean_stop(worker);
  EXPECT_TRUE(ended_within(pids->first, 5s)) << "llama-cli " << pids->first << " outlived its node";
  EXPECT_TRUE(ended_within(pids->second, 5s)) << "the child " << pids->second << " of llama-cli outlived its node";
  ASSERT_TRUE(client.finish(30s));
  const std::vector<json> cut_answers = client.answers("cut");
  ASSERT_EQ(cut_answers.size(), 1u) << client.transcript();
  EXPECT_FALSE(text(cut_answers[0], "failure").empty()) << cut_answers[0].dump();

  const json inference = client.response("inference");
  EXPECT_EQ(text(inference, "status"), "success") << inference.dump();
  const json& inference_result = member(inference, "result");
  EXPECT_EQ(text(inference_result, "output"), "The answer is 42.") << inference.dump();
  EXPECT_EQ(text(inference_result, "model"), "tiny") << inference.dump();
  EXPECT_GT(number(inference_result, "tokens_used"), 0) << inference.dump();
  EXPECT_TRUE(member(inference_result, "latency_ms").is_number()) << inference.dump();

  // A fragment job may name the coordinator as its sender.
  const json fragment = client.response("fragment");
  EXPECT_EQ(text(fragment, "status"), "success") << fragment.dump();
  const json& fragment_result = member(fragment, "result");
  EXPECT_EQ(text(fragment_result, "job_id"), "job-7") << fragment.dump();
  EXPECT_EQ(text(fragment_result, "fragment_id"), "job-7-frag-1") << fragment.dump();
  EXPECT_EQ(member(fragment_result, "fragment_index"), 1) << fragment.dump();
  EXPECT_EQ(text(fragment_result, "output"), "The answer is 42.") << fragment.dump();
  EXPECT_GT(number(fragment_result, "tokens_generated"), 0) << fragment.dump();
  EXPECT_TRUE(member(fragment_result, "processing_time_ms").is_number()) << fragment.dump();
  EXPECT_TRUE(printed(*worker.process,
                      "[SHARD] Fragment job \"" + text(fragment, "request_id") +
                          "\" sent as \"coordinator\" by peer " + client.peer(),
                      5s));

  const json late = client.response("late");
  EXPECT_EQ(text(late, "status"), "timeout") << late.dump();
  EXPECT_EQ(text(late, "error"), "llama-cli timed out after 1 s") << late.dump();
  EXPECT_TRUE(member(late, "result").is_null()) << late.dump();

  // Beyond 4 running and 16 waiting tasks the node refuses; the rest time out.
  const std::vector<json> queued = client.answers("queue");
  ASSERT_EQ(queued.size(), 21u) << client.transcript();
  int refused = 0, timed_out = 0;
  for (const json& answer : queued) {
    const json& response = member(answer, "response");
    if (text(response, "error") == "Too many tasks: 4 running and 16 waiting; try again later" &&
        text(response, "status") == "error") {
      ++refused;
    } else if (text(response, "status") == "timeout" && text(response, "error") == "llama-cli timed out after 1 s") {
      ++timed_out;
    } else {
      ADD_FAILURE() << "unexpected answer in the full queue: " << answer.dump();
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(refused + timed_out, 21);
  EXPECT_TRUE(printed(*worker.process,
                      "[SHARD] Command \"EXECUTE_TASK\" from " + client.peer() +
                          ": error - \"Too many tasks: 4 running and 16 waiting; try again later\"",
                      5s));
  EXPECT_TRUE(printed(*worker.process,
                      "[SHARD] Command \"EXECUTE_TASK\" from " + client.peer() +
                          ": timeout - \"llama-cli timed out after 1 s\"",
                      5s));

  // Answered while the queue was full, before its last task ended.
  EXPECT_EQ(text(client.response("capabilities"), "status"), "success");
  const auto capabilities_at = client.position("capabilities");
  std::optional<std::size_t> last_queued;
  for (std::size_t i = 0; i < client.events().size(); ++i) {
    if (text(client.events()[i], "label") == "queue") last_queued = i;
  }
  ASSERT_TRUE(capabilities_at && last_queued);
  EXPECT_LT(*capabilities_at, *last_queued) << client.transcript();
}

TEST_F(ShardClusterTest, ErrorsAndRefusalsAreAnsweredWhileTheNodeKeepsServingOthers) {
  REQUIRE_JS_PEERS();
  ASSERT_NO_FATAL_FAILURE(start_server());
  // Two peers may use the guarded node: a js client and a shard node, whose
  // keys (libp2p PrivateKey protobuf files) are made here.
  auto peer_of_new_key = [&](const std::string& name) {
    auto key = load_or_create_identity(root_.path / name);
    if (!key) {
      ADD_FAILURE() << key.error_message();
      return std::string();
    }
    return p2p::PeerId::from_public_key(key->public_key()).to_base58();
  };
  const std::string allowed_client = peer_of_new_key("client.key");
  const std::string allowed_node = peer_of_new_key("node.key");
  ASSERT_FALSE(allowed_client.empty() || allowed_node.empty());
  const fs::path allow_list = root_.path / "allowed-peers";
  write_bytes(allow_list, "# who may use the guarded node\n" + allowed_client + "\n\n" + allowed_node + "  # a fetcher\n");

  const fs::path guarded_file = put_shard_file("guarded", 1, 100000);
  put_shard_file("open", 0);
  RunningShard& guarded = start_node("guarded", 1, {"--allow-peers", allow_list.string()});
  RunningShard& open = start_node("open", 0);
  RunningShard& spare = start_node("spare", std::nullopt);
  ASSERT_TRUE(guarded.started() && open.started() && spare.started());
  EXPECT_TRUE(printed(*guarded.process, "Commands and file requests accepted from 2 allowed peer(s) only", 5s));
  expect_announced(guarded, 1);
  expect_announced(open, 0);
  expect_joined(spare);

  // A stranger: refused by the guarded node, which still answers metrics;
  // bad commands to the open node, which goes on answering.
  JsClient stranger(server_.address,
                    client_script({
                        find_step(1),
                        command_step("refused", "GET_CAPABILITIES"),
                        command_step("refused_load", "LOAD_SHARD", {{"shard_id", 1}}),
                        {{"label", "guarded_metrics"}, {"metrics", true}},
                        find_step(0),
                        command_step("forged", "GET_CAPABILITIES", json::object(), guarded.peer_id),
                        command_step("not_a_fragment", "EXECUTE_TASK",
                                     inference_params(root_.path / "none.model", 5), "coordinator"),
                        command_step("invalid", "LOAD_SHARD"),
                        command_step("piece", "REQUEST_PIECE", {{"info_hash", std::string(64, 'a')}}),
                        command_step("rate", "UPDATE_REPUTATION",
                                     {{"peer_id", guarded.peer_id}, {"success", true}, {"response_time_ms", 12}}),
                        command_step("reputation", "GET_REPUTATION", {{"peer_id", guarded.peer_id}}),
                        command_step("still_serving", "GET_CAPABILITIES"),
                        // The guarded node will not hand its file to the spare node either.
                        dial_step(spare.quic_address),
                        command_step("blocked_fetch", "LOAD_SHARD", {{"shard_id", 1}}),
                    }));
  ASSERT_FALSE(stranger.peer().empty()) << stranger.transcript();
  ASSERT_TRUE(stranger.finish(60s));
  const std::string who = stranger.peer();

  for (const char* label : {"refused", "refused_load"}) {
    const json answer = stranger.response(label);
    EXPECT_EQ(text(answer, "status"), "error") << answer.dump();
    EXPECT_EQ(text(answer, "error"), not_allowed(who)) << answer.dump();
    EXPECT_EQ(text(answer, "from"), guarded.peer_id) << answer.dump();
  }
  EXPECT_TRUE(printed(*guarded.process,
                      "[SHARD] Command \"GET_CAPABILITIES\" from " + who + ": error - \"" + not_allowed(who) + "\"",
                      5s));
  auto metrics = stranger.event("metrics");
  ASSERT_TRUE(metrics.has_value()) << stranger.transcript();
  EXPECT_EQ(member(member(*metrics, "response"), "success"), true) << metrics->dump();
  EXPECT_EQ(text(member(member(*metrics, "response"), "metrics"), "peer_id"), guarded.peer_id) << metrics->dump();

  struct Refusal {
    std::string label;
    std::string error;  // the whole text, or a part of it
    bool whole;
  };
  const std::vector<Refusal> refusals{
      {"forged",
       "Sender mismatch: the command names \"" + guarded.peer_id + "\" as its sender, but it came from peer " + who,
       true},
      // Only fragment jobs come from the coordinator.
      {"not_a_fragment",
       "Sender mismatch: the command names \"coordinator\" as its sender, but it came from peer " + who, true},
      {"invalid", "Missing required field: shard_id", true},
      {"piece", "/llama-cluster/torrent/1.0.0", false},
      {"blocked_fetch", "Could not fetch shard 1: ", false},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    const json answer = stranger.response(refusal.label);
    EXPECT_EQ(text(answer, "status"), "error") << answer.dump();
    EXPECT_TRUE(member(answer, "result").is_null()) << answer.dump();
    if (refusal.whole) {
      EXPECT_EQ(text(answer, "error"), refusal.error) << answer.dump();
    } else {
      EXPECT_NE(text(answer, "error").find(refusal.error), std::string::npos) << answer.dump();
    }
  }
  EXPECT_TRUE(printed(*guarded.process, " from " + spare.peer_id + " refused: " + not_allowed(spare.peer_id), 5s))
      << tail_of(*guarded.process);
  EXPECT_FALSE(fs::exists(spare.shards_dir / "shard-1.gguf"));

  const json rated = stranger.response("rate");
  EXPECT_EQ(text(rated, "status"), "success") << rated.dump();
  const json reputation = stranger.response("reputation");
  EXPECT_EQ(text(reputation, "status"), "success") << reputation.dump();
  EXPECT_EQ(member(member(reputation, "result"), "known"), true) << reputation.dump();
  EXPECT_EQ(member(member(member(reputation, "result"), "reputation"), "successful_requests"), 1) << reputation.dump();
  const json still = stranger.response("still_serving");
  EXPECT_EQ(text(still, "status"), "success") << still.dump();
  EXPECT_EQ(text(member(member(still, "result"), "announcement"), "peer_id"), open.peer_id) << still.dump();

  // The allowed client is served, under the identity of its key file.
  json allowed_script = client_script({find_step(1), command_step("served", "GET_CAPABILITIES")});
  allowed_script["key_file"] = (root_.path / "client.key").string();
  JsClient allowed(server_.address, allowed_script);
  EXPECT_EQ(allowed.peer(), allowed_client);
  ASSERT_TRUE(allowed.finish(60s));
  const json served = allowed.response("served");
  EXPECT_EQ(text(served, "status"), "success") << served.dump();
  EXPECT_EQ(text(member(member(served, "result"), "announcement"), "peer_id"), guarded.peer_id) << served.dump();

  // So is the allowed node: it fetches the guarded node's file.
  RunningShard& fetcher = start_node("fetcher", 1, {"--identity", (root_.path / "node.key").string()});
  ASSERT_TRUE(fetcher.started());
  EXPECT_EQ(fetcher.peer_id, allowed_node);
  EXPECT_TRUE(printed(*fetcher.process, "[TORRENT] Fetching shard 1 from holder " + guarded.peer_id, kClusterLimit))
      << tail_of(*fetcher.process);
  EXPECT_TRUE(printed(*fetcher.process, "[TORRENT] ✓✓✓ File saved successfully: ", kClusterLimit))
      << tail_of(*fetcher.process);
  EXPECT_TRUE(read_bytes(fetcher.shards_dir / "shard-1.gguf") == read_bytes(guarded_file));
}

TEST_F(ShardClusterTest, StartUpErrorsEndTheProcessWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;  // refused by the command line rather than at start-up
  };
  const std::vector<Case> cases{
      {{"--shard-id", "0", "--allow-peers", "/nonexistent/peers.txt"},
       "allowed peers file /nonexistent/peers.txt: not a readable file", false},
      {{"--shard-id", "3", "--total-shards", "3"}, "Shard id 3 is not below the shard count 3", false},
      {{"--shard-id", "0", "--total-shards", "0"}, "--total-shards must be at least 1", false},
      {{"--shard-id", "0", "--refresh-interval", "0"}, "--refresh-interval", true},
  };
  for (const Case& c : cases) {
    // The shard id must come from the command line alone.
    std::vector<std::string> argv{"/bin/sh", "-c", "unset LLAMA_SHARD_ID; \"$0\" \"$@\" 2>&1", shard_binary(),
                                  "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--shards-dir",
                                  root_.path.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess process(argv);
    EXPECT_TRUE(printed(process, c.error, 10s)) << c.error;
    auto status = process.wait(10s);
    ASSERT_TRUE(status.has_value()) << c.error;
    if (c.usage) {
      EXPECT_NE(*status, 0) << c.error;
    } else {
      EXPECT_EQ(*status, 1) << c.error;
      EXPECT_TRUE(printed(process, "Error: ", 1s)) << c.error;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
