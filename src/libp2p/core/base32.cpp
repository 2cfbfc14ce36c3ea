/*
 * Converts bytes to unpadded lower-case base32 text and back. Both directions run a bit
 * accumulator: encoding shifts in 8 bits and takes out 5 at a time, decoding shifts in 5 and takes
 * out 8. Decoding also checks the length and the leftover bits, so two different texts cannot
 * yield the same bytes.
 */
#include "libp2p/core/base32.hpp"

namespace p2p::base32 {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string encode_lower(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1f]);
    }
  }
  // Left-aligns the leftover bits in a last character: 0xff gives '7' for its top five bits, then
  // 111 becomes 11100, which is 28 or '4'.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

Result<Bytes> decode_lower(std::string_view text) {
  // 8 characters carry 5 bytes; a final group of 1, 3 or 6 characters
  // cannot come from any whole number of bytes.
  std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6)
    return make_error("invalid base32 length " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value_of(text[i]);
    if (v < 0) {
      std::string shown = static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) >= 0x7f
                              ? "byte 0x" + to_hex(as_bytes(text.substr(i, 1)))
                              : "'" + std::string(1, text[i]) + "'";
      return make_error("invalid base32 character " + shown + " at position " + std::to_string(i));
    }
    // Twelve bits suffice: at most 7 are pending and 5 come in.
    buffer = ((buffer << 5) | static_cast<std::uint32_t>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The text "74" decodes to 0xff, but "75" leaves the bits 01 and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
    return make_error("invalid base32 text: non-zero padding bits");
  return out;
}

}  // namespace p2p::base32
