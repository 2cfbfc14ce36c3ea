/*
 * Exercises the in-memory store that keeps records by key and provider entries by key and peer:
 * expiry, replacement and the configured limits. Calls that depend on age take the current time as
 * an argument, so the tests jump hours ahead by adding to a fixed t0_ and do not wait. Expiry
 * frees room under the limits on records and on provided keys, which ties the two subjects
 * together.
 */
#include <gtest/gtest.h>

#include <random>

#include "kad_test_support.hpp"
#include "libp2p/kad/memory_store.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::maddr;
using testing::random_peer;

class RecordStoreTest : public ::testing::Test {
 protected:
  RecordStoreTest() : rng_(17), local_(random_peer(rng_)) {}

  // The lifetime is turned into an absolute expiry counted from t0_, whatever time is later passed
  // to put. Passing nullopt leaves the expiry empty, and the record then does not expire.
  Record record(const std::string& key, std::size_t value_size, std::optional<Duration> ttl = 36h) {
    Record r{to_bytes(key), Bytes(value_size, 0xab), std::nullopt, std::nullopt};
    if (ttl) r.expires = t0_ + *ttl;
    return r;
  }
  ProviderRecord provider(const std::string& key, const PeerId& who, Duration ttl = 24h) {
    return ProviderRecord{to_bytes(key), who, {maddr("/ip4/10.0.0.2/udp/4001/quic-v1")}, t0_ + ttl};
  }

  std::mt19937_64 rng_;
  PeerId local_;
  Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(RecordStoreTest, RecordsExpireAtTheirTimeToLive) {
  MemoryStore store(local_);
  ASSERT_TRUE(store.put(record("/a", 10, 36h), t0_));
  ASSERT_TRUE(store.put(record("/forever", 10, std::nullopt), t0_));
  // The expiry instant itself is excluded: the record is there at 36 h minus 1 s and gone at
  // exactly 36 h.
  ASSERT_NE(store.get(as_bytes("/a"), t0_ + 36h - 1s), nullptr);
  EXPECT_EQ(store.get(as_bytes("/a"), t0_ + 36h), nullptr);
  EXPECT_NE(store.get(as_bytes("/forever"), t0_ + 1000h), nullptr);

  // The result of 1 shows that get only hid the expired record; it stayed in memory until this
  // sweep. The record without expiry is kept.
  EXPECT_EQ(store.remove_expired(t0_ + 36h), 1u);
  EXPECT_EQ(store.record_count(), 1u);
}

TEST_F(RecordStoreTest, PutReplacesTheRecordUnderTheSameKey) {
  MemoryStore store(local_);
  ASSERT_TRUE(store.put(record("/a", 10), t0_));
  Record newer = record("/a", 20);
  ASSERT_TRUE(store.put(newer, t0_));
  EXPECT_EQ(store.get(as_bytes("/a"), t0_)->value.size(), 20u);
  EXPECT_EQ(store.record_count(), 1u);
}

TEST_F(RecordStoreTest, RefusesOversizeValuesAndAFullStore) {
  MemoryStoreConfig config;
  config.max_records = 3;
  config.max_value_bytes = 100;
  MemoryStore store(local_, config);

  auto too_big = store.put(record("/big", 101), t0_);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error_message(), "record value of 101 bytes exceeds the limit of 100 bytes");
  // The limit is inclusive: 100 bytes pass where 101 were refused.
  EXPECT_TRUE(store.put(record("/edge", 100), t0_));

  // Given a short life of 1 h so that its place comes free later, while the other records last 36
  // h.
  ASSERT_TRUE(store.put(record("/short", 1, 1h), t0_));
  ASSERT_TRUE(store.put(record("/c", 1), t0_));
  auto full = store.put(record("/d", 1), t0_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error_message(), "record store is full (3 records)");
  // Replacing a stored key still works when full.
  EXPECT_TRUE(store.put(record("/c", 2), t0_));
  // Once a record expired, its place is free again.
  EXPECT_TRUE(store.put(record("/d", 1), t0_ + 1h));
  EXPECT_EQ(store.get(as_bytes("/short"), t0_ + 1h), nullptr);
  EXPECT_EQ(store.record_count(), 3u);
}

TEST_F(RecordStoreTest, ProviderRecordsExpireAndRefresh) {
  MemoryStore store(local_);
  PeerId a = random_peer(rng_);
  PeerId b = random_peer(rng_);
  ASSERT_TRUE(store.add_provider(provider("/k", a, 24h), t0_));
  ASSERT_TRUE(store.add_provider(provider("/k", b, 1h), t0_));
  EXPECT_EQ(store.providers(as_bytes("/k"), t0_).size(), 2u);
  auto later = store.providers(as_bytes("/k"), t0_ + 1h);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].provider, a);

  // Announcing again pushes the expiry out.
  auto refreshed = provider("/k", a, 24h);
  // The helper counts from t0_, so the expiry is set by hand to model an announcement made at 20
  // h.
  refreshed.expires = t0_ + 30h;
  ASSERT_TRUE(store.add_provider(refreshed, t0_ + 20h));
  // 25 h is past a's first expiry of 24 h, so a is found only because the second announcement
  // replaced it.
  EXPECT_EQ(store.providers(as_bytes("/k"), t0_ + 25h).size(), 1u);
  EXPECT_EQ(store.remove_expired(t0_ + 30h), 2u);  // b long ago, a now
  EXPECT_EQ(store.provided_key_count(), 0u);
}

TEST_F(RecordStoreTest, AFullProviderListKeepsTheProvidersClosestToTheKey) {
  MemoryStoreConfig config;
  config.max_providers_per_key = 3;
  MemoryStore store(local_, config);
  KeyHash target = sha256_key(as_bytes("/k"));
  std::vector<PeerId> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(random_peer(rng_));
  // Sorted nearest first, so the indices used below are ranks by distance to the key.
  std::sort(peers.begin(), peers.end(), [&](const PeerId& x, const PeerId& y) {
    return Distance::between(sha256_key(x.bytes()), target) < Distance::between(sha256_key(y.bytes()), target);
  });
  // The three middle ones fill the list.
  for (int i : {4, 5, 6}) ASSERT_TRUE(store.add_provider(provider("/k", peers[i]), t0_));
  // A farther one is refused, with the reason.
  auto refused = store.add_provider(provider("/k", peers[11]), t0_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error_message().find("provider list for the key is full (3 providers"), std::string::npos);
  // A closer one takes the farthest one's place.
  ASSERT_TRUE(store.add_provider(provider("/k", peers[0]), t0_));
  std::set<PeerId> kept;
  for (auto& p : store.providers(as_bytes("/k"), t0_)) kept.insert(p.provider);
  EXPECT_EQ(kept, (std::set<PeerId>{peers[0], peers[4], peers[5]}));
  // Our own entry always gets in, and stays listed as provided by us.
  ASSERT_TRUE(store.add_provider(provider("/k", local_), t0_));
  ASSERT_EQ(store.provided().size(), 1u);
  EXPECT_EQ(store.provided()[0].provider, local_);
  EXPECT_EQ(store.providers(as_bytes("/k"), t0_).size(), 3u);
}

TEST_F(RecordStoreTest, BoundsTheKeysWithProviders) {
  MemoryStoreConfig config;
  config.max_provided_keys = 2;
  MemoryStore store(local_, config);
  PeerId a = random_peer(rng_);
  // The 1 h lifetime lets the key "/1" lapse and free its place; the limit counts keys, not
  // provider entries.
  ASSERT_TRUE(store.add_provider(provider("/1", a, 1h), t0_));
  ASSERT_TRUE(store.add_provider(provider("/2", a), t0_));
  auto full = store.add_provider(provider("/3", a), t0_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error_message(), "provider store is full (2 keys)");
  EXPECT_TRUE(store.add_provider(provider("/3", a), t0_ + 1h));  // "/1" expired
}

}  // namespace
}  // namespace p2p::kad
