// Our own node dials a js-libp2p peer over QUIC, identifies it and pings it.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "libp2p/support/quic_node.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A coroutine on the strand dials the js peer and polls the node's events, leaving what it finds
// in locals captured by reference. The test body drives the io_context from this one thread and
// reads those locals only after its loop has ended, so they need no lock.
TEST(DialerQuicInteropTest, OurNodeDialsIdentifiesAndPingsAJsPeer) {
  REQUIRE_JS_PEERS();
  ChildProcess js({"node", "peer.mjs", "listen"}, js_peer_dir());
  auto started = wait_for_js_event(js, "started", 20s);
  ASSERT_TRUE(started) << js.drain_stderr();
  std::string js_peer = (*started)["peer"];
  std::string js_addr = (*started)["addrs"][0];

  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  auto node = p2p::testing::make_quic_node(ex);
  ASSERT_TRUE(node);

  std::optional<p2p::identify::event::Received> identified;
  std::optional<p2p::ping::Event> pinged;
  // Empty until the dial returns; after that it holds either the peer id or an error, which is why
  // the check below tests both levels.
  std::optional<p2p::Result<p2p::PeerId>> dialled;
  bool finished = false;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    dialled = co_await node->swarm().dial(*p2p::Multiaddr::parse(js_addr));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!identified || !pinged) && std::chrono::steady_clock::now() < deadline) {
      auto event = node->try_next_event();
      if (!event) {
        co_await p2p::sleep_for(10ms);
        continue;
      }
      // Events nest: the swarm event holds a behaviour event, which in turn holds the identify or
      // ping event. Other kinds are dropped.
      if (auto* b = std::get_if<p2p::testing::TestSwarm::BehaviourEvent>(&*event)) {
        if (auto* r = std::get_if<p2p::identify::Event>(b)) {
          if (auto* rec = std::get_if<p2p::identify::event::Received>(r)) identified = *rec;
        }
        if (auto* p = std::get_if<p2p::ping::Event>(b)) pinged = *p;
      }
    }
    finished = true;
    node->close();
  }, asio::detached);
  // run_one_for returns 0 when no handler ran within 30s or no work is left, so the loop ends even
  // if the coroutine never sets `finished`.
  while (!finished && io.run_one_for(30s)) {
  }
  // Gives the work started by close() some time to run.
  io.run_for(200ms);

  ASSERT_TRUE(dialled && *dialled) << (dialled ? dialled->error_message() : "no dial");
  EXPECT_EQ((*dialled)->to_base58(), js_peer);
  ASSERT_TRUE(identified) << "no identify from the js peer";
  EXPECT_EQ(identified->peer.to_base58(), js_peer);
  EXPECT_EQ(identified->info.protocol_version, "ipfs/0.1.0");
  EXPECT_TRUE(identified->info.agent_version.starts_with("js-libp2p/")) << identified->info.agent_version;
  ASSERT_FALSE(identified->info.listen_addrs.empty());
  EXPECT_EQ(identified->info.listen_addrs[0], p2p::Multiaddr::parse(js_addr)->without_p2p());
  ASSERT_TRUE(pinged);
  EXPECT_TRUE(std::holds_alternative<std::chrono::microseconds>(pinged->result))
      << p2p::ping::to_debug_string(*pinged);

  js.close_stdin();
  js.wait(10s);
}

}  // namespace
}  // namespace corvane::testing
