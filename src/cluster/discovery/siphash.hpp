#pragma once
// SipHash-1-3 (one compression round, three finalization rounds), the keyed
// 64-bit hash that peers use to place identifiers relative to one another.
// Not a cryptographic MAC at these round counts; used only for distances.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  // Feeds more message bytes; the hash is that of all bytes fed, in order.
  void update(std::span<const std::uint8_t> data);
  void update(std::uint8_t byte) { update(std::span<const std::uint8_t>(&byte, 1)); }
  // The hash of the bytes fed so far. The hasher is not changed.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // bytes not yet compressed, little-endian
  std::size_t tail_len_ = 0;     // how many of them (0..7)
  std::uint64_t total_len_ = 0;  // message length so far, modulo 2^64
};

// One-shot SipHash-1-3 of `data` under the key (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

}  // namespace corvane
