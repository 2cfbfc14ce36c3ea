// The relay server between real swarms over QUIC on 127.0.0.1: a relay
// node, targets that reserve on it and accept stop streams, and sources
// that ask it for circuits.
#include <gtest/gtest.h>

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <deque>
#include <functional>
#include <openssl/rand.h>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/record/voucher.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

// The relay node: a swarm with the relay behaviour alone.
struct RelayNode {
  using Event = relay::Event;
  // The parts of the node are held by raw pointer, so a RelayNode has to stay at one address while
  // its swarm runs; start_relay builds it with make_unique for that reason.
  explicit RelayNode(Config config) : relay(config) {}
  std::vector<NetworkBehaviour*> parts() { return {&relay}; }
  void set_event_sink(EventSink<Event> sink) { relay.set_event_sink(std::move(sink)); }
  // Public so that a test can read the ledger behind it, as the stock-limits test does for its
  // circuit count.
  Behaviour relay;
};
using RelaySwarm = ComposedSwarm<RelayNode>;

// The target side of circuits: answers stop requests with `answer` and
// hands each accepted circuit to the test.
class StopAcceptor final : public NetworkBehaviour {
 public:
  using Event = std::monostate;
  // `relay` is the peer of the connection the stream came in on, while the caller at the far end
  // of the circuit is named in `request.peer`.
  struct Arrival {
    PeerId relay;
    StopMessage request;
    StreamPtr stream;
  };

  std::vector<NetworkBehaviour*> parts() { return {this}; }
  // Nothing is reported as an event; circuits reach the test through the queue behind
  // next_circuit.
  void set_event_sink(EventSink<Event>) {}

  // The queue needs the host's executor, so it exists only from here on. next_circuit and shutdown
  // dereference it and must come after attach.
  void attach(Host& host) override {
    host_ = &host;
    arrivals_ = std::make_unique<AsyncQueue<Arrival>>(host.executor());
  }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kStopProtocol)}; }
  // The answer takes reads and writes that suspend, so it runs as its own coroutine. accept takes
  // the stream and peer id by value because it outlives this call and the `connection` reference.
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override {
    asio::co_spawn(host_->executor(), accept(std::move(stream), connection.peer), asio::detached);
  }
  // Closing the queue also ends a next_circuit that is still polling, without waiting for its
  // deadline.
  void shutdown() override { arrivals_->close(); }

  // Polls every 5 ms until an arrival is queued, the queue is closed or the timeout has passed.
  // The result is empty if there was nothing to take, so callers check it before using the stream.
  Task<std::optional<Arrival>> next_circuit(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (arrivals_->size() == 0 && !arrivals_->closed() && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(5ms);
    }
    co_return arrivals_->try_pop();
  }

 private:
  Task<void> accept(StreamPtr stream, PeerId relay) {
    auto request = co_await read_stop(*stream);
    // Anything but a readable Connect request is reset and never becomes an Arrival.
    if (!request || request->type != StopMessage::Type::Connect) {
      stream->reset();
      co_return;
    }
    // The Ok goes out before the stream is handed over. From then on the stream carries circuit
    // bytes, so a test that wrote first would mix its data with the answer.
    if (!co_await write_stop(*stream, stop_status(Status::Ok))) co_return;
    arrivals_->push(Arrival{relay, *request, stream});
  }

  Host* host_ = nullptr;
  std::unique_ptr<AsyncQueue<Arrival>> arrivals_;
};
using ClientSwarm = ComposedSwarm<StopAcceptor>;

// Holds one relay and any number of clients, all on one strand in this process. A test starts the
// relay, adds clients, does its network work inside a single run() and checks the collected
// results afterwards.
class RelayLoopbackTest : public ::testing::Test {
 protected:
  // After the swarms are closed the context gets up to 300 ms more, so that handlers started by
  // the closing can run while the swarms still exist.
  ~RelayLoopbackTest() override {
    if (relay_node) relay_node->close();
    for (auto& c : clients) c->close();
    io.run_for(300ms);
  }

  // Returns void because ASSERT_* needs it; new_client returns a reference and therefore throws on
  // failure instead.
  void start_relay(Config config = {}) {
    KeyPair key = KeyPair::generate_ed25519();
    auto transport = QuicTransport::create(ex, key);
    ASSERT_TRUE(transport) << transport.error_message();
    relay_node = std::make_unique<RelaySwarm>(ex, std::move(*transport), key, std::make_unique<RelayNode>(config));
    // Port 0 lets the system pick a free port, so the address to dial is known only once
    // relay_address has seen it.
    auto listening = relay_node->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    ASSERT_TRUE(listening) << listening.error_message();
  }
  ClientSwarm& new_client() {
    KeyPair key = KeyPair::generate_ed25519();
    auto transport = QuicTransport::create(ex, key);
    if (!transport) throw std::runtime_error(transport.error_message());
    clients.push_back(
        std::make_unique<ClientSwarm>(ex, std::move(*transport), key, std::make_unique<StopAcceptor>()));
    // The reference stays good when more clients are added: the vector may move its unique_ptrs,
    // but not the swarms they own.
    return *clients.back();
  }
  const PeerId& relay_id() { return relay_node->swarm().local_peer_id(); }

  // Runs `body` on the strand, draining the relay's events meanwhile.
  void run(std::function<Task<void>()> body) {
    bool finished = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      // Set only when `body` returns normally. An exception goes to the completion handler, which
      // rethrows it out of run_one_for and so into the test.
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // The 30 s bound the wait for a single handler, not the whole body. When no handler runs in
    // that time the loop ends and the assertion below fails. `body` and `finished` are captured by
    // reference, which holds because this loop outlasts a body that finishes.
    while (!finished && io.run_one_for(30s)) {
      drain_relay_events();
    }
    ASSERT_TRUE(finished);
  }
  void drain_relay_events() {
    if (!relay_node) return;
    while (auto e = relay_node->try_next_event()) {
      // Alternative 1 of the swarm's event is the relay's own event. The others are taken from the
      // queue and dropped.
      if (auto* r = std::get_if<1>(&*e)) relay_events.push_back(std::move(*r));
    }
  }
  // Copies the events of type T in the order they came. They are not removed, so counts run from
  // the start of the test.
  template <class T>
  std::vector<T> relay_events_of() {
    drain_relay_events();
    std::vector<T> out;
    for (const Event& e : relay_events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  // `count` is the total since the start of the test, not the number of new events. The count is
  // checked before the deadline, so an event that came in during the last sleep still counts.
  template <class T>
  Task<bool> wait_for_relay_event(std::size_t count, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (relay_events_of<T>().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await sleep_for(5ms);
    }
    co_return true;
  }

  // Yields the actual port with the relay's peer id appended, the same form in which the relay
  // lists itself in a reservation.
  Task<Multiaddr> relay_address() {
    while (relay_node->swarm().listen_addresses().empty()) co_await sleep_for(5ms);
    co_return relay_node->swarm().listen_addresses().front().with_p2p(relay_id());
  }

  // Dials the relay afresh and returns the new connection's id.
  Task<Result<ConnectionId>> connect_to_relay(ClientSwarm& client) {
    Multiaddr address = co_await relay_address();
    auto dialled = co_await client.swarm().dial(address);
    if (!dialled) co_return dialled.error();
    // The last entry is taken as the connection just dialled. The stock-limits test dials five
    // times from one client and needs five different ids, since reserving again on a known
    // connection would be a renewal.
    co_return client.swarm().connections_to(relay_id()).back().id;
  }

  // Sends one hop request on a new stream of `connection` and reads the
  // answer; the stream is kept in `*keep` when given.
  Task<Result<HopMessage>> hop(ClientSwarm& client, ConnectionId connection, HopMessage request,
                               StreamPtr* keep = nullptr) {
    std::vector<std::string> protocols{std::string(kHopProtocol)};
    auto stream = co_await client.swarm().open_stream_on(connection, protocols);
    // On this path and the next `*keep` is left untouched, which is why callers test their
    // StreamPtr as well as the answer.
    if (!stream) co_return stream.error();
    if (auto w = co_await write_hop(**stream, request); !w) co_return w.error();
    auto answer = co_await with_timeout(read_hop(**stream), 10s);
    // Stored whatever the answer was, even a refusal or a timeout. A caller that wants to use the
    // circuit has to pass `keep`, because otherwise this function's hold on the stream ends with
    // its return.
    if (keep) *keep = *stream;
    co_return answer;
  }
  // A default HopMessage is already a Reserve request.
  static HopMessage reserve_request() { return HopMessage{}; }
  static HopMessage connect_request(const PeerId& dst) {
    // The target is named by peer id alone, with no addresses: the relay reaches it over the
    // connection its reservation was made on.
    HopMessage m;
    m.type = HopMessage::Type::Connect;
    m.peer = Peer{dst, {}};
    return m;
  }

  // Declared first and so destroyed last, after the strand and the swarms that use it.
  asio::io_context io;
  Executor ex = asio::make_strand(io);
  std::unique_ptr<RelaySwarm> relay_node;
  std::vector<std::unique_ptr<ClientSwarm>> clients;
  std::vector<Event> relay_events;
};

TEST_F(RelayLoopbackTest, ReservedPeerIsReachedThroughTheRelayAndBytesFlowBothWays) {
  start_relay();
  ClientSwarm& a = new_client();
  ClientSwarm& b = new_client();
  const PeerId a_id = a.swarm().local_peer_id(), b_id = b.swarm().local_peer_id();
  // Starting as errors makes an early co_return in the body show up as "not run" in the
  // assertions, not as an empty success.
  Result<HopMessage> reservation = Error{"not run"}, connected = Error{"not run"};
  std::optional<StopAcceptor::Arrival> arrival;
  Multiaddr relay_addr;
  Bytes ping_payload(32), echoed(32), greeting = to_bytes("greetings from a, through the relay"), at_b;
  Result<Bytes> at_a_end = Error{"not run"};
  run([&]() -> Task<void> {
    relay_addr = co_await relay_address();
    auto a_conn = co_await connect_to_relay(a);
    if (!a_conn) co_return;
    reservation = co_await hop(a, *a_conn, reserve_request());

    auto b_conn = co_await connect_to_relay(b);
    if (!b_conn) co_return;
    StreamPtr circuit_b;
    connected = co_await hop(b, *b_conn, connect_request(a_id), &circuit_b);
    // The acceptor queues the stream only after writing its Ok, so B may have its answer before
    // the arrival is there; hence a wait and not a single look.
    arrival = co_await a.behaviour().next_circuit(10s);
    if (!connected || !arrival || !circuit_b) co_return;
    StreamPtr circuit_a = arrival->stream;

    // B pings A through the circuit: 32 random bytes, echoed back.
    RAND_bytes(ping_payload.data(), static_cast<int>(ping_payload.size()));
    (void)co_await circuit_b->write(ping_payload);
    Bytes got(32);
    if (!co_await read_exact(*circuit_a, got)) co_return;
    (void)co_await circuit_a->write(got);
    // Reading exactly 32 bytes leaves the stream at the start of the greeting, which is read
    // separately below.
    if (!co_await read_exact(*circuit_b, echoed)) co_return;

    // A speaks and ends; B ends too; the relay sees the circuit close.
    (void)co_await circuit_a->write(greeting);
    (void)co_await circuit_a->close_write();
    auto rest = co_await read_to_end(*circuit_b, 1 << 16);
    if (rest) at_b = *rest;
    (void)co_await circuit_b->close_write();
    // A has already taken B's 32 ping bytes and B wrote nothing since, so this must be a clean end
    // with no data.
    at_a_end = co_await read_to_end(*circuit_a, 1 << 16);
    // Keeps the body running until the relay has reported the end; a missing event is caught by
    // the size check on `closed`.
    co_await wait_for_relay_event<event::CircuitClosed>(1, 10s);
  });

  ASSERT_TRUE(reservation) << reservation.error_message();
  EXPECT_EQ(reservation->status, Status::Ok);
  ASSERT_TRUE(reservation->reservation);
  EXPECT_EQ(reservation->reservation->addrs, std::vector<Multiaddr>{relay_addr});
  // The voucher must bind this relay to A, the peer that reserved, and not to B.
  auto voucher = Voucher::open(reservation->reservation->voucher);
  ASSERT_TRUE(voucher) << voucher.error_message();
  EXPECT_EQ(voucher->relay, relay_id());
  EXPECT_EQ(voucher->peer, a_id);
  // 120 seconds and 131072 bytes (128 KiB) for each direction. The same limit must reach the
  // reserving peer, the source and the target.
  EXPECT_EQ(reservation->limit, (Limit{120, 131072}));

  ASSERT_TRUE(connected) << connected.error_message();
  EXPECT_EQ(connected->status, Status::Ok);
  EXPECT_EQ(connected->limit, (Limit{120, 131072}));
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->relay, relay_id());
  ASSERT_TRUE(arrival->request.peer);
  EXPECT_EQ(arrival->request.peer->id, b_id);  // A learns who is calling
  EXPECT_EQ(arrival->request.limit, (Limit{120, 131072}));

  EXPECT_EQ(echoed, ping_payload);
  EXPECT_EQ(at_b, greeting);
  ASSERT_TRUE(at_a_end) << at_a_end.error_message();
  EXPECT_TRUE(at_a_end->empty());

  auto accepted = relay_events_of<event::ReservationReqAccepted>();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].src_peer_id, a_id);
  auto circuits = relay_events_of<event::CircuitReqAccepted>();
  ASSERT_EQ(circuits.size(), 1u);
  EXPECT_EQ(circuits[0].src_peer_id, b_id);
  EXPECT_EQ(circuits[0].dst_peer_id, a_id);
  auto closed = relay_events_of<event::CircuitClosed>();
  ASSERT_EQ(closed.size(), 1u);
  // The message is streamed only if the check fails, and then `error` holds a value, so the
  // dereference is valid.
  EXPECT_FALSE(closed[0].error) << *closed[0].error;
}

// Stock limits: one peer holds at most four reservations (one per
// connection), and the relay at most sixteen circuits with at most four per
// peer. Four sources each reach four targets; then a fifth source asks for
// a fifth target.
TEST_F(RelayLoopbackTest, StockLimitsRefuseAFifthReservationAndASeventeenthCircuit) {
  start_relay();
  std::vector<ClientSwarm*> sources, targets;
  // Ten clients, although only four of each kind get circuits; the fifth source and fifth target
  // stay unused until the later requests.
  for (int i = 0; i < 5; ++i) {
    sources.push_back(&new_client());
    targets.push_back(&new_client());
  }
  std::vector<Status> greedy_statuses;
  std::vector<Result<HopMessage>> circuit_answers;
  Result<HopMessage> seventeenth = Error{"not run"}, fifth_for_source = Error{"not run"};
  std::vector<StreamPtr> open_circuits;
  std::size_t circuits_at_peak = 0;
  run([&]() -> Task<void> {
    // Target 0 reserves on five connections of its own.
    for (int i = 0; i < 5; ++i) {
      auto c = co_await connect_to_relay(*targets[0]);
      if (!c) co_return;
      auto r = co_await hop(*targets[0], *c, reserve_request());
      // A failed hop or a missing status is recorded as Unused, so there is one entry per attempt
      // and the index still tells which connection it was.
      greedy_statuses.push_back(r ? r->status.value_or(Status::Unused) : Status::Unused);
    }
    // Target 4 needs a reservation too, or the seventeenth circuit would be refused for lack of
    // one and not for the limit.
    for (int t = 1; t < 5; ++t) {
      auto c = co_await connect_to_relay(*targets[t]);
      if (!c) co_return;
      (void)co_await hop(*targets[t], *c, reserve_request());
    }
    for (int s = 0; s < 5; ++s) {
      if (!co_await connect_to_relay(*sources[s])) co_return;
    }
    for (int s = 0; s < 4; ++s) {
      for (int t = 0; t < 4; ++t) {
        StreamPtr kept;
        ConnectionId c = sources[s]->swarm().connections_to(relay_id()).front().id;
        circuit_answers.push_back(
            co_await hop(*sources[s], c, connect_request(targets[t]->swarm().local_peer_id()), &kept));
        // Holding the streams keeps the circuits open while the relay fills up to 4 x 4 = 16.
        if (kept) open_circuits.push_back(kept);
      }
    }
    circuits_at_peak = relay_node->behaviour().relay.ledger().circuit_count();
    ConnectionId c4 = sources[4]->swarm().connections_to(relay_id()).front().id;
    // Source 4 and target 4 are in no circuit, so only the relay-wide limit can refuse this one.
    seventeenth = co_await hop(*sources[4], c4, connect_request(targets[4]->swarm().local_peer_id()));
    // Once one circuit ends there is room in all, but source 0 still has
    // four circuits open.
    open_circuits.front()->reset();
    // The slot must be free before the next request. With sixteen still open, the relay-wide limit
    // would refuse it and the per-peer limit would go untested.
    co_await wait_for_relay_event<event::CircuitClosed>(1, 10s);
    ConnectionId c1 = sources[1]->swarm().connections_to(relay_id()).front().id;
    // The circuit that ended ran from source 0 to target 0, so fifteen are open and sources[1]
    // still has its four. Target 4 has none, which leaves the source's own limit as the reason.
    fifth_for_source = co_await hop(*sources[1], c1, connect_request(targets[4]->swarm().local_peer_id()));
  });

  ASSERT_EQ(greedy_statuses.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(greedy_statuses[i], Status::Ok) << i;
  EXPECT_EQ(greedy_statuses[4], Status::ReservationRefused);

  ASSERT_EQ(circuit_answers.size(), 16u);
  for (std::size_t i = 0; i < circuit_answers.size(); ++i) {
    ASSERT_TRUE(circuit_answers[i]) << i << ": " << circuit_answers[i].error_message();
    EXPECT_EQ(circuit_answers[i]->status, Status::Ok) << i;
  }
  EXPECT_EQ(circuits_at_peak, 16u);
  ASSERT_TRUE(seventeenth) << seventeenth.error_message();
  EXPECT_EQ(seventeenth->status, Status::ResourceLimitExceeded);
  ASSERT_TRUE(fifth_for_source) << fifth_for_source.error_message();
  EXPECT_EQ(fifth_for_source->status, Status::ResourceLimitExceeded);

  // Both limits answer with the same status, so the two refusals are told apart only by the state
  // set up before each request.
  auto denied = relay_events_of<event::CircuitReqDenied>();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].status, Status::ResourceLimitExceeded);
  auto refused = relay_events_of<event::ReservationReqDenied>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, Status::ReservationRefused);
}

TEST_F(RelayLoopbackTest, LoweredLimitsCutACircuitAndAClosedConnectionEndsItsReservation) {
  Config config;
  config.max_circuits = 1;
  config.max_circuit_bytes = 4096;
  start_relay(config);
  ClientSwarm& a = new_client();
  ClientSwarm& b = new_client();
  ClientSwarm& c = new_client();
  const PeerId a_id = a.swarm().local_peer_id();
  Result<HopMessage> first = Error{"not run"}, second = Error{"not run"}, after_close = Error{"not run"};
  // Starts as a success, so the check for a reset passes only if the read loop really stored an
  // error.
  Result<std::size_t> a_after_cut = std::size_t{0};
  std::size_t a_received = 0;
  run([&]() -> Task<void> {
    auto a_conn = co_await connect_to_relay(a);
    if (!a_conn) co_return;
    (void)co_await hop(a, *a_conn, reserve_request());
    auto b_conn = co_await connect_to_relay(b);
    auto c_conn = co_await connect_to_relay(c);
    if (!b_conn || !c_conn) co_return;
    StreamPtr circuit_b;
    first = co_await hop(b, *b_conn, connect_request(a_id), &circuit_b);
    auto arrival = co_await a.behaviour().next_circuit(10s);
    // One circuit in all: C is turned away while B's is open.
    second = co_await hop(c, *c_conn, connect_request(a_id));
    if (!arrival || !circuit_b) co_return;

    // More than the data limit: A gets at most the limit, then a reset.
    Bytes big(10000, 0x5a);
    (void)co_await circuit_b->write(big);
    std::uint8_t buf[4096];
    while (true) {
      auto n = co_await arrival->stream->read_some(buf);
      // A read of 0 is a clean end and an error is a reset. Both leave the loop, and `a_after_cut`
      // keeps which one it was.
      if (!n || *n == 0) {
        a_after_cut = n;
        break;
      }
      a_received += *n;
    }
    co_await wait_for_relay_event<event::CircuitClosed>(1, 10s);

    // A hangs up: its reservation ends with the connection.
    a.close();
    // Together with the wait for CircuitClosed this settles the relay's state first. Otherwise the
    // single circuit slot or the old reservation could still decide the last request.
    co_await wait_for_relay_event<event::ReservationClosed>(1, 10s);
    after_close = co_await hop(c, *c_conn, connect_request(a_id));
  });
  ASSERT_TRUE(first) << first.error_message();
  EXPECT_EQ(first->status, Status::Ok);
  EXPECT_EQ(first->limit, (Limit{120, 4096}));
  ASSERT_TRUE(second) << second.error_message();
  EXPECT_EQ(second->status, Status::ResourceLimitExceeded);
  // An upper bound and not an equality, because a QUIC reset may discard bytes that were sent but
  // not yet read.
  EXPECT_LE(a_received, 4096u);
  EXPECT_FALSE(a_after_cut);  // reset, not a clean end
  auto closed = relay_events_of<event::CircuitClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].error, std::optional<std::string>("circuit data limit reached"));
  auto reservation_closed = relay_events_of<event::ReservationClosed>();
  ASSERT_EQ(reservation_closed.size(), 1u);
  EXPECT_EQ(reservation_closed[0].src_peer_id, a_id);
  ASSERT_TRUE(after_close) << after_close.error_message();
  EXPECT_EQ(after_close->status, Status::NoReservation);
}

}  // namespace
}  // namespace p2p::relay
