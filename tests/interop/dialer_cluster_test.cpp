// The `dialer` program against a cluster on 127.0.0.1: a `server` and three
// shard nodes running the fake llama-cli, two of them holding the model the
// prompt names. The dialer finds the nodes through the DHT (or dials one
// directly, or asks for one by its peer id), sends the prompt, prints the
// answer on standard output and a summary on standard error; spread over
// fragments, the answer comes back merged in fragment order; failures end
// with "Error: ..." and status 1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>

#include "dialer_cluster.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 40s;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DialerClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<DialerCluster>();
    if (!cluster_->start_server()) return;
    // Nodes a and b hold the model; c has none and fails whatever it gets.
    cluster_->start_node("a", 0, "reply");
    cluster_->start_node("b", 1, "reply");
    cluster_->start_node("c", 2, "");
    ready_ = cluster_->wait_until_announced(20s);
    for (const ClusterNode& node : cluster_->nodes()) ready_ = ready_ && node.started();
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(dialer_binary())) << "build the dialer target first";
    ASSERT_TRUE(ready_) << "the cluster did not come up";
  }

  // The options every prompt of these tests carries; `changes` (option,
  // value, ...) replace them or come on top.
  static std::vector<std::string> prompt_args(const std::string& prompt, std::vector<std::string> changes = {}) {
    std::vector<std::string> args{"--bootstrap", cluster_->server_address(), "--cluster", kDialerCluster,
                                  "--prompt",    prompt,                      "--model-name", "tiny",
                                  "--model-path", kModelPath,                 "--prompt-timeout-seconds", "20"};
    for (std::size_t i = 0; i + 1 < changes.size(); i += 2) {
      auto it = std::find(args.begin(), args.end(), changes[i]);
      if (it != args.end()) {
        *(it + 1) = changes[i + 1];
      } else {
        args.insert(args.end(), {changes[i], changes[i + 1]});
      }
    }
    return args;
  }

  static std::string peer(int index) { return cluster_->nodes()[static_cast<std::size_t>(index)].peer_id; }

  static inline std::unique_ptr<DialerCluster> cluster_;
  static inline bool ready_ = false;
};

TEST_F(DialerClusterTest, PrintsTheAnswerOfANodeHoldingTheModel) {
  const DialerRun run = cluster_->run_dialer(prompt_args("Hello there"), kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard output carries the answer alone.
  EXPECT_EQ(run.out, "reply to HELLO THERE") << run.err;
  const std::regex summary(R"(\[DIALER\] ✓ Answer from (\S+) \| model tiny \| \d+ tokens? \| [0-9.]+ ms)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(run.err, found, summary)) << run.err;
  // Node c has no model: it either was not chosen or its failure was
  // replayed on a node that has one.
  EXPECT_TRUE(found[1] == peer(0) || found[1] == peer(1)) << found[1] << "\n" << run.err;
}

TEST_F(DialerClusterTest, FragmentsComeBackMergedInTheirOrder) {
  const std::string prompt = "alpha beta gamma delta epsilon zeta eta theta iota";
  const DialerRun run = cluster_->run_dialer(prompt_args(prompt, {"--fragments", "3"}), kRunLimit);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "(3 fragments)")) << run.err;
  // Each fragment's answer is the reply to its own piece of the prompt (the
  // prompt is cut by characters, so a word may straddle two pieces); merged,
  // the pieces read as the whole prompt, in its order.
  std::string pieces;
  std::size_t replies = 0;
  std::string rest = run.out;
  for (std::size_t at; (at = rest.find("reply to ")) != std::string::npos; ++replies) {
    pieces += rest.substr(0, at);
    rest = rest.substr(at + 9);
  }
  pieces += rest;
  EXPECT_EQ(replies, 3u) << run.out;
  std::erase_if(pieces, [](char c) { return c == ' '; });
  EXPECT_EQ(pieces, "ALPHABETAGAMMADELTAEPSILONZETAETATHETAIOTA") << run.out;
}

TEST_F(DialerClusterTest, ReachesANamedNodeDirectlyOrByItsPeerId) {
  // --target-addr alone, with no bootstrap node to be reached: node b.
  const std::vector<std::string> direct = prompt_args(
      "direct", {"--target-addr", cluster_->nodes()[1].quic_address, "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1"});
  const DialerRun dialed = cluster_->run_dialer(direct, kRunLimit);
  ASSERT_EQ(dialed.status, 0) << dialed.err;
  EXPECT_EQ(dialed.out, "reply to DIRECT");
  EXPECT_TRUE(contains(dialed.err, "Answer from " + peer(1) + " ")) << dialed.err;

  // --to-peer: found through the DHT, and the only node asked.
  const DialerRun named = cluster_->run_dialer(prompt_args("named", {"--to-peer", peer(0)}), kRunLimit);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "reply to NAMED");
  EXPECT_TRUE(contains(named.err, "Answer from " + peer(0) + " ")) << named.err;
}

TEST_F(DialerClusterTest, FailuresEndWithAnErrorAndStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // the start of the last line on standard error
  };
  const std::vector<std::string> nowhere = prompt_args("hi", {"--prompt-timeout-seconds", "3", "--cluster", "nowhere"});
  const std::vector<Case> cases{
      {"no node in the cluster", nowhere, "Error: No shard node of cluster \"nowhere\" was found within 3 s"},
      // Every node fails: no model file anywhere by that name.
      {"no node has the model", prompt_args("hi", {"--model-path", "m/absent.gguf"}),
       "Error: Inference failed at shard"},
      // Node c alone, which has no model: nowhere else to go.
      {"the named node fails", prompt_args("hi", {"--to-peer", peer(2)}), "Error: Inference failed at shard"},
      {"too many fragments", prompt_args("hi", {"--fragments", "65"}), "Error: --fragments must be from 1 to 64"},
      {"an address that is not one", prompt_args("hi", {"--target-addr", "not-an-address"}),
       "Error: --target-addr is not a multiaddr"},
  };
  for (const Case& c : cases) {
    const DialerRun run = cluster_->run_dialer(c.args, kRunLimit);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    std::string err = run.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(c.error, 0), 0u) << c.name << ": " << last << "\n" << run.err;
  }
}

TEST_F(DialerClusterTest, WithoutAPromptListsThePeersOfItsNamespaceUntilStopped) {
  ChildProcess listener({std::string(CORVANE_BINARY_DIR) + "/listener", "--bootstrap", cluster_->server_address(),
                         "--namespace", "dialer-ns"});
  const std::string listener_id = value_after(listener.wait_for_line("Local peer id: ", 10s), "Local peer id: ");
  ASSERT_FALSE(listener_id.empty());
  ASSERT_TRUE(listener.wait_for_line("[LISTENER] ✓ Announced as provider", 20s)) << last_lines(listener);

  // The shell reports the dialer's pid, so that SIGTERM reaches it.
  ChildProcess dialer({"/bin/sh", "-c", "\"$0\" \"$@\" & echo \"[TEST] pid $!\"; wait $!", dialer_binary(),
                       "--bootstrap", cluster_->server_address(), "--namespace", "dialer-ns"});
  const std::string pid = value_after(dialer.wait_for_line("[TEST] pid ", 10s), "[TEST] pid ");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(dialer.wait_for_line("[DIALER] Found peer " + listener_id + " in namespace \"dialer-ns\"", 20s))
      << last_lines(dialer) << dialer.drain_stderr();
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  const auto stopped = dialer.wait_for_line("[DIALER] ✓ Stopped (SIGTERM)", 10s);
  EXPECT_TRUE(stopped) << last_lines(dialer);
  EXPECT_TRUE(contains(stopped.value_or(""), "1 peer found in namespace \"dialer-ns\"")) << stopped.value_or("");
  EXPECT_EQ(dialer.wait(10s), 0);
}

}  // namespace
}  // namespace corvane::testing
