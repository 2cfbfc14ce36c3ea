// Our relay client with js-libp2p over QUIC on 127.0.0.1: we reserve on a js
// relay and a js peer reaches us through it, we reach a js peer that
// reserved on that relay, and we reach one that reserved on ours (the
// bootstrap node).
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/relay_client.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "threaded_node.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The two halves that ThreadedNode needs from a node type: parts() hands out pointers into this
// object, which therefore has to stay at one address while they are in use, and set_event_sink()
// funnels the events of the three behaviours into one variant. The behaviours are passed in the
// order of Event's alternatives.
struct ClientNode {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event, p2p::relay::ClientEvent>;
  p2p::identify::Behaviour identify{p2p::identify::Config{"relay-client-interop/1.0.0"}};
  p2p::ping::Behaviour ping;
  p2p::relay::Client relay_client;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping, &relay_client}; }
  void set_event_sink(p2p::EventSink<Event> sink) { p2p::forward_sub_events(sink, identify, ping, relay_client); }
};

// Our node listens nowhere: it reaches others through relays.
struct RunningClient : ThreadedNode<ClientNode> {
  RunningClient() : ThreadedNode(std::make_unique<ClientNode>(), quic_with_relay_client<ClientNode>, "") {}
};

TEST(RelayClientInteropTest, WeReserveOnAJsRelayAndAJsPeerDialsUsThroughItAndPings) {
  REQUIRE_JS_PEERS();
  ChildProcess relay({"node", "peer.mjs", "relay-serve"}, js_peer_dir());
  std::string relay_addr = js_relay_address(relay);
  ASSERT_FALSE(relay_addr.empty()) << relay.drain_stderr();

  RunningClient ours;
  // The lambda's result is an empty string on success and the error text otherwise, so that a
  // failing comparison in the test prints the cause. It captures by reference, which works because
  // on_node hands the result back before the test goes on.
  auto listening = ours.on_node<std::string>([&](auto& node) -> p2p::Task<std::string> {
    auto l = node.listen_on(p2p::relay::circuit_address(*p2p::Multiaddr::parse(relay_addr)));
    co_return l ? std::string() : l.error_message();
  });
  ASSERT_EQ(listening, "");
  // A successful listen_on does not yet prove a reservation; this event does. The js peer below
  // must not dial before it, since a relay refuses circuits to a peer without a reservation.
  auto reserved = ours.wait_for_event<p2p::relay::client_event::ReservationAccepted>(20s);
  ASSERT_TRUE(reserved) << "no reservation on the js relay";
  // relay_addr already ends in the relay's own id, so with relay R and our id P the result reads
  // ".../p2p/R/p2p-circuit/p2p/P".
  std::string circuit_addr = relay_addr + "/p2p-circuit/p2p/" + ours.peer_id();
  // The event's address is completed with our peer id before it is compared with the full form.
  EXPECT_EQ(reserved->address.with_p2p(*p2p::PeerId::parse(ours.peer_id())).to_string(), circuit_addr);

  ChildProcess js({"node", "peer.mjs", "relay-dial", circuit_addr}, js_peer_dir());
  auto dialled = wait_for_js_event(js, "dialled", 20s);
  ASSERT_TRUE(dialled) << js.drain_stderr();
  EXPECT_EQ((*dialled)["peer"], ours.peer_id());
  auto ping = wait_for_js_event(js, "ping", 20s);
  ASSERT_TRUE(ping) << js.drain_stderr();
  ASSERT_TRUE(wait_for_js_event(js, "done", 20s));
  EXPECT_EQ(js.wait(10s), 0);

  auto inbound = ours.wait_for_event<p2p::relay::client_event::InboundCircuitEstablished>(5s);
  ASSERT_TRUE(inbound);
  // What follows the last slash of the relay's address is its peer id: ".../quic-v1/p2p/R" gives
  // "R".
  EXPECT_EQ(inbound->relay.to_base58(), relay_addr.substr(relay_addr.rfind('/') + 1));
  // The js relay's default limit: two minutes and 128 KiB.
  EXPECT_GT(inbound->limit.duration_secs, 0u);
  EXPECT_GT(inbound->limit.data_bytes, 0u);
  relay.close_stdin();
  relay.wait(10s);
}

TEST(RelayClientInteropTest, WeDialAJsPeerThroughAJsRelayAndPingIt) {
  REQUIRE_JS_PEERS();
  ChildProcess relay({"node", "peer.mjs", "relay-serve"}, js_peer_dir());
  std::string relay_addr = js_relay_address(relay);
  ASSERT_FALSE(relay_addr.empty()) << relay.drain_stderr();

  ChildProcess target({"node", "peer.mjs", "relay-listen", relay_addr}, js_peer_dir());
  auto started = wait_for_js_event(target, "started", 20s);
  ASSERT_TRUE(started) << target.drain_stderr();
  std::string target_peer = (*started)["peer"];
  // Waiting here keeps our dial from overtaking the target's reservation, which would make the
  // relay turn the circuit down.
  ASSERT_TRUE(wait_for_js_event(target, "reserved", 20s)) << target.drain_stderr();

  RunningClient ours;
  std::string circuit_addr = relay_addr + "/p2p-circuit/p2p/" + target_peer;
  auto outcome = ours.on_node<std::string>([&](auto& node) -> p2p::Task<std::string> {
    auto dialled = co_await node.swarm().dial(*p2p::Multiaddr::parse(circuit_addr));
    if (!dialled) co_return "dial: " + dialled.error_message();
    bool relayed = false;
    // One connection has to carry both marks at once; a relayed one and a separate limited one
    // would not do. With no connection to the peer the flag stays false.
    for (const auto& c : node.swarm().connections_to(*dialled)) relayed |= c.relayed && c.limited;
    if (!relayed) co_return std::string("the connection is not marked relayed and limited");
    std::vector<std::string> protocols{std::string(p2p::ping::kProtocol)};
    auto stream = co_await node.swarm().open_stream(*dialled, protocols);
    if (!stream) co_return "ping stream: " + stream.error_message();
    // read_exact fills the buffer it is given, so echoed gets its full size up front. Its content
    // differs from the 0x42 pattern until the echo arrives.
    p2p::Bytes payload(p2p::ping::kPayloadSize, 0x42), echoed(p2p::ping::kPayloadSize);
    if (auto w = co_await (*stream)->write(payload); !w) co_return "ping write: " + w.error_message();
    // Without the time limit a target that never echoes would keep the coroutine, and the test
    // waiting on it, from finishing.
    if (auto r = co_await p2p::with_timeout(p2p::read_exact(**stream, echoed), 10s); !r)
      co_return "ping read: " + r.error_message();
    co_return echoed == payload ? std::string() : std::string("echo differs");
  });
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(ours.wait_for_event<p2p::relay::client_event::OutboundCircuitEstablished>(5s));

  // The js peer saw us arrive over its relay.
  bool saw_us = false;
  // The target also connects to the relay itself, and that event does not name us, so several
  // events may have to be passed over. The loop looks at ten at most and gives up at the first 5 s
  // without one.
  for (int i = 0; i < 10 && !saw_us; ++i) {
    auto open = wait_for_js_event(target, "connection:open", 5s);
    if (!open) break;
    saw_us = (*open)["peer"] == ours.peer_id() &&
             (*open)["remoteAddr"].get<std::string>().find("/p2p-circuit") != std::string::npos;
  }
  EXPECT_TRUE(saw_us);
  // The target is ended before the relay that carries its connections.
  target.close_stdin();
  target.wait(10s);
  relay.close_stdin();
  relay.wait(10s);
}

TEST(RelayClientInteropTest, WeDialAJsPeerThatReservedOnOurBootstrapNodesRelay) {
  REQUIRE_JS_PEERS();
  RunningServer server = start_server();
  ASSERT_FALSE(server.address.empty());
  ChildProcess target({"node", "peer.mjs", "relay-listen", server.address}, js_peer_dir());
  auto started = wait_for_js_event(target, "started", 20s);
  ASSERT_TRUE(started) << target.drain_stderr();
  std::string target_peer = (*started)["peer"];
  ASSERT_TRUE(wait_for_js_event(target, "reserved", 20s)) << target.drain_stderr();

  RunningClient ours;
  const std::string circuit_addr = server.address + "/p2p-circuit/p2p/" + target_peer;
  auto outcome = ours.on_node<std::string>([&](auto& node) -> p2p::Task<std::string> {
    std::vector<std::string> protocols{std::string(p2p::ping::kProtocol)};
    std::vector<p2p::Multiaddr> addresses{*p2p::Multiaddr::parse(circuit_addr)};
    // Nothing has dialled the target yet, so open_stream is handed the circuit address and has to
    // set up the connection itself. The peer id comes from the target's "started" event, as there
    // is no dial result to take it from.
    auto stream = co_await node.swarm().open_stream(*p2p::PeerId::parse(target_peer), protocols, addresses);
    if (!stream) co_return "ping stream: " + stream.error_message();
    p2p::Bytes payload(p2p::ping::kPayloadSize, 0x24), echoed(p2p::ping::kPayloadSize);
    if (auto w = co_await (*stream)->write(payload); !w) co_return "ping write: " + w.error_message();
    if (auto r = co_await p2p::with_timeout(p2p::read_exact(**stream, echoed), 10s); !r)
      co_return "ping read: " + r.error_message();
    co_return echoed == payload ? std::string() : std::string("echo differs");
  });
  EXPECT_EQ(outcome, "");
  auto established = ours.wait_for_event<p2p::relay::client_event::OutboundCircuitEstablished>(5s);
  ASSERT_TRUE(established);
  // The event names the relay in the middle, here the bootstrap node, and not the peer at the far
  // end.
  EXPECT_EQ(established->relay.to_base58(), server.peer_id);
  // Our relay's stock limit: 120 s and 128 KiB each way.
  EXPECT_EQ(established->limit.duration_secs, 120u);
  // 128 KiB is 128 * 1024 = 131072 bytes. The figures are exact here because the relay is ours;
  // with the js relay the first test asks just for non-zero ones.
  EXPECT_EQ(established->limit.data_bytes, 131072u);
  target.close_stdin();
  target.wait(10s);
}

}  // namespace
}  // namespace corvane::testing
