// A js-libp2p peer (rust-libp2p's QUIC with quinn inside) connecting to our
// QUIC listener while it validates every client's address with a Retry, as
// it does under a flood of handshakes: the peer must follow the Retry,
// identify and ping as usual.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "interop_support.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Joins identify and ping into one behaviour, runs it in a swarm on an asio thread and has a
// Node.js child process dial it. A coroutine on the strand listens, hands its address to the test
// thread through a promise, then counts established connections until told to stop. The test
// thread meanwhile waits for the child's events in the order dialled, identify, ping, done. The
// counter and the stop flag are plain variables that belong to the strand, so the test thread
// reaches them only through a post.
struct IdentifyAndPing {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event>;
  p2p::identify::Behaviour identify{p2p::identify::Config{"retry-interop/1.0.0"}};
  p2p::ping::Behaviour ping;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping}; }
  void set_event_sink(p2p::EventSink<Event> sink) { p2p::forward_sub_events(sink, identify, ping); }
};

TEST(QuicRetryInteropTest, JsPeerFollowsTheRetryThenIdentifiesAndPings) {
  REQUIRE_JS_PEERS();
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  // Keeps io.run() from returning whenever the queue is briefly empty.
  auto work = asio::make_work_guard(io);
  p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
  p2p::QuicConfig validating;
  // A threshold of 0 makes a single client enough to bring on the Retry.
  validating.retry_above_pending_handshakes = 0;
  auto transport = p2p::QuicTransport::create(ex, key, validating);
  ASSERT_TRUE(transport) << transport.error_message();
  p2p::ComposedSwarm<IdentifyAndPing> node(ex, std::move(*transport), key, std::make_unique<IdentifyAndPing>());

  std::promise<std::string> address;
  auto got_address = address.get_future();
  bool stopping = false;
  std::size_t established = 0;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    if (!node.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) {
      // Setting the promise on failure too spares the test thread the full 10 s wait.
      address.set_value("");
      co_return;
    }
    while (node.swarm().listen_addresses().empty()) co_await p2p::sleep_for(5ms);
    address.set_value(node.swarm().listen_addresses().front().with_p2p(node.swarm().local_peer_id()).to_string());
    while (!stopping) {
      while (auto event = node.try_next_event()) {
        if (auto* s = std::get_if<p2p::SwarmEvent>(&*event);
            s && std::holds_alternative<p2p::swarm_event::ConnectionEstablished>(*s)) {
          ++established;
        }
      }
      co_await p2p::sleep_for(20ms);
    }
  }, asio::detached);
  std::thread runner([&] { io.run(); });
  ASSERT_EQ(got_address.wait_for(10s), std::future_status::ready);
  const std::string target = got_address.get();

  ChildProcess js({"node", "peer.mjs", "dial", target}, js_peer_dir());
  auto dialled = wait_for_js_event(js, "dialled", 30s);
  EXPECT_TRUE(dialled) << js.drain_stderr();
  auto identify = wait_for_js_event(js, "identify", 20s);
  EXPECT_TRUE(identify) << js.drain_stderr();
  if (identify) EXPECT_EQ((*identify)["protocolVersion"], "retry-interop/1.0.0");
  auto ping = wait_for_js_event(js, "ping", 20s);
  EXPECT_TRUE(ping) << js.drain_stderr();
  EXPECT_TRUE(wait_for_js_event(js, "done", 20s));
  js.close_stdin();
  EXPECT_EQ(js.wait(10s), 0);

  std::promise<std::size_t> counted;
  asio::post(ex, [&] {
    counted.set_value(established);
    stopping = true;
    node.close();
  });
  // Exactly one: the Retry must not show up as a second connection.
  EXPECT_EQ(counted.get_future().get(), 1u);
  // The coroutine looks at the flag every 20 ms, so 100 ms lets it finish. It refers to locals of
  // this test, so the thread must be joined before they go.
  std::this_thread::sleep_for(100ms);
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace corvane::testing
