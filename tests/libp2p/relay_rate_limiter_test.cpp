#include <gtest/gtest.h>

#include "libp2p/relay/rate_limiter.hpp"
#include "support/test_values.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

using testing::addr;
using testing::new_peer;

const Clock::time_point t0 = Clock::time_point() + 1000h;

// How many requests in a row pass at `now`.
int drain(TokenBuckets<int>& buckets, int key, Clock::time_point now) {
  int n = 0;
  while (buckets.try_take(key, now) && n < 1000) ++n;
  return n;
}

TEST(RelayRateLimiterTest, BucketStartsFullAndRefillsOneTokenPerInterval) {
  TokenBuckets<int> buckets({3, 10s});
  EXPECT_EQ(drain(buckets, 1, t0), 3);
  EXPECT_FALSE(buckets.try_take(1, t0 + 9s));
  EXPECT_TRUE(buckets.try_take(1, t0 + 10s));
  EXPECT_FALSE(buckets.try_take(1, t0 + 10s));
  // Two intervals give two tokens, however long after the last request.
  EXPECT_EQ(drain(buckets, 1, t0 + 30s), 2);
  // A long pause fills the bucket only up to its size.
  EXPECT_EQ(drain(buckets, 1, t0 + 10h), 3);
}

TEST(RelayRateLimiterTest, AskingOftenDoesNotPostponeTheNextToken) {
  TokenBuckets<int> buckets({1, 10s});
  ASSERT_TRUE(buckets.try_take(1, t0));
  // Refused requests part-way through an interval keep its progress.
  EXPECT_FALSE(buckets.try_take(1, t0 + 4s));
  EXPECT_FALSE(buckets.try_take(1, t0 + 8s));
  EXPECT_TRUE(buckets.try_take(1, t0 + 10s));
  // Served at 10 s; a token taken at 15 s leaves 5 s of the interval to go.
  EXPECT_FALSE(buckets.try_take(1, t0 + 15s));
  EXPECT_TRUE(buckets.try_take(1, t0 + 20s));
}

TEST(RelayRateLimiterTest, KeysHaveTheirOwnBucketsAndFullOnesAreForgotten) {
  TokenBuckets<int> buckets({2, 10s});
  EXPECT_EQ(drain(buckets, 1, t0), 2);
  EXPECT_EQ(drain(buckets, 2, t0), 2);
  EXPECT_TRUE(buckets.try_take(3, t0));
  EXPECT_EQ(buckets.tracked_keys(), 3u);
  // Key 3 is full again after one interval, keys 1 and 2 after two.
  buckets.prune(t0 + 10s);
  EXPECT_EQ(buckets.tracked_keys(), 2u);
  buckets.prune(t0 + 20s);
  EXPECT_EQ(buckets.tracked_keys(), 0u);
  // Forgetting a full bucket changes nothing for its key.
  EXPECT_EQ(drain(buckets, 1, t0 + 20s), 2);
}

TEST(RelayRateLimiterTest, ManyKeysDoNotAccumulate) {
  TokenBuckets<int> buckets({1, 10s});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(buckets.try_take(i, t0));
  // The next request an interval later sweeps the refilled buckets away.
  EXPECT_TRUE(buckets.try_take(5000, t0 + 10s));
  EXPECT_EQ(buckets.tracked_keys(), 1u);
}

TEST(RelayRateLimiterTest, StockReservationLimitsPerPeerAndPerIp) {
  // 30 per peer refilled one per 120 s; 60 per IP refilled one per 60 s.
  RateLimiter limiter({30, 120s}, {60, 60s});
  PeerId a = new_peer(), b = new_peer(), c = new_peer();
  Multiaddr ip1 = addr("/ip4/10.0.0.1/udp/4001/quic-v1");
  Multiaddr ip2 = addr("/ip4/10.0.0.2/udp/4001/quic-v1");

  int a_passed = 0;
  while (limiter.try_next(a, ip1, t0) && a_passed < 100) ++a_passed;
  EXPECT_EQ(a_passed, 30);
  // Peer a is out of tokens from any address; b on the same IP is not.
  EXPECT_FALSE(limiter.try_next(a, ip2, t0));
  int b_passed = 0;
  while (limiter.try_next(b, ip1, t0) && b_passed < 100) ++b_passed;
  // ip1 gave 30 tokens to a; 30 are left for b, which also has 30 of its own.
  EXPECT_EQ(b_passed, 30);
  // ip1 is empty now: a fresh peer is refused there but served elsewhere.
  EXPECT_FALSE(limiter.try_next(c, ip1, t0));
  EXPECT_TRUE(limiter.try_next(c, ip2, t0));
  // After 60 s ip1 has one token back, but a gets none before 120 s.
  EXPECT_FALSE(limiter.try_next(a, ip1, t0 + 60s));
  EXPECT_TRUE(limiter.try_next(c, ip1, t0 + 60s));
  EXPECT_TRUE(limiter.try_next(a, ip1, t0 + 180s));
}

TEST(RelayRateLimiterTest, AddressesWithoutIpAreLimitedByPeerOnly) {
  RateLimiter limiter({2, 60s}, {1, 60s});
  PeerId a = new_peer(), b = new_peer();
  Multiaddr dns = addr("/dns4/example.com/udp/4001/quic-v1");
  EXPECT_TRUE(limiter.try_next(a, dns, t0));
  EXPECT_TRUE(limiter.try_next(a, dns, t0));
  EXPECT_FALSE(limiter.try_next(a, dns, t0));
  EXPECT_TRUE(limiter.try_next(b, dns, t0));

  auto v6 = ip_of(addr("/ip6/::1/udp/1/quic-v1"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 16u);
  EXPECT_FALSE(ip_of(dns));
}

}  // namespace
}  // namespace p2p::relay
