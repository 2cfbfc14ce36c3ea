// Our `shard_listener` in a cluster whose meeting point is our `server`: four
// shard nodes (shards 0, 1, 2 of a three-shard model, and a second holder of
// shard 1) announce themselves, each finds the complete pipeline with both
// holders of shard 1, a js-libp2p peer asks one of them for commands over the
// JSON protocol (and is refused when it names another peer as sender), and
// SIGTERM ends every node cleanly. Everything runs on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kClusterLimit = 45s;

std::string shard_binary() { return std::string(CORVANE_BINARY_DIR) + "/shard_listener"; }

std::string after(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line) return {};
  auto at = line->find(prefix);
  return at == std::string::npos ? std::string() : line->substr(at + prefix.size());
}

// Whether `process` printed a line containing `needle`, already or within `limit`.
bool printed(ChildProcess& process, const std::string& needle, std::chrono::milliseconds limit) {
  const auto& lines = process.lines();
  if (std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; }))
    return true;
  return process.wait_for_line(needle, limit).has_value();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shard-cluster-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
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
};

RunningShard start_shard(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 & echo \"[TEST] pid $!\"; wait $!",
                                shard_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunningShard s;
  s.process = std::make_unique<ChildProcess>(std::move(argv));
  std::string pid = after(s.process->wait_for_line("[TEST] pid ", 10s), "[TEST] pid ");
  if (!pid.empty()) s.pid = static_cast<pid_t>(std::stol(pid));
  s.peer_id = after(s.process->wait_for_line("Local peer id: ", 10s), "Local peer id: ");
  std::string quic =
      after(s.process->wait_for_line("[SHARD] Listening on /ip4/127.0.0.1/udp/", 10s), "[SHARD] Listening on ");
  if (!quic.empty() && !s.peer_id.empty()) s.quic_address = quic + "/p2p/" + s.peer_id;
  return s;
}

// A shards directory holding one small GGUF file for `shard_id`.
std::filesystem::path shard_dir(const std::filesystem::path& root, const std::string& name, int shard_id) {
  std::filesystem::path dir = root / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("shard-" + std::to_string(shard_id) + ".gguf"), std::ios::binary)
      << "GGUF" << std::string(60, static_cast<char>('a' + shard_id));
  return dir;
}

json expect_event(ChildProcess& peer, const std::string& name, std::chrono::milliseconds limit = 30s) {
  auto event = wait_for_js_event(peer, name, limit);
  if (!event) {
    ADD_FAILURE() << "js peer sent no \"" << name << "\" event; stderr:\n" << peer.drain_stderr();
    return json();
  }
  return *event;
}

std::string tail_of(ChildProcess& process) {
  std::string text;
  const auto& lines = process.lines();
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

TEST(ShardClusterTest, ShardNodesFindEveryHolderAndAnswerCommandsFromTheirAuthenticatedSender) {
  REQUIRE_JS_PEERS();
  TempDir root;
  ASSERT_FALSE(root.path.empty());
  RunningServer server = start_server();
  ASSERT_FALSE(server.address.empty()) << "the server did not start";

  struct Plan {
    std::string name;
    int shard;
  };
  const std::vector<Plan> plans{{"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}};
  std::vector<RunningShard> nodes;
  for (const Plan& plan : plans) {
    nodes.push_back(start_shard({"--bootstrap", server.address, "--cluster", "interop", "--shard-id",
                                 std::to_string(plan.shard), "--total-shards", "3", "--total-layers", "30",
                                 "--model-name", "tiny", "--refresh-interval", "2", "--shards-dir",
                                 shard_dir(root.path, plan.name, plan.shard).string()}));
    ASSERT_GT(nodes.back().pid, 0);
    ASSERT_FALSE(nodes.back().quic_address.empty()) << tail_of(*nodes.back().process);
  }
  // The catalogue holds each node's shard file.
  EXPECT_TRUE(printed(*nodes[0].process, "[TORRENT] ✓ Seeding primary shard: shard-0.gguf", 1s));

  for (RunningShard& node : nodes) {
    SCOPED_TRACE(node.peer_id);
    EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Announced as holder of shard ", kClusterLimit))
        << tail_of(*node.process);
    // Both holders of shard 1, whichever of them the shard's record names.
    for (const RunningShard* holder : {&nodes[1], &nodes[2]}) {
      EXPECT_TRUE(printed(*node.process, "[DISCOVERY] Processed shard 1 from " + holder->peer_id + " (layers 10-20)",
                          kClusterLimit))
          << tail_of(*node.process);
    }
    EXPECT_TRUE(printed(*node.process,
                        "[DISCOVERY] Pipeline 'interop': 3/3 shards, 4 replicas, complete: true, entry: true, exit: true",
                        kClusterLimit))
        << tail_of(*node.process);
  }

  // The shard's record names one holder of shard 1 at a time; the other one is
  // found as a provider of the shard key and asked for its announcement.
  for (RunningShard* node : {&nodes[0], &nodes[3]}) {
    SCOPED_TRACE(node->peer_id);
    EXPECT_TRUE(printed(*node->process, "[DISCOVERY] ✓ Announcement of shard 1 received from holder ", kClusterLimit))
        << tail_of(*node->process);
  }

  // Commands over the JSON protocol from a peer that is not ours.
  auto peer = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", "shard_peer.mjs", nodes[0].quic_address, nodes[1].peer_id}, js_peer_dir());
  std::string js_id = expect_event(*peer, "started").value("peer", "");
  ASSERT_FALSE(js_id.empty());

  json capabilities = expect_event(*peer, "capabilities");
  EXPECT_EQ(capabilities.value("envelope_from", ""), nodes[0].peer_id) << capabilities.dump();
  const json response = capabilities.value("response", json::object());
  EXPECT_EQ(response.value("status", ""), "success") << capabilities.dump();
  EXPECT_EQ(response.value("command", ""), "GET_CAPABILITIES") << capabilities.dump();
  EXPECT_EQ(response.value("to", ""), js_id) << capabilities.dump();
  const json result = response.value("result", json::object());
  const json announcement = result.value("announcement", json::object());
  EXPECT_EQ(announcement.value("peer_id", ""), nodes[0].peer_id) << capabilities.dump();
  EXPECT_EQ(announcement.value("shard_id", 99), 0) << capabilities.dump();
  EXPECT_EQ(announcement.value("layer_end", 0), 10) << capabilities.dump();
  EXPECT_EQ(announcement.value("model_name", ""), "tiny") << capabilities.dump();
  EXPECT_EQ(announcement.value("multiaddr", "").rfind("/ip4/127.0.0.1/udp/", 0), 0u) << capabilities.dump();
  EXPECT_EQ(result.value("capabilities", json()), announcement.value("capabilities", json())) << capabilities.dump();

  json nodes_answer = expect_event(*peer, "nodes");
  const json nodes_result = nodes_answer.value("response", json::object()).value("result", json::object());
  std::vector<std::string> listed;
  for (const json& node : nodes_result.value("nodes", json::array())) listed.push_back(node.value("peer_id", ""));
  for (const RunningShard& node : nodes) {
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
  EXPECT_EQ(figures.value("peer_id", ""), nodes[0].peer_id) << metrics.dump();
  EXPECT_EQ(figures.value("namespace", ""), "interop") << metrics.dump();
  // Other shard nodes may have asked this one for its announcement too.
  EXPECT_GE(figures.value("messages_received", 0), 3) << metrics.dump();
  ASSERT_FALSE(expect_event(*peer, "done").is_null());
  EXPECT_EQ(peer->wait(10s), 0);

  EXPECT_TRUE(printed(*nodes[0].process, "[TX] ✓ json transaction completed: ", 5s));
  EXPECT_TRUE(printed(*nodes[0].process, "[TX] ✓ metrics transaction completed: ", 5s));
  EXPECT_TRUE(printed(*nodes[0].process, "[SHARD] Command \"GET_CAPABILITIES\" from " + js_id + ": error", 5s));

  // SIGTERM ends each node with status 0 and its status line last.
  for (RunningShard& node : nodes) {
    SCOPED_TRACE(node.peer_id);
    ASSERT_EQ(::kill(node.pid, SIGTERM), 0);
    EXPECT_TRUE(printed(*node.process, "[SHARD] ✓ Stopped (SIGTERM): ", 10s)) << tail_of(*node.process);
    EXPECT_EQ(node.process->wait(10s), 0);
    ASSERT_FALSE(node.process->lines().empty());
    EXPECT_EQ(node.process->lines().back().rfind("[SHARD] ✓ Stopped (SIGTERM): ", 0), 0u)
        << node.process->lines().back();
  }
  EXPECT_NE(nodes[0].process->lines().back().find(" commands answered, 1 metrics request answered | "
                                                   "Pipeline 'interop': 3/3 shards"),
            std::string::npos)
      << nodes[0].process->lines().back();
  server.process->kill();
}

TEST(ShardClusterTest, StartUpErrorsEndTheProcessWithStatusOne) {
  TempDir root;
  ASSERT_FALSE(root.path.empty());
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;  // refused by the command line rather than at start-up
  };
  const std::vector<Case> cases{
      {{}, "No shard id", false},
      {{"--shard-id", "3", "--total-shards", "3"}, "Shard id 3 is not below the shard count 3", false},
      {{"--shard-id", "0", "--total-shards", "0"}, "--total-shards must be at least 1", false},
      {{"--shard-id", "0", "--refresh-interval", "0"}, "--refresh-interval", true},
  };
  for (const Case& c : cases) {
    // The shard id must come from the command line alone.
    std::vector<std::string> argv{"/bin/sh", "-c", "unset LLAMA_SHARD_ID; \"$0\" \"$@\" 2>&1", shard_binary(),
                                  "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--shards-dir",
                                  root.path.string()};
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
