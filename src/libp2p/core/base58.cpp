/*
 * Converts bytes to base58 text and back by treating the input as one big-endian number and
 * changing its base. Leading zeros add nothing to a number's value, so they are counted first and
 * carried over one for one. For each further input unit the number so far is multiplied by the old
 * base and the unit added, from the right end of a zero-filled buffer.
 */
#include "libp2p/core/base58.hpp"

#include <array>

namespace p2p::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Minus one marks characters outside the alphabet; zero would be taken for the digit '1'.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: enough base-58 digits for the rest.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1);
  std::size_t used = 0;  // significant digits so far, stored at the end
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    std::size_t j = 0;
    // Runs on after the carry is spent until all used digits are multiplied. Bytes 01 00 give
    // digit 1, then 256 = 4 * 58 + 24, so the text is "5R".
    for (auto it = digits.rbegin(); it != digits.rend() && (carry != 0 || j < used); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(kAlphabet[digits[i]]);
  return out;
}

Result<Bytes> decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.733: enough bytes for the rest.
  Bytes bytes((text.size() - ones) * 733 / 1000 + 1);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    int value = kReverse[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      std::string shown = static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) >= 0x7f
                              ? "byte 0x" + to_hex(as_bytes(text.substr(i, 1)))
                              : "'" + std::string(1, text[i]) + "'";
      return make_error("invalid base58 character " + shown + " at position " + std::to_string(i));
    }
    unsigned carry = static_cast<unsigned>(value);
    std::size_t j = 0;
    // The same scheme backwards: "5R" gives 4, then 24 + 58 * 4 = 256, which is stored as 01 00.
    for (auto it = bytes.rbegin(); it != bytes.rend() && (carry != 0 || j < used); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  Bytes out(ones, 0);
  // The buffer size is an estimate, so unused bytes at its front are left out.
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

}  // namespace p2p::base58
