/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces. update packs them into 8-byte
 * words and mixes each full word into the four state variables, and finish mixes in the remainder
 * and the length. Splitting the input differently does not change the result.
 */
#include "cluster/discovery/siphash.hpp"

#include <bit>

namespace corvane {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::update(std::span<const std::uint8_t> data) {
  total_len_ += data.size();
  for (std::uint8_t byte : data) {
    // The first byte goes lowest: the third byte of a word is shifted by 16.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      // Needed because new bytes are OR-ed in.
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() const {
  // Works on copies, so more bytes can be fed afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block carries the message length in its top byte.
  const std::uint64_t last = tail_ | (total_len_ << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 hasher(k0, k1);
  hasher.update(data);
  return hasher.finish();
}

}  // namespace corvane
