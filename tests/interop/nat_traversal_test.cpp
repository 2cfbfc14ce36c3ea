// A shard node behind a NAT, in network namespaces: the bootstrap node and a
// dialer on the "public" bridge, the shard node behind a router that
// masquerades it and lets in only what answers it. The node learns from the
// bootstrap node's AutoNAT that nobody can dial it, reserves on the bootstrap
// node's relay and announces the relayed address; the dialer finds it in the
// DHT and gets its answer through the relay. Where the NAT keeps one public
// port per socket, the two then punch a hole and talk directly; where it
// gives every flow a port of its own, the relayed path carries on alone.
#include <gtest/gtest.h>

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
  ClusterNode& node = cluster.start_node("natted", 0, "reply", place(nat.host));
  ASSERT_TRUE(node.started()) << last_lines(*node.process);

  // AutoNAT's dial-back cannot pass the router, so the node takes to the relay.
  ASSERT_TRUE(line_with(*node.process, "[SHARD] ✗ Not reachable from outside", 45s)) << last_lines(*node.process);
  auto relayed = line_with(*node.process, "[SHARD] ✓ Reachable through relay ", 20s);
  ASSERT_TRUE(relayed) << last_lines(*node.process);
  const std::string relayed_address = value_after(relayed, " at ");
  EXPECT_NE(relayed_address.find("/ip4/" + hosts.address(0) + "/udp/"), std::string::npos) << relayed_address;
  EXPECT_NE(relayed_address.find("/p2p-circuit/p2p/" + node.peer_id), std::string::npos) << relayed_address;
  // The announcement that follows carries the relayed address.
  ASSERT_TRUE(line_with(*node.process, "[SHARD] ✓ Announced shard", 20s)) << last_lines(*node.process);

  const DialerRun run = cluster.run_dialer({"--bootstrap", cluster.server_address(), "--cluster", kDialerCluster,
                                            "--prompt", "behind the nat", "--model-name", "tiny", "--model-path",
                                            kModelPath, "--prompt-timeout-seconds", "45"},
                                           60s, place(1));
  ASSERT_EQ(run.status, 0) << run.err << "\n" << last_lines(*node.process);
  EXPECT_EQ(run.out, "reply to BEHIND THE NAT") << run.err;
  EXPECT_NE(run.err.find("[DIALER] ✓ Answer from " + node.peer_id), std::string::npos) << run.err;
  EXPECT_TRUE(line_with(*node.process, "reached us through relay", 5s)) << last_lines(*node.process);
}

INSTANTIATE_TEST_SUITE_P(Nat, NatTraversalTest, ::testing::Values(Mapping::PortPreserving, Mapping::Random),
                         mapping_name);

}  // namespace
}  // namespace corvane::testing
