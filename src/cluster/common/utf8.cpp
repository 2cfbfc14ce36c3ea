/*
 * Checks, repairs, trims and finds cut points in UTF-8 text held as plain bytes. is_valid_utf8
 * decodes each sequence and judges the resulting code point, while decode_utf8_lossy and
 * trim_white_space rely on sequence_prefix, which judges byte ranges and also says how much of a
 * broken sequence to step over. The boundary functions look only at whether a byte is a
 * continuation byte, so they do not detect malformed text.
 */
#include "cluster/common/utf8.hpp"

#include <algorithm>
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
    // Tested before the loop reads ahead: a sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by sequence length. Bytes C0 AF decode to 0x2f, below the two-byte
    // minimum 0x80, and are refused; E2 82 AC gives 0x20ac and passes.
    if (code < kMinimum[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Length of the well-formed prefix of a sequence starting at `i` (1 to 4 when
// complete, which `complete` reports), following the table of well-formed
// byte sequences in the Unicode standard.
std::size_t sequence_prefix(std::string_view text, std::size_t i, bool& complete) {
  const auto c = static_cast<unsigned char>(text[i]);
  complete = false;
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (c < 0x80) {
    complete = true;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    // Narrowing the second byte rules out bad code points without decoding: E0 and F0 would
    // otherwise allow overlong forms, ED surrogates, and F4 values beyond U+10FFFF.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 1;  // never a lead byte
  }
  // For E2 82 41 the loop stops at k = 2, so the broken prefix is two bytes long and the caller
  // resumes at 41. The result is at least 1, which keeps callers moving forward.
  std::size_t k = 1;
  for (; k < len && i + k < text.size(); ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xbf;
    if (cc < lo || cc > hi) break;
  }
  complete = k == len;
  return k;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (len == 1) return c;
  // Keeps the lead byte's payload bits: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  char32_t code = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  }
  return code;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    const std::size_t len = sequence_prefix(bytes, i, complete);
    if (complete) {
      out.append(bytes.substr(i, len));
    } else {
      // One U+FFFD replaces a whole broken prefix. It takes three bytes, so the output can outgrow
      // the reserved size.
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    bool complete = false;
    const std::size_t len = sequence_prefix(text, begin, complete);
    if (!complete || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Trailing: step back to the start of the last character and decode it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    bool complete = false;
    const std::size_t len = sequence_prefix(text, start, complete);
    // Comparing start + len with end catches stray continuation bytes: in a space followed by
    // 0x80, the step back lands on the space, whose length of 1 does not reach end, so nothing is
    // trimmed.
    if (!complete || start + len != end || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  // Both ends of the text count as boundaries, and positions past the end do not. The two searches
  // below therefore stop at 0 or at text.size() at the latest.
  if (pos == 0 || pos >= text.size()) return pos <= text.size();
  return !is_continuation(text[pos]);
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (!is_char_boundary(text, pos)) --pos;
  return pos;
}

std::size_t char_boundary_at_or_after(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (!is_char_boundary(text, pos)) ++pos;
  return pos;
}

std::size_t nearest_char_boundary(std::string_view text, std::size_t pos) {
  const std::size_t before = char_boundary_at_or_before(text, pos);
  const std::size_t after = char_boundary_at_or_after(text, pos);
  // A tie goes to the earlier boundary. Inside a three-byte character at offset 0, position 1
  // gives 0 and position 2 gives 3. For a position past the end, both candidates are text.size().
  return pos - before <= after - pos ? before : after;
}

}  // namespace corvane
