/*
 * Checks the Kademlia message codec in both directions. Typed messages go through encode_message
 * and decode_message and must come back equal, while hand-built bytes pin the wire format itself,
 * which a round trip alone cannot do. Broken bodies, oversize ones and ones with unusable entries
 * show where the decoder refuses a message and where it drops just the bad part. The last test
 * covers encode_message_within, which gives up addresses to meet a size limit. Peer ids are drawn
 * from the fixture's seeded generator.
 */
#include <gtest/gtest.h>

#include <random>

#include "kad_test_support.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/proto/kad.pb.h"

namespace p2p::kad {
namespace {

using testing::maddr;
using testing::random_peer;

// The limit in bytes, 16 KiB. The oversize test spells 16384 out in its expected error text, so
// the two have to change together.
constexpr std::size_t kMax = 16384;

class KadMessageTest : public ::testing::Test {
 protected:
  // A fixed seed gives the same generator sequence on each run, so a failure that depends on the
  // ids drawn can be repeated.
  KadMessageTest() : rng_(23) {}
  PeerEntry peer(std::vector<Multiaddr> addrs, ConnectionType c = ConnectionType::Connected) {
    return PeerEntry{random_peer(rng_), std::move(addrs), c};
  }
  std::mt19937_64 rng_;
};

TEST_F(KadMessageTest, EveryMessageTypeRoundTrips) {
  std::vector<Message> messages;
  // The initialisers are, in order, type, key, record, closer peers and provider peers; nullopt
  // means that no record is carried.
  Message find{MessageType::FindNode, random_peer(rng_).bytes(), std::nullopt, {}, {}};
  // push_back stores a copy, so filling closer_peers below changes only the second FIND_NODE and
  // this one stays without peers.
  messages.push_back(find);
  // One address, two addresses with another connection state, and no address: a peer without
  // addresses must survive the round trip too.
  find.closer_peers = {peer({maddr("/ip4/1.2.3.4/udp/4001/quic-v1")}),
                       peer({maddr("/ip6/::1/tcp/4001"), maddr("/dns4/example.com/tcp/443")},
                            ConnectionType::CannotConnect),
                       peer({})};
  messages.push_back(find);
  messages.push_back(Message{MessageType::GetValue, to_bytes("/llama-cluster/c/shard/0"), std::nullopt, {}, {}});
  messages.push_back(Message{MessageType::GetValue, to_bytes("/k"),
                             WireRecord{to_bytes("/k"), to_bytes("{\"v\":1}"), "2024-01-01T00:00:00Z"},
                             {peer({})}, {}});
  // The value holds a zero byte and 255, so it must travel as counted bytes and not as text that
  // ends at the first zero.
  messages.push_back(
      Message{MessageType::PutValue, to_bytes("/k"), WireRecord{to_bytes("/k"), Bytes{0, 1, 2, 255}, ""}, {}, {}});
  messages.push_back(Message{MessageType::AddProvider, Bytes{0x12, 0x20, 1, 2, 3}, std::nullopt, {},
                             {peer({maddr("/ip4/10.0.0.1/udp/1/quic-v1")})}});
  messages.push_back(Message{MessageType::GetProviders, to_bytes("/p"), std::nullopt, {peer({})},
                             {peer({maddr("/ip4/10.0.0.1/tcp/1")}, ConnectionType::CanConnect)}});
  messages.push_back(Message{MessageType::Ping, {}, std::nullopt, {}, {}});

  for (const auto& m : messages) {
    auto decoded = decode_message(encode_message(m), kMax);
    ASSERT_TRUE(decoded) << message_type_name(m.type) << ": " << decoded.error_message();
    EXPECT_EQ(*decoded, m) << message_type_name(m.type);
  }
}

// A round trip would still pass if encoder and decoder shared a wrong field number, so these bytes
// are compared with hand-built hex.
TEST_F(KadMessageTest, WireNumbersAreTheProtocolsOwn) {
  // FIND_NODE (4) for key "ab": field 1 varint 4, field 2 bytes "ab".
  Message m{MessageType::FindNode, to_bytes("ab"), std::nullopt, {}, {}};
  // A tag is the field number times 8 plus the wire type: 08 is field 1 as varint, 12 is field 2
  // as bytes (2 * 8 + 2 = 18 = 0x12), and 02 is the key length. Empty lists and a missing record
  // add nothing.
  EXPECT_EQ(to_hex(encode_message(m)), "08041202" + to_hex(to_bytes("ab")));
  // A peer with CONNECTED (1) in closerPeers (field 8).
  PeerId p = random_peer(rng_);
  Message with_peer{MessageType::FindNode, {}, std::nullopt, {PeerEntry{p, {}, ConnectionType::Connected}}, {}};
  // 42 is field 8 as bytes (8 * 8 + 2 = 66). The peer's length is 2 for the id's tag and length,
  // the id itself, and 2 for the connection (18 01). Writing each length as one byte holds only
  // below 128, where a varint still fits in a byte.
  std::string expected = "0804" "42" + to_hex(Bytes{static_cast<std::uint8_t>(2 + p.bytes().size() + 2)}) + "0a" +
                         to_hex(Bytes{static_cast<std::uint8_t>(p.bytes().size())}) + to_hex(p.bytes()) + "1801";
  EXPECT_EQ(to_hex(encode_message(with_peer)), expected);
}

TEST_F(KadMessageTest, RefusesTruncatedMalformedAndOversizeInput) {
  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  };
  // Used twice: cut short for one of the cases, and again at the end, where each of its prefixes
  // is decoded.
  Bytes full = encode_message(Message{MessageType::PutValue, to_bytes("/key"),
                                      WireRecord{to_bytes("/key"), Bytes(40, 7), ""}, {}, {}});
  // The 40-byte value closes the body, so dropping 5 bytes ends inside it and the record's
  // declared length runs past the end.
  Bytes cut_in_record(full.begin(), full.end() - 5);
  Bytes peer_cut = encode_message(Message{MessageType::FindNode, to_bytes("k"), std::nullopt,
                                          {PeerEntry{random_peer(rng_), {maddr("/ip4/1.2.3.4/tcp/1")},
                                                     ConnectionType::Connected}},
                                          {}});
  // The peer ends in the two bytes of its connection field, so 3 bytes take that field and the
  // last byte of the address.
  peer_cut.resize(peer_cut.size() - 3);
  // The first six are broken as protobuf and share one error; 0x0f, for example, is field 1 with
  // the undefined wire type 7. The last two are well formed, so the error can name the type: 9 is
  // no known number, and 0x0a is field 1 sent as bytes.
  const Case cases[] = {
      {"tag without value", Bytes{0x08}, "malformed Kademlia message"},
      {"key longer than the body", Bytes{0x08, 0x04, 0x12, 0x05, 'a', 'b'}, "malformed Kademlia message"},
      {"record cut short", cut_in_record, "malformed Kademlia message"},
      {"peer cut short", peer_cut, "malformed Kademlia message"},
      {"unterminated varint", Bytes{0x08, 0xff, 0xff}, "malformed Kademlia message"},
      {"wire type 7", Bytes{0x0f, 0x00}, "malformed Kademlia message"},
      {"unknown type 9", Bytes{0x08, 0x09, 0x12, 0x01, 'a'}, "Kademlia message of unknown type 9"},
      {"type as bytes", Bytes{0x0a, 0x01, 'x'}, "Kademlia message with a malformed type"},
  };
  for (const auto& c : cases) {
    auto r = decode_message(c.body, kMax);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error_message(), c.error) << c.name;
  }

  // Oversize: refused by length before parsing.
  Bytes big = encode_message(Message{MessageType::PutValue, to_bytes("/big"),
                                     WireRecord{to_bytes("/big"), Bytes(kMax, 1), ""}, {}, {}});
  // The value alone fills the limit, so tags and keys push the body over it. encode_message
  // applies no limit itself, which is why such a body can be built here.
  auto r = decode_message(big, kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_message(),
            "Kademlia message of " + std::to_string(big.size()) + " bytes exceeds the limit of 16384 bytes");

  // Every prefix of a valid message decodes or fails cleanly.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    (void)decode_message(ByteView(full.data(), n), kMax);
  }
}

// The body opens with 12 1e, the key tag and a length of 30. No 08 tag comes first, so the decoder
// has to supply type 0.
TEST_F(KadMessageTest, AMissingTypeIsPutValue) {
  // A PUT_VALUE as js-libp2p encodes it: the type, 0, is left out.
  auto body = from_hex(
      "121e2f6c6c616d612d636c75737465722f696e7465726f702f73686172642f371a300a1e2f6c6c616d612d636c75737465722f696e74"
      "65726f702f73686172642f37120e7b2273686172645f6964223a377d");
  ASSERT_TRUE(body);
  auto m = decode_message(*body, kMax);
  ASSERT_TRUE(m) << m.error_message();
  EXPECT_EQ(m->type, MessageType::PutValue);
  EXPECT_EQ(to_string(m->key), "/llama-cluster/interop/shard/7");
  ASSERT_TRUE(m->record);
  EXPECT_EQ(to_string(m->record->value), "{\"shard_id\":7}");
  // An empty body is an empty PUT_VALUE (which the server then refuses).
  auto empty = decode_message(Bytes{}, kMax);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, MessageType::PutValue);
  EXPECT_FALSE(empty->record);
}

// The generated protobuf class takes arbitrary bytes as an id or address, so bad entries can be
// planted beside good ones. A bad address costs only itself and a bad id only its peer; the
// message still decodes.
TEST_F(KadMessageTest, DropsPeersAndAddressesThatDoNotParse) {
  pb::KadMessage pb;
  pb.set_type(pb::KadMessage::FIND_NODE);
  pb.set_key("k");
  PeerId good = random_peer(rng_);
  auto* p1 = pb.add_closerpeers();
  p1->set_id(std::string(good.bytes().begin(), good.bytes().end()));
  Bytes addr = maddr("/ip4/1.2.3.4/tcp/5").to_bytes();
  p1->add_addrs(std::string(addr.begin(), addr.end()));
  p1->add_addrs("\xff\xff\xff");           // not a multiaddr
  p1->set_connection(static_cast<pb::KadMessage::ConnectionType>(1));
  pb.add_closerpeers()->set_id("not a peer id");
  auto* p3 = pb.add_providerpeers();
  p3->set_id("");
  std::string body = pb.SerializeAsString();

  DecodeStats stats;
  auto m = decode_message(as_bytes(body), kMax, &stats);
  ASSERT_TRUE(m) << m.error_message();
  ASSERT_EQ(m->closer_peers.size(), 1u);
  EXPECT_EQ(m->closer_peers[0].id, good);
  EXPECT_EQ(m->closer_peers[0].addrs, std::vector<Multiaddr>{maddr("/ip4/1.2.3.4/tcp/5")});
  EXPECT_TRUE(m->provider_peers.empty());
  // One bad id is in closerPeers and one, the empty id, in providerPeers, so the count spans both
  // lists.
  EXPECT_EQ(stats.invalid_peers, 2u);
  EXPECT_EQ(stats.invalid_addresses, 1u);
}

TEST_F(KadMessageTest, AnswersAreTrimmedToFitTheMessageLimit) {
  // 20 peers with 32 long addresses each: far beyond 16 KiB.
  Message m{MessageType::FindNode, to_bytes("k"), std::nullopt, {}, {}};
  for (int i = 0; i < 20; ++i) {
    std::vector<Multiaddr> addrs;
    for (int j = 0; j < 32; ++j) {
      // The domain names alone take at least 46 bytes each, so the 640 addresses need 29,440 bytes
      // or more.
      addrs.push_back(maddr("/dns4/host-" + std::to_string(i) + "-" + std::to_string(j) +
                            ".a-rather-long-domain-name.example.com/udp/4001/quic-v1/p2p/" +
                            random_peer(rng_).to_base58()));
    }
    m.closer_peers.push_back(PeerEntry{random_peer(rng_), std::move(addrs), ConnectionType::Connected});
  }
  // Guards the premise: if the message already fitted, the checks below would pass without any
  // trimming.
  ASSERT_GT(encode_message(m).size(), kMax);
  auto body = encode_message_within(m, kMax);
  ASSERT_TRUE(body) << body.error_message();
  EXPECT_LE(body->size(), kMax);
  auto decoded = decode_message(*body, kMax);
  ASSERT_TRUE(decoded);
  // Every peer kept, nearest first, each with its first addresses.
  ASSERT_EQ(decoded->closer_peers.size(), 20u);
  // Only the first address of each peer is pinned; how many more fit is left open.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(decoded->closer_peers[i].id, m.closer_peers[i].id);
    ASSERT_FALSE(decoded->closer_peers[i].addrs.empty());
    EXPECT_EQ(decoded->closer_peers[i].addrs[0], m.closer_peers[i].addrs[0]);
  }

  // A record too large for any message cannot be sent.
  Message huge{MessageType::GetValue, to_bytes("k"), WireRecord{to_bytes("k"), Bytes(kMax, 0), ""}, {}, {}};
  // There are no peer addresses to give up, and the value alone already fills kMax, so the call
  // has to fail.
  EXPECT_FALSE(encode_message_within(huge, kMax));
}

}  // namespace
}  // namespace p2p::kad
