// The swarm with identify and ping over real QUIC connections on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>

#include "support/nested_variant.hpp"
#include "platform/net_interfaces.hpp"
#include "support/quic_node.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::make_quic_node;
using testing::NodeOptions;
using testing::TestSwarm;
using testing::as;

// Collects a node's events until `done` says stop or the deadline passes.
class Recorder {
 public:
  // Holds the swarm by reference, so the node must outlive its recorder. The tests get this by
  // declaring the nodes first.
  explicit Recorder(TestSwarm& swarm) : swarm_(swarm) {}
  // Takes waiting events without suspending and sleeps 5 ms only when there are none, which lets
  // the swarm's tasks run on the shared strand. `done` sees everything recorded since
  // construction, so a second call can return at once on old events. Reaching the limit is not
  // reported: the caller has to assert on what was recorded.
  Task<void> run_until(std::function<bool(const std::vector<TestSwarm::Event>&)> done,
                       std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events) && std::chrono::steady_clock::now() < deadline) {
      if (auto e = swarm_.try_next_event()) {
        events.push_back(std::move(*e));
        // Goes back to `done` after every single event, so whatever follows the deciding event
        // stays in the swarm for a later call.
        continue;
      }
      co_await sleep_for(5ms);
    }
  }
  // The pointers lead into `events`, in order of arrival. Another run_until may grow the vector
  // and leave them dangling, so call this after the last wait.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (auto& e : events) {
      if (auto* p = as<T>(e)) out.push_back(p);
    }
    return out;
  }
  std::vector<TestSwarm::Event> events;

 private:
  TestSwarm& swarm_;
};

// Port 0 lets the system pick a free port, so the real address has to be read back from
// listen_addresses().
Multiaddr loopback_any_port() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

// An IPv4 address of this machine outside loopback, if it has one.
std::optional<std::string> address_outside_loopback() {
  for (const sockaddr_storage& address : platform::interface_addresses(AF_INET)) {
    // The cast relies on AF_INET having been asked for above, so that each entry holds a
    // sockaddr_in.
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    std::string text(INET_ADDRSTRLEN, '\0');
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), static_cast<socklen_t>(text.size())) == nullptr) continue;
    text.resize(text.find('\0'));
    if (text.rfind("127.", 0) != 0) return text;
  }
  return std::nullopt;
}

// The io_context advances only inside run() and shut_down(), so between those calls a test can
// inspect its nodes and recorded events without their tasks moving on.
class SwarmTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Built from `io`, which therefore has to be declared before it.
  Executor ex = asio::make_strand(io);

  // Runs `body` on the strand and drives the io_context until it finishes.
  void run(std::function<Task<void>()> body) {
    bool finished = false;
    // An exception from `body` is rethrown by the completion handler and comes out of run_one_for,
    // where gtest reports it. With asio::detached it would vanish and only the missing `finished`
    // would show.
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // run_one_for returns 0 when no handler ran for 30 s or no work is left, and the loop then
    // ends with `finished` still false. The limit is per handler: a body that sleeps 5 ms at a
    // time keeps renewing it, so its waits need deadlines of their own.
    while (!finished && io.run_one_for(30s)) {
    }
    ASSERT_TRUE(finished);
  }

  // Closes swarms and lets their tasks finish before the io_context goes.
  void shut_down(std::initializer_list<TestSwarm*> swarms) {
    for (auto* s : swarms) s->close();
    // close() alone does not run the tasks it wakes; this does, for at most 200 ms. The swarms
    // must still be owned by the test at this point.
    io.run_for(200ms);
  }

  // Waits until the node knows its bound address and returns it with the node's peer id appended,
  // so that a dial can check who answers. Events taken meanwhile are dropped, so a Recorder on
  // this node does not see them.
  Task<Multiaddr> listen(TestSwarm& node) {
    EXPECT_TRUE(node.listen_on(loopback_any_port()));
    while (node.swarm().listen_addresses().empty()) {
      if (auto e = node.try_next_event()) continue;
      co_await sleep_for(5ms);
    }
    co_return node.swarm().listen_addresses().front().with_p2p(node.swarm().local_peer_id());
  }
};

TEST_F(SwarmTest, DialIdentifyAndPingBetweenTwoNodes) {
  auto a = make_quic_node(ex, {.protocol_version = "proto-a"});
  auto b = make_quic_node(ex, {.protocol_version = "proto-b"});
  ASSERT_TRUE(a && b);
  Recorder ra(*a), rb(*b);
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(*b);
    auto dialled = co_await a->swarm().dial(b_addr);
    EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error_message());
    auto identified_and_pinged = [](const std::vector<TestSwarm::Event>& events) {
      bool identified = false, pinged = false;
      for (auto& e : events) {
        identified |= as<identify::event::Received>(e) != nullptr;
        // A ping event also carries failures; only a result holding a duration counts as pinged.
        if (auto* p = as<ping::Event>(e)) pinged |= std::holds_alternative<std::chrono::microseconds>(p->result);
      }
      return identified && pinged;
    };
    co_await ra.run_until(identified_and_pinged, 10s);
    // The waits run one after the other, so the test relies on b's events staying queued while a's
    // are read.
    co_await rb.run_until(identified_and_pinged, 10s);
  });

  auto a_est = ra.all<swarm_event::ConnectionEstablished>();
  auto b_est = rb.all<swarm_event::ConnectionEstablished>();
  // Exactly one connection per side: a second would mean a duplicate dial, and none would make the
  // [0] below invalid.
  ASSERT_EQ(a_est.size(), 1u);
  ASSERT_EQ(b_est.size(), 1u);
  EXPECT_EQ(a_est[0]->direction, Direction::Outbound);
  EXPECT_EQ(b_est[0]->direction, Direction::Inbound);
  EXPECT_EQ(a_est[0]->peer, b->swarm().local_peer_id());
  EXPECT_EQ(b_est[0]->peer, a->swarm().local_peer_id());

  auto a_ids = ra.all<identify::event::Received>();
  ASSERT_FALSE(a_ids.empty());
  // These events were received by a, so they describe b: hence "proto-b" and b's listen addresses.
  EXPECT_EQ(a_ids[0]->info.protocol_version, "proto-b");
  EXPECT_EQ(a_ids[0]->info.agent_version, identify::default_agent_version());
  EXPECT_EQ(a_ids[0]->info.listen_addrs, b->swarm().listen_addresses());
  const auto& protocols = a_ids[0]->info.protocols;
  for (auto p : {identify::kProtocol, identify::kPushProtocol, ping::kProtocol}) {
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), std::string(p)), protocols.end()) << p;
  }
  // b saw a dial from a's port: the observed address it reports is a's address.
  ASSERT_TRUE(a_ids[0]->info.observed_addr.has_value());
  // Only the transport part is checked, not the host or port.
  EXPECT_TRUE(a_ids[0]->info.observed_addr->has(Protocol::QuicV1));
  // What identify learned reached the swarm for the other behaviours.
  auto info = a->swarm().peer_info(b->swarm().local_peer_id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->listen_addrs, b->swarm().listen_addresses());
  shut_down({a.get(), b.get()});
}

TEST_F(SwarmTest, StreamsAskedForAtOnceShareOneDial) {
  auto a = make_quic_node(ex, {});
  auto b = make_quic_node(ex, {});
  ASSERT_TRUE(a && b);
  constexpr int kStreams = 4;
  int opened = 0;
  int finished = 0;
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(*b);
    const PeerId peer = b->swarm().local_peer_id();
    const std::vector<std::string> protocols{std::string(identify::kProtocol)};
    const std::vector<Multiaddr> addresses{b_addr};
    Swarm& dialler = a->swarm();
    for (int i = 0; i < kStreams; ++i) {
      // The tasks borrow the peer id, protocols and addresses from the enclosing coroutine's
      // frame, which is why the body waits for `finished` before it returns. The loop spawns all
      // four without suspending, so they ask before a first dial could complete.
      asio::co_spawn(ex, [&dialler, &peer, &protocols, &addresses, &opened, &finished]() -> Task<void> {
        auto stream = co_await dialler.open_stream(peer, protocols, addresses);
        if (stream) {
          ++opened;
          (*stream)->reset();
        } else {
          ADD_FAILURE() << stream.error_message();
        }
        // Counted on failure too, so that an error ends the wait at once and not after 10 s.
        ++finished;
      }, asio::detached);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished < kStreams && std::chrono::steady_clock::now() < deadline) {
      // Events are taken only to be thrown away; b is asked whenever a has none, and the loop ends
      // when both are empty.
      while (a->try_next_event() || b->try_next_event()) {
      }
      co_await sleep_for(5ms);
    }
  });
  EXPECT_EQ(opened, kStreams);
  // Without sharing, each stream would have dialled a connection of its own.
  EXPECT_EQ(a->swarm().connection_count(), 1u);
  shut_down({a.get(), b.get()});
}

// The test never closes the connection itself, so a ConnectionClosed event has to come from the
// swarms' own 300 ms limit.
TEST_F(SwarmTest, IdleConnectionIsClosedWithKeepAliveTimeout) {
  NodeOptions options;
  options.swarm.idle_connection_timeout = 300ms;
  options.ping.interval = 1h;  // only the first ping runs
  auto a = make_quic_node(ex, options);
  auto b = make_quic_node(ex, options);
  Recorder ra(*a), rb(*b);
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(*b);
    auto dialled = co_await a->swarm().dial(b_addr);
    EXPECT_TRUE(dialled);
    auto closed = [](const std::vector<TestSwarm::Event>& events) {
      for (auto& e : events) {
        if (as<swarm_event::ConnectionClosed>(e)) return true;
      }
      return false;
    };
    co_await ra.run_until(closed, 10s);
    co_await rb.run_until(closed, 10s);
  });
  auto a_closed = ra.all<swarm_event::ConnectionClosed>();
  auto b_closed = rb.all<swarm_event::ConnectionClosed>();
  ASSERT_EQ(a_closed.size() + b_closed.size() >= 1, true);
  // One side timed the connection out; it reports the keep-alive cause.
  bool keep_alive = false;
  // An absent cause compares unequal to the text, so a side that closed without one simply does
  // not count.
  for (auto* c : a_closed) keep_alive |= c->cause == std::optional<std::string>("keep-alive timeout");
  for (auto* c : b_closed) keep_alive |= c->cause == std::optional<std::string>("keep-alive timeout");
  EXPECT_TRUE(keep_alive);
  EXPECT_EQ(a->swarm().connection_count(), 0u);
  shut_down({a.get(), b.get()});
}

TEST_F(SwarmTest, LoopbackAddressesAreDialledLast) {
  // A peer on another host lists its loopback address too; dialled first, it
  // would cost a handshake time-out before the address that works.
  const std::optional<std::string> outside = address_outside_loopback();
  if (!outside) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  auto a = make_quic_node(ex, {});
  auto b = make_quic_node(ex, {});
  ASSERT_TRUE(a && b);
  Recorder ra(*a);
  run([&]() -> Task<void> {
    EXPECT_TRUE(b->listen_on(*Multiaddr::parse("/ip4/" + *outside + "/udp/0/quic-v1")));
    while (b->swarm().listen_addresses().empty()) {
      if (auto e = b->try_next_event()) continue;
      co_await sleep_for(5ms);
    }
    // Nothing of b's listens on loopback.
    std::vector<Multiaddr> addresses;
    // Listed first on purpose: a dialler that kept the caller's order would try this address first
    // and record an error for it.
    addresses.push_back(*Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1"));
    addresses.push_back(b->swarm().listen_addresses().front());
    std::vector<std::string> protocols;
    protocols.emplace_back(identify::kProtocol);
    auto stream = co_await a->swarm().open_stream(b->swarm().local_peer_id(), protocols, addresses);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error_message());
    if (stream) (*stream)->reset();
    // The predicate is never true, so this just collects for 200 ms, giving a late dial error time
    // to show up before the check that there is none.
    co_await ra.run_until([](auto&) { return false; }, 200ms);
  });
  EXPECT_TRUE(ra.all<swarm_event::OutgoingConnectionError>().empty()) << "the loopback address was dialled first";
  EXPECT_EQ(a->swarm().connection_count(), 1u);
  shut_down({a.get(), b.get()});
}

TEST_F(SwarmTest, DialErrorsAreReported) {
  auto a = make_quic_node(ex);
  auto b = make_quic_node(ex);
  auto other = KeyPair::generate_ed25519();
  Recorder ra(*a);
  run([&]() -> Task<void> {
    // The address already ends in b's peer id, so both dials below strip that before adding
    // another.
    Multiaddr b_addr = co_await listen(*b);
    // Right address, wrong peer id: refused after the handshake.
    Multiaddr wrong = b_addr.without_p2p().with_p2p(PeerId::from_public_key(other.public_key()));
    auto refused = co_await a->swarm().dial(wrong);
    EXPECT_FALSE(refused);
    // Dialling ourselves is refused before any packet.
    auto self = co_await a->swarm().dial(b_addr.without_p2p().with_p2p(a->swarm().local_peer_id()));
    EXPECT_FALSE(self);
    // Each refused dial is expected to leave one event, so the wait ends at two.
    co_await ra.run_until([](auto& ev) { return ev.size() >= 2; }, 5s);
  });
  auto errors = ra.all<swarm_event::OutgoingConnectionError>();
  ASSERT_EQ(errors.size(), 2u);
  // The first error belongs to the wrong peer id, as that dial was awaited to its end before the
  // second began.
  EXPECT_TRUE(errors[0]->peer.has_value());
  EXPECT_EQ(a->swarm().connection_count(), 0u);
  shut_down({a.get(), b.get()});
}

}  // namespace
}  // namespace p2p
