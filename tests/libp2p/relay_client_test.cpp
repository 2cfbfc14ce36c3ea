// The relay client between real swarms over QUIC on 127.0.0.1: a peer
// reserves on a relay node and keeps its reservation, another reaches it
// through the circuit, and the circuit keeps to the relay's limits.
#include <gtest/gtest.h>

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <functional>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/relay_client.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "support/test_values.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

using testing::addr;

// The behaviour of a swarm that does nothing but relay. parts() hands out a pointer into this
// object, so the node must not move; it is built with make_unique and only the owning pointer is
// passed on.
struct RelayNode {
  using Event = relay::Event;
  explicit RelayNode(Config config) : relay(config) {}
  std::vector<NetworkBehaviour*> parts() { return {&relay}; }
  void set_event_sink(EventSink<Event> sink) { relay.set_event_sink(std::move(sink)); }
  Behaviour relay;
};

// A peer with the relay client and ping, whose streams the tests open.
struct PeerNode {
  using Event = std::variant<ClientEvent, ping::Event>;
  explicit PeerNode(ClientConfig config) : client(config) {}
  std::vector<NetworkBehaviour*> parts() { return {&client, &ping}; }
  // The client comes first here and in Event. next_client_event finds client events by index 0, so
  // the order of the variant must not change without it.
  void set_event_sink(EventSink<Event> sink) { forward_sub_events(sink, client, ping); }
  Client client;
  // With an hour between pings, no interval runs out within a test, which run() stops after 60
  // seconds.
  ping::Behaviour ping{ping::Config{.interval = std::chrono::hours(1)}};
};

class RelayClientTest : public ::testing::Test {
 protected:
  // Closing only starts the shutdown. The io_context then runs for 300 ms so that pending
  // coroutines can finish while the swarms still exist. The relay is optional because some tests
  // start none.
  ~RelayClientTest() override {
    for (auto& p : peers) p->close();
    if (relay_node) relay_node->close();
    io.run_for(300ms);
  }

  // An ASSERT here returns from this helper only, so the calling test carries on after a failure.
  void start_relay(Config config = {}) {
    KeyPair key = KeyPair::generate_ed25519();
    auto transport = QuicTransport::create(ex, key);
    ASSERT_TRUE(transport) << transport.error_message();
    relay_node = std::make_unique<ComposedSwarm<RelayNode>>(ex, std::move(*transport), key,
                                                            std::make_unique<RelayNode>(config));
    // Port 0 lets the system pick a free port. The real address is known only later, which is why
    // relay_address() waits for it.
    ASSERT_TRUE(relay_node->listen_on(addr("/ip4/127.0.0.1/udp/0/quic-v1")));
  }

  // Throws on failure because ASSERT cannot be used in a function that returns a reference.
  // Without `listen` the peer has no direct address, so others can reach it only through the
  // relay.
  ComposedSwarm<PeerNode>& new_peer(ClientConfig config = {}, bool listen = false) {
    KeyPair key = KeyPair::generate_ed25519();
    auto node = std::make_unique<PeerNode>(config);
    auto quic = QuicTransport::create(ex, key);
    if (!quic) throw std::runtime_error(quic.error_message());
    // Must come before the node is moved into the swarm: the circuit transport is made by the
    // node's own client, which is how a circuit the client accepts can reach this swarm.
    auto circuits = node->client.make_transport(ex, key);
    if (!circuits) throw std::runtime_error(circuits.error_message());
    auto transport = std::make_unique<DualTransport>(ex, std::move(*quic), std::move(*circuits));
    peers.push_back(std::make_unique<ComposedSwarm<PeerNode>>(ex, std::move(transport), key, std::move(node)));
    if (listen) {
      auto listening = peers.back()->listen_on(addr("/ip4/127.0.0.1/udp/0/quic-v1"));
      if (!listening) throw std::runtime_error(listening.error_message());
    }
    // The reference stays valid when more peers are added, as the vector holds pointers and
    // growing it does not move the swarms.
    return *peers.back();
  }

  // Drives the io_context on the test's own thread until the body ends. A body that leaves early
  // with co_return also counts as finished, so tests start their results at a failing value and
  // check them after run().
  void run(std::function<Task<void>()> body) {
    bool finished = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // run_one_for gives 0 when a whole second passes without a handler, and that ends the loop as
    // well as the deadline does. A body that waits must therefore cause some work at least once a
    // second, as the 5 ms polling does.
    while (!finished && std::chrono::steady_clock::now() < deadline && io.run_one_for(1s)) {
    }
    ASSERT_TRUE(finished);
  }

  Task<Multiaddr> relay_address() {
    while (relay_node->swarm().listen_addresses().empty()) co_await sleep_for(5ms);
    // The relay's peer id has to be part of the address: a circuit address without it is refused
    // by parse_circuit_address.
    co_return relay_node->swarm().listen_addresses().front().with_p2p(relay_node->swarm().local_peer_id());
  }

  // Waits for an event of type T from a peer's relay client, keeping the
  // others it sees on the way.
  template <class T>
  Task<std::optional<T>> next_client_event(ComposedSwarm<PeerNode>& peer, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto e = peer.try_next_event()) {
        // Events are taken off the queue for good and `seen` is not searched again. Tests must
        // therefore wait for events in the order they occur, or an earlier wait swallows the one a
        // later wait needs.
        seen.push_back(std::move(*e));
        // Three layers are unwrapped: index 1 of the swarm's event is the node's event, index 0 of
        // that is the client's event, and T is one kind of it.
        if (auto* b = std::get_if<1>(&seen.back())) {
          if (auto* c = std::get_if<0>(b)) {
            if (auto* t = std::get_if<T>(c)) co_return *t;
          }
        }
      }
      // Gives the thread back to the io_context. Without this pause the swarms could make no
      // progress and no event would arrive.
      co_await sleep_for(5ms);
    }
    co_return std::nullopt;
  }

  // Reserves `peer` on the relay and returns the address others dial it at.
  Task<std::optional<Multiaddr>> reserve(ComposedSwarm<PeerNode>& peer) {
    Multiaddr listen = circuit_address(co_await relay_address());
    // Listening on a circuit address is what makes the client ask for a reservation. Success here
    // means only that the request is under way; the relay's answer comes as an event.
    if (auto l = peer.listen_on(listen); !l) {
      // ASSERT contains a plain return, which a coroutine does not allow, so failures are added by
      // hand and followed by co_return.
      ADD_FAILURE() << l.error_message();
      co_return std::nullopt;
    }
    auto accepted = co_await next_client_event<client_event::ReservationAccepted>(peer, 10s);
    if (!accepted) co_return std::nullopt;
    // Appending the peer's own id names the target behind the relay, which a dialler needs.
    co_return accepted->address.with_p2p(peer.swarm().local_peer_id());
  }

  static Task<Result<std::chrono::microseconds>> ping_over(Stream& stream) {
    // The payload is filled with 0x5a while the echo buffer starts as zeros, so a read that left
    // part of the buffer untouched would show up as a difference.
    Bytes payload(ping::kPayloadSize, 0x5a), echoed(ping::kPayloadSize);
    auto start = std::chrono::steady_clock::now();
    if (auto w = co_await stream.write(payload); !w) co_return w.error();
    if (auto r = co_await read_exact(stream, echoed); !r) co_return r.error();
    if (echoed != payload) co_return Error{"echo differs"};
    co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  // Declared first and so destroyed last: the swarms below still hold the executor while they are
  // torn down.
  asio::io_context io;
  Executor ex = asio::make_strand(io);
  std::unique_ptr<ComposedSwarm<RelayNode>> relay_node;
  std::vector<std::unique_ptr<ComposedSwarm<PeerNode>>> peers;
  std::vector<ComposedSwarm<PeerNode>::Event> seen;
};

TEST(CircuitAddressTest, SplitsRelayedAddressesAndRefusesMalformedOnes) {
  const std::string relay = "/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  const std::string target = "/p2p/12D3KooWHFrmLWTTDD4NodngtRMEVYgxrsDzp4HpgEGAhimtthTf";
  struct Case {
    std::string text;
    bool ok;
    bool has_target;
  };
  // An accepted address has a transport address, the relay's peer id and one circuit part at most
  // followed by a target id. Each refused row breaks one of these.
  const Case cases[] = {
      {"/ip4/10.0.0.1/udp/4001/quic-v1" + relay + "/p2p-circuit", true, false},
      {"/ip4/10.0.0.1/udp/4001/quic-v1" + relay + "/p2p-circuit" + target, true, true},
      {"/ip4/10.0.0.1/tcp/4001" + relay + "/p2p-circuit" + target, true, true},
      {"/ip4/10.0.0.1/udp/4001/quic-v1/p2p-circuit" + target, false, false},  // no relay peer
      {relay + "/p2p-circuit" + target, false, false},                       // no relay address
      {"/ip4/10.0.0.1/udp/4001/quic-v1" + relay + "/p2p-circuit" + target + "/p2p-circuit", false, false},
      {"/ip4/10.0.0.1/udp/4001/quic-v1" + relay + "/p2p-circuit/ip4/1.2.3.4", false, false},
      {"/ip4/10.0.0.1/udp/4001/quic-v1" + relay, false, false},  // not relayed
  };
  for (const Case& c : cases) {
    auto parsed = parse_circuit_address(addr(c.text));
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    // What stands before the circuit part, relay id included, must come back unchanged. The line
    // after next joins the pieces again and expects the original text, so parsing and building are
    // checked against each other.
    EXPECT_EQ(parsed->relay_addr.to_string(), c.text.substr(0, c.text.find("/p2p-circuit"))) << c.text;
    EXPECT_EQ(parsed->target.has_value(), c.has_target) << c.text;
    EXPECT_EQ(circuit_address(parsed->relay_addr, parsed->target).to_string(), c.text);
  }
}

TEST_F(RelayClientTest, ReservedPeerIsDialledThroughTheRelayAndStreamsRunOverTheCircuit) {
  start_relay();
  auto& b = new_peer();
  auto& a = new_peer();
  bool b_listed = false, a_saw_relayed = false, b_saw_relayed = false;
  Result<std::chrono::microseconds> rtt = Error{"not run"};
  run([&]() -> Task<void> {
    auto reachable_at = co_await reserve(b);
    if (!reachable_at) co_return;
    // The relayed address is a listen address of b (identify announces it).
    for (const Multiaddr& l : b.swarm().listen_addresses()) b_listed |= l.has(Protocol::P2pCircuit);

    auto dialled = co_await a.swarm().dial(*reachable_at);
    if (!dialled) {
      ADD_FAILURE() << dialled.error_message();
      co_return;
    }
    EXPECT_EQ(*dialled, b.swarm().local_peer_id());
    for (const ConnectionInfo& c : a.swarm().connections_to(b.swarm().local_peer_id())) {
      // All three properties must hold for the same connection, so a direct connection beside the
      // circuit could not satisfy the check by halves.
      a_saw_relayed |= c.relayed && c.limited && c.direction == Direction::Outbound;
    }
    // Waits for b's side to be set up before its connections are read, as a's dial can finish
    // first.
    auto at_b = co_await next_client_event<client_event::InboundCircuitEstablished>(b, 10s);
    EXPECT_TRUE(at_b && at_b->src == a.swarm().local_peer_id());
    for (const ConnectionInfo& c : b.swarm().connections_to(a.swarm().local_peer_id())) {
      b_saw_relayed |= c.relayed && c.limited && c.direction == Direction::Inbound;
    }
    std::vector<std::string> protocols{std::string(ping::kProtocol)};
    auto stream = co_await a.swarm().open_stream(b.swarm().local_peer_id(), protocols);
    if (!stream) {
      ADD_FAILURE() << stream.error_message();
      co_return;
    }
    rtt = co_await ping_over(**stream);
  });
  // The flags start as false, so these checks also fail when the body left early, for instance
  // because no reservation was granted.
  EXPECT_TRUE(b_listed);
  EXPECT_TRUE(a_saw_relayed);
  EXPECT_TRUE(b_saw_relayed);
  EXPECT_TRUE(rtt) << rtt.error_message();
}

TEST_F(RelayClientTest, PeerWithoutReservationIsNotReachedAndTheDialSaysWhy) {
  start_relay();
  auto& b = new_peer();
  auto& a = new_peer();
  Result<PeerId> dialled = Error{"not run"};
  run([&]() -> Task<void> {
    // The circuit address is put together by hand, since b never reserves. b is there to give the
    // dial a real peer id.
    Multiaddr target = circuit_address(co_await relay_address(), b.swarm().local_peer_id());
    dialled = co_await a.swarm().dial(target);
  });
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error_message().find("NO_RESERVATION"), std::string::npos) << dialled.error_message();
}

TEST_F(RelayClientTest, StopRequestFromAPeerWeHoldNoReservationOnIsRefused) {
  // c plays the part of a relay and sends the stop request directly to b, so no relay node is
  // started and b must listen for itself.
  auto& b = new_peer({}, /*listen=*/true);
  auto& c = new_peer();
  Result<StopMessage> answer = Error{"not run"};
  std::optional<client_event::InboundCircuitDenied> denied;
  run([&]() -> Task<void> {
    while (b.swarm().listen_addresses().empty()) co_await sleep_for(5ms);
    std::vector<std::string> protocols{std::string(kStopProtocol)};
    // c has no connection to b yet, so b's addresses are passed along to let the call dial first.
    auto stream = co_await c.swarm().open_stream(b.swarm().local_peer_id(), protocols,
                                                 b.swarm().listen_addresses());
    if (!stream) {
      ADD_FAILURE() << stream.error_message();
      co_return;
    }
    StopMessage request;
    request.type = StopMessage::Type::Connect;
    request.peer = Peer{c.swarm().local_peer_id(), {}};
    if (!co_await write_stop(**stream, request)) co_return;
    answer = co_await with_timeout(read_stop(**stream), 10s);
    denied = co_await next_client_event<client_event::InboundCircuitDenied>(b, 10s);
  });
  ASSERT_TRUE(answer) << answer.error_message();
  EXPECT_EQ(answer->status, Status::PermissionDenied);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->relay, c.swarm().local_peer_id());
  // Still exactly one connection: the refusal leaves the direct one open and adds none for the
  // circuit.
  EXPECT_TRUE(b.swarm().connections_to(c.swarm().local_peer_id()).size() == 1);
}

TEST_F(RelayClientTest, ReservationIsRenewedBeforeItExpiresAndLostWithTheRelay) {
  Config config;
  config.reservation_duration = 4s;
  start_relay(config);
  ClientConfig client_config;
  // With a reservation of 4 s and renewal 1 s before its end, the renewal is due about 3 s after
  // the first grant, well within the 10 s wait below.
  client_config.renew_before = 1s;
  client_config.retry_min = 1s;
  auto& b = new_peer(client_config);
  std::optional<client_event::ReservationAccepted> renewal;
  std::optional<client_event::ReservationLost> lost;
  std::optional<client_event::ReservationFailed> retried;
  bool listed_after_loss = false;
  run([&]() -> Task<void> {
    if (!co_await reserve(b)) co_return;
    // reserve() has already consumed the first acceptance, so the next one must be the renewal.
    renewal = co_await next_client_event<client_event::ReservationAccepted>(b, 10s);
    // With the relay gone the address is withdrawn and the client keeps
    // asking, so that a relay that comes back is used again.
    relay_node->close();
    lost = co_await next_client_event<client_event::ReservationLost>(b, 10s);
    for (const Multiaddr& l : b.swarm().listen_addresses()) listed_after_loss |= l.has(Protocol::P2pCircuit);
    retried = co_await next_client_event<client_event::ReservationFailed>(b, 10s);
  });
  ASSERT_TRUE(renewal);
  EXPECT_TRUE(renewal->renewal);
  EXPECT_TRUE(lost);
  // The flag is also false if the loss was never seen, so this check counts only together with the
  // one above it.
  EXPECT_FALSE(listed_after_loss);
  EXPECT_TRUE(retried);
}

TEST_F(RelayClientTest, CircuitKeepsToTheRelaysDataLimit) {
  Config config;
  config.max_circuit_bytes = 64 * 1024;
  start_relay(config);
  auto& b = new_peer();
  auto& a = new_peer();
  // Starts as a success because the loop runs only while it holds one. If the body leaves early it
  // stays so, and ASSERT_FALSE reports it.
  Result<void> written = ok_result();
  std::uint64_t written_before_refusal = 0;
  run([&]() -> Task<void> {
    auto reachable_at = co_await reserve(b);
    if (!reachable_at) co_return;
    if (auto d = co_await a.swarm().dial(*reachable_at); !d) {
      ADD_FAILURE() << d.error_message();
      co_return;
    }
    std::vector<std::string> protocols{std::string(ping::kProtocol)};
    auto stream = co_await a.swarm().open_stream(b.swarm().local_peer_id(), protocols);
    if (!stream) {
      ADD_FAILURE() << stream.error_message();
      co_return;
    }
    // Ping echoes whatever arrives in 32-byte pieces; far more than the
    // limit cannot pass, and our side says so instead of being cut off.
    Bytes chunk(1024, 0x11);
    // 256 chunks of 1024 bytes are 262,144 bytes, four times the limit of 65,536. At most 64
    // writes may succeed, and the first refusal ends the loop.
    for (int i = 0; i < 256 && written; ++i) {
      written = co_await with_timeout((*stream)->write(chunk), 5s);
      if (written) written_before_refusal += chunk.size();
    }
  });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error_message().find("data limit"), std::string::npos) << written.error_message();
  EXPECT_LE(written_before_refusal, 64u * 1024);
}

}  // namespace
}  // namespace p2p::relay
