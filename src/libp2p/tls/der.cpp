/*
 * Reads and writes single DER elements. A successful read cuts one element off the front of the
 * caller's view and returns subviews of the same memory, so callers step through siblings by
 * reading again and descend by reading from an element's content. The buffer must outlive those
 * views.
 */
#include "libp2p/tls/der.hpp"

namespace p2p::der {

// `in` is assigned only after every check has passed, so a failed read leaves it where it was.
std::optional<Element> read(ByteView& in) {
  if (in.size() < 2) return std::nullopt;
  std::uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers are not used in certificates
  std::size_t pos = 1;
  std::size_t len = in[pos++];
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;  // indefinite or absurd
    if (in[pos] == 0) return std::nullopt;                             // not minimal
    len = 0;
    // Big-endian: the length bytes 82 01 2C give n = 2 and len = 0x012C = 300.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return std::nullopt;  // should have used the short form
  }
  // Subtracting cannot wrap, because pos is at most in.size() here, while pos + len could with a
  // 32-bit size_t.
  if (in.size() - pos < len) return std::nullopt;
  Element e{tag, in.subspan(pos, len), in.subspan(0, pos + len)};
  in = in.subspan(pos + len);
  return e;
}

std::optional<Element> read_if(ByteView& in, std::uint8_t tag) {
  if (in.empty() || in[0] != tag) return std::nullopt;
  return read(in);
}

Bytes encode(std::uint8_t tag, ByteView content) {
  Bytes out;
  // Room for the tag and up to five length bytes.
  out.reserve(content.size() + 6);
  out.push_back(tag);
  std::size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    std::uint8_t tmp[sizeof(std::size_t)];
    std::size_t n = 0;
    // Collects the bytes lowest first and writes them back reversed: 300 is stored as 2C 01 and
    // goes out as 82 01 2C.
    for (std::size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n > 0) out.push_back(tmp[--n]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 this gives doy 306 with yoe 369 and era 4; doe is 135080, and 584388 + 135080 -
  // 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The caller must ensure that pos + n lies within s; read_time does so by testing the exact length
// first.
std::optional<unsigned> digits(ByteView s, std::size_t pos, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> read_time(const Element& e) {
  ByteView s = e.content;
  std::int64_t year;
  std::size_t pos;
  if (e.tag == kUtcTime && s.size() == 13) {  // YYMMDDHHMMSSZ
    auto yy = digits(s, 0, 2);
    if (!yy) return std::nullopt;
    // 49 means 2049 and 50 means 1950.
    year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
    pos = 2;
  } else if (e.tag == kGeneralizedTime && s.size() == 15) {  // YYYYMMDDHHMMSSZ
    auto yyyy = digits(s, 0, 4);
    if (!yyyy) return std::nullopt;
    year = *yyyy;
    pos = 4;
  } else {
    return std::nullopt;
  }
  if (s[s.size() - 1] != 'Z') return std::nullopt;
  auto mon = digits(s, pos, 2), day = digits(s, pos + 2, 2), hh = digits(s, pos + 4, 2),
       mm = digits(s, pos + 6, 2), ss = digits(s, pos + 8, 2);
  if (!mon || !day || !hh || !mm || !ss) return std::nullopt;
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute.
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  return days_from_civil(year, *mon, *day) * 86400 + *hh * 3600 + *mm * 60 + *ss;
}

}  // namespace p2p::der
