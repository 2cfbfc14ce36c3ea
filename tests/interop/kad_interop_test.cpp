// Kademlia against js-libp2p's kad-dht over QUIC on 127.0.0.1, both ways: a
// js client using our server, and our client using a js server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../libp2p/kad_test_support.hpp"
#include "child_process.hpp"
#include "interop_support.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::run_task;
using testing::run_until;

// The next JSON line of `js` whose "event" is `name`, running our node's io
// meanwhile (our node answers the js peer while we wait).
std::optional<json> await_js(corvane::testing::ChildProcess& js, asio::io_context& io, const std::string& name,
                             std::chrono::seconds limit = 60s) {
  // Alternates short waits on the js peer's output with short runs of our io_context, all on one
  // thread. Lines with another event name are consumed and lost, so callers must await events in
  // the order the js peer prints them.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto line = js.read_line(10ms)) {
      auto j = json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;  // not one of ours
      if (j.value("event", "") == "error") {
        ADD_FAILURE() << "js peer error: " << j.value("error", "");
        return std::nullopt;
      }
      if (j.value("event", "") == name) return j;
      // Goes straight to the next line, so output already waiting is read before io runs again.
      continue;
    }
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything; restart clears that state.
    io.restart();
    io.run_for(5ms);
  }
  ADD_FAILURE() << "no \"" << name << "\" from the js peer; stderr: " << js.drain_stderr();
  return std::nullopt;
}

corvane::testing::ChildProcess start_js(std::vector<std::string> args) {
  std::vector<std::string> argv{"node", corvane::testing::js_peer_dir() + "/kad_peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return corvane::testing::ChildProcess(std::move(argv));
}

// One node of ours with Kademlia, identify and ping on a single swarm. The event sinks capture
// `this`, so the object has to stay where it was built; the fixture holds it through a unique_ptr.
struct CppNode {
  CppNode(asio::io_context& io, std::optional<Mode> mode) : key(KeyPair::generate_ed25519()) {
    auto strand = asio::make_strand(io);
    auto transport = QuicTransport::create(strand, key);
    if (!transport) throw std::runtime_error(transport.error_message());
    swarm = std::make_unique<Swarm>(strand, std::move(*transport), key);
    // Set before listen_on below, so that the event carrying the bound address cannot be missed.
    swarm->set_event_sink([this](SwarmEvent e) {
      if (auto* a = std::get_if<swarm_event::NewListenAddr>(&e)) address = a->address;
    });
    KademliaConfig config;
    config.mode = mode;
    config.query_timeout = 120s;
    kad = std::make_unique<Kademlia>(id(), MemoryStore(id()), config);
    // Kept as debug text, so a test can match a kind of request by the start of the string.
    kad->set_event_sink([this](Event e) { events.push_back(to_debug_string(e)); });
    identify = std::make_unique<identify::Behaviour>(identify::Config{"corvane-bootstrap/1.0.0"});
    // js pings a new contact before it takes it into its routing table.
    ping = std::make_unique<ping::Behaviour>();
    swarm->add_behaviour(*kad);
    swarm->add_behaviour(*identify);
    swarm->add_behaviour(*ping);
    // Port 0 lets the system choose; the real port is known only once the sink above has stored
    // `address`.
    if (auto l = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !l) {
      throw std::runtime_error(l.error_message());
    }
  }
  // Runs before the members are destroyed. They go in reverse order, the behaviours ahead of the
  // swarm, so the swarm is closed while its behaviours still exist.
  ~CppNode() { swarm->close(); }
  PeerId id() const { return PeerId::from_public_key(key.public_key()); }

  KeyPair key;
  std::unique_ptr<Swarm> swarm;
  std::unique_ptr<Kademlia> kad;
  std::unique_ptr<identify::Behaviour> identify;
  std::unique_ptr<ping::Behaviour> ping;
  std::optional<Multiaddr> address;
  std::vector<std::string> events;
};

class KadInteropTest : public ::testing::Test {
 protected:
  // The macro returns from SetUp with a skip or a fatal failure, and in both cases gtest does not
  // run the test body.
  void SetUp() override { REQUIRE_JS_PEERS(); }
  std::unique_ptr<CppNode> node(std::optional<Mode> mode) {
    auto n = std::make_unique<CppNode>(io_, mode);
    // Runs io until the listen address has arrived, because tests build dialable addresses from
    // it.
    EXPECT_TRUE(run_until(io_, [&] { return n->address.has_value(); }));
    return n;
  }
  // The sha2-256 multihash of `text`, as js puts it in a CID.
  static Bytes multihash_of(std::string_view text) {
    KeyHash h = sha256_key(as_bytes(text));
    // The prefix is the hash code for sha2-256 and the digest length, 0x20 = 32, so the result is
    // 34 bytes long.
    Bytes mh{0x12, 0x20};
    mh.insert(mh.end(), h.begin(), h.end());
    return mh;
  }
  // Nodes are locals of the test bodies, so they are destroyed before this context, which their
  // strands refer to.
  asio::io_context io_;
};

// The server's store is seeded with one record and one provider before the js client starts; the
// client then writes its own and reads ours. Each await_js both follows the client's progress and
// runs the server that answers it, so the awaits keep the client's order.
TEST_F(KadInteropTest, AJsClientStoresFetchesAndFindsProvidersThroughOurServer) {
  auto server = node(Mode::Server);
  // One fixed instant serves all store calls, so entries expiring at now + 1h stay valid however
  // long the test takes.
  Instant now = std::chrono::steady_clock::now();
  Record ours{to_bytes("/llama-cluster/interop/shard/1"), to_bytes("{\"shard_id\":1,\"from\":\"cpp\"}"), std::nullopt,
              now + 1h};
  ASSERT_TRUE(server->kad->store().put(ours, now));
  Bytes provided = multihash_of("cpp content");
  ASSERT_TRUE(server->kad->store().add_provider(ProviderRecord{provided, server->id(), {}, now + 1h}, now));

  auto js = start_js({"client", server->address->with_p2p(server->id()).to_string(), to_string(ours.key),
                      to_hex(provided)});
  ASSERT_TRUE(js.started());
  auto started = await_js(js, io_, "started");
  ASSERT_TRUE(started);
  PeerId js_id = *PeerId::parse((*started)["peer"].get<std::string>());

  auto table = await_js(js, io_, "routing-table");
  ASSERT_TRUE(table);
  EXPECT_GE((*table)["size"].get<int>(), 1);  // js took us in: identify listed the protocol

  auto put = await_js(js, io_, "put");
  ASSERT_TRUE(put);
  EXPECT_TRUE((*put)["errors"].empty()) << put->dump();  // we echoed the record
  EXPECT_TRUE((*put)["responded"].get<bool>());
  // The js client writes shard/0 while ours is shard/1, so this entry can only have come over the
  // network.
  const Record* stored = server->kad->store().get(as_bytes("/llama-cluster/interop/shard/0"), now);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(to_string(stored->value), "{\"shard_id\":0,\"from\":\"js\"}");

  auto get = await_js(js, io_, "get");
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["values"], json::array({to_string(ours.value)})) << get->dump();

  auto provide = await_js(js, io_, "provide");
  ASSERT_TRUE(provide);
  Bytes js_key = *from_hex((*provide)["key"].get<std::string>());
  // ADD_PROVIDER has no reply, so the js peer may report "provide" before our server has handled
  // the message; hence the wait instead of a direct check.
  ASSERT_TRUE(run_until(io_, [&] { return !server->kad->store().providers(js_key, now).empty(); }));
  EXPECT_EQ(server->kad->store().providers(js_key, now)[0].provider, js_id);

  auto providers = await_js(js, io_, "providers");
  ASSERT_TRUE(providers);
  ASSERT_EQ((*providers)["providers"].size(), 1u) << providers->dump();
  EXPECT_EQ((*providers)["providers"][0]["id"], server->id().to_base58());
  EXPECT_FALSE((*providers)["providers"][0]["addrs"].empty());
  EXPECT_TRUE(await_js(js, io_, "done"));

  // The server reported each kind of request it answered.
  auto seen = [&](const std::string& prefix) {
    // rfind with position 0 matches only at the start of the string, so a request name appearing
    // later in an event does not count.
    return std::any_of(server->events.begin(), server->events.end(), [&](const std::string& e) {
      return e.rfind("InboundRequest { request: " + prefix, 0) == 0;
    });
  };
  EXPECT_TRUE(seen("PutRecord"));
  EXPECT_TRUE(seen("GetRecord"));
  EXPECT_TRUE(seen("AddProvider"));
  EXPECT_TRUE(seen("GetProvider"));
}

// The roles are swapped: our client keeps nothing it could answer from itself. It removes its
// local copy after each store, so a successful read shows that the js server kept the data.
TEST_F(KadInteropTest, OurClientStoresFetchesAndProvidesThroughAJsServer) {
  auto js = start_js({"server"});
  ASSERT_TRUE(js.started());
  auto started = await_js(js, io_, "started");
  ASSERT_TRUE(started);
  ASSERT_TRUE(await_js(js, io_, "mode"));
  PeerId js_id = *PeerId::parse((*started)["peer"].get<std::string>());
  Multiaddr js_addr = *Multiaddr::parse((*started)["addrs"][0].get<std::string>());

  auto client = node(std::nullopt);  // automatic: a client without an external address
  ASSERT_EQ(client->kad->mode(), Mode::Client);
  // The peer id is appended only if the js address lacks one, so that it is not added twice.
  ASSERT_TRUE(run_task(io_, client->swarm->dial(js_addr.peer_id() ? js_addr : js_addr.with_p2p(js_id))));
  // A finished dial does not yet mean that Kademlia knows the peer. The queries below need it in
  // the routing table, as it is the only peer they can ask.
  ASSERT_TRUE(run_until(io_, [&] { return client->kad->routing_table().contains(js_id); }));

  Record record{to_bytes("/llama-cluster/interop/shard/7"), to_bytes("{\"shard_id\":7}"), std::nullopt, std::nullopt};
  auto put = run_task(io_, client->kad->put_record_async(record));
  ASSERT_TRUE(put) << put.error_message();  // js echoed it

  client->kad->store().remove(record.key);  // so the answer has to come from js
  auto got = run_task(io_, client->kad->get_record_async(record.key));
  ASSERT_TRUE(got) << got.error_message();
  EXPECT_EQ(got->record.value, record.value);
  EXPECT_EQ(got->peer, js_id);

  Bytes key = multihash_of("served by cpp");
  ASSERT_TRUE(run_task(io_, client->kad->start_providing_async(key)));
  client->kad->stop_providing(key);  // so the answer has to come from js
  std::vector<PeerEntry> providers;
  // Each check runs a complete lookup. A failed or empty one leaves `providers` empty and is
  // repeated, which covers the time the js server needs to take in the unanswered ADD_PROVIDER.
  ASSERT_TRUE(run_until(io_, [&] {
    auto r = run_task(io_, client->kad->get_providers_async(key));
    if (r) providers = *r;
    return !providers.empty();
  }));
  EXPECT_EQ(providers[0].id, client->id());

  // The key is arbitrary: with a single known peer, the js server comes first whatever the
  // distance.
  auto closest = run_task(io_, client->kad->get_closest_peers_async(to_bytes("anything")));
  ASSERT_TRUE(closest) << closest.error_message();
  ASSERT_FALSE(closest->empty());
  EXPECT_EQ((*closest)[0].id, js_id);
}

}  // namespace
}  // namespace p2p::kad
