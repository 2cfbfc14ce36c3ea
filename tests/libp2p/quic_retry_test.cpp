// Address validation with QUIC Retry: the tokens themselves, a handshake
// that goes through a Retry, and a flood of Initials that never finish,
// which must neither fill the listener's handshake slots nor keep a real
// client out.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "datagram_tap.hpp"
#include "libp2p/quic/quic_retry.hpp"
#include "quic_test_harness.hpp"

namespace p2p::test {
namespace {

sockaddr_storage ipv4(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin->sin_addr);
  return ss;
}

ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len = 16) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  std::memset(cid.data, fill, len);
  return cid;
}

bool same_cid(const ngtcp2_cid& a, const ngtcp2_cid& b) {
  return a.datalen == b.datalen && std::memcmp(a.data, b.data, a.datalen) == 0;
}

// What a client takes from a Retry packet: the connection ID to use next and
// the token to bring back (RFC 9000, 17.2.5: header, token, 16-byte tag).
struct RetryPacket {
  ngtcp2_cid scid{};
  std::vector<std::uint8_t> token;
};

std::optional<RetryPacket> parse_retry(const std::uint8_t* p, std::size_t n) {
  if (n < 7 || (p[0] & 0xf0) != 0xf0) return std::nullopt;  // long header, fixed bit, type Retry
  std::size_t at = 5;
  const std::size_t dcid_len = p[at++];
  at += dcid_len;
  if (at >= n) return std::nullopt;
  RetryPacket r;
  r.scid.datalen = p[at++];
  if (r.scid.datalen > NGTCP2_MAX_CIDLEN || at + r.scid.datalen + 16 > n) return std::nullopt;
  std::memcpy(r.scid.data, p + at, r.scid.datalen);
  at += r.scid.datalen;
  r.token.assign(p + at, p + n - 16);
  return r;
}

TEST(QuicRetryTokenTest, OnlyAFreshTokenFromTheAddressItWasIssuedToIsValid) {
  const QuicRetry retry;
  const sockaddr_storage client = ipv4("127.0.0.1", 40000);
  const ngtcp2_tstamp issued = 1'000'000'000'000;

  ngtcp2_pkt_hd first{};
  first.version = NGTCP2_PROTO_VER_V1;
  first.dcid = cid_of(0xaa);
  first.scid = cid_of(0xbb);
  std::vector<std::uint8_t> packet(1500);
  const std::size_t n = retry.write_retry(packet, first, client, issued);
  ASSERT_GT(n, 0u);
  auto parsed = parse_retry(packet.data(), n);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(same_cid(parsed->scid, first.dcid)) << "a Retry must choose a new connection ID";

  // The client's second Initial: to the Retry's connection ID, with the token.
  ngtcp2_pkt_hd second = first;
  second.dcid = parsed->scid;
  second.token = ngtcp2_vec{parsed->token.data(), parsed->token.size()};

  const auto valid = retry.check_token(second, client, issued + 50'000'000);
  ASSERT_EQ(valid.check, QuicRetry::TokenCheck::Valid);
  EXPECT_TRUE(same_cid(valid.original_dcid, first.dcid));

  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(QuicRetry::kTokenLifetime).count();
  std::vector<std::uint8_t> tampered = parsed->token;
  tampered[tampered.size() / 2] ^= 1;
  ngtcp2_pkt_hd other_dcid = second;
  other_dcid.dcid = cid_of(0xcc);
  ngtcp2_pkt_hd with_tampered = second;
  with_tampered.token = ngtcp2_vec{tampered.data(), tampered.size()};
  const QuicRetry other_transport;

  struct Case {
    const char* what;
    const QuicRetry& checker;
    ngtcp2_pkt_hd initial;
    sockaddr_storage from;
    ngtcp2_tstamp at;
  };
  const std::vector<Case> refused = {
      {"from another port", retry, second, ipv4("127.0.0.1", 40001), issued + 1},
      {"from another host", retry, second, ipv4("127.0.0.2", 40000), issued + 1},
      {"after its lifetime", retry, second, client, issued + static_cast<ngtcp2_tstamp>(lifetime) + 1},
      {"to another connection ID", retry, other_dcid, client, issued + 1},
      {"altered", retry, with_tampered, client, issued + 1},
      {"issued by another transport", other_transport, second, client, issued + 1},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.checker.check_token(c.initial, c.from, c.at).check, QuicRetry::TokenCheck::Invalid);
  }

  // No token, or a token of another kind, leaves the address unvalidated.
  EXPECT_EQ(retry.check_token(first, client, issued).check, QuicRetry::TokenCheck::None);
  std::vector<std::uint8_t> regular = parsed->token;
  regular[0] = 0x36;
  ngtcp2_pkt_hd with_regular = second;
  with_regular.token = ngtcp2_vec{regular.data(), regular.size()};
  EXPECT_EQ(retry.check_token(with_regular, client, issued + 1).check, QuicRetry::TokenCheck::None);
}

class QuicRetryTest : public QuicTestBase {};

// With validation always on, every handshake goes through a Retry, and the
// connection works as any other.
TEST_F(QuicRetryTest, AHandshakeThroughARetryCarriesStreams) {
  QuicConfig validating;
  validating.retry_above_pending_handshakes = 0;
  KeyPair ka = KeyPair::generate_ed25519();
  KeyPair kb = KeyPair::generate_ed25519();
  auto a = make_transport({}, ka);
  auto b = make_transport(validating, kb);
  std::unique_ptr<DatagramTap> tap;
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b);
    tap = std::make_unique<DatagramTap>(strand, port_of(addr_b));
    auto pair = co_await connect(*a, *b, tap->address(), PeerId::from_public_key(kb.public_key()));
    EXPECT_EQ(pair.listener->remote_peer(), PeerId::from_public_key(ka.public_key()));
    auto out = co_await must(pair.dialer->open_stream());
    CO_ASSERT_TRUE(co_await out->write(as_bytes("after a retry")));
    CO_ASSERT_TRUE(co_await out->close_write());
    auto in = co_await must(pair.listener->accept_stream());
    auto got = co_await read_to_end(*in, 100);
    CO_ASSERT_TRUE(got) << got.error_message();
    EXPECT_EQ(to_string(*got), "after a retry");
  }());
  EXPECT_EQ(tap->to_dialer.retries, 1u);
  tap.reset();
  settle();
}

// Initials that never finish (their answers are swallowed), then a real
// client. Past the threshold the flood gets Retries and no state, so the
// handshake slots do not fill and the real client gets in.
TEST_F(QuicRetryTest, AFloodOfUnfinishedHandshakesDoesNotKeepARealClientOut) {
  QuicConfig listening;
  listening.max_inbound_handshakes = 16;
  listening.retry_above_pending_handshakes = 4;
  listening.handshake_timeout = 20s;  // state a flood got would outlast the test
  QuicConfig dialing;
  dialing.handshake_timeout = 3s;
  KeyPair kb = KeyPair::generate_ed25519();
  auto listener = make_transport(listening, kb);
  auto flood = make_transport(dialing);
  auto client = make_transport(dialing);
  constexpr std::size_t kFlood = 200;
  std::unique_ptr<DatagramTap> tap;
  run([&]() -> Task<void> {
    Multiaddr address = co_await listen_on(*listener);
    tap = std::make_unique<DatagramTap>(strand, port_of(address), DatagramTap::Answers::Swallow);
    std::vector<std::shared_ptr<Spawned<Result<ConnectionPtr>>>> dials;
    for (std::size_t i = 0; i < kFlood; ++i) dials.push_back(spawn(strand, flood->dial(tap->address(), std::nullopt)));
    // Past the threshold every Initial is answered with a Retry and nothing
    // else; waiting for all of them shows that the listener kept up.
    co_await tap->wait_for_retries(kFlood - listening.retry_above_pending_handshakes);

    auto pair = co_await connect(*client, *listener, address, PeerId::from_public_key(kb.public_key()));
    EXPECT_FALSE(pair.dialer->is_closed());

    for (auto& dial : dials) EXPECT_FALSE(co_await dial->get()) << "a swallowed handshake cannot finish";
  }());
  tap.reset();
  settle();
}

}  // namespace
}  // namespace p2p::test
