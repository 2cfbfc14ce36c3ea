// The network namespaces that failover tests put their hosts in: one host
// reaches another over the bridge, stops reaching it while the other's link
// is down and reaches it again once it is back; and nothing made is left
// behind, not even with a process still running inside a host.
//
// What answers is our `shard_listener` (it listens on TCP as well as QUIC),
// run inside host 1 with its bootstrap address on host 1's own loopback; the
// probe is a TCP connect by bash inside a host, bounded by `timeout`.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <set>

#include "network_namespaces.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nd = network_namespaces_detail;

std::string shard_binary() { return std::string(CORVANE_BINARY_DIR) + "/shard_listener"; }

// The namespaces, or skips the test with the reason they cannot be made.
#define MAKE_NAMESPACES_OR_SKIP(var, hosts)                                           \
  auto var##_made = NetworkNamespaces::create(hosts);                                 \
  if (auto* reason = std::get_if<std::string>(&var##_made)) GTEST_SKIP() << *reason; \
  NetworkNamespaces& var = *std::get<std::unique_ptr<NetworkNamespaces>>(var##_made)

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "netns-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// `timeout`'s status when the time ran out.
constexpr int kTimedOut = 124;

// Exit status of a TCP connect from inside `from` to `address`:`port`: 0 when
// it connected, kTimedOut when `limit` passed first (nothing answered), 1
// when it failed otherwise (refused, or the network unreachable from `from`).
int tcp_probe(const NetworkNamespaces& net, std::size_t from, const std::string& address, const std::string& port,
              std::chrono::seconds limit = 2s) {
  ChildProcess probe(net.command(from, {"timeout", std::to_string(limit.count()), "bash", "-c",
                                        "exec 3<>\"/dev/tcp/$0/$1\"", address, port}));
  if (!probe.started()) return -1;
  probe.close_stdin();
  return probe.wait(limit + 5s).value_or(-1);
}

// Probes until one connects or `limit` passes; the last status.
int tcp_probe_until_connected(const NetworkNamespaces& net, std::size_t from, const std::string& address,
                              const std::string& port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = -1;
  do {
    status = tcp_probe(net, from, address, port);
  } while (status != 0 && std::chrono::steady_clock::now() < deadline);
  return status;
}

std::set<std::string> listed_namespaces() {
  auto names = nd::namespace_names(nd::find_ip());
  return {names.begin(), names.end()};
}

// Interface names of the namespace this test runs in.
std::set<std::string> own_interfaces() {
  std::set<std::string> names;
  for (const auto& line : nd::run_program({nd::find_ip(), "-o", "link", "show"}).lines) {
    // "2: eth0@if4: <...": the name sits between the first ": " and the next ':' or '@'.
    auto start = line.find(": ");
    if (start == std::string::npos) continue;
    start += 2;
    names.insert(line.substr(start, line.find_first_of(":@", start) - start));
  }
  return names;
}

TEST(NetworkNamespacesTest, HostReachesAnotherOverTheBridgeOnlyWhileItsLinkIsUp) {
  MAKE_NAMESPACES_OR_SKIP(net, 2);
  ASSERT_NE(net.address(0), net.address(1));
  TempDir shards;
  ASSERT_FALSE(shards.path.empty());

  // The shard id comes from the command line alone (here: none).
  ChildProcess node(net.command(1, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "env", "-u", "LLAMA_SHARD_ID",
                                    shard_binary(), "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--shards-dir",
                                    shards.path.string(), "--port", "0"}));
  const std::string listening = "[SHARD] Listening on /ip4/" + net.address(1) + "/tcp/";
  auto line = node.wait_for_line(listening, 10s);
  ASSERT_TRUE(line.has_value()) << "shard_listener did not listen on host 1's address";
  const std::string port = line->substr(line->find(listening) + listening.size());

  EXPECT_EQ(tcp_probe(net, 0, net.address(1), port), 0) << "host 0 does not reach host 1";

  ASSERT_EQ(net.set_link(1, false), "");
  EXPECT_EQ(tcp_probe(net, 0, net.address(1), port), kTimedOut) << "host 0 still reaches host 1 with its link down";
  // Cut off, host 1 keeps its address and its node keeps serving there, and
  // what it sends meets silence rather than a local error.
  EXPECT_EQ(tcp_probe(net, 1, net.address(1), port), 0) << "host 1 lost its own address with its link down";
  EXPECT_EQ(tcp_probe(net, 1, net.address(0), port), kTimedOut) << "host 1's sends to host 0 fail at once";

  ASSERT_EQ(net.set_link(1, true), "");
  EXPECT_EQ(tcp_probe_until_connected(net, 0, net.address(1), port, 10s), 0)
      << "host 0 does not reach host 1 again once its link is up";
}

TEST(NetworkNamespacesTest, HostBehindANatReachesTheBridgeButNothingThereReachesIt) {
  MAKE_NAMESPACES_OR_SKIP(net, 1);
  auto added = net.add_host_behind_nat(NetworkNamespaces::NatMapping::PortPreserving);
  if (auto* reason = std::get_if<std::string>(&added)) GTEST_SKIP() << *reason;
  const auto nat = std::get<NetworkNamespaces::NatHost>(added);
  TempDir shards;
  ASSERT_FALSE(shards.path.empty());
  auto start_node = [&](std::size_t host) {
    return std::make_unique<ChildProcess>(net.command(
        host, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "env", "-u", "LLAMA_SHARD_ID", shard_binary(),
               "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--shards-dir", shards.path.string(), "--port", "0"}));
  };
  auto tcp_port = [&](ChildProcess& node, std::size_t host) -> std::string {
    const std::string listening = "[SHARD] Listening on /ip4/" + net.address(host) + "/tcp/";
    auto line = node.wait_for_line(listening, 10s);
    return line ? line->substr(line->find(listening) + listening.size()) : std::string();
  };

  auto outside = start_node(0);
  const std::string outside_port = tcp_port(*outside, 0);
  ASSERT_FALSE(outside_port.empty());
  EXPECT_EQ(tcp_probe(net, nat.host, net.address(0), outside_port), 0) << "the host behind the NAT does not get out";

  auto inside = start_node(nat.host);
  const std::string inside_port = tcp_port(*inside, nat.host);
  ASSERT_FALSE(inside_port.empty());
  EXPECT_NE(tcp_probe(net, 0, net.address(nat.host), inside_port), 0) << "the private address is reachable";
  EXPECT_NE(tcp_probe(net, 0, net.address(nat.router), inside_port), 0) << "the router lets a new flow in";
}

TEST(NetworkNamespacesTest, DestructorRemovesEverythingItMadeEvenWithAProcessInside) {
  const auto interfaces_before = own_interfaces();
  std::vector<std::string> names;
  std::unique_ptr<ChildProcess> sleeper;
  {
    MAKE_NAMESPACES_OR_SKIP(first, 2);
    MAKE_NAMESPACES_OR_SKIP(second, 1);
    names = {first.bridge_namespace(), first.namespace_name(0), first.namespace_name(1), second.bridge_namespace(),
             second.namespace_name(0)};
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "names repeat";
    const auto listed = listed_namespaces();
    for (const auto& name : names) EXPECT_TRUE(listed.count(name)) << name << " is not listed";
    // Everything hangs off the namespaces made: this one gained nothing.
    EXPECT_EQ(own_interfaces(), interfaces_before);

    // A process the test forgot, which would keep host 0 alive.
    sleeper = std::make_unique<ChildProcess>(first.command(0, {"/bin/sh", "-c", "echo inside; exec sleep 60"}));
    ASSERT_TRUE(sleeper->wait_for_line("inside", 10s).has_value());
  }
  const auto listed = listed_namespaces();
  for (const auto& name : names) EXPECT_FALSE(listed.count(name)) << name << " is left behind";
  EXPECT_TRUE(sleeper->wait(5s).has_value()) << "the process inside host 0 still runs";
  EXPECT_EQ(own_interfaces(), interfaces_before);
}

}  // namespace
}  // namespace corvane::testing
