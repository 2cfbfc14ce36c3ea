// Our relay between two js-libp2p peers over QUIC on 127.0.0.1: one peer
// reserves a slot, the other dials it through "/p2p-circuit" and pings it
// over the Noise + Yamux connection the two run inside the circuit.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "threaded_node.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// identify, ping and the relay, as a bootstrap node composes them.
struct RelayNode {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event, p2p::relay::Event>;
  p2p::identify::Behaviour identify{p2p::identify::Config{"relay-interop/1.0.0"}};
  p2p::ping::Behaviour ping;
  p2p::relay::Behaviour relay;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping, &relay}; }
  void set_event_sink(p2p::EventSink<Event> sink) {
    identify.set_event_sink([sink](p2p::identify::Event e) { sink(Event(std::in_place_index<0>, std::move(e))); });
    ping.set_event_sink([sink](p2p::ping::Event e) { sink(Event(std::in_place_index<1>, std::move(e))); });
    relay.set_event_sink([sink](p2p::relay::Event e) { sink(Event(std::in_place_index<2>, std::move(e))); });
  }
};

// The relay runs on its own thread while the test talks to the js peers.
using RunningRelay = ThreadedNode<RelayNode>;

TEST(RelayQuicInteropTest, JsPeerReservesAndAnotherDialsItThroughTheRelayAndPings) {
  REQUIRE_JS_PEERS();
  RunningRelay relay(std::make_unique<RelayNode>());
  ASSERT_FALSE(relay.address().empty());

  ChildProcess a({"node", "peer.mjs", "relay-listen", relay.address()}, js_peer_dir());
  auto a_started = wait_for_js_event(a, "started", 20s);
  ASSERT_TRUE(a_started) << a.drain_stderr();
  std::string a_peer = (*a_started)["peer"];
  auto reserved = wait_for_js_event(a, "reserved", 20s);
  ASSERT_TRUE(reserved) << a.drain_stderr();
  // The js peer builds its relayed address from the addresses we granted.
  std::string circuit_addr = relay.address() + "/p2p-circuit/p2p/" + a_peer;
  auto addrs = (*reserved)["addrs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), circuit_addr), addrs.end()) << (*reserved)["addrs"].dump();

  ChildProcess b({"node", "peer.mjs", "relay-dial", circuit_addr}, js_peer_dir());
  auto b_started = wait_for_js_event(b, "started", 20s);
  ASSERT_TRUE(b_started) << b.drain_stderr();
  std::string b_peer = (*b_started)["peer"];
  auto dialled = wait_for_js_event(b, "dialled", 20s);
  ASSERT_TRUE(dialled) << b.drain_stderr();
  EXPECT_EQ((*dialled)["peer"], a_peer);
  EXPECT_EQ((*dialled)["remoteAddr"], circuit_addr);
  // js reads the limit we sent as 120 seconds and 131072 bytes, of which
  // its Noise and Yamux setup used a little.
  EXPECT_NEAR((*dialled)["limitSeconds"].get<double>(), 120.0, 5.0) << dialled->dump();
  std::uint64_t bytes_left = std::stoull((*dialled)["limitBytesLeft"].get<std::string>());
  EXPECT_LE(bytes_left, 131072u);
  EXPECT_GT(bytes_left, 100000u);
  auto ping = wait_for_js_event(b, "ping", 20s);
  ASSERT_TRUE(ping) << b.drain_stderr();
  EXPECT_GE((*ping)["rtt"].get<double>(), 0.0);
  ASSERT_TRUE(wait_for_js_event(b, "done", 20s));
  EXPECT_EQ(b.wait(10s), 0);

  // A saw B arrive over the relay.
  bool a_saw_b = false;
  for (int i = 0; i < 10 && !a_saw_b; ++i) {
    auto open = wait_for_js_event(a, "connection:open", 5s);
    if (!open) break;
    a_saw_b = (*open)["peer"] == b_peer && (*open)["remoteAddr"].get<std::string>().find("/p2p-circuit") != std::string::npos;
  }
  EXPECT_TRUE(a_saw_b);
  a.close_stdin();
  a.wait(10s);

  auto accepted = relay.events_of<p2p::relay::event::ReservationReqAccepted>();
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted[0].src_peer_id.to_base58(), a_peer);
  // js may open a second circuit for the ping while the first is still
  // being identified, and then drops the duplicate; every one is B to A.
  auto circuits = relay.events_of<p2p::relay::event::CircuitReqAccepted>();
  ASSERT_FALSE(circuits.empty());
  for (const auto& c : circuits) {
    EXPECT_EQ(c.src_peer_id.to_base58(), b_peer);
    EXPECT_EQ(c.dst_peer_id.to_base58(), a_peer);
  }
  EXPECT_TRUE(relay.events_of<p2p::relay::event::CircuitReqDenied>().empty());
}

}  // namespace
}  // namespace corvane::testing
