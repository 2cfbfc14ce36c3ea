/*
 * Checks Multiaddr from both ends: text and bytes coming in, text and bytes going out, and
 * addresses put together in code. The table-driven tests push each row through parse or from_bytes
 * and compare the result, or the error text, with the row. The remaining tests start from a parsed
 * or empty address and extend it with with and with_p2p, which return new values. No state is
 * shared between tests, so a new case is usually just a new row.
 */
#include <gtest/gtest.h>

#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p {
namespace {

// Unwraps the result without a check, so it is meant for well-formed hex literals written in this
// file.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

const char* kRelayId = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const char* kPeerId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Text forms with their binary encodings; text → binary → text is exact.
struct Encoded {
  // A std::string rather than a C string, because one row is concatenated from the peer id
  // constants above.
  std::string text;
  const char* binary_hex;
};

TEST(MultiaddrTest, TextAndBinaryFormsAgree) {
  // In the first row 04 is ip4 and 7f000001 its four bytes with no length in front. 9102 is the
  // varint for udp (0x11 + 2 * 128 = 273) and 04d2 is port 1234. Names do carry a length: 0b in
  // the dns4 row announces the 11 bytes of example.com.
  const Encoded cases[] = {
      // The worked example of the multiaddr format description.
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/0.0.0.0/udp/51820/quic-v1", "04000000009102ca6ccd03"},
      {"/ip6/::1/udp/4001/quic", "290000000000000000000000000000000191020fa1cc03"},
      {"/ip4/1.2.3.4/tcp/0", "0401020304060000"},
      {"/ip4/255.255.255.255/tcp/65535", "04ffffffff06ffff"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/dns6/b\xc3\xbc" "cher.example", "370f62c3bc636865722e6578616d706c65"},
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kRelayId + "/p2p-circuit/p2p/" + kPeerId,
       "0401020304060fa1a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9a202a50326002408011220"
       "2ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Multiaddr::parse(c.text);
    // A failed ASSERT leaves the whole test, not just this row; the lines below dereference the
    // result and could not run without it.
    ASSERT_TRUE(parsed.ok()) << parsed.error_message();
    EXPECT_EQ(to_hex(parsed->to_bytes()), c.binary_hex);
    // Decodes the hex of the table, not the bytes just produced, so that matching mistakes in the
    // encoder and the decoder cannot cancel out.
    auto decoded = Multiaddr::from_bytes(hex(c.binary_hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(*decoded, *parsed);
    EXPECT_EQ(decoded->to_string(), c.text);
  }
}

TEST(MultiaddrTest, ParsingNormalisesText) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/ipfs/") + kRelayId, std::string("/p2p/") + kRelayId},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", std::string("/p2p/") + kRelayId},
      {"/ip4/1.2.3.4/tcp/080/", "/ip4/1.2.3.4/tcp/80"},
      // IPv6 printed per RFC 5952.
      {"/ip6/0:0:0:0:0:0:0:1", "/ip6/::1"},
      {"/ip6/::", "/ip6/::"},
      {"/ip6/2001:DB8:0:0:0:0:0:1", "/ip6/2001:db8::1"},
      {"/ip6/2001:0db8:0000:0000:0001:0000:0000:0001", "/ip6/2001:db8::1:0:0:1"},  // first of equal runs
      {"/ip6/2001:db8:0:0:1:0:0:0", "/ip6/2001:db8:0:0:1::"},                    // longest run wins
      {"/ip6/2001:db8:0:1:1:1:1:1", "/ip6/2001:db8:0:1:1:1:1:1"},                // one zero group stays
      {"/ip6/1::", "/ip6/1::"},
      {"/ip6/::ffff:102:304", "/ip6/::ffff:1.2.3.4"},  // IPv4-mapped: dotted tail
      {"/ip6/::1.2.3.4", "/ip6/::102:304"},            // not mapped: plain groups
      {"/ip6/fe80::abcd:0:0:1", "/ip6/fe80::abcd:0:0:1"},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = Multiaddr::parse(in);
    ASSERT_TRUE(parsed.ok()) << in << ": " << parsed.error_message();
    EXPECT_EQ(parsed->to_string(), out) << in;
    // The binary form holds no trace of the input's spelling, so this shows that the canonical
    // text comes from the stored values.
    EXPECT_EQ(Multiaddr::from_bytes(parsed->to_bytes())->to_string(), out);
  }
}

TEST(MultiaddrTest, ParseErrorsNameTheOffendingPart) {
  // Position decides how a doubled slash is reported: after tcp, which still wants a value, the
  // gap is an empty port, while after a finished ip4 component it is an empty protocol name. The
  // text is a std::string because one row contains a NUL, where a C string would end. The newline
  // in the last row appears as '?' in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"/ip4/1.2.3/tcp/1", "invalid multiaddr /ip4/1.2.3/tcp/1: bad ip4 address '1.2.3'"},
      {"", "invalid multiaddr: empty text"},
      {"ip4/1.2.3.4", "invalid multiaddr ip4/1.2.3.4: must start with '/'"},
      {"/", "invalid multiaddr /: no protocols"},
      {"/ip4", "invalid multiaddr /ip4: missing value for ip4"},
      {"/ip4/256.1.1.1", "invalid multiaddr /ip4/256.1.1.1: bad ip4 address '256.1.1.1'"},
      {"/ip4/01.2.3.4", "invalid multiaddr /ip4/01.2.3.4: bad ip4 address '01.2.3.4'"},
      {"/ip4/::1", "invalid multiaddr /ip4/::1: bad ip4 address '::1'"},
      {"/ip6/1:2:3", "invalid multiaddr /ip6/1:2:3: bad ip6 address '1:2:3'"},
      {"/ip6/fe80::1%eth0", "invalid multiaddr /ip6/fe80::1%eth0: bad ip6 address 'fe80::1%eth0'"},
      {"/ip4/1.2.3.4/tcp/65536", "invalid multiaddr /ip4/1.2.3.4/tcp/65536: bad tcp port '65536'"},
      {"/udp/-1", "invalid multiaddr /udp/-1: bad udp port '-1'"},
      {"/udp/+1", "invalid multiaddr /udp/+1: bad udp port '+1'"},
      {"/udp/12x", "invalid multiaddr /udp/12x: bad udp port '12x'"},
      {"/tcp//ip4/1.2.3.4", "invalid multiaddr /tcp//ip4/1.2.3.4: bad tcp port ''"},
      {"/ip4/1.2.3.4/http", "invalid multiaddr /ip4/1.2.3.4/http: unknown protocol 'http'"},
      {"/ip4/1.2.3.4//tcp/1", "invalid multiaddr /ip4/1.2.3.4//tcp/1: empty protocol name"},
      {"/quic-v1/1", "invalid multiaddr /quic-v1/1: unknown protocol '1'"},
      {"/dns4//tcp/1", "invalid multiaddr /dns4//tcp/1: empty dns4 name"},
      {"/dns/\xff\xfe", "invalid multiaddr /dns/\xff\xfe: dns name is not valid UTF-8"},
      {"/dns/" + std::string(256, 'a'), "dns name longer than 255 bytes"},
      {"/p2p/QmNotAPeer", "invalid multiaddr /p2p/QmNotAPeer: bad p2p value: invalid peer id 'QmNotAPeer': "},
      {std::string("/ip4/1.2.3.4\0junk/tcp/1", 22), "bad ip4 value (contains a NUL byte)"},
      {"/ip4/1.2.3.4\n/tcp/1", "invalid multiaddr /ip4/1.2.3.4?/tcp/1: bad ip4 address '1.2.3.4?'"},
  };
  for (const auto& [text, error] : cases) {
    auto r = Multiaddr::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    // A substring match, so a row may give only the telling part of a long message, as the one
    // with the 256-byte name does.
    EXPECT_NE(r.error_message().find(error), std::string::npos) << r.error_message();
  }
}

TEST(MultiaddrTest, BinaryDecodingRefusesBadInput) {
  // a503 is the code for p2p (0x25 + 3 * 128 = 421) and 8001 the length 128. The 128 zero bytes
  // that follow make the value complete, so the refusal must come from the length limit and not
  // from truncation.
  Bytes long_p2p = hex("a5038001");  // p2p value of 128 bytes
  long_p2p.resize(long_p2p.size() + 128, 0);
  // Offsets count from zero and point at the element at fault. In 3500 the code is byte 0, the
  // length byte 1, and the empty name is reported at byte 2. In 35ac02 the length is 0x2c + 2 *
  // 128 = 300; no data follows, yet the limit is reported, so it is checked before the remaining
  // size.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"7f", "unknown protocol code 127 at byte 0"},
      {"047f00000161", "unknown protocol code 97 at byte 5"},
      {"047f00", "truncated ip4 value at byte 1"},
      {"047f00000106", "truncated tcp value at byte 6"},
      {"047f00000191", "malformed protocol code at byte 5"},
      {"8400", "malformed protocol code at byte 0"},  // non-minimal varint for 4
      {"cd0300", "unknown protocol code 0 at byte 2"},
      {"35", "malformed dns value length at byte 1"},
      {"3500", "empty dns name at byte 2"},
      {"3503612f62", "dns name contains '/' at byte 2"},
      // A NUL has no text form: such a name could be printed but not read back.
      {"3804" "0a043600", "dnsaddr name contains a NUL byte at byte 2"},
      {"3502c080", "dns name is not valid UTF-8 at byte 2"},    // overlong encoding
      {"3503eda080", "dns name is not valid UTF-8 at byte 2"},  // surrogate
      {"35ac02", "dns value length 300 exceeds 255 at byte 1"},
      {"35ffffffffffffffff7f", "exceeds 255"},
      {"350561", "truncated dns value at byte 2"},
      {"a5030a1220", "truncated p2p value at byte 3"},
      {"a503031220ab", "bad p2p value: peer id multihash announces 32"},
      {"a50303111401", "bad p2p value"},
  };
  for (const auto& [h, error] : cases) {
    auto r = Multiaddr::from_bytes(hex(h));
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_NE(r.error_message().find(error), std::string::npos) << h << ": " << r.error_message();
  }
  auto r = Multiaddr::from_bytes(long_p2p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_message().find("p2p value length 128 exceeds 64"), std::string::npos) << r.error_message();
}

TEST(MultiaddrTest, PeerIdAccessors) {
  auto relay = PeerId::parse(kRelayId).value();
  auto peer = PeerId::parse(kPeerId).value();
  auto base = Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1").value();
  // Without a p2p component there is no peer to report, and the accessor returns an empty
  // optional.
  EXPECT_FALSE(base.peer_id().has_value());

  // base is used again below, so with_p2p has to leave it unchanged and return a new address.
  Multiaddr direct = base.with_p2p(peer);
  EXPECT_EQ(direct.to_string(), std::string("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/") + kPeerId);
  EXPECT_EQ(direct.peer_id(), peer);
  EXPECT_EQ(direct.without_p2p(), base);
  // With no trailing peer id to remove, the address comes back as it was.
  EXPECT_EQ(base.without_p2p(), base);

  // The relay's id stands before p2p-circuit, so it says who relays and not who is being reached.
  Multiaddr relay_listen = base.with_p2p(relay).with(Protocol::P2pCircuit);
  EXPECT_FALSE(relay_listen.peer_id().has_value());  // names no target peer
  Multiaddr circuit = relay_listen.with_p2p(peer);
  EXPECT_EQ(circuit.peer_id(), peer);
  // Only the id at the end is dropped; the relay's id in the middle stays.
  EXPECT_EQ(circuit.without_p2p(), relay_listen);
  EXPECT_EQ(circuit.value_of(Protocol::P2p), relay.bytes());  // the first one
  EXPECT_TRUE(circuit.has(Protocol::P2pCircuit));
  EXPECT_FALSE(circuit.has(Protocol::Tcp));
  // value_of gives the raw binary value, not text: 0x0fa1 is 15 * 256 + 161 = 4001.
  EXPECT_EQ(circuit.value_of(Protocol::Udp), hex("0fa1"));
  EXPECT_FALSE(circuit.value_of(Protocol::Tcp).has_value());
}

TEST(MultiaddrTest, HandBuiltComponentsWithBadValuesPrintSafely) {
  // with takes the bytes unchecked: ip4 needs four and gets two, and a lone 0x12 is no complete
  // peer id. Printing must cope with both, so to_string shows the raw bytes in hex.
  Multiaddr m = Multiaddr().with(Protocol::Ip4, Bytes{1, 2}).with(Protocol::P2p, Bytes{0x12});
  EXPECT_EQ(m.to_string(), "/ip4/<invalid:0102>/p2p/<invalid:12>");
  EXPECT_FALSE(m.peer_id().has_value());
  // Its binary form is refused on the way back in.
  EXPECT_FALSE(Multiaddr::from_bytes(m.to_bytes()).ok());
}

}  // namespace
}  // namespace p2p
