#pragma once
// Positions in the Kademlia key space: every key (a peer id's bytes or a
// record key) sits at the SHA-256 of its bytes, and two positions are as far
// apart as the XOR of their hashes read as a 256-bit number.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"

namespace p2p::kad {

inline constexpr std::size_t kKeyBits = 256;
inline constexpr std::size_t kNumBuckets = kKeyBits;

using KeyHash = std::array<std::uint8_t, 32>;

KeyHash sha256_key(ByteView preimage);

// XOR distance, compared as a big-endian 256-bit number.
class Distance {
 public:
  Distance() { bytes_.fill(0); }
  static Distance between(const KeyHash& a, const KeyHash& b);

  const KeyHash& bytes() const { return bytes_; }
  bool is_zero() const;
  // floor(log2(distance)), i.e. the index of the highest set bit: the
  // routing-table bucket a key at this distance belongs in. nullopt for 0.
  std::optional<std::size_t> ilog2() const;

  auto operator<=>(const Distance&) const = default;
  bool operator==(const Distance&) const = default;

 private:
  KeyHash bytes_;
};

// A key with its position; keeps the preimage for messages on the wire.
class Key {
 public:
  explicit Key(Bytes preimage) : preimage_(std::move(preimage)), hash_(sha256_key(preimage_)) {}
  explicit Key(const PeerId& peer) : Key(peer.bytes()) {}
  // A key whose position is given rather than hashed: synthetic routing
  // tables for benchmarks and tests that need keys at chosen distances.
  static Key with_hash(Bytes preimage, const KeyHash& hash) { return Key(std::move(preimage), hash); }

  const Bytes& preimage() const { return preimage_; }
  const KeyHash& hash() const { return hash_; }
  Distance distance(const Key& other) const { return Distance::between(hash_, other.hash_); }
  Distance distance(const KeyHash& other) const { return Distance::between(hash_, other); }

  bool operator==(const Key& other) const { return hash_ == other.hash_ && preimage_ == other.preimage_; }

 private:
  Key(Bytes preimage, const KeyHash& hash) : preimage_(std::move(preimage)), hash_(hash) {}
  Bytes preimage_;
  KeyHash hash_;
};

// True when every byte is printable ASCII (and there is at least one).
bool is_printable(ByteView bytes);
// A record or provider key as people read it: the text when every byte is
// printable ASCII, else "0x" and hexadecimal.
std::string key_display(ByteView key);

}  // namespace p2p::kad
