// The swarm with identify and ping over TCP (Noise + Yamux), and a node on
// the joined QUIC + TCP transport reached over each.
#include <gtest/gtest.h>

#include <chrono>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/tcp/tcp_transport.hpp"
#include "support/nested_variant.hpp"
#include "support/quic_node.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::TestBehaviour;
using testing::TestSwarm;
using testing::as;

// Chooses the transport make_node builds; Dual joins the other two in one node.
enum class Kind { Quic, Tcp, Dual };

// Every node gets a fresh key, so peer ids differ between nodes. The same key goes to the
// transport and to the swarm, so the identity proved in the handshake is the one the swarm goes
// by.
std::unique_ptr<TestSwarm> make_node(const Executor& ex, Kind kind, std::string protocol_version = "test/1.0.0") {
  KeyPair key = KeyPair::generate_ed25519();
  TransportPtr transport;
  // Lambdas, so that only the transports the chosen kind needs are created.
  auto tcp = [&]() -> TransportPtr { return TcpTransport::create(ex, *noise::NoiseConfig::create(key)); };
  auto quic = [&]() -> TransportPtr { return std::move(*QuicTransport::create(ex, key)); };
  switch (kind) {
    case Kind::Quic:
      transport = quic();
      break;
    case Kind::Tcp:
      transport = tcp();
      break;
    case Kind::Dual:
      // Both halves come from the same key, so the node has one peer id whichever way it is
      // reached.
      transport = std::make_unique<DualTransport>(ex, quic(), tcp());
      break;
  }
  identify::Config ic;
  ic.protocol_version = std::move(protocol_version);
  return std::make_unique<TestSwarm>(ex, std::move(transport), key, std::make_unique<TestBehaviour>(ic, ping::Config{}),
                                     SwarmConfig{});
}

class TcpSwarmTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Executor ex = asio::make_strand(io);

  // Drives the io_context until `body` ends, and fails if no handler runs for 30 s. A second call
  // in one test works only while the swarms still have work pending: an io_context that has run
  // dry counts as stopped, and run_one_for then returns 0 at once.
  void run(std::function<Task<void>()> body) {
    bool finished = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    while (!finished && io.run_one_for(30s)) {
    }
    ASSERT_TRUE(finished);
  }

  // Listens on `addr` and returns the first new listen address with /p2p.
  Task<Multiaddr> listen(TestSwarm& node, std::string_view addr) {
    // The node may be listening already. On the dual node's second call the size is 1 here, the
    // loop ends when it reaches 2, and back() is the new address, which relies on new addresses
    // being added at the end.
    const std::size_t before = node.swarm().listen_addresses().size();
    EXPECT_TRUE(node.listen_on(*Multiaddr::parse(addr)));
    while (node.swarm().listen_addresses().size() == before) {
      if (auto e = node.try_next_event()) continue;
      co_await sleep_for(5ms);
    }
    co_return node.swarm().listen_addresses().back().with_p2p(node.swarm().local_peer_id());
  }

  // Collects events of both nodes until each has been identified and pinged.
  Task<void> until_identified_and_pinged(TestSwarm& a, TestSwarm& b, std::vector<TestSwarm::Event>& ea,
                                         std::vector<TestSwarm::Event>& eb) {
    // Both facts must be in the same vector, in either order, and a failed ping does not count.
    auto done = [](const std::vector<TestSwarm::Event>& events) {
      bool identified = false, pinged = false;
      for (auto& e : events) {
        identified |= as<identify::event::Received>(e) != nullptr;
        if (auto* p = as<ping::Event>(e)) pinged |= std::holds_alternative<std::chrono::microseconds>(p->result);
      }
      return identified && pinged;
    };
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Goes on while either node lacks something, reading both in each pass. The vectors belong to
    // the caller and are not cleared here, so events from an earlier call count as well.
    while ((!done(ea) || !done(eb)) && std::chrono::steady_clock::now() < deadline) {
      bool any = false;
      // The comma keeps both expressions under the `if`: `any` is set only when an event was
      // taken, and the sleep is skipped as long as events keep coming.
      if (auto e = a.try_next_event()) ea.push_back(std::move(*e)), any = true;
      if (auto e = b.try_next_event()) eb.push_back(std::move(*e)), any = true;
      if (!any) co_await sleep_for(5ms);
    }
    // Turns a passed deadline into a test failure.
    EXPECT_TRUE(done(ea) && done(eb));
  }

  void shut_down(std::initializer_list<TestSwarm*> swarms) {
    // IdentifyAndPingRunOverTcp has closed `a` before it gets here, so close() must tolerate a
    // second call.
    for (auto* s : swarms) s->close();
    io.run_for(200ms);
  }
};

TEST_F(TcpSwarmTest, IdentifyAndPingRunOverTcp) {
  auto a = make_node(ex, Kind::Tcp, "proto-a");
  auto b = make_node(ex, Kind::Tcp, "proto-b");
  std::vector<TestSwarm::Event> ea, eb;
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(*b, "/ip4/127.0.0.1/tcp/0");
    EXPECT_TRUE(b_addr.has(Protocol::Tcp)) << b_addr.to_string();
    auto dialled = co_await a->swarm().dial(b_addr);
    EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error_message());
    co_await until_identified_and_pinged(*a, *b, ea, eb);
  });
  const swarm_event::ConnectionEstablished* a_est = nullptr;
  const identify::event::Received* a_id = nullptr;
  // Keeps the last match of each type. The pointers lead into `ea`, which must not grow from here
  // on; the second run() below stores no events.
  for (auto& e : ea) {
    if (auto* p = as<swarm_event::ConnectionEstablished>(e)) a_est = p;
    if (auto* p = as<identify::event::Received>(e)) a_id = p;
  }
  ASSERT_TRUE(a_est && a_id);
  EXPECT_EQ(a_est->peer, b->swarm().local_peer_id());
  EXPECT_EQ(a_est->direction, Direction::Outbound);
  EXPECT_EQ(a_id->info.protocol_version, "proto-b");
  EXPECT_EQ(a_id->info.listen_addrs, b->swarm().listen_addresses());
  // b reports the TCP address it saw a's connection come from.
  ASSERT_TRUE(a_id->info.observed_addr.has_value());
  EXPECT_TRUE(a_id->info.observed_addr->has(Protocol::Tcp));

  // Closing one side is seen as a closed connection on the other.
  a->close();
  bool closed = false;
  run([&]() -> Task<void> {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      if (auto e = b->try_next_event()) {
        // Other events, such as ones left over from the first run, are skipped on the way to the
        // close.
        closed |= as<swarm_event::ConnectionClosed>(*e) != nullptr;
        continue;
      }
      co_await sleep_for(5ms);
    }
  });
  EXPECT_TRUE(closed);
  // The event alone is not enough: the connection must also be gone from b's count.
  EXPECT_EQ(b->swarm().connection_count(), 0u);
  shut_down({a.get(), b.get()});
}

TEST_F(TcpSwarmTest, DualNodeIsReachedOverQuicAndOverTcp) {
  auto dual = make_node(ex, Kind::Dual, "dual");
  auto over_quic = make_node(ex, Kind::Quic);
  auto over_tcp = make_node(ex, Kind::Tcp);
  std::vector<TestSwarm::Event> e_dual, e_quic, e_tcp;
  run([&]() -> Task<void> {
    Multiaddr quic_addr = co_await listen(*dual, "/ip4/127.0.0.1/udp/0/quic-v1");
    Multiaddr tcp_addr = co_await listen(*dual, "/ip4/127.0.0.1/tcp/0");
    EXPECT_TRUE(quic_addr.has(Protocol::QuicV1));
    EXPECT_TRUE(tcp_addr.has(Protocol::Tcp));
    EXPECT_EQ(dual->swarm().listen_addresses().size(), 2u);

    EXPECT_TRUE(co_await over_quic->swarm().dial(quic_addr));
    co_await until_identified_and_pinged(*over_quic, *dual, e_quic, e_dual);
    // The events of the QUIC peer would already satisfy the dual node's half of the next wait, so
    // without this the TCP peer would be checked from its own side only.
    e_dual.clear();
    EXPECT_TRUE(co_await over_tcp->swarm().dial(tcp_addr));
    co_await until_identified_and_pinged(*over_tcp, *dual, e_tcp, e_dual);
    // The QUIC connection must still be open when the TCP one joins it, so the count is two and
    // not one.
    EXPECT_EQ(dual->swarm().connection_count(), 2u);
    // The transport that does not speak the other's address fails at once.
    auto wrong = co_await over_tcp->swarm().dial(quic_addr);
    EXPECT_FALSE(wrong);
  });
  shut_down({dual.get(), over_quic.get(), over_tcp.get()});
}

}  // namespace
}  // namespace p2p
