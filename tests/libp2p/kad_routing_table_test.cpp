#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kad_test_support.hpp"
#include "libp2p/kad/routing_table.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::hash_in_bucket;
using testing::maddr;
using testing::random_peer;

// Highest set bit of a XOR b, counted independently of Distance.
std::optional<std::size_t> highest_differing_bit(const KeyHash& a, const KeyHash& b) {
  for (std::size_t bit = 256; bit-- > 0;) {
    std::size_t byte = 31 - bit / 8;
    if (((a[byte] ^ b[byte]) >> (bit % 8)) & 1) return bit;
  }
  return std::nullopt;
}

TEST(KadDistanceTest, BucketIndexIsTheHighestDifferingBit) {
  KeyHash zero{};
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    std::optional<std::size_t> bucket;
  };
  // Distances 1, 2, 3, 0x80 in the last byte; 1 in the byte before; the top bit.
  for (const Case& c : {Case{31, 0x01, 0}, Case{31, 0x02, 1}, Case{31, 0x03, 1}, Case{31, 0x80, 7},
                        Case{30, 0x01, 8}, Case{0, 0x80, 255}, Case{0, 0x01, 248}}) {
    KeyHash other{};
    other[c.byte] = c.value;
    EXPECT_EQ(Distance::between(zero, other).ilog2(), c.bucket) << "byte " << c.byte << " value " << int(c.value);
  }
  EXPECT_EQ(Distance::between(zero, zero).ilog2(), std::nullopt);
}

TEST(KadDistanceTest, KeysSitAtTheSha256OfTheirBytes) {
  // SHA-256("abc"), a published test vector.
  Key key(to_bytes("abc"));
  EXPECT_EQ(to_hex(Bytes(key.hash().begin(), key.hash().end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Distance is symmetric and zero only to itself.
  Key other(to_bytes("abd"));
  EXPECT_EQ(key.distance(other), other.distance(key));
  EXPECT_TRUE(key.distance(key).is_zero());
  EXPECT_FALSE(key.distance(other).is_zero());
}

TEST(KadRoutingTableTest, PeersLandInTheBucketOfTheirDistance) {
  std::mt19937_64 rng(7);
  PeerId local = random_peer(rng);
  RoutingTable table(local, 20, 60s);
  auto now = std::chrono::steady_clock::now();
  std::size_t inserted = 0;
  for (int i = 0; i < 300; ++i) {
    PeerId peer = random_peer(rng);
    KeyHash key = sha256_key(peer.bytes());
    auto expected = highest_differing_bit(table.local_key().hash(), key);
    ASSERT_TRUE(expected);
    auto result = table.insert(Node{peer, key, {}, NodeStatus::Connected}, now);
    EXPECT_EQ(result.bucket, *expected);
    if (result.kind == InsertResult::Kind::Inserted) {
      ++inserted;
      const auto& nodes = table.bucket(*expected).nodes();
      EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.peer == peer; }));
    } else {
      // Random ids crowd the farthest buckets: those fill to k.
      EXPECT_EQ(result.kind, InsertResult::Kind::Full);
      EXPECT_EQ(table.bucket(*expected).nodes().size(), 20u);
    }
  }
  EXPECT_EQ(table.size(), inserted);
  // The local peer never enters.
  EXPECT_EQ(table.insert(Node{local, sha256_key(local.bytes()), {}, NodeStatus::Connected}, now).kind,
            InsertResult::Kind::Local);
}

// A bucket of k = 20 filled with nodes whose keys are placed in bucket 200.
class FullBucketTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBucket = 200;
  static constexpr std::size_t kK = 20;

  FullBucketTest() : rng_(11), table_(Key::with_hash(to_bytes("local"), KeyHash{}), kK, 60s) {}

  Node make_node(NodeStatus status) {
    return Node{random_peer(rng_), hash_in_bucket(KeyHash{}, kBucket, rng_), {maddr("/ip4/10.0.0.1/tcp/4001")},
                status};
  }
  // Fills the bucket: the first `disconnected` nodes disconnected.
  std::vector<PeerId> fill(std::size_t disconnected) {
    std::vector<PeerId> peers;
    for (std::size_t i = 0; i < kK; ++i) {
      Node n = make_node(i < disconnected ? NodeStatus::Disconnected : NodeStatus::Connected);
      peers.push_back(n.peer);
      EXPECT_EQ(table_.insert(std::move(n), t0_).kind, InsertResult::Kind::Inserted);
    }
    return peers;
  }

  std::mt19937_64 rng_;
  RoutingTable table_;
  Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(FullBucketTest, FullOfConnectedPeersRefusesNewcomers) {
  fill(0);
  auto result = table_.insert(make_node(NodeStatus::Connected), t0_);
  EXPECT_EQ(result.kind, InsertResult::Kind::Full);
  EXPECT_EQ(table_.size(), kK);
  EXPECT_FALSE(table_.bucket(kBucket).pending());
}

TEST_F(FullBucketTest, PendingEntryReplacesTheDisconnectedHeadAfterTheTimeout) {
  auto peers = fill(1);
  Node newcomer = make_node(NodeStatus::Connected);
  PeerId newcomer_id = newcomer.peer;
  auto result = table_.insert(std::move(newcomer), t0_);
  ASSERT_EQ(result.kind, InsertResult::Kind::Pending);
  EXPECT_EQ(result.disconnected, peers[0]);  // the one to probe
  EXPECT_TRUE(table_.find_pending(newcomer_id));
  EXPECT_FALSE(table_.contains(newcomer_id));

  // Only one node waits per bucket.
  EXPECT_EQ(table_.insert(make_node(NodeStatus::Connected), t0_).kind, InsertResult::Kind::Full);

  // Not before its time.
  EXPECT_TRUE(table_.apply_pending(t0_ + 59s).empty());
  EXPECT_FALSE(table_.contains(newcomer_id));

  auto applied = table_.apply_pending(t0_ + 60s);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].inserted.peer, newcomer_id);
  ASSERT_TRUE(applied[0].evicted);
  EXPECT_EQ(applied[0].evicted->peer, peers[0]);
  EXPECT_EQ(applied[0].bucket, kBucket);
  EXPECT_TRUE(table_.contains(newcomer_id));
  EXPECT_FALSE(table_.contains(peers[0]));
  EXPECT_EQ(table_.size(), kK);
  EXPECT_FALSE(table_.bucket(kBucket).pending());
  // The replaced peer can come back later as a newcomer.
  EXPECT_EQ(table_.find_pending(peers[0]), nullptr);
}

TEST_F(FullBucketTest, PendingEntryIsDroppedWhenTheHeadAnswersInTime) {
  auto peers = fill(1);
  Node newcomer = make_node(NodeStatus::Connected);
  PeerId newcomer_id = newcomer.peer;
  ASSERT_EQ(table_.insert(std::move(newcomer), t0_).kind, InsertResult::Kind::Pending);
  // The probe reached the head: it is connected again.
  ASSERT_TRUE(table_.set_status(peers[0], NodeStatus::Connected));
  EXPECT_TRUE(table_.apply_pending(t0_ + 61s).empty());
  EXPECT_TRUE(table_.contains(peers[0]));
  EXPECT_FALSE(table_.contains(newcomer_id));
  EXPECT_FALSE(table_.find_pending(newcomer_id));
  EXPECT_EQ(table_.size(), kK);
}

TEST_F(FullBucketTest, PendingEntryFillsRoomLeftByARemovedNode) {
  auto peers = fill(2);
  Node newcomer = make_node(NodeStatus::Disconnected);
  PeerId newcomer_id = newcomer.peer;
  ASSERT_EQ(table_.insert(std::move(newcomer), t0_).kind, InsertResult::Kind::Pending);
  ASSERT_TRUE(table_.remove(peers[5]));
  auto applied = table_.apply_pending(t0_ + 60s);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_FALSE(applied[0].evicted);  // nobody had to go
  EXPECT_TRUE(table_.contains(peers[0]));
  EXPECT_TRUE(table_.contains(newcomer_id));
  EXPECT_EQ(table_.size(), kK);
}

TEST_F(FullBucketTest, DisconnectedPeersComeFirstLeastRecentlySeenFirst) {
  auto peers = fill(0);
  // peers[3] then peers[7] drop; then peers[3] comes back.
  table_.set_status(peers[3], NodeStatus::Disconnected);
  table_.set_status(peers[7], NodeStatus::Disconnected);
  const auto& bucket = table_.bucket(kBucket);
  ASSERT_EQ(bucket.first_connected(), 2u);
  EXPECT_EQ(bucket.nodes()[0].peer, peers[3]);
  EXPECT_EQ(bucket.nodes()[1].peer, peers[7]);
  table_.set_status(peers[3], NodeStatus::Connected);
  EXPECT_EQ(bucket.first_connected(), 1u);
  EXPECT_EQ(bucket.nodes()[0].peer, peers[7]);
  EXPECT_EQ(bucket.nodes().back().peer, peers[3]);  // most recently connected last

  // So a newcomer now waits on peers[7].
  auto result = table_.insert(make_node(NodeStatus::Connected), t0_);
  EXPECT_EQ(result.kind, InsertResult::Kind::Pending);
  EXPECT_EQ(result.disconnected, peers[7]);
}

TEST(KadRoutingTableTest, AddressesAreDeduplicatedAndBounded) {
  std::mt19937_64 rng(3);
  RoutingTable table(random_peer(rng), 20, 60s);
  PeerId peer = random_peer(rng);
  auto now = std::chrono::steady_clock::now();
  table.insert(Node{peer, sha256_key(peer.bytes()), {maddr("/ip4/10.0.0.1/tcp/1")}, NodeStatus::Connected}, now);
  EXPECT_FALSE(table.add_address(peer, maddr("/ip4/10.0.0.1/tcp/1"), 3));
  EXPECT_TRUE(table.add_address(peer, maddr("/ip4/10.0.0.1/tcp/2"), 3));
  EXPECT_TRUE(table.add_address(peer, maddr("/ip4/10.0.0.1/tcp/3"), 3));
  EXPECT_TRUE(table.add_address(peer, maddr("/ip4/10.0.0.1/tcp/4"), 3));
  // The oldest gave way.
  EXPECT_EQ(table.find(peer)->addresses,
            (std::vector<Multiaddr>{maddr("/ip4/10.0.0.1/tcp/2"), maddr("/ip4/10.0.0.1/tcp/3"),
                                    maddr("/ip4/10.0.0.1/tcp/4")}));
  EXPECT_FALSE(table.add_address(random_peer(rng), maddr("/ip4/10.0.0.1/tcp/5"), 3));
}

// closest() walks buckets in distance order; it must agree with sorting every
// node by its distance to the target.
TEST(KadRoutingTableTest, ClosestPeersMatchABruteForceSort) {
  std::mt19937_64 rng(5);
  KeyHash local_hash{};
  for (auto& b : local_hash) b = static_cast<std::uint8_t>(rng());
  RoutingTable table(Key::with_hash(to_bytes("local"), local_hash), 20, 60s);
  auto now = std::chrono::steady_clock::now();
  // Every bucket gets nodes, so the walk crosses many of them (one in the
  // nearest buckets, where there is room for few distinct keys).
  std::vector<Node> all;
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    for (int i = 0; i < (bucket < 16 ? 1 : 3); ++i) {
      Node n{random_peer(rng), hash_in_bucket(local_hash, bucket, rng), {}, NodeStatus::Connected};
      all.push_back(n);
      ASSERT_EQ(table.insert(n, now).kind, InsertResult::Kind::Inserted);
    }
  }
  std::vector<KeyHash> targets{local_hash};  // distance zero: nearest buckets first
  for (std::size_t bucket : {0, 1, 7, 100, 254, 255}) targets.push_back(hash_in_bucket(local_hash, bucket, rng));
  targets.push_back(all[42].key);  // a target that is a node: it comes first

  for (const auto& target : targets) {
    for (bool exclude_nearest : {false, true}) {
      auto sorted = all;
      std::sort(sorted.begin(), sorted.end(), [&](const Node& a, const Node& b) {
        return Distance::between(a.key, target) < Distance::between(b.key, target);
      });
      std::optional<PeerId> excluded;
      if (exclude_nearest) {
        excluded = sorted.front().peer;
        sorted.erase(sorted.begin());
      }
      auto got = table.closest(target, 20, excluded ? &*excluded : nullptr);
      ASSERT_EQ(got.size(), 20u);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->peer, sorted[i].peer) << "position " << i;
      }
    }
  }
  // Asking for more than the table holds gives everything, still in order.
  EXPECT_EQ(table.closest(local_hash, 10000).size(), all.size());
}

}  // namespace
}  // namespace p2p::kad
