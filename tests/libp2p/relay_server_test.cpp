// The relay behaviour against a stand-in host whose streams are in-memory
// pipes: every exchange of the hop and stop protocols, the refusals, and
// the reservation lifecycle. The same behaviour over real QUIC connections
// is tested in relay_loopback_test.cpp.

#include <gtest/gtest.h>

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <deque>
#include <set>

#include "libp2p/core/varint.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/record/voucher.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "support/memory_pipe.hpp"
#include "support/test_values.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

using testing::addr;

// Implements the host side the relay needs. Tests edit `connections` directly to say who is
// connected, and the relay sees the change at its next call. Streams the relay opens become memory
// pipes: the relay gets one end, the test pops the other from `stop_streams` and plays the target.
class FakeHost final : public Host {
 public:
  explicit FakeHost(Executor ex) : ex_(std::move(ex)), key_(KeyPair::generate_ed25519()),
                                   id_(PeerId::from_public_key(key_.public_key())), stop_streams(ex_) {}

  Executor executor() const override { return ex_; }
  // Nothing waits for a detached task, so the fixture's run() has to bring them all to an end
  // before the test finishes.
  void spawn(Task<void> task) override { asio::co_spawn(ex_, std::move(task), asio::detached); }
  const PeerId& local_peer_id() const override { return id_; }
  const KeyPair& local_key() const override { return key_; }
  std::vector<Multiaddr> listen_addresses() const override { return listen; }
  std::vector<Multiaddr> external_addresses() const override { return external; }
  std::vector<std::string> supported_protocols() const override { return {}; }
  bool is_connected(const PeerId& peer) const override { return !connections_to(peer).empty(); }
  // One peer may have several entries, one for each connection. The result is a copy, so later
  // edits of `connections` do not disturb a caller that holds it.
  std::vector<ConnectionInfo> connections_to(const PeerId& peer) const override {
    std::vector<ConnectionInfo> out;
    for (const auto& c : connections) {
      if (c.peer == peer) out.push_back(c);
    }
    return out;
  }
  std::vector<PeerId> connected_peers() const override { return {}; }
  Task<Result<StreamPtr>> open_stream(const PeerId&, std::vector<std::string>, std::vector<Multiaddr>) override {
    co_return Error{"not used by the relay"};
  }
  // A stream the relay opens reaches the test through `stop_streams`.
  Task<Result<StreamPtr>> open_stream_on(ConnectionId connection, std::vector<std::string> protocols) override {
    // The checks go from connection to protocol to refusal, each with its own error text. Tests
    // match on "not supported", so changing that wording breaks them.
    bool known = std::any_of(connections.begin(), connections.end(),
                             [&](const ConnectionInfo& c) { return c.id == connection; });
    if (!known) co_return Error{"connection is closed"};
    if (protocols != std::vector<std::string>{std::string(kStopProtocol)}) co_return Error{"unexpected protocols"};
    if (refuse_stop.count(connection)) co_return Error{"protocol not supported"};
    auto [ours, theirs] = testing::memory_pipe(ex_);
    ours->set_protocol(protocols[0]);
    // Recorded before it is handed out, so that run() can reset it even if the relay never
    // finishes with it.
    streams.push_back(ours);
    // The queue entry carries the connection id because a test must be able to tell which of a
    // peer's connections the relay chose.
    stop_streams.push({connection, theirs});
    co_return StreamPtr(ours);
  }
  Task<Result<PeerId>> dial(const Multiaddr&) override { co_return Error{"not used by the relay"}; }
  void report_peer_info(const PeerInfo&) override {}
  std::optional<PeerInfo> peer_info(const PeerId&) const override { return std::nullopt; }
  void report_observed_address(const Multiaddr&) override {}
  void add_external_address(const Multiaddr&) override {}

  std::vector<Multiaddr> listen;
  std::vector<Multiaddr> external;
  std::vector<ConnectionInfo> connections;
  // Connections listed here stay connected, but opening a stop stream on them fails.
  std::set<ConnectionId> refuse_stop;
  // Every stream handed out, so that a test can end them all.
  std::vector<StreamPtr> streams;

 private:
  Executor ex_;
  // Must stay ahead of `id_`, which is derived from this key: members are initialised in
  // declaration order, not in the order of the initialiser list.
  KeyPair key_;
  PeerId id_;

 public:
  // Declared after `ex_` because it is constructed from it; moving it up to the other public
  // members would hand it an executor that is not yet initialised.
  AsyncQueue<std::pair<ConnectionId, StreamPtr>> stop_streams;
};

// Drives one relay Behaviour on a single io_context. A test calls start(), registers peers, and
// does its talking inside run(). Outcomes are stored in locals or `events` and mostly checked once
// run() has returned, since the ASSERT macros cannot be used inside a coroutine.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest() : host(io.get_executor()) {}

  // Has to come before open_hop(), close_connection() and run(), which all dereference `relay`.
  // The event sink is set before attach(), so that nothing emitted from then on is missed.
  void start(Config config = {}) {
    relay = std::make_unique<Behaviour>(config);
    relay->set_event_sink([this](Event e) { events.push_back(std::move(e)); });
    relay->attach(host);
  }

  // A peer connected to the relay, over a direct or a relayed connection.
  ConnectionInfo connect_peer(bool relayed = false) {
    // Each call makes a new identity. For a second connection of the same peer, use
    // add_connection() with its id.
    KeyPair key = KeyPair::generate_ed25519();
    return add_connection(PeerId::from_public_key(key.public_key()), relayed);
  }
  ConnectionInfo add_connection(const PeerId& peer, bool relayed = false) {
    // The id doubles as the last part of the IP: connection 3 comes from 10.1.0.3. Direct
    // connections therefore never share an address, and nothing counted per IP adds up across
    // them.
    ConnectionInfo c{next_id_, peer, Direction::Inbound,
                     addr("/ip4/10.1.0." + std::to_string(next_id_) + "/udp/4001/quic-v1"), {}, relayed};
    ++next_id_;
    // A relayed connection is marked twice, by the flag and by a p2p-circuit address, so that the
    // two agree whichever one is looked at.
    if (relayed) c.remote_addr = addr("/ip4/10.9.9.9/udp/1/quic-v1/p2p-circuit");
    host.connections.push_back(c);
    return c;
  }
  void close_connection(const ConnectionInfo& c) {
    // Removed first, so that the count passed below covers the connections that remain: 1 for a
    // peer that had two, 0 when its last one closes.
    std::erase_if(host.connections, [&](const ConnectionInfo& x) { return x.id == c.id; });
    relay->on_connection_closed(c, host.connections_to(c.peer).size());
  }

  // Opens a hop stream from `from` as the remote would and returns our end.
  StreamPtr open_hop(const ConnectionInfo& from) {
    auto [client, server] = testing::memory_pipe(io.get_executor());
    // Stands in for the protocol negotiation, which on a real connection is over before the stream
    // reaches the relay.
    server->set_protocol(std::string(kHopProtocol));
    host.streams.push_back(client);
    relay->handle_inbound_stream(server, from);
    return client;
  }

  // One request and one reply on a stream of its own. The request is taken by value, so the
  // coroutine owns it across its suspensions, while `from` is a reference and must outlive the
  // call. The stream does not close when this returns, because host.streams still holds it.
  Task<Result<HopMessage>> ask(const ConnectionInfo& from, HopMessage request) {
    StreamPtr s = open_hop(from);
    if (auto w = co_await write_hop(*s, request); !w) co_return w.error();
    co_return co_await read_hop(*s);
  }
  // Relies on Reserve being the type of a default-constructed message.
  static HopMessage reserve_request() { return HopMessage{}; }
  static HopMessage connect_request(const PeerId& dst) {
    HopMessage m;
    m.type = HopMessage::Type::Connect;
    m.peer = Peer{dst, {}};
    return m;
  }

  // Runs the test body on the io_context. Afterwards the relay shuts down
  // and every stream is reset, so that every coroutine ends before the
  // test does.
  void run(std::function<Task<void>()> body) {
    bool done = false;
    // `body` is called here, so its coroutine refers to captures stored in `body` itself. That
    // holds because the parameter lives until run() returns, after run_for() is done.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      done = true;
      // Runs even when the body threw or had already shut the relay down, so shutdown() must bear
      // a second call.
      relay->shutdown();
      // Resetting our ends wakes coroutines that are still waiting on the far side of a pipe.
      for (auto& s : host.streams) s->reset();
      // Wakes an accept_stop() that is still waiting for a stream; it then gets an empty result
      // and returns an error.
      host.stop_streams.close();
      // Rethrown last so that the cleanup above has happened. The exception leaves through
      // run_for() and fails the test.
      if (e) std::rethrow_exception(e);
    });
    // Returns early once no work is left. The 20 s are a ceiling that turns a hang into a failure.
    io.run_for(20s);
    EXPECT_TRUE(done) << "test body did not finish";
    // The context counts as stopped if it ran out of work, but not if the deadline cut it off, so
    // this detects coroutines left behind.
    EXPECT_TRUE(io.stopped()) << "coroutines still running after the test";
  }

  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const Event& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }

  // First member, so destroyed last: the host and the relay work on its executor and must be gone
  // before it.
  asio::io_context io;
  FakeHost host;
  std::unique_ptr<Behaviour> relay;
  std::vector<Event> events;

 private:
  ConnectionId next_id_ = 1;
};

TEST_F(RelayServerTest, ReservationCarriesAddressesExpiryVoucherAndLimit) {
  // These inputs cover three cases: a listen address without our id, a relayed one, and an
  // external address that already ends in the id and must not get it twice.
  host.listen = {addr("/ip4/127.0.0.1/udp/4001/quic-v1"), addr("/ip4/10.9.9.9/udp/1/quic-v1/p2p-circuit")};
  host.external = {addr("/ip4/203.0.113.5/udp/4001/quic-v1").with_p2p(host.local_peer_id())};
  start();
  ConnectionInfo a = connect_peer();
  Result<HopMessage> first = Error{"not run"}, second = Error{"not run"};
  std::uint64_t before = 0;
  run([&]() -> Task<void> {
    // Taken before the request, in whole seconds. The expiry must then fall between 3600 and 3602
    // seconds later, which leaves two seconds for rounding and a slow machine.
    before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    first = co_await ask(a, reserve_request());
    // The same peer on the same connection asks again. This renews its reservation, so the ledger
    // still counts one at the end.
    second = co_await ask(a, reserve_request());
    while (events.size() < 2) co_await sleep_for(1ms);
  });
  ASSERT_TRUE(first) << first.error_message();
  EXPECT_EQ(first->type, HopMessage::Type::Status);
  EXPECT_EQ(first->status, Status::Ok);
  ASSERT_TRUE(first->limit);
  EXPECT_EQ(*first->limit, (Limit{120, 131072}));  // duration in seconds
  ASSERT_TRUE(first->reservation);
  const Reservation& r = *first->reservation;
  EXPECT_GE(r.expire, before + 3600);
  EXPECT_LE(r.expire, before + 3602);
  const PeerId& self = host.local_peer_id();
  // Every address ends in our id; the relayed one is left out.
  EXPECT_EQ(r.addrs, (std::vector<Multiaddr>{addr("/ip4/203.0.113.5/udp/4001/quic-v1").with_p2p(self),
                                              addr("/ip4/127.0.0.1/udp/4001/quic-v1").with_p2p(self)}));
  // The voucher must open and name the same relay, peer and expiry as the reservation's plain
  // fields.
  auto voucher = Voucher::open(r.voucher);
  ASSERT_TRUE(voucher) << voucher.error_message();
  EXPECT_EQ(voucher->relay, self);
  EXPECT_EQ(voucher->peer, a.peer);
  EXPECT_EQ(voucher->expiration, r.expire);

  ASSERT_TRUE(second) << second.error_message();
  EXPECT_EQ(second->status, Status::Ok);
  auto accepted = events_of<event::ReservationReqAccepted>();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_FALSE(accepted[0].renewed);
  EXPECT_TRUE(accepted[1].renewed);
  EXPECT_EQ(relay->ledger().reservation_count(), 1u);
}

TEST_F(RelayServerTest, RefusalsCarryTheirStatusCodes) {
  start();
  ConnectionInfo direct = connect_peer();
  ConnectionInfo relayed = connect_peer(true);
  // Connected but never reserving, so a circuit to it is refused for the missing reservation and
  // not for a missing connection.
  ConnectionInfo nobody = connect_peer();
  // One peer on five connections.
  ConnectionInfo greedy = connect_peer();
  std::vector<ConnectionInfo> greedy_conns{greedy};
  for (int i = 0; i < 4; ++i) greedy_conns.push_back(add_connection(greedy.peer));

  struct Case {
    const char* name;
    Status expected;
  };
  std::vector<std::pair<Case, Result<HopMessage>>> outcomes;
  run([&]() -> Task<void> {
    // Four reservations from one peer, each on its own connection, are within the default limit;
    // the fifth is the first to be refused.
    for (int i = 0; i < 4; ++i) {
      auto ok = co_await ask(greedy_conns[i], reserve_request());
      // ADD_FAILURE is used because a fatal assertion contains a plain return, which a coroutine
      // does not allow.
      if (!ok || ok->status != Status::Ok) ADD_FAILURE() << "reservation " << i << " refused";
    }
    outcomes.push_back({{"fifth reservation of one peer", Status::ReservationRefused},
                        co_await ask(greedy_conns[4], reserve_request())});
    outcomes.push_back({{"reservation over a relayed connection", Status::PermissionDenied},
                        co_await ask(relayed, reserve_request())});
    outcomes.push_back({{"circuit over a relayed connection", Status::PermissionDenied},
                        co_await ask(relayed, connect_request(greedy.peer))});
    outcomes.push_back({{"circuit to a peer without reservation", Status::NoReservation},
                        co_await ask(direct, connect_request(nobody.peer))});
    outcomes.push_back({{"circuit to the relay itself", Status::NoReservation},
                        co_await ask(direct, connect_request(host.local_peer_id()))});
    HopMessage no_peer = connect_request(nobody.peer);
    no_peer.peer.reset();
    outcomes.push_back({{"connect without a peer", Status::MalformedMessage}, co_await ask(direct, no_peer)});
    outcomes.push_back({{"status sent to the relay", Status::UnexpectedMessage},
                        co_await ask(direct, hop_status(Status::Ok))});
    StreamPtr s = open_hop(direct);
    // The length prefix is correct and only the payload is broken. The relay has read a whole
    // frame and can still answer with a status, unlike with an oversized prefix.
    Bytes garbage = length_prefixed(Bytes{0xff, 0xff, 0xff});
    (void)co_await s->write(garbage);
    outcomes.push_back({{"undecodable message", Status::MalformedMessage}, co_await read_hop(*s)});
  });
  for (auto& [c, reply] : outcomes) {
    ASSERT_TRUE(reply) << c.name << ": " << reply.error_message();
    EXPECT_EQ(reply->type, HopMessage::Type::Status) << c.name;
    EXPECT_EQ(reply->status, c.expected) << c.name << ": got " << status_name(reply->status.value_or(Status::Unused));
    EXPECT_FALSE(reply->reservation) << c.name;
  }
  // The eight refusals split by how far each request got. Two reservations were denied (the fifth
  // and the relayed one), and so were three circuits (over the relayed connection, to the
  // unreserved peer, to the relay). Three requests failed as messages: no peer, a status, and
  // garbage.
  auto denied = events_of<event::ReservationReqDenied>();
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].src_peer_id, greedy.peer);
  EXPECT_EQ(denied[0].status, Status::ReservationRefused);
  EXPECT_EQ(events_of<event::CircuitReqDenied>().size(), 3u);
  EXPECT_EQ(events_of<event::HopRequestFailed>().size(), 3u);
  // The refusals leave the four granted reservations in place.
  EXPECT_EQ(relay->ledger().reservation_count(), 4u);
  EXPECT_EQ(relay->ledger().circuit_count(), 0u);
}

TEST_F(RelayServerTest, OversizedRequestIsDroppedWithoutReading) {
  Config config;
  start(config);
  ConnectionInfo a = connect_peer();
  // Starts as a success, so that the expected failure below cannot come from a body that never got
  // this far.
  Result<std::size_t> after = std::size_t{0};
  run([&]() -> Task<void> {
    StreamPtr s = open_hop(a);
    Bytes prefix;
    // Announces 1 << 20 = 1048576 bytes and sends none of them. A relay that waited for the
    // payload would not fail with the limit error expected below.
    varint::append_length(prefix, 1 << 20);
    (void)co_await s->write(prefix);
    std::uint8_t b;
    // No status comes back here: the read itself must fail.
    after = co_await s->read_some(std::span<std::uint8_t>(&b, 1));
  });
  EXPECT_FALSE(after);  // reset
  auto failed = events_of<event::HopRequestFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].error.find("exceeds the limit"), std::string::npos);
}

// Accepts the stop request that reaches the target and returns its stream.
Task<Result<StreamPtr>> accept_stop(FakeHost& host, ConnectionId expected_connection, const PeerId& expected_src,
                                    Status answer = Status::Ok) {
  // Plays the target's half of the handshake. Every mismatch becomes an error instead of an
  // assertion, because this is a coroutine and its caller decides what a failure means.
  auto next = co_await host.stop_streams.pop();
  if (!next) co_return Error{"no stop stream"};
  auto [connection, stream] = *next;
  if (connection != expected_connection) co_return Error{"stop stream on the wrong connection"};
  auto request = co_await read_stop(*stream);
  if (!request) co_return request.error();
  if (request->type != StopMessage::Type::Connect || !request->peer || request->peer->id != expected_src) {
    co_return Error{"unexpected stop request"};
  }
  // Matches the default circuit limit, 120 s and 131072 bytes, so tests that use this helper must
  // leave that limit unchanged.
  if (request->limit != Limit{120, 131072}) co_return Error{"stop request without the circuit limit"};
  if (auto w = co_await write_stop(*stream, stop_status(answer)); !w) co_return w.error();
  co_return stream;
}

// Follows one circuit from reservation to close, with the test playing source and target. An early
// co_return leaves the later results at "not run", which the assertions after run() then report.
TEST_F(RelayServerTest, CircuitJoinsSourceAndTargetUntilBothEnd) {
  start();
  ConnectionInfo target = connect_peer();
  ConnectionInfo other_target_conn = add_connection(target.peer);
  ConnectionInfo source = connect_peer();
  Result<HopMessage> reply = Error{"not run"};
  Result<Bytes> at_source = Error{"not run"}, at_target = Error{"not run"};
  Result<StreamPtr> stop = Error{"not run"};
  std::size_t circuits_while_open = 0;
  run([&]() -> Task<void> {
    // The target reserves on its second connection; the stop stream must
    // come over that one.
    auto reserved = co_await ask(other_target_conn, reserve_request());
    if (!reserved || reserved->status != Status::Ok) co_return;
    StreamPtr hop = open_hop(source);
    (void)co_await write_hop(*hop, connect_request(target.peer));
    // The target must answer before the source's reply is read: the relay replies to the source
    // only once it knows the target's answer, so the opposite order would stall until the
    // handshake fails.
    stop = co_await accept_stop(host, other_target_conn.id, source.peer);
    if (!stop) co_return;
    reply = co_await read_hop(*hop);
    // Sampled inside the body, because the circuit is gone by the time run() returns.
    circuits_while_open = relay->ledger().circuit_count();
    Bytes hello = to_bytes("hello from the source"), back = to_bytes("and back from the target");
    (void)co_await hop->write(hello);
    (void)co_await hop->close_write();
    // Finishes only if the relay passes the source's end of writing on to the target. The other
    // direction must stay open, as the target sends its answer after this point.
    at_target = co_await read_to_end(**stop, 1024);
    (void)co_await (*stop)->write(back);
    (void)co_await (*stop)->close_write();
    at_source = co_await read_to_end(*hop, 1024);
    // Let the relay see both ends finish.
    while (relay->ledger().circuit_count() > 0) co_await sleep_for(1ms);
  });
  ASSERT_TRUE(stop) << stop.error_message();
  ASSERT_TRUE(reply) << reply.error_message();
  EXPECT_EQ(reply->status, Status::Ok);
  EXPECT_EQ(reply->limit, (Limit{120, 131072}));
  EXPECT_EQ(circuits_while_open, 1u);
  ASSERT_TRUE(at_target) << at_target.error_message();
  EXPECT_EQ(to_string(*at_target), "hello from the source");
  ASSERT_TRUE(at_source) << at_source.error_message();
  EXPECT_EQ(to_string(*at_source), "and back from the target");
  ASSERT_EQ(events_of<event::CircuitReqAccepted>().size(), 1u);
  auto closed = events_of<event::CircuitClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].src_peer_id, source.peer);
  EXPECT_EQ(closed[0].dst_peer_id, target.peer);
  // A circuit in which both sides finish normally closes without an error text.
  EXPECT_FALSE(closed[0].error);
}

TEST_F(RelayServerTest, TargetThatRefusesOrCannotBeReachedFailsTheCircuit) {
  Config config;
  // Keeps the wait for the silent target short.
  config.handshake_timeout = 100ms;
  start(config);
  ConnectionInfo refusing = connect_peer();
  ConnectionInfo unreachable = connect_peer();
  ConnectionInfo silent = connect_peer();
  ConnectionInfo source = connect_peer();
  // This peer can still reserve, as that uses a stream it opens itself; only the stop stream
  // towards it fails.
  host.refuse_stop.insert(unreachable.id);
  Result<HopMessage> refused = Error{"not run"}, not_reached = Error{"not run"}, timed_out = Error{"not run"};
  run([&]() -> Task<void> {
    // Iterates over pointers so that no ConnectionInfo is copied and each reference given to ask()
    // stays valid.
    for (auto* c : {&refusing, &unreachable, &silent}) (void)co_await ask(*c, reserve_request());
    // The target's side needs a coroutine of its own: ask() below suspends the body until the
    // relay replies, and that reply waits for this answer.
    asio::co_spawn(io, [&]() -> Task<void> {
      (void)co_await accept_stop(host, refusing.id, source.peer, Status::ConnectionFailed);
    }, asio::detached);
    // The three requests run one after another, which fixes the order of the failure events
    // checked by index below.
    refused = co_await ask(source, connect_request(refusing.peer));
    not_reached = co_await ask(source, connect_request(unreachable.peer));
    // The silent target gets its stop stream but never answers.
    timed_out = co_await ask(source, connect_request(silent.peer));
  });
  for (auto* r : {&refused, &not_reached, &timed_out}) {
    ASSERT_TRUE(*r) << r->error_message();
    EXPECT_EQ((*r)->status, Status::ConnectionFailed);
  }
  auto failed = events_of<event::CircuitReqOutboundConnectFailed>();
  ASSERT_EQ(failed.size(), 3u);
  // The source sees the same status in all three cases; the event text is what tells them apart.
  // The first contains the name of the target's status, the second the error from FakeHost, the
  // third the timeout.
  EXPECT_NE(failed[0].error.find("CONNECTION_FAILED"), std::string::npos) << failed[0].error;
  EXPECT_NE(failed[1].error.find("not supported"), std::string::npos) << failed[1].error;
  EXPECT_NE(failed[2].error.find("timed out"), std::string::npos) << failed[2].error;
  // A failed handshake must give its circuit slot back.
  EXPECT_EQ(relay->ledger().circuit_count(), 0u);
}

TEST_F(RelayServerTest, ReservationEndsWithItsConnectionOrItsTime) {
  Config config;
  // Short enough to wait for inside the test, where the default would take an hour.
  config.reservation_duration = 1s;
  start(config);
  ConnectionInfo leaving = connect_peer();
  ConnectionInfo staying = connect_peer();
  ConnectionInfo source = connect_peer();
  Result<HopMessage> after_close = Error{"not run"}, after_expiry = Error{"not run"};
  run([&]() -> Task<void> {
    (void)co_await ask(leaving, reserve_request());
    (void)co_await ask(staying, reserve_request());
    // The peer's only connection goes, so its reservation ends at once, before its second is up.
    close_connection(leaving);
    after_close = co_await ask(source, connect_request(leaving.peer));
    while (events_of<event::ReservationTimedOut>().empty()) co_await sleep_for(20ms);
    // This peer is still connected, so the refusal can only stem from the expired reservation.
    after_expiry = co_await ask(source, connect_request(staying.peer));
  });
  ASSERT_TRUE(after_close);
  EXPECT_EQ(after_close->status, Status::NoReservation);
  ASSERT_TRUE(after_expiry);
  EXPECT_EQ(after_expiry->status, Status::NoReservation);
  // Each reservation ends in one way: the closed one must not also time out later, nor the expired
  // one count as closed.
  auto closed = events_of<event::ReservationClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].src_peer_id, leaving.peer);
  auto timed_out = events_of<event::ReservationTimedOut>();
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].src_peer_id, staying.peer);
  EXPECT_EQ(relay->ledger().reservation_count(), 0u);
}

TEST_F(RelayServerTest, ShutdownCutsOpenCircuits) {
  start();
  ConnectionInfo target = connect_peer();
  ConnectionInfo source = connect_peer();
  // A success to begin with, so that the body has to reach the read for the check below to pass.
  Result<std::size_t> at_source = std::size_t{0};
  run([&]() -> Task<void> {
    (void)co_await ask(target, reserve_request());
    StreamPtr hop = open_hop(source);
    (void)co_await write_hop(*hop, connect_request(target.peer));
    // Keeps the target's end in scope, so the circuit is cut by the shutdown and not by a stream
    // that went away.
    auto stop = co_await accept_stop(host, target.id, source.peer);
    if (!stop) co_return;
    (void)co_await read_hop(*hop);
    while (events_of<event::CircuitReqAccepted>().empty()) co_await sleep_for(1ms);
    // Called while both ends are open and idle, so the shutdown is the one thing that can end the
    // circuit.
    relay->shutdown();
    std::uint8_t b;
    at_source = co_await hop->read_some(std::span<std::uint8_t>(&b, 1));
    while (events_of<event::CircuitClosed>().empty()) co_await sleep_for(1ms);
  });
  EXPECT_FALSE(at_source);
  auto closed = events_of<event::CircuitClosed>();
  // One event, although run() shuts the relay down a second time.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].error, std::optional<std::string>("relay shutting down"));
  EXPECT_EQ(relay->ledger().circuit_count(), 0u);
}

TEST(RelayEventTest, DebugFormsNameTheEventAndItsFields) {
  PeerId a = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  PeerId b = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  EXPECT_EQ(to_debug_string(event::ReservationReqAccepted{a, true}),
            "ReservationReqAccepted { src_peer_id: " + a.to_base58() + ", renewed: true }");
  // The status appears under its protocol name, not as a number.
  EXPECT_EQ(to_debug_string(event::CircuitReqDenied{a, b, Status::NoReservation}),
            "CircuitReqDenied { src_peer_id: " + a.to_base58() + ", dst_peer_id: " + b.to_base58() +
                ", status: NO_RESERVATION }");
  EXPECT_EQ(to_debug_string(event::CircuitClosed{a, b, std::nullopt}),
            "CircuitClosed { src_peer_id: " + a.to_base58() + ", dst_peer_id: " + b.to_base58() + ", error: None }");
  // An error text is wrapped in Some with quotes, which keeps it distinct from the bare None of a
  // clean close.
  EXPECT_EQ(to_debug_string(event::CircuitClosed{a, b, "circuit data limit reached"}),
            "CircuitClosed { src_peer_id: " + a.to_base58() + ", dst_peer_id: " + b.to_base58() +
                ", error: Some(\"circuit data limit reached\") }");
}

}  // namespace
}  // namespace p2p::relay
