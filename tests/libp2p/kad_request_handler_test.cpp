/*
 * Feeds requests straight into the handler that answers Kademlia peers, with no network between,
 * and checks the response, event and error it hands back. The handler reads the fixture's routing
 * table, store and configuration through pointers, so a test can prepare or inspect them around a
 * call. Requests refused here get no response and are explained in the error or in the event. The
 * time is an argument, so expiry is tested by asking again with a later instant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kad_test_support.hpp"
#include "libp2p/kad/request_handler.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::maddr;
using testing::random_peer;

// A server with 60 known peers, answering requests fed to it directly.
class RequestHandlerTest : public ::testing::Test {
 protected:
  // The handler gets the addresses of the members and two callbacks: one gives our own addresses,
  // the other says whether a peer is connected now.
  RequestHandlerTest()
      : rng_(31),
        local_(random_peer(rng_)),
        table_(local_, config_.kbucket_size, config_.kbucket_pending_timeout),
        store_(local_),
        handler_(RequestHandler::Context{&local_, &table_, &store_, &config_,
                                         [] { return std::vector<Multiaddr>{maddr("/ip4/192.0.2.1/udp/51820/quic-v1")}; },
                                         [this](const PeerId& p) { return connected_.contains(p); }}) {
    // Loops until 60 are in, because a bucket holds a limited number and about half of all random
    // ids fall into the farthest one. Ids that are not inserted are dropped, so peers_ lists
    // exactly what the table took.
    while (peers_.size() < 60) {
      PeerId p = random_peer(rng_);
      Multiaddr a = maddr("/ip4/10.0.0." + std::to_string(peers_.size() + 1) + "/udp/4001/quic-v1");
      auto r = table_.insert(Node{p, sha256_key(p.bytes()), {a}, NodeStatus::Connected}, t0_);
      if (r.kind == InsertResult::Kind::Inserted) peers_.push_back(p);
    }
    // Only this peer counts as connected, although all table entries were inserted as Connected.
    // That lets a test tell whether an answer uses the callback or the table's status.
    connected_.insert(peers_[0]);
  }

  HandledRequest handle(const PeerId& from, Message m, Instant at) { return handler_.handle(from, m, at); }
  // Fixes the time at t0_ for the tests where age plays no part.
  HandledRequest handle(const PeerId& from, Message m) { return handle(from, std::move(m), t0_); }

  // The k nearest table peers to `key`, without `exclude`.
  std::vector<PeerId> expected_closest(ByteView key, const PeerId& exclude) {
    // Sorts all known peers by distance without using the buckets, so it is an independent check
    // on the table's own search.
    std::vector<PeerId> all;
    for (const auto& p : peers_) {
      if (p != exclude) all.push_back(p);
    }
    KeyHash target = sha256_key(key);
    std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
      return Distance::between(sha256_key(a.bytes()), target) < Distance::between(sha256_key(b.bytes()), target);
    });
    if (all.size() > config_.kbucket_size) all.erase(all.begin() + config_.kbucket_size, all.end());
    return all;
  }
  // Keeps the order, so comparing the ids also checks that the nearest come first.
  static std::vector<PeerId> ids(const std::vector<PeerEntry>& entries) {
    std::vector<PeerId> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }

  // Declaration order is construction order: table_ needs config_ and local_, local_ needs rng_,
  // and handler_ takes pointers to members above it. Reordering them could read a member before it
  // is built.
  KademliaConfig config_;
  std::mt19937_64 rng_;
  PeerId local_;
  RoutingTable table_;
  MemoryStore store_;
  std::set<PeerId> connected_;
  RequestHandler handler_;
  std::vector<PeerId> peers_;
  Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(RequestHandlerTest, FindNodeAnswersTheKClosestPeersButNotTheRequester) {
  PeerId target = random_peer(rng_);
  // The first requester is a stranger, the second the known peer nearest to the target, which
  // would head the answer if it were not left out. Passing local_ to expected_closest excludes
  // nobody, as it is not in peers_.
  for (const PeerId& requester : {random_peer(rng_), expected_closest(target.bytes(), local_)[0]}) {
    auto h = handle(requester, Message{MessageType::FindNode, target.bytes(), std::nullopt, {}, {}});
    ASSERT_TRUE(h.response);
    EXPECT_EQ(h.response->type, MessageType::FindNode);
    // With the requester removed 59 peers remain, so its place goes to the next nearest and the
    // answer still has 20.
    EXPECT_EQ(ids(h.response->closer_peers), expected_closest(target.bytes(), requester));
    for (const auto& p : h.response->closer_peers) {
      EXPECT_EQ(p.addrs.size(), 1u);  // with the addresses we know
      // Follows connected_, so only peers_[0] may be reported as connected if it is among the
      // answers.
      EXPECT_EQ(p.connection, connected_.contains(p.id) ? ConnectionType::Connected : ConnectionType::NotConnected);
    }
    ASSERT_TRUE(h.event);
    EXPECT_EQ(to_debug_string(*h.event), "FindNode { num_closer_peers: 20 }");
  }
}

TEST_F(RequestHandlerTest, PutValueStoresWithTheRecordLifetimeAndEchoes) {
  PeerId from = random_peer(rng_);
  Message put{MessageType::PutValue, to_bytes("/k"), WireRecord{to_bytes("/k"), to_bytes("v1"), ""}, {}, {}};
  auto h = handle(from, put);
  ASSERT_TRUE(h.response);
  EXPECT_EQ(*h.response, put);  // requesters check the echo
  ASSERT_TRUE(h.event);
  // An empty refusal text means that the store took the record.
  EXPECT_EQ(std::get<InboundPutRecord>(*h.event).refused, std::nullopt);
  const Record* stored = store_.get(as_bytes("/k"), t0_);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->value, to_bytes("v1"));
  // 129600 s is 36 h. The message carries no lifetime, so the handler sets it from the time of the
  // request.
  EXPECT_EQ(stored->expires, t0_ + 129600s);

  // GET_VALUE finds it, with closer peers, until it expires.
  auto got = handle(from, Message{MessageType::GetValue, to_bytes("/k"), std::nullopt, {}, {}});
  ASSERT_TRUE(got.response && got.response->record);
  EXPECT_EQ(got.response->record->value, to_bytes("v1"));
  EXPECT_EQ(ids(got.response->closer_peers), expected_closest(as_bytes("/k"), from));
  EXPECT_EQ(to_debug_string(*got.event), "GetRecord { num_closer_peers: 20, present_locally: true }");
  // Asked at the exact expiry, when the record is gone already. That is no error: the answer just
  // lacks a record and still names the closer peers.
  auto expired = handle(from, Message{MessageType::GetValue, to_bytes("/k"), std::nullopt, {}, {}}, t0_ + 129600s);
  ASSERT_TRUE(expired.response);
  EXPECT_FALSE(expired.response->record);
  EXPECT_EQ(expired.response->closer_peers.size(), 20u);
}

TEST_F(RequestHandlerTest, RefusesMalformedRequests) {
  PeerId from = random_peer(rng_);
  struct Case {
    const char* name;
    Message request;
    const char* error;
  };
  // Each request breaks a different rule. In "put with empty key" both keys are empty and so
  // agree, which gets it past the comparison and on to the check for a missing key. The oversize
  // key is one byte over the limit.
  const Case cases[] = {
      {"put without record", Message{MessageType::PutValue, to_bytes("/k"), std::nullopt, {}, {}},
       "PUT_VALUE without a record"},
      {"put with other key",
       Message{MessageType::PutValue, to_bytes("/k"), WireRecord{to_bytes("/other"), to_bytes("v"), ""}, {}, {}},
       "PUT_VALUE record key differs from the message key"},
      {"put with empty key", Message{MessageType::PutValue, {}, WireRecord{{}, to_bytes("v"), ""}, {}, {}},
       "PUT_VALUE record without a key"},
      {"get without key", Message{MessageType::GetValue, {}, std::nullopt, {}, {}}, "GET_VALUE without a key"},
      {"get providers without key", Message{MessageType::GetProviders, {}, std::nullopt, {}, {}},
       "GET_PROVIDERS without a key"},
      {"add provider without key", Message{MessageType::AddProvider, {}, std::nullopt, {}, {}},
       "ADD_PROVIDER without a key"},
      {"oversize key", Message{MessageType::FindNode, Bytes(1025, 'k'), std::nullopt, {}, {}},
       "key of 1025 bytes exceeds the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto h = handle(from, c.request);
    EXPECT_FALSE(h.response) << c.name;
    ASSERT_TRUE(h.error) << c.name;
    EXPECT_EQ(*h.error, c.error) << c.name;
  }
  // None of the refused puts may leave anything behind.
  EXPECT_EQ(store_.record_count(), 0u);
}

TEST_F(RequestHandlerTest, APutTheStoreRefusesIsReportedAndNotAnswered) {
  MemoryStoreConfig small;
  small.max_records = 1;
  // Assigning to store_ replaces its contents but not its address, so the handler's pointer now
  // reaches the store that takes a single record.
  store_ = MemoryStore(local_, small);
  PeerId from = random_peer(rng_);
  ASSERT_TRUE(handle(from, Message{MessageType::PutValue, to_bytes("/a"),
                                   WireRecord{to_bytes("/a"), to_bytes("v"), ""}, {}, {}})
                  .response);
  auto h = handle(from, Message{MessageType::PutValue, to_bytes("/b"), WireRecord{to_bytes("/b"), to_bytes("v"), ""},
                                {}, {}});
  EXPECT_FALSE(h.response);
  // The requester gets no echo and so no sign of success, while the local side learns the reason
  // twice: here and in the event.
  ASSERT_TRUE(h.error);
  ASSERT_TRUE(h.event);
  EXPECT_EQ(to_debug_string(*h.event), "PutRecord { source: " + from.to_base58() +
                                           ", key: Key(\"/b\"), value_bytes: 1, refused: Some(\"record store is "
                                           "full (1 records)\") }");
}

TEST_F(RequestHandlerTest, AddProviderOnlyTakesTheSendersOwnEntry) {
  PeerId sender = random_peer(rng_);
  PeerId other = random_peer(rng_);
  Multiaddr sender_addr = maddr("/ip4/198.51.100.7/udp/4001/quic-v1");
  // The entry for another peer comes first, so the handler has to look for the sender's id and
  // cannot just take the first entry.
  Message add{MessageType::AddProvider, to_bytes("/content"), std::nullopt, {},
              {PeerEntry{other, {maddr("/ip4/203.0.113.9/udp/1/quic-v1")}, ConnectionType::Connected},
               PeerEntry{sender, {sender_addr}, ConnectionType::Connected}}};
  auto h = handle(sender, add);
  EXPECT_FALSE(h.response);  // ADD_PROVIDER has no answer
  EXPECT_FALSE(h.error);
  auto providers = store_.providers(as_bytes("/content"), t0_);
  // The other peer's entry is passed over without an error, because the sender's own is valid.
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].provider, sender);
  // 86400 s is 24 h, counted from the time of the request.
  EXPECT_EQ(providers[0].expires, t0_ + 86400s);

  // Someone naming only another peer is refused.
  auto forged = handle(random_peer(rng_),
                       Message{MessageType::AddProvider, to_bytes("/x"), std::nullopt, {},
                               {PeerEntry{sender, {sender_addr}, ConnectionType::Connected}}});
  ASSERT_TRUE(forged.event);
  // The event carries the reason, and the sender named in the entry must not appear in the store
  // under this key.
  EXPECT_EQ(std::get<InboundAddProvider>(*forged.event).refused, "no provider entry names the sender");
  EXPECT_TRUE(store_.providers(as_bytes("/x"), t0_).empty());

  // GET_PROVIDERS hands the provider out with the address it announced,
  // until the provider record expires.
  auto get = handle(random_peer(rng_), Message{MessageType::GetProviders, to_bytes("/content"), std::nullopt, {}, {}});
  ASSERT_TRUE(get.response);
  ASSERT_EQ(get.response->provider_peers.size(), 1u);
  EXPECT_EQ(get.response->provider_peers[0].id, sender);
  // The sender is not in the routing table, so the address it announced is all there is to give
  // out.
  EXPECT_EQ(get.response->provider_peers[0].addrs, std::vector<Multiaddr>{sender_addr});
  EXPECT_EQ(get.response->closer_peers.size(), 20u);
  EXPECT_EQ(to_debug_string(*get.event), "GetProvider { num_closer_peers: 20, num_provider_peers: 1 }");
  auto later =
      handle(random_peer(rng_), Message{MessageType::GetProviders, to_bytes("/content"), std::nullopt, {}, {}},
             t0_ + 86400s);
  EXPECT_TRUE(later.response->provider_peers.empty());
}

TEST_F(RequestHandlerTest, ProviderAddressesComeFromTheTableOrOurOwnWhenKnown) {
  // A provider that is in the routing table: its table addresses win.
  PeerId in_table = peers_[5];
  // The announced address differs from the one in the table, so the answer shows which of the two
  // was used.
  ASSERT_TRUE(store_.add_provider(
      ProviderRecord{to_bytes("/p"), in_table, {maddr("/ip4/203.0.113.1/tcp/1")}, std::nullopt}, t0_));
  // Ourselves: our own addresses.
  ASSERT_TRUE(store_.add_provider(ProviderRecord{to_bytes("/p"), local_, {}, std::nullopt}, t0_));
  auto h = handle(random_peer(rng_), Message{MessageType::GetProviders, to_bytes("/p"), std::nullopt, {}, {}});
  ASSERT_TRUE(h.response);
  // Both providers are listed, in an order this test does not rely on, so the loop picks the
  // expectation by id.
  ASSERT_EQ(h.response->provider_peers.size(), 2u);
  for (const auto& p : h.response->provider_peers) {
    if (p.id == local_) {
      EXPECT_EQ(p.addrs, std::vector<Multiaddr>{maddr("/ip4/192.0.2.1/udp/51820/quic-v1")});
    } else {
      EXPECT_EQ(p.addrs, table_.find(in_table)->addresses);
    }
  }
}

TEST_F(RequestHandlerTest, PingIsAnsweredWithPing) {
  auto h = handle(random_peer(rng_), Message{MessageType::Ping, {}, std::nullopt, {}, {}});
  ASSERT_TRUE(h.response);
  EXPECT_EQ(h.response->type, MessageType::Ping);
  // Unlike the lookups and stores above, a ping is answered without an event for the application.
  EXPECT_FALSE(h.event);
}

}  // namespace
}  // namespace p2p::kad
