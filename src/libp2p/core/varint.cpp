/*
 * Writes and reads unsigned varints: seven value bits per byte, lowest group first, with the top
 * bit set on each byte except the last.
 */
#include "libp2p/core/varint.hpp"

#include <cstdint>

namespace p2p::varint {

static_assert(PTRDIFF_MAX <= kMaxValue, "in-memory lengths must fit a varint");

bool append(Bytes& out, std::uint64_t value) {
  if (value > kMaxValue) return false;
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives 0xac, then 300 >> 7 = 2 is the last byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return true;
}

void append_length(Bytes& out, std::size_t length) { (void)append(out, length); }

std::optional<Bytes> encode(std::uint64_t value) {
  Bytes out;
  if (!append(out, value)) return std::nullopt;
  return out;
}

DecodeStatus decode(ByteView in, Decoded& out) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Stopping at nine bytes also keeps the shift at 56 or less.
    if (i >= kMaxBytes) return DecodeStatus::Invalid;
    std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after the first means the encoding was padded.
      if (b == 0 && i > 0) return DecodeStatus::Invalid;
      out = {value, i + 1};
      return DecodeStatus::Ok;
    }
  }
  // No byte ended the varint. After nine such bytes more input cannot help, whereas shorter or
  // empty input may still be completed.
  return in.size() >= kMaxBytes ? DecodeStatus::Invalid : DecodeStatus::Incomplete;
}

std::optional<Decoded> decode(ByteView in) {
  Decoded d{};
  if (decode(in, d) != DecodeStatus::Ok) return std::nullopt;
  return d;
}

}  // namespace p2p::varint
