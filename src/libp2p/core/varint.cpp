#include "libp2p/core/varint.hpp"

namespace p2p::varint {

void append(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode(std::uint64_t value) {
  Bytes out;
  append(out, value);
  return out;
}

DecodeStatus decode(ByteView in, Decoded& out) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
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
  return in.size() >= kMaxBytes ? DecodeStatus::Invalid : DecodeStatus::Incomplete;
}

std::optional<Decoded> decode(ByteView in) {
  Decoded d{};
  if (decode(in, d) != DecodeStatus::Ok) return std::nullopt;
  return d;
}

}  // namespace p2p::varint
