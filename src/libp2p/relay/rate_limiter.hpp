#pragma once
// Token buckets that limit how often one peer, or one IP address, may ask
// for something. Each key starts with a full bucket of `limit` tokens; a
// request takes one; one token comes back every `interval`, up to `limit`.
// Time is passed in so that callers (and tests) own the clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::relay {

using Clock = std::chrono::steady_clock;

struct RateLimit {
  std::uint32_t limit = 1;
  Clock::duration interval = std::chrono::seconds(1);
};

template <class Key, class Hash = std::hash<Key>>
class TokenBuckets {
 public:
  explicit TokenBuckets(RateLimit config) : config_(config) {}

  // Takes a token for `key` if one is left.
  bool try_take(const Key& key, Clock::time_point now);
  // Keys whose bucket is full again are forgotten, so the table holds only
  // keys that asked recently; called from try_take at most once an interval.
  void prune(Clock::time_point now);
  std::size_t tracked_keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint32_t tokens;
    Clock::time_point last_refill;
  };
  void refill(Bucket& bucket, Clock::time_point now) const;

  RateLimit config_;
  std::unordered_map<Key, Bucket, Hash> buckets_;
  std::optional<Clock::time_point> last_prune_;
};

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept;
};

// One bucket per peer id and one per IP address of the connection the
// request came on. A request passes only when every bucket has a token;
// buckets are asked in turn and a refusal leaves the later ones untouched.
// Addresses without an IP component are limited by peer only.
class RateLimiter {
 public:
  RateLimiter(RateLimit per_peer, RateLimit per_ip) : peers_(per_peer), ips_(per_ip) {}

  bool try_next(const PeerId& peer, const Multiaddr& remote_addr, Clock::time_point now);

 private:
  TokenBuckets<PeerId> peers_;
  TokenBuckets<Bytes, BytesHash> ips_;
};

template <class Key, class Hash>
void TokenBuckets<Key, Hash>::refill(Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.last_refill || config_.interval <= Clock::duration::zero()) return;
  auto periods = (now - bucket.last_refill) / config_.interval;  // whole intervals passed
  if (periods == 0) return;
  std::uint64_t tokens =
      std::min<std::uint64_t>(config_.limit, bucket.tokens + static_cast<std::uint64_t>(periods));
  bucket.tokens = static_cast<std::uint32_t>(tokens);
  // Keep the part of an interval already served, so that asking often does
  // not push the next token further away; a full bucket starts afresh.
  bucket.last_refill = tokens == config_.limit ? now : bucket.last_refill + config_.interval * periods;
}

template <class Key, class Hash>
bool TokenBuckets<Key, Hash>::try_take(const Key& key, Clock::time_point now) {
  if (!last_prune_ || now - *last_prune_ >= config_.interval) prune(now);
  if (config_.limit == 0) return false;
  auto [it, inserted] = buckets_.try_emplace(key, Bucket{config_.limit, now});
  Bucket& bucket = it->second;
  if (!inserted) refill(bucket, now);
  if (bucket.tokens == 0) return false;
  --bucket.tokens;
  return true;
}

template <class Key, class Hash>
void TokenBuckets<Key, Hash>::prune(Clock::time_point now) {
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    if (it->second.tokens >= config_.limit) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

// The IP (v4 or v6, binary) of an address, if it has one.
std::optional<Bytes> ip_of(const Multiaddr& addr);

}  // namespace p2p::relay
