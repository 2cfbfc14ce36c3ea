// Failover across hosts: the bootstrap node, three shard nodes and the
// dialer each in a network namespace of their own, joined by a bridge, with
// private addresses that exist only inside those namespaces. Every node
// holds the model, and a run takes a few seconds, so that the node serving
// the prompt can be cut off mid-request: its link set down, or the node
// killed with SIGKILL. The dialer still prints the right answer, once,
// within its prompt time (the lost node costs a QUIC idle time-out and one
// retry).
#include <gtest/gtest.h>

#include <signal.h>

#include "dialer_cluster.hpp"
#include "network_namespaces.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

enum class Cut { LinkDown, Killed };

std::string cut_name(const ::testing::TestParamInfo<Cut>& info) {
  return info.param == Cut::LinkDown ? "LinkDown" : "Killed";
}

class DialerFailoverTest : public ::testing::TestWithParam<Cut> {};

TEST_P(DialerFailoverTest, TheAnswerComesOnceFromAnotherNode) {
  ASSERT_TRUE(std::filesystem::exists(dialer_binary())) << "build the dialer target first";
  // Hosts: 0 the bootstrap node, 1 to 3 the shard nodes, 4 the dialer.
  auto made = NetworkNamespaces::create(5);
  if (auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
  NetworkNamespaces& hosts = *std::get<std::unique_ptr<NetworkNamespaces>>(made);
  auto place = [&](std::size_t host) { return Place{hosts.command(host, {}), hosts.address(host)}; };

  DialerCluster cluster;
  ASSERT_TRUE(cluster.start_server(place(0)));
  for (int shard = 0; shard < 3; ++shard) {
    // Every node answers alike, four seconds after it took the prompt.
    ClusterNode& node = cluster.start_node("node" + std::to_string(shard), shard, "reply 4", place(1 + shard));
    ASSERT_TRUE(node.started()) << last_lines(*node.process);
  }
  ASSERT_TRUE(cluster.wait_until_announced(30s));

  const auto sent = std::chrono::steady_clock::now();
  auto dialer = cluster.start_dialer({"--bootstrap", cluster.server_address(), "--cluster", kDialerCluster,
                                      "--prompt", "failover", "--model-name", "tiny", "--model-path", kModelPath,
                                      "--prompt-timeout-seconds", "45"},
                                     place(4));

  // The node that took the prompt says so; the others stay silent.
  std::size_t serving = 0;
  bool found = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !found && std::chrono::steady_clock::now() < deadline;) {
    for (std::size_t i = 0; i < cluster.nodes().size() && !found; ++i) {
      if (auto line = cluster.nodes()[i].process->read_line(50ms); line && line->find("[SHARD] ▶ Task") != std::string::npos) {
        serving = i;
        found = true;
      }
    }
  }
  ASSERT_TRUE(found) << "no node took the prompt\n" << dialer->drain_stderr();
  ClusterNode& cut = cluster.nodes()[serving];
  if (GetParam() == Cut::LinkDown) {
    ASSERT_EQ(hosts.set_link(1 + serving, false), "");
  } else {
    cut.signal(SIGKILL);
  }

  const DialerRun run = DialerCluster::finish_dialer(*dialer, 60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_EQ(run.status, 0) << run.err;
  // The answer, exactly once.
  EXPECT_EQ(run.out, "reply to FAILOVER") << run.err;
  EXPECT_NE(run.err.find("[DIALER] ✓ Answer from "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Answer from " + cut.peer_id), std::string::npos) << "the cut node answered\n" << run.err;
  std::cout << "[ FIGURES  ] answered " << took.count() << " ms after the prompt was sent, the serving node "
            << (GetParam() == Cut::LinkDown ? "cut off" : "killed") << " mid-request\n";
}

INSTANTIATE_TEST_SUITE_P(Dialer, DialerFailoverTest, ::testing::Values(Cut::LinkDown, Cut::Killed), cut_name);

}  // namespace
}  // namespace corvane::testing
