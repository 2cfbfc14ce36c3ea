/*
 * Walks the text one sequence at a time: the lead byte gives the length, the continuation bytes
 * add six bits each, and the finished code point is range-checked. Empty text is valid.
 */
#include "cluster/utf8.hpp"

#include <cstdint>

namespace corvane {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below from reading past the end when a sequence is cut short.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Bytes C0 80 give code 0, below the two-byte minimum 0x80, so they are refused.
    if (code < kMinimum[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace corvane
