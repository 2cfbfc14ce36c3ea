// The dcutr behaviour end to end between two of our swarms on loopback. The
// first connection between them is a real one that the transport reports as
// relayed (support/circuit_marking_transport.hpp), as a relay client would
// hand it over: inbound on B, the peer that was dialled through the relay;
// outbound on A. Listen addresses on loopback are never offered, so each
// node is given the address "the relay observed": its real one, or a dead
// port where no direct connection is to be possible.
#include <gtest/gtest.h>

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <functional>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/dcutr.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/tcp/tcp_transport.hpp"
#include "support/circuit_marking_transport.hpp"
#include "support/nested_variant.hpp"
#include "quic_test_harness.hpp"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using testing::as;
using testing::CircuitMarkingTransport;

constexpr std::string_view kProbeProtocol = "/test/probe/1.0.0";
HolePunch connect_message(const Multiaddr& address) { return HolePunch{HolePunch::Type::Connect, {address}}; }
std::vector<std::string> probe_protocols() { return {std::string(kProbeProtocol)}; }

// Notes which connection each probe stream arrived on.
class Probe final : public NetworkBehaviour {
 public:
  void attach(Host&) override {}
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProbeProtocol)}; }
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override {
    arrivals.push_back(connection);
    streams.push_back(std::move(stream));  // kept open: a reset could overtake the negotiation's answer
  }
  std::vector<ConnectionInfo> arrivals;
  std::vector<StreamPtr> streams;
};

struct Node {
  using Event = std::variant<identify::Event, dcutr::Event>;
  Node(Config config) : identify(identify::Config{}), dcutr(config) {}
  std::vector<NetworkBehaviour*> parts() { return {&identify, &dcutr, &probe}; }
  void set_event_sink(EventSink<Event> sink) { forward_sub_events<Event>(sink, identify, dcutr); }
  identify::Behaviour identify;
  Behaviour dcutr;
  Probe probe;
};
using NodeSwarm = ComposedSwarm<Node>;

enum class Kind { Quic, Tcp };

struct TestNode {
  std::unique_ptr<NodeSwarm> swarm;
  CircuitMarkingTransport* transport = nullptr;
  Multiaddr listen_addr;  // without /p2p
  std::vector<NodeSwarm::Event> events;

  const PeerId& id() const { return swarm->swarm().local_peer_id(); }
  Swarm& host() { return swarm->swarm(); }
  Probe& probe() { return swarm->behaviour().probe; }
  template <class T>
  std::vector<const T*> all() {
    while (auto e = swarm->try_next_event()) events.push_back(std::move(*e));
    std::vector<const T*> out;
    for (auto& e : events) {
      if (auto* p = as<T>(e)) out.push_back(p);
    }
    return out;
  }
  std::vector<ConnectionInfo> connections_to(const TestNode& other) { return host().connections_to(other.id()); }
};

// A port on 127.0.0.1 where nothing listens (bound once, then freed).
std::uint16_t dead_port(Kind kind) {
  asio::io_context io;
  if (kind == Kind::Quic) {
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Multiaddr loopback(Kind kind, std::uint16_t port) {
  std::string text = kind == Kind::Quic ? "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1"
                                        : "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  return *Multiaddr::parse(text);
}

class DcutrBehaviourTest : public ::testing::TestWithParam<Kind> {
 protected:
  asio::io_context io;
  Executor ex = asio::make_strand(io);
  TestNode a, b;

  ~DcutrBehaviourTest() override {
    for (auto* n : {&a, &b}) {
      if (n->swarm) n->swarm->close();
    }
    io.run_for(300ms);
  }

  Config fast_config() {
    Config c;
    c.message_timeout = 5s;
    c.punch_timeout = 700ms;
    return c;
  }

  void start(TestNode& node, Config config) {
    KeyPair key = KeyPair::generate_ed25519();
    TransportPtr inner;
    if (GetParam() == Kind::Quic) {
      inner = std::move(*QuicTransport::create(ex, key));
    } else {
      inner = TcpTransport::create(ex, *noise::NoiseConfig::create(key));
    }
    auto marking = std::make_unique<CircuitMarkingTransport>(std::move(inner));
    node.transport = marking.get();
    node.swarm = std::make_unique<NodeSwarm>(ex, std::move(marking), key, std::make_unique<Node>(config));
    ASSERT_TRUE(node.swarm->listen_on(loopback(GetParam(), 0)));
  }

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

  static Task<void> wait_listening(TestNode& node) {
    while (node.host().listen_addresses().empty()) co_await sleep_for(5ms);
    node.listen_addr = node.host().listen_addresses().front();
  }

  // Polls until `ready` holds or `limit` passes; returns whether it holds.
  static Task<bool> eventually(std::function<bool()> ready, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await sleep_for(5ms);
    }
    co_return true;
  }

  // A dials B "through the relay": the connection both report as relayed.
  Task<ConnectionId> connect_relayed(TestNode& a, TestNode& b) {
    b.transport->mark_next_inbound(1);
    Multiaddr circuit = b.listen_addr.with(Protocol::P2pCircuit).with_p2p(b.id());
    auto dialled = co_await a.host().dial(circuit);
    EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error_message());
    auto connections = a.connections_to(b);
    EXPECT_EQ(connections.size(), 1u);
    if (connections.empty()) co_return 0;
    EXPECT_TRUE(connections[0].relayed);
    co_return connections[0].id;
  }

  static std::optional<ConnectionInfo> direct_one(const std::vector<ConnectionInfo>& connections) {
    for (const auto& c : connections) {
      if (!c.relayed) return c;
    }
    return std::nullopt;
  }
  static bool is_direct(const std::vector<ConnectionInfo>& connections, ConnectionId id) {
    return std::any_of(connections.begin(), connections.end(), [&](auto& c) { return c.id == id && !c.relayed; });
  }
};

TEST_P(DcutrBehaviourTest, UpgradesToADirectConnectionAndKeepsTheRelayedOne) {
  start(a, fast_config());
  start(b, fast_config());
  run([&]() -> Task<void> {
    co_await wait_listening(a);
    co_await wait_listening(b);
    a.host().report_observed_address(a.listen_addr);
    b.host().report_observed_address(b.listen_addr);
    ConnectionId relayed = co_await connect_relayed(a, b);

    auto upgraded = [](TestNode& n) {
      return [&n] { return !n.all<event::UpgradeSucceeded>().empty() || !n.all<event::UpgradeFailed>().empty(); };
    };
    CO_ASSERT_TRUE(co_await eventually(upgraded(b), 10s));
    CO_ASSERT_TRUE(co_await eventually(upgraded(a), 10s));
    auto b_done = b.all<event::UpgradeSucceeded>();
    auto a_done = a.all<event::UpgradeSucceeded>();
    CO_ASSERT_TRUE(b_done.size() == 1 && a_done.size() == 1);
    EXPECT_EQ(b_done[0]->peer, a.id());
    EXPECT_EQ(a_done[0]->peer, b.id());
    EXPECT_EQ(a_done[0]->relayed_connection, relayed);
    EXPECT_EQ(b_done[0]->attempts, 1u);

    // Both ends have the direct connection beside the relayed one.
    EXPECT_TRUE(is_direct(a.connections_to(b), a_done[0]->direct_connection));
    EXPECT_TRUE(is_direct(b.connections_to(a), b_done[0]->direct_connection));
    auto still_relayed = a.connections_to(b);
    EXPECT_TRUE(std::any_of(still_relayed.begin(), still_relayed.end(),
                            [&](auto& c) { return c.id == relayed && c.relayed; }));

    // New streams take the direct connection; the relayed one still works.
    auto fresh = co_await a.host().open_stream(b.id(), probe_protocols());
    CO_ASSERT_TRUE(fresh);
    auto on_relay = co_await a.host().open_stream_on(relayed, probe_protocols());
    CO_ASSERT_TRUE(on_relay);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.probe().arrivals.size() == 2; }, 5s));
    EXPECT_FALSE(b.probe().arrivals[0].relayed);
    EXPECT_TRUE(b.probe().arrivals[1].relayed);
  });
}

TEST_P(DcutrBehaviourTest, GivesUpAfterThreeRoundsAndLeavesTheRelayedConnection) {
  start(a, fast_config());
  start(b, fast_config());
  run([&]() -> Task<void> {
    co_await wait_listening(a);
    co_await wait_listening(b);
    // What the relay observed is stale on both sides: neither end can reach the other.
    a.host().report_observed_address(loopback(GetParam(), dead_port(GetParam())));
    b.host().report_observed_address(loopback(GetParam(), dead_port(GetParam())));
    ConnectionId relayed = co_await connect_relayed(a, b);

    CO_ASSERT_TRUE(co_await eventually([&] { return !b.all<event::UpgradeFailed>().empty(); }, 20s));
    CO_ASSERT_TRUE(co_await eventually([&] { return !a.all<event::UpgradeFailed>().empty(); }, 10s));
    const auto* b_failed = b.all<event::UpgradeFailed>()[0];
    const auto* a_failed = a.all<event::UpgradeFailed>()[0];
    EXPECT_EQ(b_failed->attempts, 3u);
    EXPECT_EQ(a_failed->attempts, 3u);
    EXPECT_EQ(b_failed->peer, a.id());
    EXPECT_FALSE(b_failed->error.empty());
    EXPECT_TRUE(b.all<event::UpgradeSucceeded>().empty());
    EXPECT_TRUE(a.all<event::UpgradeSucceeded>().empty());

    EXPECT_FALSE(direct_one(a.connections_to(b)).has_value());
    auto on_relay = co_await a.host().open_stream_on(relayed, probe_protocols());
    CO_ASSERT_TRUE(on_relay);
    auto again = co_await a.host().open_stream(b.id(), probe_protocols());
    CO_ASSERT_TRUE(again);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.probe().arrivals.size() == 2; }, 5s));
    EXPECT_TRUE(b.probe().arrivals[0].relayed);
    EXPECT_TRUE(b.probe().arrivals[1].relayed);
  });
}

TEST_P(DcutrBehaviourTest, DirectConnectionsAreNotUpgradedAndRefuseTheProtocol) {
  start(a, fast_config());
  start(b, fast_config());
  run([&]() -> Task<void> {
    co_await wait_listening(a);
    co_await wait_listening(b);
    a.host().report_observed_address(a.listen_addr);
    b.host().report_observed_address(b.listen_addr);
    auto dialled = co_await a.host().dial(b.listen_addr.with_p2p(b.id()));
    CO_ASSERT_TRUE(dialled);
    // A dcutr stream on a direct connection gets no answer but a reset.
    const std::vector<std::string> dcutr_protocol{std::string(kProtocol)};
    auto stream = co_await a.host().open_stream(b.id(), dcutr_protocol);
    if (stream) {
      const HolePunch connect = connect_message(a.listen_addr);
      (void)co_await write_message(**stream, connect);
      auto reply = co_await with_timeout(read_message(**stream), 5s);
      EXPECT_FALSE(reply);
      if (!reply) {
        EXPECT_EQ(reply.error_message().find("timed out"), std::string::npos) << reply.error_message();
      }
    }
    co_await sleep_for(300ms);
    EXPECT_TRUE(a.all<event::UpgradeSucceeded>().empty() && a.all<event::UpgradeFailed>().empty());
    EXPECT_TRUE(b.all<event::UpgradeSucceeded>().empty() && b.all<event::UpgradeFailed>().empty());
    EXPECT_EQ(b.connections_to(a).size(), 1u);
  });
}

// B's side played by hand: rounds go on one stream until the stream's share
// is used up, on a new stream after that, and none at all once the
// connection had its rounds.
TEST_P(DcutrBehaviourTest, AnswersNoMoreRoundsThanAPeerMayAskFor) {
  Config answering = fast_config();
  answering.punch_timeout = 100ms;
  start(a, answering);
  Config silent;  // nothing to offer: B's own upgrade stops before any round
  silent.max_attempts = 1;
  start(b, silent);
  run([&]() -> Task<void> {
    co_await wait_listening(a);
    co_await wait_listening(b);
    co_await connect_relayed(a, b);
    CO_ASSERT_TRUE(co_await eventually([&] { return !b.all<event::UpgradeFailed>().empty(); }, 5s));
    ConnectionId relayed_on_b = b.connections_to(a).at(0).id;

    const HolePunch connect = connect_message(loopback(GetParam(), dead_port(GetParam())));
    const HolePunch sync{HolePunch::Type::Sync, {}};
    const std::vector<std::string> dcutr_protocol{std::string(kProtocol)};
    // One round by hand; false once A no longer answers.
    auto round = [&](Stream& stream) -> Task<bool> {
      if (!co_await write_message(stream, connect)) co_return false;
      auto answer = co_await with_timeout(read_message(stream), 5s);
      if (!answer || answer->type != HolePunch::Type::Connect) co_return false;
      co_return static_cast<bool>(co_await write_message(stream, sync));
    };
    std::vector<int> answered;
    for (int s = 0; s < 3; ++s) {
      auto stream = co_await b.host().open_stream_on(relayed_on_b, dcutr_protocol);
      int rounds = 0;
      if (stream) {
        while (rounds < 5 && co_await round(**stream)) ++rounds;
      } else {
        // A stream refused at once may already fail its negotiation, its
        // reset overtaking the protocol's echo; only the last may.
        EXPECT_EQ(s, 2) << stream.error_message();
      }
      answered.push_back(rounds);
    }
    EXPECT_EQ(answered, (std::vector<int>{3, 3, 0}));
    // A reported each stream that came to nothing.
    CO_ASSERT_TRUE(co_await eventually([&] { return a.all<event::UpgradeFailed>().size() == 2; }, 5s));
    EXPECT_EQ(a.all<event::UpgradeFailed>()[0]->attempts, 3u);
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, DcutrBehaviourTest, ::testing::Values(Kind::Quic, Kind::Tcp),
                         [](const auto& info) { return info.param == Kind::Quic ? "Quic" : "Tcp"; });

}  // namespace
}  // namespace p2p::dcutr
