/*
 * Converts multiaddrs between their text form, their binary form and a list of protocol
 * components. One protocol table drives both directions, telling whether a value follows a
 * protocol and how long it is. The two parsers check every value and give either a complete
 * address or an error naming the reason. Addresses built from components or extended by hand are
 * not checked, so the functions that interpret a value test it again. Every operation that alters
 * an address works on a copy.
 */
#include "libp2p/multiaddr/multiaddr.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>

#include "libp2p/core/varint.hpp"

namespace p2p {
namespace {

// Negative, so that size >= 0 singles out the protocols of fixed length, including those without a
// value.
constexpr int kVariable = -1;
// DNS names are at most 255 octets; peer ids at most 44 (an inlined key).
constexpr std::size_t kMaxDnsName = 255;
// Bounds the declared length before the value is looked at; whether the bytes form a peer id is
// decided by PeerId::from_bytes.
constexpr std::size_t kMaxPeerIdBytes = 64;
// Error texts quote what they were given; keep them readable.
constexpr std::size_t kMaxQuoted = 200;

// The size governs both forms. With 0, neither has a value; a fixed size is written in binary
// without a length; kVariable puts a varint length before the value.
struct ProtocolInfo {
  Protocol code;
  std::string_view name;
  int size;  // value size in bytes, 0 for none, kVariable for length-prefixed
};

// Both parsers refuse a protocol that is not listed here. A new one of fixed size also needs its
// own case in parse_value, whose default takes the text itself as the value, and in value_text.
constexpr std::array<ProtocolInfo, 12> kProtocols{{
    {Protocol::Ip4, "ip4", 4},
    {Protocol::Tcp, "tcp", 2},
    {Protocol::Dns, "dns", kVariable},
    {Protocol::Dns4, "dns4", kVariable},
    {Protocol::Dns6, "dns6", kVariable},
    {Protocol::DnsAddr, "dnsaddr", kVariable},
    {Protocol::Ip6, "ip6", 16},
    {Protocol::Udp, "udp", 2},
    {Protocol::P2pCircuit, "p2p-circuit", 0},
    {Protocol::P2p, "p2p", kVariable},
    {Protocol::Quic, "quic", 0},
    {Protocol::QuicV1, "quic-v1", 0},
}};

const ProtocolInfo* find_by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<std::uint64_t>(p.code) == code) return &p;
  return nullptr;
}

const ProtocolInfo* find_by_name(std::string_view name) {
  // The alias exists only on input: an address read with /ipfs/ is printed with /p2p/.
  if (name == "ipfs") name = "p2p";  // older name of the same protocol
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

// Control characters become '?' so that quoted input cannot break up a message. Bytes from 0x80 up
// pass unchanged, and 250 bytes of input give the first 200 plus "...".
std::string printable(std::string_view text) {
  std::string out(text.substr(0, kMaxQuoted));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (text.size() > kMaxQuoted) out += "...";
  return out;
}

bool valid_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // n counts the continuation bytes still to come, and cp starts with the payload bits of the
    // lead byte. Each continuation byte then adds six bits.
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n + 1 > s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // The smallest code point that needs n continuation bytes, which rules out overlong forms: C0
    // AF decodes to 0x2F, below 0x80, and is refused. The test below also refuses surrogates and
    // values past 0x10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first on a tie) as "::", and IPv4-mapped addresses with a
// dotted tail.
std::string format_ip6(ByteView b) {
  std::array<unsigned, 8> g{};
  // Joins byte pairs, high byte first, so 0x20 0x01 becomes 0x2001. The value must have 16 bytes,
  // which value_text makes sure of.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  bool mapped = std::all_of(g.begin(), g.begin() + 5, [](unsigned v) { return v == 0; }) && g[5] == 0xffff;
  // For a mapped address the last two groups are left to the dotted tail, so the search for zeros
  // stops before them.
  int groups = mapped ? 6 : 8;
  int best = -1, best_len = 0;
  for (int i = 0; i < groups;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < groups; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, r.ptr);
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    for (int i = 12; i < 16; ++i) {
      out += std::to_string(b[i]);
      if (i < 15) out += '.';
    }
  }
  return out;
}

std::string format_ip4(ByteView b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Checks a binary value of a protocol with a value, returning why it is bad.
Result<void> check_value(const ProtocolInfo& p, ByteView value) {
  // For a fixed size the length is all there is to check, as any bytes of that length form a valid
  // address or port.
  if (p.size >= 0) {
    if (value.size() != static_cast<std::size_t>(p.size))
      return make_error(std::string(p.name) + " value must be " + std::to_string(p.size) + " bytes");
    return ok_result();
  }
  if (p.code == Protocol::P2p) {
    auto id = PeerId::from_bytes(value);
    if (!id) return make_error("bad p2p value: " + id.error_message());
    return ok_result();
  }
  // The DNS names.
  if (value.empty()) return make_error("empty " + std::string(p.name) + " name");
  if (value.size() > kMaxDnsName)
    return make_error(std::string(p.name) + " name longer than " + std::to_string(kMaxDnsName) + " bytes");
  // A '/' would split the name into two parts when the text form is parsed again.
  if (std::find(value.begin(), value.end(), '/') != value.end())
    return make_error(std::string(p.name) + " name contains '/'");
  // The text form cannot carry a NUL, so a binary name with one could be
  // printed but never read back.
  if (std::find(value.begin(), value.end(), '\0') != value.end())
    return make_error(std::string(p.name) + " name contains a NUL byte");
  if (!valid_utf8(value)) return make_error(std::string(p.name) + " name is not valid UTF-8");
  return ok_result();
}

Result<Bytes> parse_port(const ProtocolInfo& p, std::string_view text) {
  unsigned value = 0;
  // At most five digits keeps the number far from overflowing, so only the range check remains:
  // 65536 passes here and fails below. Leading zeros are accepted, so 00080 is port 80.
  bool digits = !text.empty() && text.size() <= 5 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || value > 65535)
    return make_error("bad " + std::string(p.name) + " port '" + printable(text) + "'");
  // Stored high byte first: port 443 becomes 0x01 0xBB.
  return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Result<Bytes> parse_value(const ProtocolInfo& p, std::string_view text) {
  // inet_pton reads a C string: a NUL would silently cut the address short.
  if (text.find('\0') != std::string_view::npos)
    return make_error("bad " + std::string(p.name) + " value (contains a NUL byte)");
  switch (p.code) {
    case Protocol::Ip4: {
      Bytes out(4);
      // The view need not end in a NUL, so a std::string copy supplies one. inet_pton writes the
      // bytes in network order, which is also the binary form.
      if (inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1)
        return make_error("bad ip4 address '" + printable(text) + "'");
      return out;
    }
    case Protocol::Ip6: {
      Bytes out(16);
      if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1)
        return make_error("bad ip6 address '" + printable(text) + "'");
      return out;
    }
    case Protocol::Tcp:
    case Protocol::Udp: return parse_port(p, text);
    case Protocol::P2p: {
      auto id = PeerId::parse(text);
      if (!id) return make_error("bad p2p value: " + id.error_message());
      // The id is kept in binary, so to_bytes can write it out unchanged.
      return id->bytes();
    }
    default: break;
  }
  // Only the DNS names get here from parse; their text bytes are the value, subject to the same
  // checks as binary input.
  Bytes out = to_bytes(text);
  auto ok = check_value(p, out);
  if (!ok) return ok.error();
  return out;
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  const ProtocolInfo* info = find_by_code(static_cast<std::uint64_t>(p));
  return info ? info->name : std::string_view("unknown");
}

std::string MultiaddrComponent::value_text() const {
  const ProtocolInfo* info = find_by_code(static_cast<std::uint64_t>(protocol));
  // Components built by hand are not checked; show a bad value as hex rather
  // than misread it.
  if (!info || (info->size != 0 && !check_value(*info, value))) return "<invalid:" + to_hex(value) + ">";
  // The check above guarantees the lengths that the cases index into, and that the peer id can be
  // decoded before its result is dereferenced.
  switch (protocol) {
    case Protocol::Ip4: return format_ip4(value);
    case Protocol::Ip6: return format_ip6(value);
    case Protocol::Tcp:
    case Protocol::Udp: return std::to_string(value[0] << 8 | value[1]);
    case Protocol::P2p: return PeerId::from_bytes(value)->to_base58();
    default: return to_string(value);
  }
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  auto fail = [&](const std::string& why) -> Result<Multiaddr> {
    return make_error("invalid multiaddr " + printable(text) + ": " + why);
  };
  if (text.empty()) return make_error("invalid multiaddr: empty text");
  if (text[0] != '/') return fail("must start with '/'");
  std::string_view rest = text.substr(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // one trailing '/' is harmless
  if (rest.empty()) return fail("no protocols");

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  Multiaddr out;
  // At the top of each round i stands on a protocol name. A protocol with a value also consumes
  // the following part, while one without leaves it to be read as the next name.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view name = parts[i];
    if (name.empty()) return fail("empty protocol name");
    const ProtocolInfo* info = find_by_name(name);
    if (!info) return fail("unknown protocol '" + printable(name) + "'");
    if (info->size == 0) {
      out.components_.push_back({info->code, {}});
      continue;
    }
    if (i + 1 >= parts.size()) return fail("missing value for " + std::string(info->name));
    auto value = parse_value(*info, parts[++i]);
    if (!value) return fail(value.error_message());
    out.components_.push_back({info->code, std::move(value).value()});
  }
  return out;
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
  auto fail = [](const std::string& why, std::size_t at) -> Result<Multiaddr> {
    return make_error("invalid binary multiaddr: " + why + " at byte " + std::to_string(at));
  };
  if (bytes.empty()) return make_error("invalid binary multiaddr: empty");
  Multiaddr out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    varint::Decoded code{};
    if (varint::decode(bytes.subspan(pos), code) != varint::DecodeStatus::Ok)
      return fail("malformed protocol code", pos);
    const ProtocolInfo* info = find_by_code(code.value);
    if (!info) return fail("unknown protocol code " + std::to_string(code.value), pos);
    // Advanced only after the lookup, so that an unknown code is reported at the byte where it
    // begins.
    pos += code.length;
    std::size_t size = 0;
    if (info->size == kVariable) {
      varint::Decoded len{};
      if (varint::decode(bytes.subspan(pos), len) != varint::DecodeStatus::Ok)
        return fail("malformed " + std::string(info->name) + " value length", pos);
      std::size_t limit = info->code == Protocol::P2p ? kMaxPeerIdBytes : kMaxDnsName;
      // Compared while still 64 bits wide, before the length is narrowed to size_t.
      if (len.value > limit)
        return fail(std::string(info->name) + " value length " + std::to_string(len.value) + " exceeds " +
                        std::to_string(limit),
                    pos);
      pos += len.length;
      size = static_cast<std::size_t>(len.value);
    } else {
      size = static_cast<std::size_t>(info->size);
    }
    // pos never passes the end, so this subtraction cannot wrap, whereas adding pos and size
    // might.
    if (size > bytes.size() - pos) return fail("truncated " + std::string(info->name) + " value", pos);
    ByteView value = bytes.subspan(pos, size);
    if (info->size != 0) {
      auto ok = check_value(*info, value);
      if (!ok) return fail(ok.error_message(), pos);
    }
    out.components_.push_back({info->code, Bytes(value.begin(), value.end())});
    pos += size;
  }
  return out;
}

// Takes the components as they are. A bad value shows up later as <invalid:...> in the text, or as
// no peer id.
Multiaddr Multiaddr::from_components(std::vector<MultiaddrComponent> components) {
  Multiaddr out;
  out.components_ = std::move(components);
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    const ProtocolInfo* info = find_by_code(static_cast<std::uint64_t>(c.protocol));
    // A protocol without a value prints its name alone, as in /quic, unless a hand-built component
    // carries bytes anyway. An unlisted protocol prints as /unknown/<invalid:...>, which parse
    // refuses.
    if (!info || info->size != 0 || !c.value.empty()) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    // Protocol codes are 32-bit, so they always have an encoding.
    (void)varint::append(out, static_cast<std::uint64_t>(c.protocol));
    const ProtocolInfo* info = find_by_code(static_cast<std::uint64_t>(c.protocol));
    // A fixed size gets no length, because from_bytes takes it from the table. An unlisted
    // protocol gets one too, there being no size to look up.
    if (!info || info->size == kVariable) varint::append_length(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// The value must already be in binary form and is not checked.
Multiaddr Multiaddr::with(Protocol p, Bytes value) const {
  Multiaddr out = *this;
  out.components_.push_back({p, std::move(value)});
  return out;
}

Multiaddr Multiaddr::with_p2p(const PeerId& id) const { return with(Protocol::P2p, id.bytes()); }

// Only the last component counts. For a relayed address /p2p/A/p2p-circuit/p2p/B this is B, and
// for /p2p/A/p2p-circuit there is none. The bytes are decoded again because a component may have
// been added unchecked.
std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().protocol != Protocol::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

// Drops at most one component, and only at the end, so a relay's id earlier in the address stays.
Multiaddr Multiaddr::without_p2p() const {
  Multiaddr out = *this;
  if (!out.components_.empty() && out.components_.back().protocol == Protocol::P2p) out.components_.pop_back();
  return out;
}

// Returns the first match, so for /p2p/A/p2p-circuit/p2p/B the P2p value is A, where peer_id gives
// B. A protocol without a value gives empty bytes when present and nullopt when absent.
std::optional<Bytes> Multiaddr::value_of(Protocol p) const {
  for (const auto& c : components_)
    if (c.protocol == p) return c.value;
  return std::nullopt;
}

bool Multiaddr::has(Protocol p) const {
  return std::any_of(components_.begin(), components_.end(), [p](const auto& c) { return c.protocol == p; });
}

}  // namespace p2p
