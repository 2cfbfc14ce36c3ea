/*
 * Turns keys into 256-bit positions, XORs two positions into a distance, derives a bucket index
 * from that distance, and renders raw keys for people to read.
 */
#include "libp2p/kad/key.hpp"

#include <bit>

#include <openssl/sha.h>

namespace p2p::kad {

KeyHash sha256_key(ByteView preimage) {
  KeyHash out;
  SHA256(preimage.data(), preimage.size(), out.data());
  return out;
}

Distance Distance::between(const KeyHash& a, const KeyHash& b) {
  Distance d;
  for (std::size_t i = 0; i < a.size(); ++i) d.bytes_[i] = a[i] ^ b[i];
  return d;
}

bool Distance::is_zero() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<std::size_t> Distance::ilog2() const {
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (bytes_[i] != 0) {
      // The first non-zero byte holds the highest set bit. If that is bytes_[30] = 0x05, five
      // leading zeros give bit 2, and (32 - 1 - 30) * 8 + 2 gives 10.
      std::size_t bit_in_byte = 7 - static_cast<std::size_t>(std::countl_zero(bytes_[i]));
      return (bytes_.size() - 1 - i) * 8 + bit_in_byte;
    }
  }
  return std::nullopt;
}

bool is_printable(ByteView bytes) {
  if (bytes.empty()) return false;
  for (auto c : bytes) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string key_display(ByteView key) { return is_printable(key) ? to_string(key) : "0x" + to_hex(key); }

}  // namespace p2p::kad
