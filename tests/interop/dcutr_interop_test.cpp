// DCUtR with js-libp2p over QUIC on 127.0.0.1, through a js relay: a js peer
// dials us through the relay and we start the upgrade, and we dial a js peer
// through the relay and it starts the upgrade. Either way both ends end up
// with a direct connection.
#include <gtest/gtest.h>

#include <thread>

#include "interop_support.hpp"
#include "libp2p/protocols/dcutr.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/relay_client.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "threaded_node.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct DcutrNode {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event, p2p::relay::ClientEvent, p2p::dcutr::Event>;
  p2p::identify::Behaviour identify{p2p::identify::Config{"dcutr-interop/1.0.0"}};
  p2p::ping::Behaviour ping;
  p2p::relay::Client relay_client;
  p2p::dcutr::Behaviour dcutr;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping, &relay_client, &dcutr}; }
  void set_event_sink(p2p::EventSink<Event> sink) { p2p::forward_sub_events(sink, identify, ping, relay_client, dcutr); }
};
using NodeSwarm = p2p::ComposedSwarm<DcutrNode>;

// Our node, listening on QUIC on 127.0.0.1.
class RunningNode : public ThreadedNode<DcutrNode> {
 public:
  RunningNode() : ThreadedNode(std::make_unique<DcutrNode>(), quic_with_relay_client<DcutrNode>) {}

  // Waits until some peer (the relay) told us the address it sees us at.
  bool wait_observed(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool seen = on_node<bool>([](NodeSwarm& n) -> p2p::Task<bool> { co_return !n.swarm().observed_addresses().empty(); });
      if (seen) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dcutr_events() {
    std::string out;
    for (const auto& e : events_of<p2p::dcutr::Event>()) out += p2p::dcutr::to_debug_string(e) + "\n";
    return out;
  }

  // Whether a connection to `peer` that does not run through a relay is open.
  bool has_direct_connection(const std::string& peer) {
    auto id = *p2p::PeerId::parse(peer);
    return on_node<bool>([id](NodeSwarm& n) -> p2p::Task<bool> {
      for (const auto& c : n.swarm().connections_to(id)) {
        if (!c.relayed) co_return true;
      }
      co_return false;
    });
  }
};

TEST(DcutrInteropTest, AJsPeerDialsUsThroughARelayAndWeUpgradeTheConnection) {
  REQUIRE_JS_PEERS();
  ChildProcess relay({"node", "peer.mjs", "relay-serve"}, js_peer_dir());
  std::string relay_addr = js_relay_address(relay);
  ASSERT_FALSE(relay_addr.empty()) << relay.drain_stderr();

  RunningNode ours;
  auto listening = ours.on_node<std::string>([&](NodeSwarm& node) -> p2p::Task<std::string> {
    auto l = node.listen_on(p2p::relay::circuit_address(*p2p::Multiaddr::parse(relay_addr)));
    co_return l ? std::string() : l.error_message();
  });
  ASSERT_EQ(listening, "");
  ASSERT_TRUE(ours.wait_for_event<p2p::relay::client_event::ReservationAccepted>(20s)) << "no reservation";
  // The relay told us (identify) where it sees us: the address we offer.
  ASSERT_TRUE(ours.wait_observed(10s));

  ChildProcess js({"node", "dcutr_peer.mjs", "dial-relayed", relay_addr + "/p2p-circuit/p2p/" + ours.peer_id()},
                  js_peer_dir());
  auto started = wait_for_js_event(js, "started", 20s);
  ASSERT_TRUE(started) << js.drain_stderr();
  std::string js_peer = (*started)["peer"];
  ASSERT_TRUE(wait_for_js_event(js, "dialled", 20s)) << js.drain_stderr();

  auto upgraded = ours.wait_for_event<p2p::dcutr::event::UpgradeSucceeded>(20s);
  ASSERT_TRUE(upgraded) << ours.dcutr_events() << js.drain_stderr();
  EXPECT_EQ(upgraded->peer.to_base58(), js_peer);
  EXPECT_EQ(upgraded->attempts, 1u);
  auto direct = wait_for_js_event(js, "direct", 10s);
  ASSERT_TRUE(direct) << js.drain_stderr();
  EXPECT_EQ((*direct)["peer"], ours.peer_id());
  EXPECT_TRUE(ours.has_direct_connection(js_peer));

  js.close_stdin();
  js.wait(10s);
  relay.close_stdin();
  relay.wait(10s);
}

TEST(DcutrInteropTest, WeDialAJsPeerThroughARelayAndItUpgradesTheConnection) {
  REQUIRE_JS_PEERS();
  ChildProcess relay({"node", "peer.mjs", "relay-serve"}, js_peer_dir());
  std::string relay_addr = js_relay_address(relay);
  ASSERT_FALSE(relay_addr.empty()) << relay.drain_stderr();

  ChildProcess js({"node", "dcutr_peer.mjs", "listen-relayed", relay_addr}, js_peer_dir());
  auto started = wait_for_js_event(js, "started", 20s);
  ASSERT_TRUE(started) << js.drain_stderr();
  std::string js_peer = (*started)["peer"];
  ASSERT_TRUE(wait_for_js_event(js, "reserved", 20s)) << js.drain_stderr();

  RunningNode ours;
  // Reach the relay first, so that it has told us where it sees us.
  auto to_relay = ours.on_node<std::string>([&](NodeSwarm& node) -> p2p::Task<std::string> {
    auto dialled = co_await node.swarm().dial(*p2p::Multiaddr::parse(relay_addr));
    co_return dialled ? std::string() : dialled.error_message();
  });
  ASSERT_EQ(to_relay, "");
  ASSERT_TRUE(ours.wait_observed(10s));
  auto through_relay = ours.on_node<std::string>([&](NodeSwarm& node) -> p2p::Task<std::string> {
    auto dialled = co_await node.swarm().dial(*p2p::Multiaddr::parse(relay_addr + "/p2p-circuit/p2p/" + js_peer));
    co_return dialled ? std::string() : dialled.error_message();
  });
  ASSERT_EQ(through_relay, "");

  auto upgraded = ours.wait_for_event<p2p::dcutr::event::UpgradeSucceeded>(20s);
  ASSERT_TRUE(upgraded) << ours.dcutr_events() << js.drain_stderr();
  EXPECT_EQ(upgraded->peer.to_base58(), js_peer);
  auto direct = wait_for_js_event(js, "direct", 10s);
  ASSERT_TRUE(direct) << js.drain_stderr();
  EXPECT_EQ((*direct)["peer"], ours.peer_id());
  EXPECT_TRUE(ours.has_direct_connection(js_peer));

  js.close_stdin();
  js.wait(10s);
  relay.close_stdin();
  relay.wait(10s);
}

}  // namespace
}  // namespace corvane::testing
