// AutoNAT v1 with js-libp2p (@libp2p/autonat) over QUIC on 127.0.0.1, both
// ways: a js peer asks our node to dial it back and gets our answer, and our
// node asks a js peer running the AutoNAT service and gets its answer.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "libp2p/protocols/autonat.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "threaded_node.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace autonat = p2p::autonat;

struct AutonatNode {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event, autonat::Event>;
  explicit AutonatNode(autonat::Config config) : autonat(std::move(config)) {}
  p2p::identify::Behaviour identify{p2p::identify::Config{"autonat-interop/1.0.0"}};
  p2p::ping::Behaviour ping;
  autonat::Behaviour autonat;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping, &autonat}; }
  void set_event_sink(p2p::EventSink<Event> sink) { p2p::forward_sub_events(sink, identify, ping, autonat); }
};

autonat::Config quick_autonat() {
  autonat::Config config;
  config.boot_delay = 200ms;
  config.retry_interval = 500ms;
  config.server_throttle = 2s;
  return config;
}

// Our node (AutoNAT server and client) on a thread of its own while the test
// talks to the js peers.
class RunningNode : public ThreadedNode<AutonatNode> {
 public:
  RunningNode() : ThreadedNode(std::make_unique<AutonatNode>(quick_autonat())) {}

  std::string dial(const std::string& address) {
    return on_node<std::string>([address](Swarm& node) -> p2p::Task<std::string> {
      auto dialled = co_await node.swarm().dial(*p2p::Multiaddr::parse(address));
      co_return dialled ? "" : dialled.error_message();
    }, 20s);
  }

  std::vector<p2p::Multiaddr> external_addresses() {
    return on_node<std::vector<p2p::Multiaddr>>(
        [](Swarm& node) -> p2p::Task<std::vector<p2p::Multiaddr>> { co_return node.swarm().external_addresses(); });
  }
};

TEST(AutonatInteropTest, JsPeerAsksUsToDialItBackAndGetsOk) {
  REQUIRE_JS_PEERS();
  RunningNode node;
  ASSERT_FALSE(node.listen_address().empty());

  ChildProcess js({"node", "autonat_peer.mjs", "ask", node.address()}, js_peer_dir());
  auto started = wait_for_js_event(js, "started", 30s);
  ASSERT_TRUE(started) << js.drain_stderr();
  const std::string js_peer = (*started)["peer"];
  ASSERT_TRUE(wait_for_js_event(js, "identified", 20s)) << js.drain_stderr();

  // js reads our answer with its own codec: OK, at the address it asked about.
  std::vector<nlohmann::json> opened;
  std::optional<nlohmann::json> answer;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    auto line = js.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    ASSERT_NE(j.value("event", ""), "error") << j.dump();
    if (j.value("event", "") == "connection:open") opened.push_back(j);
    if (j.value("event", "") == "answer") answer = j;
  }
  ASSERT_TRUE(answer) << js.drain_stderr();
  EXPECT_EQ((*answer)["type"], "DIAL_RESPONSE") << answer->dump();
  EXPECT_EQ((*answer)["status"], "OK") << answer->dump();
  ASSERT_TRUE((*answer)["asked"].is_array() && !(*answer)["asked"].empty()) << answer->dump();
  EXPECT_EQ((*answer)["addr"], (*answer)["asked"][0]) << answer->dump();

  // The dial-back reached js as a connection of its own from our peer, and
  // not from our listening socket.
  bool dialled_back = false;
  for (const auto& o : opened) {
    if (o.value("peer", "") == node.peer_id() && o.value("direction", "") == "inbound") {
      dialled_back = true;
      EXPECT_EQ(o.value("remoteAddr", "").find(node.listen_address()), std::string::npos) << o.dump();
    }
  }
  EXPECT_TRUE(dialled_back) << "js saw no inbound connection from our node";

  // Our server reports the same.
  auto probe = node.wait_for_event<autonat::event::InboundProbe>(
      5s, [&](const auto& e) { return e.peer.to_base58() == js_peer; });
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->response.status, autonat::ResponseStatus::Ok) << autonat::to_debug_string(probe->response);
  ASSERT_TRUE(probe->response.addr);
  EXPECT_EQ(probe->response.addr->to_string(), (*answer)["addr"].get<std::string>());

  EXPECT_TRUE(wait_for_js_event(js, "done", 10s));
  js.close_stdin();
  EXPECT_EQ(js.wait(10s), 0);
}

TEST(AutonatInteropTest, OurClientAsksAJsPeerAndGetsItsAnswer) {
  REQUIRE_JS_PEERS();
  RunningNode node;
  ASSERT_FALSE(node.listen_address().empty());

  ChildProcess js({"node", "autonat_peer.mjs", "serve"}, js_peer_dir());
  auto started = wait_for_js_event(js, "started", 30s);
  ASSERT_TRUE(started) << js.drain_stderr();
  const std::string js_peer = (*started)["peer"];
  ASSERT_TRUE((*started)["addrs"].is_array() && !(*started)["addrs"].empty()) << started->dump();
  ASSERT_TRUE(wait_for_js_event(js, "ready", 10s)) << js.drain_stderr();
  ASSERT_EQ(node.dial((*started)["addrs"][0].get<std::string>()), "");

  // js answers over its own AutoNAT server. On loopback it refuses to dial
  // (it never dials private addresses and has no setting for that), and
  // says so in the response.
  auto answered = node.wait_for_event<autonat::event::OutboundProbe>(
      20s, [&](const auto& e) { return e.server.to_base58() == js_peer; });
  ASSERT_TRUE(answered) << "no answer from the js peer; stderr:\n" << js.drain_stderr();
  EXPECT_EQ(answered->response.status, autonat::ResponseStatus::DialRefused)
      << autonat::to_debug_string(answered->response);
  EXPECT_EQ(answered->response.status_text, "no dialable addresses");
  ASSERT_FALSE(answered->addrs.empty());
  EXPECT_EQ(answered->addrs[0].to_string(), node.listen_address());
  EXPECT_TRUE(node.events_of<autonat::event::OutboundProbeError>().empty());
  // A refusal tells nothing of our reachability: still Unknown, nothing
  // confirmed.
  EXPECT_TRUE(node.events_of<autonat::event::StatusChanged>().empty());
  EXPECT_TRUE(node.external_addresses().empty());

  js.close_stdin();
  EXPECT_EQ(js.wait(10s), 0);
}

}  // namespace
}  // namespace corvane::testing
