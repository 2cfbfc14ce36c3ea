// Kademlia on the real stack: swarms over QUIC on 127.0.0.1 with identify, so
// routing tables fill from identify exactly as they do between real nodes.
#include <gtest/gtest.h>

#include "kad_test_support.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_until;

struct StackNode {
  StackNode(asio::io_context& io, std::optional<Mode> mode) : key(KeyPair::generate_ed25519()) {
    auto strand = asio::make_strand(io);
    auto transport = QuicTransport::create(strand, key);
    if (!transport) throw std::runtime_error(transport.error_message());
    swarm = std::make_unique<Swarm>(strand, std::move(*transport), key);
    swarm->set_event_sink([this](SwarmEvent e) {
      if (auto* a = std::get_if<swarm_event::NewListenAddr>(&e)) address = a->address;
    });
    KademliaConfig config;
    config.mode = mode;
    config.query_timeout = 120s;
    kad = std::make_unique<Kademlia>(id(), MemoryStore(id()), config);
    kad->set_event_sink([this](Event e) { events.push_back(std::move(e)); });
    identify = std::make_unique<identify::Behaviour>(identify::Config{"corvane-test/1.0.0"});
    swarm->add_behaviour(*kad);
    swarm->add_behaviour(*identify);
    if (auto l = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !l) {
      throw std::runtime_error(l.error_message());
    }
  }
  ~StackNode() { swarm->close(); }

  PeerId id() const { return PeerId::from_public_key(key.public_key()); }

  KeyPair key;
  std::unique_ptr<Swarm> swarm;
  std::unique_ptr<Kademlia> kad;
  std::unique_ptr<identify::Behaviour> identify;
  std::optional<Multiaddr> address;
  std::vector<Event> events;
};

class KademliaSwarmTest : public ::testing::Test {
 protected:
  std::unique_ptr<StackNode> node(std::optional<Mode> mode) {
    auto n = std::make_unique<StackNode>(io_, mode);
    EXPECT_TRUE(run_until(io_, [&] { return n->address.has_value(); }));
    return n;
  }
  asio::io_context io_;
};

TEST_F(KademliaSwarmTest, IdentifyFillsTheTablesAndRecordsTravelOverQuic) {
  // A bootstrap node in server mode, two servers and a client that join it.
  auto bootstrap = node(Mode::Server);
  auto s1 = node(Mode::Server);
  auto s2 = node(Mode::Server);
  auto client = node(std::nullopt);  // automatic, no external address: client
  EXPECT_EQ(client->kad->mode(), Mode::Client);

  for (auto* n : {s1.get(), s2.get(), client.get()}) {
    ASSERT_TRUE(run_task(io_, n->swarm->dial(bootstrap->address->with_p2p(bootstrap->id()))));
  }
  // Identify tells the bootstrap node who serves the DHT: the servers enter
  // its table, the client does not; everyone learns the bootstrap node.
  ASSERT_TRUE(run_until(io_, [&] {
    return bootstrap->kad->routing_table().contains(s1->id()) && bootstrap->kad->routing_table().contains(s2->id()) &&
           client->kad->routing_table().contains(bootstrap->id());
  }));
  EXPECT_FALSE(bootstrap->kad->routing_table().contains(client->id()));
  for (auto* n : {s1.get(), s2.get()}) {
    ASSERT_TRUE(run_until(io_, [&] { return n->kad->routing_table().contains(bootstrap->id()); }));
  }

  // The servers find each other through the bootstrap node.
  ASSERT_TRUE(run_task(io_, s1->kad->bootstrap_async()));
  EXPECT_TRUE(s1->kad->routing_table().contains(s2->id()));

  // The client publishes a record; it lands on the servers and comes back.
  Record record{to_bytes("/llama-cluster/test/shard/1"), to_bytes("{\"shard_id\":1}"), std::nullopt, std::nullopt};
  auto put = run_task(io_, client->kad->put_record_async(record, 3));
  ASSERT_TRUE(put) << put.error_message();
  auto now = std::chrono::steady_clock::now();
  for (auto* n : {bootstrap.get(), s1.get(), s2.get()}) EXPECT_TRUE(n->kad->store().get(record.key, now));

  auto got = run_task(io_, s2->kad->get_record_async(record.key));
  ASSERT_TRUE(got) << got.error_message();
  EXPECT_EQ(got->record.value, record.value);

  // Provider entries the same way.
  ASSERT_TRUE(run_task(io_, s1->kad->start_providing_async(to_bytes("/llama-cluster/test/model"))));
  auto providers = run_task(io_, client->kad->get_providers_async(to_bytes("/llama-cluster/test/model")));
  ASSERT_TRUE(providers) << providers.error_message();
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0].id, s1->id());
  EXPECT_FALSE((*providers)[0].addrs.empty());

  // The bootstrap node reported what it answered.
  std::size_t inbound = 0;
  for (auto& e : bootstrap->events) inbound += std::holds_alternative<InboundRequest>(e);
  EXPECT_GE(inbound, 3u);
}

TEST_F(KademliaSwarmTest, AClientAdvertisesNothingAndRefusesInboundRequests) {
  auto server = node(Mode::Server);
  auto client = node(Mode::Client);
  EXPECT_TRUE(std::find(server->swarm->supported_protocols().begin(), server->swarm->supported_protocols().end(),
                        "/ipfs/kad/1.0.0") != server->swarm->supported_protocols().end());
  auto protocols = client->swarm->supported_protocols();
  EXPECT_EQ(std::find(protocols.begin(), protocols.end(), "/ipfs/kad/1.0.0"), protocols.end());

  auto opened = run_task(io_, server->swarm->open_stream(client->id(), {"/ipfs/kad/1.0.0"},
                                                         {*client->address}));
  EXPECT_FALSE(opened);  // negotiation fails: the client does not speak it inbound

  // Flipping to server mode makes it answer.
  client->kad->set_mode(Mode::Server);
  auto again = run_task(io_, server->swarm->open_stream(client->id(), {"/ipfs/kad/1.0.0"}, {*client->address}));
  EXPECT_TRUE(again) << (again ? "" : again.error_message());

  // And back: the swarm keeps its protocol list between streams, but a
  // protocol the behaviour has dropped is refused on the next stream. (Once
  // identify is done on both sides nothing else rebuilds the list.)
  ASSERT_TRUE(run_until(io_, [&] {
    return server->swarm->peer_info(client->id()).has_value() && client->swarm->peer_info(server->id()).has_value();
  }));
  client->kad->set_mode(Mode::Client);
  auto refused = run_task(io_, server->swarm->open_stream(client->id(), {"/ipfs/kad/1.0.0"}, {*client->address}));
  ASSERT_FALSE(refused);
  // Refused in negotiation ("na"), not accepted and then reset by Kademlia.
  EXPECT_NE(refused.error_message().find("not supported"), std::string::npos) << refused.error_message();
  // Other protocols are still answered on the same connection.
  auto identify_stream =
      run_task(io_, server->swarm->open_stream(client->id(), {"/ipfs/id/1.0.0"}, {*client->address}));
  EXPECT_TRUE(identify_stream) << (identify_stream ? "" : identify_stream.error_message());
}

}  // namespace
}  // namespace p2p::kad
