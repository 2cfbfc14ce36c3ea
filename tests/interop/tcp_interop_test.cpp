// Our node against js-libp2p over TCP (multistream-select, Noise, Yamux) on
// 127.0.0.1, in both dial directions: identify, ping, Kademlia, and a relayed
// connection between two js peers through our node's relay. Our node is the
// bootstrap node's composed behaviour on the transports of quic_transport.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/node/server.hpp"
#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The bootstrap node's behaviour on a TCP (or dual) transport, run on the
// test's io_context, with what the test checks kept aside.
struct OurNode {
  // The transport and the swarm run on one strand over the test's io_context, so their handlers
  // never overlap. create_transport returns either a transport or a TransportError, and the error
  // is thrown so that no test goes on with a null swarm. key is set before the body runs, because
  // the transport, the swarm and id() all need it.
  OurNode(asio::io_context& io, TransportType type) : key(p2p::KeyPair::generate_ed25519()) {
    p2p::Executor strand = asio::make_strand(io);
    auto made = create_transport(strand, key, type);
    if (auto* e = std::get_if<TransportError>(&made)) throw std::runtime_error(e->to_string());
    swarm = std::make_unique<server::BootstrapSwarm>(strand, std::move(std::get<p2p::TransportPtr>(made)), key,
                                                     std::make_unique<server::Behaviour>(id()));
  }
  // swarm is set whenever this runs: if the constructor throws, C++ does not call the destructor.
  ~OurNode() { swarm->close(); }

  p2p::PeerId id() const { return p2p::PeerId::from_public_key(key.public_key()); }

  // Handles what the swarm reported, as the bootstrap node's loop does.
  void drain() {
    // Empties the queue between two runs of the io_context. The predicates given to run_until see
    // new entries in the vectors below only after this has run.
    while (auto event = swarm->try_next_event()) {
      // handle_event comes first and gets every event, so the node reacts as it would outside the
      // test, also to events that none of the checks look at.
      for (std::string& line : server::handle_event(*swarm, *event)) lines.push_back(std::move(line));
      if (auto* b = std::get_if<server::BehaviourEvent>(&*event)) {
        if (auto* i = std::get_if<p2p::identify::Event>(b)) {
          if (auto* r = std::get_if<p2p::identify::event::Received>(i)) identified.push_back(*r);
        }
        if (auto* p = std::get_if<p2p::ping::Event>(b)) {
          // A ping event can also report a failure. Only a result that holds a round-trip time
          // counts, so a non-empty pinged means that a ping succeeded.
          if (std::holds_alternative<std::chrono::microseconds>(p->result)) pinged.push_back(p->peer);
        }
        if (auto* r = std::get_if<p2p::relay::Event>(b)) relay_events.push_back(*r);
      }
    }
  }

  p2p::KeyPair key;
  std::unique_ptr<server::BootstrapSwarm> swarm;
  std::vector<std::string> lines;
  std::vector<p2p::identify::event::Received> identified;
  std::vector<p2p::PeerId> pinged;
  std::vector<p2p::relay::Event> relay_events;
};

class TcpInteropTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_JS_PEERS(); }

  // Runs our node until `done` holds or `limit` passes.
  bool run_until(OurNode& node, std::function<bool()> done, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work is stopped, and run_for would then return at once
      // without doing anything until restart is called.
      io_.restart();
      io_.run_for(5ms);
      node.drain();
    }
    // Asks once more instead of returning false, since the last drain may have made the condition
    // true just as the time ran out.
    return done();
  }

  // The next JSON line of `js` whose "event" is `name`, running our node
  // meanwhile (it answers the js peer while we wait).
  std::optional<json> await_js(ChildProcess& js, OurNode& node, const std::string& name,
                               std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits only 5 ms, because the js peer may itself be waiting for an answer that our node can
      // give only when io_ runs below. Lines that are already there are read one after another
      // before the node gets its turn.
      if (auto line = js.read_line(5ms)) {
        // Parses without exceptions: text that is not JSON comes back as discarded, and the child
        // may print such lines without failing the test.
        auto j = json::parse(*line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        // Stored before the name is compared, so that events passed over on the way to another one
        // can still be found with seen().
        seen_.push_back(j);
        // An error event ends the wait whatever name was asked for, which gives the js peer's own
        // message instead of a timeout.
        if (j.value("event", "") == "error") {
          ADD_FAILURE() << "js peer error: " << j.value("error", "");
          return std::nullopt;
        }
        if (j.value("event", "") == name) return j;
        continue;
      }
      io_.restart();
      io_.run_for(5ms);
      node.drain();
    }
    ADD_FAILURE() << "no \"" << name << "\" from the js peer; stderr: " << js.drain_stderr();
    return std::nullopt;
  }

  // A node listening on 127.0.0.1 over TCP (and QUIC when dual); returns it
  // with its TCP address (with /p2p).
  std::pair<std::unique_ptr<OurNode>, std::string> listening_node(TransportType type) {
    auto node = std::make_unique<OurNode>(io_, type);
    // Port 0 lets the system pick a free port, so the real address is known only once it shows up
    // in listen_addresses().
    EXPECT_TRUE(node->swarm->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    if (type == TransportType::Dual)
      EXPECT_TRUE(node->swarm->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
    // A dual node opens two listeners, one TCP and one UDP. Waiting for both means that the node
    // is fully up before a js peer learns its address.
    const std::size_t expected = type == TransportType::Dual ? 2 : 1;
    EXPECT_TRUE(run_until(*node, [&] { return node->swarm->swarm().listen_addresses().size() == expected; }));
    for (const auto& a : node->swarm->swarm().listen_addresses()) {
      // node->id() is still valid in this expression: std::move is only a cast, and the pair takes
      // the pointer over after both arguments have been evaluated.
      if (a.has(p2p::Protocol::Tcp)) return {std::move(node), a.with_p2p(node->id()).to_string()};
    }
    ADD_FAILURE() << "no TCP listen address";
    return {std::move(node), ""};
  }

  // Goes through env so that JS_TRANSPORT is set for the child alone and the test process keeps
  // its own environment. args follow the script name, and the child's working directory is
  // js_peer_dir().
  static ChildProcess start_js(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "JS_TRANSPORT=tcp", "node", js_peer_dir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(std::move(argv), js_peer_dir());
  }

  // A line of `name` among those read so far.
  std::optional<json> seen(const std::string& name) const {
    // Returns the earliest match. seen_ is never cleared and is shared by all js peers that a test
    // reads with await_js, so a name that two of them report gives the first one read.
    for (const json& j : seen_) {
      if (j.value("event", "") == name) return j;
    }
    return std::nullopt;
  }

  // A fixture member, so it outlives the nodes, which are locals of the test bodies and hold
  // executors of this context.
  asio::io_context io_;
  std::vector<json> seen_;
};

TEST_F(TcpInteropTest, JsPeerDialsUsIdentifiesAndPings) {
  auto listening = listening_node(TransportType::Tcp);
  auto& node = listening.first;
  const std::string& address = listening.second;
  ASSERT_FALSE(address.empty());
  auto js = start_js("peer.mjs", {"dial", address});
  auto started = await_js(js, *node, "started");
  ASSERT_TRUE(started);
  const std::string js_peer = (*started)["peer"];

  // The js peer reports identify, the dial and the ping in its own order.
  auto ping = await_js(js, *node, "ping");
  ASSERT_TRUE(ping);
  EXPECT_GE((*ping)["rtt"].get<double>(), 0.0);
  // Looked up rather than awaited: await_js read past these events on the way to "ping", and
  // awaiting them now would wait for a second copy. The test therefore requires both to arrive
  // before the ping.
  auto dialled = seen("dialled");
  ASSERT_TRUE(dialled);
  EXPECT_EQ((*dialled)["peer"], node->id().to_base58());
  auto identify = seen("identify");
  ASSERT_TRUE(identify);
  EXPECT_EQ((*identify)["peer"], node->id().to_base58());
  EXPECT_EQ((*identify)["protocolVersion"], std::string(server::kProtocolVersion));
  ASSERT_TRUE(await_js(js, *node, "done"));

  // We identified the js peer over the same connection.
  ASSERT_TRUE(run_until(*node, [&] { return !node->identified.empty(); }, 10s));
  EXPECT_EQ(node->identified[0].peer.to_base58(), js_peer);
  EXPECT_TRUE(node->identified[0].info.agent_version.starts_with("js-libp2p/"));
  EXPECT_EQ(js.wait(10s), 0);
}

TEST_F(TcpInteropTest, WeDialAJsPeerIdentifyAndPing) {
  auto js = start_js("peer.mjs", {"listen"});
  // No node of ours exists yet, so there is nothing to drive while waiting, unlike in await_js.
  auto js_started = wait_for_js_event(js, "started", 20s);
  ASSERT_TRUE(js_started) << js.drain_stderr();
  const std::string js_peer = (*js_started)["peer"];
  const std::string js_addr = (*js_started)["addrs"][0];
  ASSERT_NE(js_addr.find("/tcp/"), std::string::npos) << js_addr;

  OurNode node(io_, TransportType::Tcp);
  // The two layers answer different questions: the optional is empty until the dial has finished,
  // and the Result inside tells whether it succeeded. The same pattern serves the puts and gets
  // further down.
  std::optional<p2p::Result<p2p::PeerId>> dialled;
  asio::co_spawn(node.swarm->swarm().executor(), [&]() -> p2p::Task<void> {
    dialled = co_await node.swarm->swarm().dial(*p2p::Multiaddr::parse(js_addr));
  }, asio::detached);
  ASSERT_TRUE(run_until(node, [&] { return dialled.has_value(); }));
  ASSERT_TRUE(*dialled) << dialled->error_message();
  EXPECT_EQ((*dialled)->to_base58(), js_peer);
  ASSERT_TRUE(run_until(node, [&] { return !node.identified.empty() && !node.pinged.empty(); }));
  EXPECT_EQ(node.identified[0].peer.to_base58(), js_peer);
  EXPECT_EQ(node.identified[0].info.protocol_version, "ipfs/0.1.0");
  ASSERT_FALSE(node.identified[0].info.listen_addrs.empty());
  // The js peer announces its listen address without the /p2p part that js_addr may carry, so that
  // part is removed before comparing.
  EXPECT_EQ(node.identified[0].info.listen_addrs[0], p2p::Multiaddr::parse(js_addr)->without_p2p());
  EXPECT_EQ(node.pinged[0].to_base58(), js_peer);

  // A js peer answering for another peer id than the address names is refused.
  const auto other = p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());
  // Without the reset, the result of the first dial would end the next run_until at once and be
  // checked in place of the second.
  dialled.reset();
  // Same host and port, but the id of a freshly generated key. The js peer is reached as before
  // and cannot prove that identity, so only the peer check can make the dial fail.
  auto wrong = p2p::Multiaddr::parse(js_addr)->without_p2p().with_p2p(other);
  asio::co_spawn(node.swarm->swarm().executor(), [&]() -> p2p::Task<void> {
    dialled = co_await node.swarm->swarm().dial(wrong);
  }, asio::detached);
  ASSERT_TRUE(run_until(node, [&] { return dialled.has_value(); }));
  EXPECT_FALSE(*dialled);
  js.close_stdin();
  js.wait(10s);
}

TEST_F(TcpInteropTest, JsClientPutsAndGetsThroughOurNode) {
  auto listening = listening_node(TransportType::Tcp);
  auto& node = listening.first;
  const std::string& address = listening.second;
  ASSERT_FALSE(address.empty());
  auto now = std::chrono::steady_clock::now();
  // Put straight into our store, so the js client can get this value only by asking our node. The
  // same now is used for the put and for the lookup below, well inside the one hour of validity.
  p2p::kad::Record ours{p2p::to_bytes("/llama-cluster/interop/shard/1"), p2p::to_bytes("{\"shard_id\":1,\"over\":\"tcp\"}"),
                        std::nullopt, now + 1h};
  ASSERT_TRUE(node->swarm->behaviour().kademlia.store().put(ours, now));
  auto js = start_js("kad_peer.mjs", {"client", address, p2p::to_string(ours.key), "1220" + std::string(64, 'a')});
  ASSERT_TRUE(await_js(js, *node, "started"));
  auto table = await_js(js, *node, "routing-table");
  ASSERT_TRUE(table);
  EXPECT_GE((*table)["size"].get<int>(), 1);
  auto put = await_js(js, *node, "put");
  ASSERT_TRUE(put);
  EXPECT_TRUE((*put)["errors"].empty()) << put->dump();
  EXPECT_TRUE((*put)["responded"].get<bool>());
  // Reads our own store to show that the js peer's put really arrived here, beyond the js side
  // reporting success.
  const auto* stored = node->swarm->behaviour().kademlia.store().get(p2p::as_bytes("/llama-cluster/interop/shard/0"), now);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(p2p::to_string(stored->value), "{\"shard_id\":0,\"from\":\"js\"}");
  auto get = await_js(js, *node, "get");
  ASSERT_TRUE(get);
  // Compares with an array of exactly one element, so a missing, extra or repeated value fails the
  // test.
  EXPECT_EQ((*get)["values"], json::array({p2p::to_string(ours.value)})) << get->dump();
  js.close_stdin();
  js.wait(10s);
}

TEST_F(TcpInteropTest, WePutAndGetThroughAJsServer) {
  auto js = start_js("kad_peer.mjs", {"server"});
  OurNode node(io_, TransportType::Tcp);
  auto started = await_js(js, node, "started");
  ASSERT_TRUE(started);
  ASSERT_TRUE(await_js(js, node, "mode"));
  const auto js_id = *p2p::PeerId::parse((*started)["peer"].get<std::string>());
  auto js_addr = *p2p::Multiaddr::parse((*started)["addrs"][0].get<std::string>());
  // Adds the id only if the address has none, so that the dial names the peer it expects in either
  // case.
  if (!js_addr.peer_id()) js_addr = js_addr.with_p2p(js_id);

  std::optional<p2p::Result<p2p::PeerId>> dialled;
  auto& kad = node.swarm->behaviour().kademlia;
  auto ex = node.swarm->swarm().executor();
  asio::co_spawn(ex, [&]() -> p2p::Task<void> { dialled = co_await node.swarm->swarm().dial(js_addr); }, asio::detached);
  ASSERT_TRUE(run_until(node, [&] { return dialled.has_value(); }));
  ASSERT_TRUE(*dialled) << dialled->error_message();
  // A finished dial does not mean that Kademlia knows the peer yet. Without an entry in the
  // routing table, the put and the get below would have nobody to ask.
  ASSERT_TRUE(run_until(node, [&] { return kad.routing_table().contains(js_id); }));

  p2p::kad::Record record{p2p::to_bytes("/llama-cluster/interop/shard/9"), p2p::to_bytes("{\"shard_id\":9}"),
                          std::nullopt, std::nullopt};
  std::optional<p2p::Result<void>> put;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> { put = co_await kad.put_record_async(record); }, asio::detached);
  ASSERT_TRUE(run_until(node, [&] { return put.has_value(); }, 60s));
  ASSERT_TRUE(*put) << put->error_message();

  kad.store().remove(record.key);  // so that the answer has to come from js
  std::optional<p2p::Result<p2p::kad::PeerRecord>> got;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> { got = co_await kad.get_record_async(record.key); }, asio::detached);
  ASSERT_TRUE(run_until(node, [&] { return got.has_value(); }, 60s));
  ASSERT_TRUE(*got) << got->error_message();
  EXPECT_EQ((*got)->record.value, record.value);
  EXPECT_EQ((*got)->peer, js_id);
  js.close_stdin();
  js.wait(10s);
}

TEST_F(TcpInteropTest, TwoJsPeersMeetThroughOurRelayOverTcp) {
  // The relay is a dual node: its TCP address serves the js peers here.
  auto listening = listening_node(TransportType::Dual);
  auto& node = listening.first;
  const std::string& address = listening.second;
  ASSERT_FALSE(address.empty());
  auto a = start_js("peer.mjs", {"relay-listen", address});
  auto a_started = await_js(a, *node, "started");
  ASSERT_TRUE(a_started);
  const std::string a_peer = (*a_started)["peer"];
  // The reservation has to exist before b dials: a relay accepts a circuit only to a peer that
  // holds a reservation with it.
  auto reserved = await_js(a, *node, "reserved");
  ASSERT_TRUE(reserved);
  const std::string circuit_addr = address + "/p2p-circuit/p2p/" + a_peer;
  auto addrs = (*reserved)["addrs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), circuit_addr), addrs.end()) << reserved->dump();

  // From here on only b's output is read. a keeps running as its own process, and await_js drives
  // our node, which carries the traffic between the two.
  auto b = start_js("peer.mjs", {"relay-dial", circuit_addr});
  auto b_started = await_js(b, *node, "started");
  ASSERT_TRUE(b_started);
  const std::string b_peer = (*b_started)["peer"];
  auto dialled = await_js(b, *node, "dialled");
  ASSERT_TRUE(dialled);
  EXPECT_EQ((*dialled)["peer"], a_peer);
  EXPECT_EQ((*dialled)["remoteAddr"], circuit_addr);
  auto ping = await_js(b, *node, "ping");
  ASSERT_TRUE(ping);
  ASSERT_TRUE(await_js(b, *node, "done"));

  // Checks the relay's own view of the meeting. drain collected these events during the waits
  // above, and the flags are or-ed so that a later event for other peers cannot undo a match.
  bool reservation = false, circuit = false;
  for (const auto& e : node->relay_events) {
    if (auto* r = std::get_if<p2p::relay::event::ReservationReqAccepted>(&e))
      reservation |= r->src_peer_id.to_base58() == a_peer;
    if (auto* c = std::get_if<p2p::relay::event::CircuitReqAccepted>(&e))
      circuit |= c->src_peer_id.to_base58() == b_peer && c->dst_peer_id.to_base58() == a_peer;
  }
  EXPECT_TRUE(reservation);
  EXPECT_TRUE(circuit);
  a.close_stdin();
  a.wait(10s);
}

}  // namespace
}  // namespace corvane::testing
