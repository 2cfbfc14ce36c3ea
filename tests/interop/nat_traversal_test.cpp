// A shard node behind a NAT, in network namespaces: the bootstrap node and a
// dialer on the "public" bridge, the shard node behind a router that
// masquerades it and lets in only what answers it. The node learns from the
// bootstrap node's AutoNAT that nobody can dial it, reserves on the bootstrap
// node's relay and announces the relayed address; the dialer finds it in the
// DHT and gets its answer through the relay. Where the NAT keeps one public
// port per socket, the two then punch a hole and talk directly; where it
// gives every flow a port of its own, the relayed path carries on alone.
#include <gtest/gtest.h>

#include <iostream>

#include "dialer_cluster.hpp"
#include "network_namespaces.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Mapping = NetworkNamespaces::NatMapping;

std::string mapping_name(const ::testing::TestParamInfo<Mapping>& info) {
  return info.param == Mapping::PortPreserving ? "PortPreserving" : "RandomPorts";
}

// The first line of `process` holding `text` within `limit`, reading on.
std::optional<std::string> line_with(ChildProcess& process, const std::string& text, std::chrono::milliseconds limit) {
  return process.wait_for_line(text, limit);
}

// The peer id the dialer printed on standard error.
std::string dialer_peer_id(const std::string& err) {
  const std::string label = "Local peer id: ";
  const auto at = err.find(label);
  if (at == std::string::npos) return {};
  const auto start = at + label.size();
  return err.substr(start, err.find('\n', start) - start);
}

class NatTraversalTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(NatTraversalTest, ShardNodeBehindNatIsFoundReachedThroughTheRelayAndAnswers) {
  ASSERT_TRUE(std::filesystem::exists(dialer_binary())) << "build the dialer target first";
  // Hosts: 0 the bootstrap node, 1 the dialer; then the router and, behind
  // it, the shard node.
  auto made = NetworkNamespaces::create(2);
  if (auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
  NetworkNamespaces& hosts = *std::get<std::unique_ptr<NetworkNamespaces>>(made);
  auto added = hosts.add_host_behind_nat(GetParam());
  if (auto* reason = std::get_if<std::string>(&added)) GTEST_SKIP() << *reason;
  const auto nat = std::get<NetworkNamespaces::NatHost>(added);
  auto place = [&](std::size_t host) { return Place{hosts.command(host, {}), hosts.address(host)}; };

  DialerCluster cluster;
  ASSERT_TRUE(cluster.start_server(place(0)));
  // The answer waits a few seconds, so that the hole punch happens while the
  // dialer is still connected.
  const auto started = std::chrono::steady_clock::now();
  ClusterNode& node = cluster.start_node("natted", 0, "reply 3", place(nat.host));
  ASSERT_TRUE(node.started()) << last_lines(*node.process);

  // AutoNAT's dial-back cannot pass the router, so the node takes to the relay.
  ASSERT_TRUE(line_with(*node.process, "[SHARD] ✗ Not reachable from outside", 45s)) << last_lines(*node.process);
  auto relayed = line_with(*node.process, "[SHARD] ✓ Reachable through relay ", 20s);
  ASSERT_TRUE(relayed) << last_lines(*node.process);
  const auto relayed_after = std::chrono::steady_clock::now() - started;
  const std::string relayed_address = value_after(relayed, " at ");
  EXPECT_NE(relayed_address.find("/ip4/" + hosts.address(0) + "/udp/"), std::string::npos) << relayed_address;
  EXPECT_NE(relayed_address.find("/p2p-circuit/p2p/" + node.peer_id), std::string::npos) << relayed_address;
  // The announcement that follows carries the relayed address.
  ASSERT_TRUE(line_with(*node.process, "[SHARD] ✓ Announced shard", 20s)) << last_lines(*node.process);

  const auto sent = std::chrono::steady_clock::now();
  const DialerRun run = cluster.run_dialer({"--bootstrap", cluster.server_address(), "--cluster", kDialerCluster,
                                            "--prompt", "behind the nat", "--model-name", "tiny", "--model-path",
                                            kModelPath, "--prompt-timeout-seconds", "45"},
                                           60s, place(1));
  const auto answered_after = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(run.status, 0) << run.err << "\n" << last_lines(*node.process);
  EXPECT_EQ(run.out, "reply to BEHIND THE NAT") << run.err;
  EXPECT_NE(run.err.find("[DIALER] ✓ Answer from " + node.peer_id), std::string::npos) << run.err;
  const std::string dialer_id = dialer_peer_id(run.err);
  ASSERT_FALSE(dialer_id.empty()) << run.err;
  EXPECT_TRUE(line_with(*node.process, "Peer " + dialer_id + " reached us through relay", 5s))
      << last_lines(*node.process);

  // The hole punch's outcome, as the node behind the NAT saw it.
  auto punched = line_with(*node.process, "irect connection to " + dialer_id, 40s);
  ASSERT_TRUE(punched) << last_lines(*node.process);
  if (GetParam() == Mapping::PortPreserving) {
    EXPECT_NE(punched->find("[SHARD] ✓ Direct connection"), std::string::npos) << *punched;
    EXPECT_NE(run.err.find("[DIALER] ✓ Direct connection to " + node.peer_id), std::string::npos) << run.err;
  } else {
    EXPECT_NE(punched->find("[SHARD] ✗ No direct connection"), std::string::npos) << *punched;
    EXPECT_EQ(run.err.find("✓ Direct connection"), std::string::npos) << run.err;
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << "[ FIGURES  ] reachable through the relay " << duration_cast<milliseconds>(relayed_after).count()
            << " ms after the node started; the dialer's answer (3 s of it the node's own) "
            << duration_cast<milliseconds>(answered_after).count() << " ms after it started\n";
}

INSTANTIATE_TEST_SUITE_P(Nat, NatTraversalTest, ::testing::Values(Mapping::PortPreserving, Mapping::Random),
                         mapping_name);

}  // namespace
}  // namespace corvane::testing
