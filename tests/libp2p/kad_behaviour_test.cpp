// The behaviour with hosts that carry its streams over TCP on 127.0.0.1:
// mode, routing-table membership, the inbound stream loop and its limits.
#include <gtest/gtest.h>

#include <random>

#include "kad_test_support.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/kad/kademlia.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHost;
using testing::LoopbackNet;
using testing::maddr;
using testing::run_for;
using testing::run_until;
using testing::run_task;

struct TestNode {
  std::unique_ptr<LoopbackHost> host;
  std::unique_ptr<Kademlia> kad;
  std::vector<Event> events;

  const PeerId& id() const { return host->local_peer_id(); }
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
};

class KademliaBehaviourTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestNode> make_node(std::optional<Mode> mode, KademliaConfig config = {}) {
    auto node = std::make_unique<TestNode>();
    node->host = std::make_unique<LoopbackHost>(io_, net_);
    config.mode = mode;
    node->kad = std::make_unique<Kademlia>(node->id(), MemoryStore(node->id()), config);
    node->kad->set_event_sink([n = node.get()](Event e) { n->events.push_back(std::move(e)); });
    node->host->set_behaviour(node->kad.get());
    return node;
  }
  // A host with no behaviour: it only opens streams (a bare client).
  std::unique_ptr<LoopbackHost> bare_host() { return std::make_unique<LoopbackHost>(io_, net_); }

  Task<Result<StreamPtr>> open_kad(LoopbackHost& from, TestNode& to) {
    return from.open_stream(to.id(), {kProtocolName}, {to.host->address()});
  }

  asio::io_context io_;
  LoopbackNet net_;
  std::mt19937_64 rng_{41};
};

TEST_F(KademliaBehaviourTest, AutomaticModeServesOnlyOnceAnExternalAddressIsConfirmed) {
  auto node = make_node(std::nullopt);
  EXPECT_EQ(node->kad->mode(), Mode::Client);
  EXPECT_TRUE(node->kad->inbound_protocols().empty());
  EXPECT_TRUE(node->events.empty());

  node->host->add_external_address(maddr("/ip4/203.0.113.5/udp/51820/quic-v1"));
  EXPECT_EQ(node->kad->mode(), Mode::Server);
  EXPECT_EQ(node->kad->inbound_protocols(), std::vector<std::string>{"/ipfs/kad/1.0.0"});
  ASSERT_EQ(node->events.size(), 1u);
  EXPECT_EQ(to_debug_string(node->events[0]), "ModeChanged { new_mode: Server }");

  // An explicit setting wins over the confirmed address; automatic again
  // goes back to what the address says.
  node->kad->set_mode(Mode::Client);
  EXPECT_TRUE(node->kad->inbound_protocols().empty());
  node->kad->set_mode(std::nullopt);
  EXPECT_EQ(node->kad->mode(), Mode::Server);
  EXPECT_EQ(node->events.size(), 3u);
  node->kad->set_mode(Mode::Server);  // no change, no event
  EXPECT_EQ(node->events.size(), 3u);
}

TEST_F(KademliaBehaviourTest, ServerModeIsAdvertisedFromTheStart) {
  auto node = make_node(Mode::Server);
  EXPECT_EQ(node->host->supported_protocols(), std::vector<std::string>{"/ipfs/kad/1.0.0"});
  auto client = make_node(Mode::Client);
  auto bare = bare_host();
  // A client refuses the protocol outright; a server takes the stream.
  EXPECT_FALSE(run_task(io_, open_kad(*bare, *client)));
  EXPECT_TRUE(run_task(io_, open_kad(*bare, *node)));
}

TEST_F(KademliaBehaviourTest, OnlyConnectedPeersThatListTheProtocolEnterTheTable) {
  auto server = make_node(Mode::Server);
  auto b = bare_host();
  auto c = bare_host();
  auto d = bare_host();
  for (auto* h : {b.get(), c.get(), d.get()}) ASSERT_TRUE(run_task(io_, h->dial(server->host->address())));

  // b speaks only identify and ping: it stays out.
  server->host->report_peer_info(PeerInfo{b->local_peer_id(), {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"},
                                          {b->address()}});
  // c lists the protocol and an address: it enters.
  server->host->report_peer_info(
      PeerInfo{c->local_peer_id(), {"/ipfs/id/1.0.0", "/ipfs/kad/1.0.0"}, {c->address()}});
  // d lists the protocol but no address, and dialled us: unroutable.
  server->host->report_peer_info(PeerInfo{d->local_peer_id(), {"/ipfs/kad/1.0.0"}, {}});

  const auto& table = server->kad->routing_table();
  EXPECT_FALSE(table.contains(b->local_peer_id()));
  ASSERT_TRUE(table.contains(c->local_peer_id()));
  EXPECT_EQ(table.find(c->local_peer_id())->status, NodeStatus::Connected);
  EXPECT_FALSE(table.contains(d->local_peer_id()));

  auto updated = server->events_of<RoutingUpdated>();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].peer, c->local_peer_id());
  EXPECT_TRUE(updated[0].is_new_peer);
  EXPECT_EQ(updated[0].addresses, std::vector<Multiaddr>{c->address()});
  auto unroutable = server->events_of<UnroutablePeer>();
  ASSERT_EQ(unroutable.size(), 1u);
  EXPECT_EQ(to_debug_string(Event{unroutable[0]}), "UnroutablePeer { peer: " + d->local_peer_id().to_base58() + " }");

  // A disconnect marks the entry, which stays routable.
  c->disconnect(server->id());
  server->host->disconnect(c->local_peer_id());
  EXPECT_EQ(table.find(c->local_peer_id())->status, NodeStatus::Disconnected);
}

TEST_F(KademliaBehaviourTest, AnInboundStreamAloneDoesNotMakeAPeerRoutable) {
  auto server = make_node(Mode::Server);
  auto client = make_node(Mode::Client);
  // The client queries the server; that proves nothing about the client.
  client->kad->add_address(server->id(), server->host->address());
  auto peers = run_task(io_, client->kad->get_closest_peers_async(to_bytes("/key")));
  ASSERT_TRUE(peers) << peers.error_message();
  EXPECT_FALSE(server->kad->routing_table().contains(client->id()));
  EXPECT_TRUE(server->events_of<RoutingUpdated>().empty());
  EXPECT_EQ(server->events_of<InboundRequest>().size(), 1u);
  // The client did learn that the server answers.
  EXPECT_EQ(client->kad->routing_table().find(server->id())->status, NodeStatus::Connected);
}

TEST_F(KademliaBehaviourTest, AddAddressReportsSuccessPendingAndFailed) {
  Instant fake_now = std::chrono::steady_clock::now();
  KademliaConfig config;
  config.clock = [&fake_now] { return fake_now; };
  config.request_timeout = 2s;
  auto node = make_node(Mode::Server, config);
  const auto& table = node->kad->routing_table();

  EXPECT_EQ(node->kad->add_address(node->id(), maddr("/ip4/127.0.0.1/tcp/1")), RoutingUpdate::Failed);

  // Fill the farthest bucket (half of all ids land there) with peers nobody
  // runs: they enter as disconnected.
  std::vector<PeerId> far;
  while (far.size() < 22) {
    PeerId p = testing::random_peer(rng_);
    if (table.bucket_index(sha256_key(p.bytes())) == 255) far.push_back(p);
  }
  // A port nothing listens on, so that the probe of the head fails fast.
  Multiaddr dead = maddr("/ip4/127.0.0.1/tcp/9");
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(node->kad->add_address(far[i], dead), RoutingUpdate::Success);
  EXPECT_EQ(node->kad->add_address(far[0], maddr("/ip4/127.0.0.1/tcp/10")), RoutingUpdate::Success);
  EXPECT_EQ(table.find(far[0])->addresses.size(), 2u);
  EXPECT_EQ(node->events_of<RoutingUpdated>().size(), 21u);

  EXPECT_EQ(node->kad->add_address(far[20], dead), RoutingUpdate::Pending);
  EXPECT_EQ(node->kad->add_address(far[21], dead), RoutingUpdate::Failed);  // one pending per bucket
  EXPECT_TRUE(run_until(io_, [&] { return node->host->dials >= 1; }));  // the head was probed

  node->events.clear();
  fake_now += 59s;
  node->kad->poll_maintenance();
  EXPECT_TRUE(node->events_of<RoutingUpdated>().empty());
  fake_now += 1s;
  node->kad->poll_maintenance();
  auto updated = node->events_of<RoutingUpdated>();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].peer, far[20]);
  EXPECT_EQ(updated[0].old_peer, far[0]);  // the least recently seen
  EXPECT_EQ(updated[0].bucket, 255u);
  EXPECT_TRUE(table.contains(far[20]));
  EXPECT_FALSE(table.contains(far[0]));
}

// ---- The inbound stream ------------------------------------------------------

Task<Result<Message>> ask(Stream& s, const Message& m) {
  if (auto w = co_await write_length_prefixed(s, encode_message(m)); !w) co_return w.error();
  auto frame = co_await read_length_prefixed(s, 16384);
  if (!frame) co_return frame.error();
  if (!frame->has_value()) co_return make_error("stream ended");
  co_return decode_message(**frame, 16384);
}

TEST_F(KademliaBehaviourTest, AnswersSeveralRequestsOnOneStream) {
  auto server = make_node(Mode::Server);
  auto bare = bare_host();
  auto stream = run_task(io_, open_kad(*bare, *server));
  ASSERT_TRUE(stream);
  Message put{MessageType::PutValue, to_bytes("/k"), WireRecord{to_bytes("/k"), to_bytes("hello"), ""}, {}, {}};
  auto r1 = run_task(io_, ask(**stream, put));
  ASSERT_TRUE(r1) << r1.error_message();
  EXPECT_EQ(*r1, put);
  auto r2 = run_task(io_, ask(**stream, Message{MessageType::GetValue, to_bytes("/k"), std::nullopt, {}, {}}));
  ASSERT_TRUE(r2 && r2->record);
  EXPECT_EQ(r2->record->value, to_bytes("hello"));
  auto r3 = run_task(io_, ask(**stream, Message{MessageType::FindNode, to_bytes("x"), std::nullopt, {}, {}}));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->type, MessageType::FindNode);

  auto requests = server->events_of<InboundRequest>();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(to_debug_string(Event{requests[2]}), "InboundRequest { request: FindNode { num_closer_peers: 0 } }");
}

Task<Result<std::size_t>> send_raw_then_read(Stream& s, Bytes raw, bool end) {
  if (auto w = co_await s.write(raw); !w) co_return w.error();
  if (end) (void)co_await s.close_write();
  std::uint8_t buf[64];
  co_return co_await s.read_some(buf);
}

TEST_F(KademliaBehaviourTest, BadInputEndsTheStreamWithoutAnAnswer) {
  auto server = make_node(Mode::Server);
  auto bare = bare_host();
  struct Case {
    const char* name;
    Bytes raw;
    bool end;
  };
  Bytes oversize_prefix = varint::encode(16385).value();
  Bytes truncated = length_prefixed(encode_message(Message{MessageType::FindNode, to_bytes("k"), std::nullopt, {}, {}}));
  truncated.resize(truncated.size() - 1);
  Bytes unknown_type = length_prefixed(Bytes{0x08, 0x09, 0x12, 0x01, 'k'});
  Bytes bad_varint{0x80, 0x00};
  for (const Case& c : {Case{"length over the limit", oversize_prefix, false},
                        Case{"frame cut short", truncated, true}, Case{"unknown type", unknown_type, false},
                        Case{"non-minimal length", bad_varint, false}}) {
    auto stream = run_task(io_, open_kad(*bare, *server));
    ASSERT_TRUE(stream) << c.name;
    auto r = run_task(io_, send_raw_then_read(**stream, c.raw, c.end));
    // Reset (an error) or closed (0 bytes): never an answer.
    EXPECT_TRUE(!r || *r == 0) << c.name;
  }
  EXPECT_TRUE(server->events_of<InboundRequest>().empty());
}

TEST_F(KademliaBehaviourTest, BoundsConcurrentInboundStreamsPerPeer) {
  KademliaConfig config;
  config.max_inbound_streams_per_peer = 2;
  auto server = make_node(Mode::Server, config);
  auto bare = bare_host();
  std::vector<StreamPtr> open;
  for (int i = 0; i < 3; ++i) {
    auto s = run_task(io_, open_kad(*bare, *server));
    ASSERT_TRUE(s);
    open.push_back(*s);
  }
  Message find{MessageType::FindNode, to_bytes("x"), std::nullopt, {}, {}};
  EXPECT_TRUE(run_task(io_, ask(*open[0], find)));
  EXPECT_TRUE(run_task(io_, ask(*open[1], find)));
  EXPECT_FALSE(run_task(io_, ask(*open[2], find)));  // the third was refused
  // Once one ends, room is made again.
  (void)run_task(io_, open[0]->close_write());
  // The server ends its side once it has let go of the stream.
  std::uint8_t byte = 0;
  EXPECT_EQ(run_task(io_, open[0]->read_some(std::span<std::uint8_t>(&byte, 1))).value(), 0u);
  auto again = run_task(io_, open_kad(*bare, *server));
  ASSERT_TRUE(again);
  EXPECT_TRUE(run_task(io_, ask(**again, find)));
}

TEST_F(KademliaBehaviourTest, AServerTurnedClientStopsAnsweringOpenStreams) {
  auto server = make_node(Mode::Server);
  auto bare = bare_host();
  auto stream = run_task(io_, open_kad(*bare, *server));
  ASSERT_TRUE(stream);
  // The server turns client while the stream is open: the next request is refused.
  server->kad->set_mode(Mode::Client);
  EXPECT_FALSE(run_task(io_, ask(**stream, Message{MessageType::FindNode, to_bytes("x"), std::nullopt, {}, {}})));
  EXPECT_TRUE(server->events_of<InboundRequest>().empty());
}

}  // namespace
}  // namespace p2p::kad
