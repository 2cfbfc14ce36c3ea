// Identify push over real QUIC connections on loopback. A push carries the
// pusher's info: the receiving side reports it as received info (checked like
// an answer to a request), the pushing side reports that it pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/identify.pb.h"
#include "support/nested_variant.hpp"
#include "support/quic_node.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::as;
using testing::TestBehaviour;
using testing::TestSwarm;

// Runs identify pushes between two swarms that share one strand, then checks what each side
// reported. A coroutine listens, dials and waits, while the events both swarms hand out are
// drained into Recorders; most assertions read those records once the coroutine has ended.
// ScriptedPusher and PingOnly replace an ordinary node where a test needs chosen push bytes or a
// peer without identify. Nodes must be closed and the io_context run a little longer before they
// go out of scope.
Multiaddr loopback_any_port() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

// Like testing::make_quic_node, with identify settings of our choice.
std::unique_ptr<TestSwarm> make_node(const Executor& ex, identify::Config config = {}) {
  // One key goes to both the transport and the swarm, so the identity used on connections and the
  // swarm's own peer id agree.
  KeyPair key = KeyPair::generate_ed25519();
  auto transport = QuicTransport::create(ex, key);
  // Null means that the transport could not be created; callers assert on the pointer before they
  // use it.
  if (!transport) return nullptr;
  return std::make_unique<TestSwarm>(ex, std::move(*transport), key,
                                     std::make_unique<TestBehaviour>(std::move(config), ping::Config{}));
}

// The events one swarm handed out so far.
template <class Swarm>
struct Recorder {
  // Holds only a reference, so the swarm has to outlive its recorder.
  explicit Recorder(Swarm& s) : swarm(s) {}
  // Moves out whatever is queued right now without waiting, and tells whether there was anything.
  bool drain() {
    bool any = false;
    while (auto e = swarm.try_next_event()) {
      events.push_back(std::move(*e));
      any = true;
    }
    return any;
  }
  // The result points into `events`, and a later drain() may reallocate that vector. Use the
  // pointers before draining again, or call all() afresh, as the wait conditions do.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (auto& e : events) {
      if (auto* p = as<T>(e)) out.push_back(p);
    }
    return out;
  }
  Swarm& swarm;
  std::vector<typename Swarm::Event> events;
};

class IdentifyPushTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Built from io, so io has to stay declared above it.
  Executor ex = asio::make_strand(io);

  // Runs `body` on the strand and drives the io_context until it finishes.
  void run(std::function<Task<void>()> body) {
    // Set only when the body returns normally. An exception from the body is rethrown by the
    // completion handler and leaves run() through run_one_for().
    bool finished = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // The 30 seconds limit the wait for one handler, not the whole run. run_one_for() returns 0
    // when that time passes or no work is left, and the loop then ends with `finished` still
    // false.
    while (!finished && io.run_one_for(30s)) {
    }
    // ASSERT_TRUE returns from run() alone, which is why run() returns void; the calling test goes
    // on after a failure here.
    ASSERT_TRUE(finished);
  }

  // Takes every node's events until `done` holds or `limit` passes.
  Task<bool> until(std::function<bool()> done, std::function<void()> drain_all,
                   std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Draining comes before the check, and the check before the deadline, so an event that
      // arrives during the last sleep still counts, and `done` is tested at least once even with a
      // limit of zero.
      drain_all();
      if (done()) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      // Suspending gives the strand back to the swarms; without it no network work could proceed
      // and the condition would never change.
      co_await sleep_for(5ms);
    }
  }

  // Returns an address that can be dialled: the requested port is 0, so the system picks one, and
  // the real port is known only from listen_addresses(). The peer id is appended to it.
  Task<Multiaddr> listen(TestSwarm& node) {
    // A coroutine cannot contain the plain return that ASSERT macros expand to, so the checks in
    // coroutines are EXPECTs.
    EXPECT_TRUE(node.listen_on(loopback_any_port()));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (node.swarm().listen_addresses().empty() && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(5ms);
    }
    EXPECT_FALSE(node.swarm().listen_addresses().empty());
    co_return node.swarm().listen_addresses().front().with_p2p(node.swarm().local_peer_id());
  }

  // Gives closing connections and their coroutines time to finish while the nodes still exist.
  void settle() { io.run_for(200ms); }
};

// Keeps the order of arrival, so index 0 is the first info reported for the peer. The pointers are
// as short-lived as those of all().
std::vector<const identify::event::Received*> received_from(const Recorder<TestSwarm>& r, const PeerId& peer) {
  std::vector<const identify::event::Received*> out;
  for (auto* e : r.all<identify::event::Received>()) {
    if (e->peer == peer) out.push_back(e);
  }
  return out;
}

// B connects before it listens, so its first info has no listen address; once
// it listens it pushes, and A learns the address from that push.
TEST_F(IdentifyPushTest, AddressesPushedAfterListeningArriveAsReceivedInfo) {
  auto a = make_node(ex);
  identify::Config pushing;
  pushing.protocol_version = "proto-b";
  // This makes B push by itself when its listen addresses change; the test never asks for a push.
  pushing.push_listen_addr_updates = true;
  auto b = make_node(ex, pushing);
  ASSERT_TRUE(a && b);
  Recorder ra(*a), rb(*b);
  auto drain = [&] {
    ra.drain();
    rb.drain();
  };
  const PeerId a_id = a->swarm().local_peer_id(), b_id = b->swarm().local_peer_id();

  run([&]() -> Task<void> {
    Multiaddr a_addr = co_await listen(*a);
    auto dialled = co_await b->swarm().dial(a_addr);
    EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error_message());
    // B may start listening only after this. Otherwise the first answer could already carry the
    // address, and the empty list expected below would not hold.
    bool identified = co_await until([&] { return !received_from(ra, b_id).empty(); }, drain, 10s);
    EXPECT_TRUE(identified) << "A never identified B";
    if (!identified) co_return;

    co_await listen(*b);
    // Both sides are awaited because they report independently: A may have the push before B has
    // handed out its Pushed event, or the reverse.
    bool pushed = co_await until(
        [&] { return received_from(ra, b_id).size() >= 2 && !rb.all<identify::event::Pushed>().empty(); }, drain,
        10s);
    EXPECT_TRUE(pushed) << "the push did not arrive";
  });

  const std::vector<Multiaddr> b_listen = b->swarm().listen_addresses();
  ASSERT_EQ(b_listen.size(), 1u);
  auto from_b = received_from(ra, b_id);
  // One answer to A's request plus one push; a third entry would mean that B pushed more than
  // once.
  ASSERT_EQ(from_b.size(), 2u);
  EXPECT_TRUE(from_b[0]->info.listen_addrs.empty());  // B listened nowhere yet
  const identify::event::Received& push = *from_b[1];
  // The push travelled over the connection B had dialled, not over a new one.
  EXPECT_EQ(push.connection, from_b[0]->connection);
  EXPECT_EQ(push.info.listen_addrs, b_listen);
  EXPECT_EQ(push.info.protocol_version, "proto-b");
  // The config of B sets no agent version, so the default is expected.
  EXPECT_EQ(push.info.agent_version, identify::default_agent_version());
  EXPECT_TRUE(PeerId::from_public_key(push.info.public_key) == b_id);
  // What the push taught A reached the swarm and the address cache.
  EXPECT_EQ(a->behaviour().identify.cached_addresses(b_id), b_listen);
  auto info = a->swarm().peer_info(b_id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->listen_addrs, b_listen);

  // B reports the push it made, with what it sent; A pushed nothing.
  auto pushed = rb.all<identify::event::Pushed>();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]->peer, a_id);
  EXPECT_EQ(pushed[0]->info.listen_addrs, b_listen);
  EXPECT_EQ(pushed[0]->info.protocol_version, "proto-b");
  EXPECT_TRUE(ra.all<identify::event::Pushed>().empty());
  EXPECT_TRUE(rb.all<identify::event::Error>().empty());
  EXPECT_TRUE(ra.all<identify::event::Error>().empty());

  a->close();
  b->close();
  settle();
}

// Answers identify like any node and, on every new connection, pushes fixed
// bytes on "/ipfs/id/push/1.0.0".
struct ScriptedPusher {
  using Event = std::variant<identify::Event>;

  class Pusher final : public NetworkBehaviour {
   public:
    explicit Pusher(Bytes bytes) : bytes_(std::move(bytes)) {}
    void attach(Host& host) override { host_ = &host; }
    std::vector<std::string> inbound_protocols() const override { return {}; }
    // No protocol is offered above, so nothing should arrive here; a stream that does is dropped.
    void handle_inbound_stream(StreamPtr stream, const ConnectionInfo&) override { stream->reset(); }
    void on_connection_established(const ConnectionInfo& connection) override {
      // The lambda captures nothing and takes its values as parameters. They live in the coroutine
      // frame, whereas captures would die with the temporary lambda at the first suspension.
      host_->spawn([](Host& host, ConnectionId id, Bytes bytes) -> Task<void> {
        std::vector<std::string> protocols{std::string(identify::kPushProtocol)};
        auto stream = co_await host.open_stream_on(id, protocols);
        // A failed open stays silent here; the test notices it because the awaited event never
        // comes.
        if (!stream) co_return;
        (void)co_await (*stream)->write(bytes);
        (void)co_await (*stream)->close_write();
      }(*host_, connection.id, bytes_));
    }

   private:
    // Copied for each connection, so every push sends the same bytes.
    Bytes bytes_;
    Host* host_ = nullptr;
  };

  explicit ScriptedPusher(Bytes bytes) : identify(identify::Config{}), pusher(std::move(bytes)) {}
  // These point at members, so the object must not move once the list is handed out; the test
  // keeps it in a unique_ptr.
  std::vector<NetworkBehaviour*> parts() { return {&identify, &pusher}; }
  void set_event_sink(EventSink<Event> sink) {
    // Only identify reports events. The pusher has none, so tests judge its pushes by what the
    // receiver records.
    identify.set_event_sink([sink](identify::Event e) { sink(Event(std::move(e))); });
  }

  identify::Behaviour identify;
  Pusher pusher;
};

// The serialized string is a temporary, but it lasts until length_prefixed() has built its own
// Bytes.
Bytes framed(const pb::Identify& msg) { return length_prefixed(as_bytes(msg.SerializeAsString())); }

// The version strings differ from those a node sends in its answers, so a test can tell that the
// info came from the push.
pb::Identify push_message(const std::string& address, const std::optional<PublicKey>& key) {
  pb::Identify msg;
  msg.set_protocolversion("pushed-proto");
  msg.set_agentversion("pushed-agent");
  Bytes a = Multiaddr::parse(address)->to_bytes();
  msg.add_listenaddrs(a.data(), a.size());
  msg.add_protocols(std::string(identify::kPushProtocol));
  // Without a key the field stays unset rather than empty.
  if (key) {
    Bytes k = key->to_protobuf();
    msg.set_publickey(k.data(), k.size());
  }
  return msg;
}

// A push is checked like an answer: only one that names the connection's peer
// (or leaves the key out, as js-libp2p does) is taken, and a refused one
// leaves nothing behind.
TEST_F(IdentifyPushTest, IncomingPushesAreTakenOnlyWhenTheyComeFromTheConnectionsPeer) {
  const std::string pushed_addr = "/ip4/127.0.0.1/udp/4001/quic-v1";
  // Made before the table because one case embeds its public key. B uses this key in each round.
  KeyPair b_key = KeyPair::generate_ed25519();
  PublicKey stranger = KeyPair::generate_ed25519().public_key();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error_part;  // nullptr: the push is taken
  };
  // The malformed case has a correct length prefix, so it fails in parsing the message and not in
  // framing. The last case closes the stream before any prefix is sent.
  const Case cases[] = {
      {"push without a key", framed(push_message(pushed_addr, std::nullopt)), nullptr},
      {"push with the peer's own key", framed(push_message(pushed_addr, b_key.public_key())), nullptr},
      {"push with someone else's key", framed(push_message(pushed_addr, stranger)), "does not match"},
      {"malformed push", length_prefixed(as_bytes(std::string("\x0a\xff\xff\xff"))), "malformed identify message"},
      {"push stream that ends at once", Bytes{}, "stream ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case keeps leftover work out of the next one. It is declared before
    // the nodes, so it is destroyed after them.
    asio::io_context case_io;
    Executor case_ex = asio::make_strand(case_io);
    auto a = make_node(case_ex);
    ASSERT_TRUE(a);
    auto b_transport = QuicTransport::create(case_ex, b_key);
    ASSERT_TRUE(b_transport);
    ComposedSwarm<ScriptedPusher> b(case_ex, std::move(*b_transport), b_key,
                                    std::make_unique<ScriptedPusher>(c.bytes));
    const PeerId b_id = b.swarm().local_peer_id();
    Recorder ra(*a);
    Recorder rb(b);
    auto drain = [&] {
      ra.drain();
      rb.drain();
    };
    // B never listens, so its ordinary identify answers carry no address; an info with one can
    // only come from the push.
    auto took_push = [&] {
      for (auto* e : received_from(ra, b_id)) {
        if (!e->info.listen_addrs.empty()) return true;
      }
      return false;
    };

    bool finished = false;
    asio::co_spawn(case_ex, [&]() -> Task<void> {
      EXPECT_TRUE(a->listen_on(loopback_any_port()));
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (a->swarm().listen_addresses().empty() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(5ms);
      }
      auto dialled = co_await b.swarm().dial(a->swarm().listen_addresses().at(0).with_p2p(a->swarm().local_peer_id()));
      EXPECT_TRUE(dialled);
      // Both outcomes wait for A's own identify of B as well, so that a
      // refused push is not mistaken for one that is merely late.
      co_await until(
          [&] {
            bool done = c.error_part ? !ra.all<identify::event::Error>().empty() : took_push();
            return done && !received_from(ra, b_id).empty();
          },
          drain, 10s);
      // Also reached when the wait timed out; the assertions below then report what is missing.
      finished = true;
    }, asio::detached);
    while (!finished && case_io.run_one_for(20s)) {
    }
    ASSERT_TRUE(finished);

    if (c.error_part) {
      auto errors = ra.all<identify::event::Error>();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]->peer, b_id);
      EXPECT_NE(errors[0]->error.find(c.error_part), std::string::npos) << errors[0]->error;
      EXPECT_FALSE(took_push());
      EXPECT_TRUE(a->behaviour().identify.cached_addresses(b_id).empty());
      auto info = a->swarm().peer_info(b_id);
      // A's own identify of B succeeded, so an entry may exist, but it must not hold the pushed
      // address.
      EXPECT_TRUE(!info || info->listen_addrs.empty());
    } else {
      ASSERT_TRUE(took_push());
      auto from_b = received_from(ra, b_id);
      // The push and the answer may arrive in either order, so the push is found by its address.
      // The assertion above ensures that there is a match.
      auto push = *std::find_if(from_b.begin(), from_b.end(),
                                [](auto* e) { return !e->info.listen_addrs.empty(); });
      EXPECT_EQ(push->info.listen_addrs, std::vector<Multiaddr>{*Multiaddr::parse(pushed_addr)});
      EXPECT_EQ(push->info.protocol_version, "pushed-proto");
      EXPECT_EQ(push->info.agent_version, "pushed-agent");
      // This holds for the push without a key too: the reported info carries B's key although the
      // message had none.
      EXPECT_TRUE(push->info.public_key == b_key.public_key());
      EXPECT_TRUE(ra.all<identify::event::Error>().empty());
      EXPECT_EQ(a->behaviour().identify.cached_addresses(b_id), push->info.listen_addrs);
    }
    EXPECT_TRUE(ra.all<identify::event::Pushed>().empty());
    a->close();
    b.close();
    case_io.run_for(200ms);
  }
}

// A node with ping alone: it takes no identify stream of any kind.
struct PingOnly {
  using Event = std::variant<ping::Event>;
  ping::Behaviour ping;
  std::vector<NetworkBehaviour*> parts() { return {&ping}; }
  void set_event_sink(EventSink<Event> sink) {
    ping.set_event_sink([sink](ping::Event e) { sink(Event(std::move(e))); });
  }
};

TEST_F(IdentifyPushTest, PushToAPeerThatTakesNoPushIsAnErrorNotAPush) {
  auto b = make_node(ex);
  ASSERT_TRUE(b);
  KeyPair a_key = KeyPair::generate_ed25519();
  auto a_transport = QuicTransport::create(ex, a_key);
  ASSERT_TRUE(a_transport);
  ComposedSwarm<PingOnly> a(ex, std::move(*a_transport), a_key, std::make_unique<PingOnly>());
  const PeerId a_id = a.swarm().local_peer_id();
  Recorder ra(a);
  Recorder rb(*b);
  auto drain = [&] {
    ra.drain();
    rb.drain();
  };
  // B's ordinary identify request finds no taker at A either, so errors are narrowed by their text
  // to those about the push.
  auto push_errors = [&] {
    std::vector<const identify::event::Error*> out;
    for (auto* e : rb.all<identify::event::Error>()) {
      if (e->error.find("identify push") != std::string::npos) out.push_back(e);
    }
    return out;
  };

  run([&]() -> Task<void> {
    EXPECT_TRUE(a.listen_on(loopback_any_port()));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (a.swarm().listen_addresses().empty() && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(5ms);
    }
    auto dialled = co_await b->swarm().dial(a.swarm().listen_addresses().at(0).with_p2p(a_id));
    EXPECT_TRUE(dialled);
    // Called after the dial has completed, so A already counts as a connected peer.
    b->behaviour().identify.push_to_connected_peers();
    EXPECT_TRUE(co_await until([&] { return !push_errors().empty(); }, drain, 10s));
  });

  auto errors = push_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->peer, a_id);
  // The failure comes at opening, before any info is sent, because A does not offer the push
  // protocol.
  EXPECT_NE(errors[0]->error.find("opening identify push stream"), std::string::npos) << errors[0]->error;
  EXPECT_TRUE(rb.all<identify::event::Pushed>().empty());
  EXPECT_EQ(b->swarm().connection_count(), 1u);  // the connection carries on
  a.close();
  b->close();
  settle();
}

}  // namespace
}  // namespace p2p
