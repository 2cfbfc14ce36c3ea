// The debug forms of Kademlia events are printed by the bootstrap node, so
// their shape is part of what operators read.
#include <gtest/gtest.h>

#include <random>

#include "kad_test_support.hpp"
#include "libp2p/kad/events.hpp"

namespace p2p::kad {
namespace {

using testing::maddr;
using testing::random_peer;

// Builds Kademlia events by hand and compares the whole text that to_debug_string() gives for
// each, so a changed label, field order or separator fails the test. Each table row pairs an event
// with its text, and a loop at the end checks them all. Nothing here touches the network.
TEST(KadEventsTest, DebugFormsNameEveryField) {
  // The fixed seed gives the same number sequence on every run.
  std::mt19937_64 rng(71);
  PeerId a = random_peer(rng);
  PeerId b = random_peer(rng);
  // Peers print as base58, so the expected texts are joined around these strings.
  std::string A = a.to_base58();
  std::string B = b.to_base58();
  Multiaddr addr = maddr("/ip4/10.0.0.1/udp/4001/quic-v1");
  using std::chrono::milliseconds;

  struct Case {
    Event event;
    std::string text;
  };
  // A bucket index i prints as the distances 2^i to 2^(i+1) - 1, so 254 ends at 2^255 - 1. The key
  // /k prints as quoted text with inner quotes escaped, while the bytes 12 20 ff print as
  // 0x1220ff. A record's value shows only its length, and 1500 ms becomes 1.500s.
  const Case cases[] = {
      {RoutingUpdated{a, true, {addr}, 254, std::nullopt},
       "RoutingUpdated { peer: " + A +
           ", is_new_peer: true, addresses: [/ip4/10.0.0.1/udp/4001/quic-v1], bucket_range: (Distance(2^254), "
           "Distance(2^255 - 1)), old_peer: None }"},
      {RoutingUpdated{a, true, {}, 255, b},
       "RoutingUpdated { peer: " + A + ", is_new_peer: true, addresses: [], bucket_range: (Distance(2^255), "
                                       "Distance(2^256 - 1)), old_peer: Some(" + B + ") }"},
      {UnroutablePeer{a}, "UnroutablePeer { peer: " + A + " }"},
      {RoutablePeer{a, addr}, "RoutablePeer { peer: " + A + ", address: /ip4/10.0.0.1/udp/4001/quic-v1 }"},
      {PendingRoutablePeer{a, addr},
       "PendingRoutablePeer { peer: " + A + ", address: /ip4/10.0.0.1/udp/4001/quic-v1 }"},
      {InboundRequest{InboundFindNode{3}}, "InboundRequest { request: FindNode { num_closer_peers: 3 } }"},
      {InboundRequest{InboundAddProvider{a, Bytes{0x12, 0x20, 0xff}, std::nullopt}},
       "InboundRequest { request: AddProvider { source: " + A + ", key: Key(0x1220ff), refused: None } }"},
      {ModeChanged{Mode::Server}, "ModeChanged { new_mode: Server }"},
      {OutboundQueryProgressed{7,
                               PutRecordResult{{QueryError{QueryError::Kind::QuorumFailed, to_bytes("/k"), {a}, 3}}},
                               QueryStats{4, 1, 3, milliseconds(1500)}, ProgressStep{1, true}},
       "OutboundQueryProgressed { id: QueryId(7), result: PutRecord(Err(QuorumFailed { key: Key(\"/k\"), success: "
       "[" + A + "], quorum: 3 })), stats: QueryStats { requests: 4, success: 1, failure: 3, duration: 1.500s }, "
       "step: ProgressStep { count: 1, last: true } }"},
      {OutboundQueryProgressed{
           8,
           GetRecordResult{{FoundRecord{PeerRecord{b, Record{to_bytes("/k\"q"), Bytes(12, 1), std::nullopt, {}}}}}},
           QueryStats{}, ProgressStep{2, false}},
       "OutboundQueryProgressed { id: QueryId(8), result: GetRecord(Ok(FoundRecord(PeerRecord { peer: Some(" + B +
           "), record: Record { key: Key(\"/k\\\"q\"), value: 12 bytes, publisher: None } }))), stats: QueryStats { "
           "requests: 0, success: 0, failure: 0, duration: 0.000s }, step: ProgressStep { count: 2, last: false } }"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every form that differs.
  for (const auto& c : cases) EXPECT_EQ(to_debug_string(c.event), c.text);
}

}  // namespace
}  // namespace p2p::kad
