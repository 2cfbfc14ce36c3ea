// Two of our QUIC transports on 127.0.0.1: handshakes, peer ids, addresses
// and refusals.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "datagram_tap.hpp"
#include "quic_test_certificates.hpp"
#include "quic_test_harness.hpp"

namespace p2p::test {
namespace {

class QuicTransportTest : public QuicTestBase {};

// The peer ids and keys are compared with the generated key pairs, so each side must have learned
// the other's identity from the handshake itself.
TEST_F(QuicTransportTest, HandshakesBothWaysAndDerivesPeerIdsAndAddresses) {
  KeyPair ka = KeyPair::generate_ed25519(), kb = KeyPair::generate_ed25519();
  auto a = make_transport({}, ka);
  auto b = make_transport({}, kb);
  const PeerId ida = PeerId::from_public_key(ka.public_key()), idb = PeerId::from_public_key(kb.public_key());
  // The captures live in the closure, not in the coroutine, and the closure is a temporary that
  // dies at the end of this statement. That works as long as run() drives the task to its end
  // before it returns; the other tests written this way rely on the same.
  run([&]() -> Task<void> {
    // a listens as well, although b is dialled first. Its dial can then leave from a listening
    // socket, which the address comparisons below depend on.
    Multiaddr addr_a = co_await listen_on(*a);
    Multiaddr addr_b = co_await listen_on(*b);
    EXPECT_NE(port_of(addr_a), 0) << addr_a.to_string();
    EXPECT_NE(port_of(addr_a), port_of(addr_b));

    auto ab = co_await connect(*a, *b, addr_b, idb);
    EXPECT_EQ(ab.dialer->remote_peer(), idb);
    EXPECT_EQ(ab.dialer->remote_public_key(), kb.public_key());
    EXPECT_EQ(ab.listener->remote_peer(), ida);
    EXPECT_EQ(ab.listener->remote_public_key(), ka.public_key());
    EXPECT_EQ(ab.dialer->direction(), Direction::Outbound);
    EXPECT_EQ(ab.listener->direction(), Direction::Inbound);
    // Dials leave from the listener's socket, so each side's view of the
    // other is the other's listen address.
    EXPECT_EQ(ab.dialer->remote_addr(), addr_b);
    EXPECT_EQ(ab.dialer->local_addr(), addr_a);
    EXPECT_EQ(ab.listener->remote_addr(), addr_a);
    EXPECT_EQ(ab.listener->local_addr(), addr_b);

    // The other way round, with the peer id taken from the address.
    auto ba = co_await connect(*b, *a, addr_a.with_p2p(ida));
    EXPECT_EQ(ba.dialer->remote_peer(), ida);
    EXPECT_EQ(ba.listener->remote_peer(), idb);
    // Both connections now run between the same pair of addresses and ports, so packets can only
    // be told apart by connection id. The second handshake must leave the first connection alone.
    EXPECT_FALSE(ab.dialer->is_closed());
    EXPECT_FALSE(ba.listener->is_closed());
  }());
}

TEST_F(QuicTransportTest, HandshakesOverIpv6Loopback) {
  auto a = make_transport();
  auto b = make_transport();
  run([&]() -> Task<void> {
    auto id = b->listen(maddr("/ip6/::1/udp/0/quic-v1"));
    if (!id) {
      // GTEST_SKIP contains a plain return, which a coroutine may not have. The inner lambda is an
      // ordinary function and takes that return, and co_return then ends the coroutine with its
      // void result.
      co_return [&] { GTEST_SKIP() << "no IPv6 loopback: " << id.error_message(); }();
    }
    // listen() was given port 0, so the address that can be dialled is known only from this event.
    auto ev = co_await b->next_event();
    Multiaddr addr = std::get<transport_event::NewAddress>(*ev).address;
    EXPECT_EQ(addr.components()[0].protocol, Protocol::Ip6);
    auto pair = co_await connect(*a, *b, addr);
    EXPECT_EQ(pair.dialer->remote_addr(), addr);
    EXPECT_EQ(pair.listener->remote_addr().components()[0].value_text(), "::1");
  }());
}

TEST_F(QuicTransportTest, DialWithWrongExpectedPeerIdIsRefused) {
  auto a = make_transport();
  auto b = make_transport();
  // A well-formed id that neither transport owns. The certificates are all in order here, and only
  // the comparison with the expected id can fail.
  const PeerId stranger = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b);
    auto r = co_await a->dial(addr_b, stranger);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error_message().find("peer id mismatch: expected " + stranger.to_base58()), std::string::npos)
        << r.error_message();
    // The listener hears of the aborted handshake.
    auto err = co_await next_incoming_error(*b);
    EXPECT_EQ(err.local_addr, addr_b);
    EXPECT_EQ(err.send_back_addr.components()[0].value_text(), "127.0.0.1");
    // a has no listener in this test, so its port is whatever the system gave it and only zero can
    // be ruled out.
    EXPECT_NE(port_of(err.send_back_addr), 0);
    // Alert 42 is bad_certificate in TLS. QUIC carries a TLS alert as error code 0x100 plus the
    // alert, here 0x12a.
    EXPECT_NE(err.error.find("TLS alert 42"), std::string::npos) << err.error;

    // The same through a /p2p part of the address.
    auto r2 = co_await a->dial(addr_b.with_p2p(stranger), std::nullopt);
    CO_ASSERT_FALSE(r2);
    EXPECT_NE(r2.error_message().find("peer id mismatch"), std::string::npos) << r2.error_message();
  }());
}

// A dialer or a listener presenting a faulty certificate is refused, and
// both sides say why.
struct BadCertificateCase {
  const char* name;
  // Applied to a default recipe, so the certificate has this one fault and is otherwise in order.
  // Being a function pointer, it takes only lambdas without captures.
  void (*spoil)(CertificateRecipe&);
  const char* fault;  // part of the refusing side's message
};

// Uses WithParamInterface rather than TestWithParam because the fixture is already a gtest test
// through QuicTestBase, and TestWithParam would bring in a second Test base.
class QuicBadCertificateTest : public QuicTestBase, public ::testing::WithParamInterface<BadCertificateCase> {};

TEST_P(QuicBadCertificateTest, IsRefusedInBothRoles) {
  KeyPair bad_key = KeyPair::generate_ed25519();
  CertificateRecipe recipe;
  GetParam().spoil(recipe);
  QuicConfig bad_config;
  // The certificate and the transport get the same key, so a mismatch between the two cannot be
  // what causes the refusal.
  bad_config.certificate = build_certificate(bad_key, recipe);
  auto bad = make_transport(bad_config, bad_key);
  auto good = make_transport();
  run([&]() -> Task<void> {
    // A bad dialer: the listener refuses it after the dialer's handshake looked done.
    Multiaddr good_addr = co_await listen_on(*good);
    auto dialled = co_await bad->dial(good_addr, std::nullopt);
    CO_ASSERT_FALSE(dialled);
    // The dialer learns only that it was refused, through the alert. The reason stays with the
    // side that did the checking and is looked for in the listener's event below.
    EXPECT_NE(dialled.error_message().find("closed by the remote: TLS alert 42"), std::string::npos)
        << dialled.error_message();
    auto err = co_await next_incoming_error(*good);
    EXPECT_NE(err.error.find(GetParam().fault), std::string::npos) << err.error;
    EXPECT_NE(err.error.find("remote certificate refused"), std::string::npos) << err.error;

    // A bad listener: the dialer refuses it.
    Multiaddr bad_addr = co_await listen_on(*bad);
    // The same two transports with the roles exchanged. The fault text must now come out of the
    // dial itself, and the alert reaches the faulty listener as an incoming error.
    auto refused = co_await good->dial(bad_addr, std::nullopt);
    CO_ASSERT_FALSE(refused);
    EXPECT_NE(refused.error_message().find(GetParam().fault), std::string::npos) << refused.error_message();
    auto bad_side = co_await next_incoming_error(*bad);
    EXPECT_NE(bad_side.error.find("TLS alert 42"), std::string::npos) << bad_side.error;
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuicBadCertificateTest,
    ::testing::Values(
        BadCertificateCase{"no_libp2p_extension", [](CertificateRecipe& r) { r.with_libp2p_extension = false; },
                           "lacks the libp2p public key extension"},
        BadCertificateCase{"bad_host_key_signature", [](CertificateRecipe& r) { r.host_signature_valid = false; },
                           "extension signature does not match"},
        BadCertificateCase{"expired",
                           [](CertificateRecipe& r) {
                             r.not_before = std::chrono::seconds(-7200);
                             r.not_after = std::chrono::seconds(-3600);
                           },
                           "certificate has expired"},
        BadCertificateCase{"extra_critical_extension",
                           [](CertificateRecipe& r) { r.extra_critical_extension = true; },
                           "unsupported critical extension"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicTransportTest, DialToSilentPortFailsAfterTheHandshakeTimeout) {
  QuicConfig config;
  // Kept short because the test has to wait the whole time out.
  config.handshake_timeout = 400ms;
  auto a = make_transport(config);
  // A port nobody listens on: bind, note it, release it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and bind() lets the system choose a free one; getsockname() then
  // tells which it was.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  const std::string addr = "/ip4/127.0.0.1/udp/" + std::to_string(ntohs(sa.sin_port)) + "/quic-v1";
  run([&]() -> Task<void> {
    auto started = std::chrono::steady_clock::now();
    auto r = co_await a->dial(maddr(addr), std::nullopt);
    CO_ASSERT_FALSE(r);
    // A closed UDP port on loopback usually makes the system answer with an ICMP port unreachable.
    // The dial is still expected to wait out its time and to report the timeout, naming the
    // address as it was given.
    EXPECT_EQ(r.error_message(), "dial " + addr + " failed: handshake timed out after 400 ms");
    // Only a lower bound is checked, since a busy machine may wake the coroutine late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  }());
}

TEST_F(QuicTransportTest, ListeningReportsAddressesAndRefusesATakenPort) {
  auto a = make_transport();
  auto b = make_transport();
  run([&]() -> Task<void> {
    Multiaddr first = co_await listen_on(*a);
    // A second listener on the same transport is fine; a taken port is not.
    Multiaddr second = co_await listen_on(*a);
    EXPECT_NE(first, second);
    // first names the actual port that a holds, not port 0, so this bind has to collide.
    auto taken = b->listen(first);
    CO_ASSERT_FALSE(taken);
    EXPECT_NE(taken.error_message().find("cannot listen on " + first.to_string()), std::string::npos);
    EXPECT_NE(taken.error_message().find("in use"), std::string::npos) << taken.error_message();

    // Neither address is one for this transport: the first is TCP, and plain /quic stands for the
    // draft version of the protocol, not for QUIC version 1.
    EXPECT_FALSE(a->listen(maddr("/ip4/127.0.0.1/tcp/0")));
    EXPECT_FALSE(a->listen(maddr("/ip4/127.0.0.1/udp/0/quic")));
  }());
  // supports() looks at the form of an address only. A trailing /p2p part is accepted, while a DNS
  // name is not and has to be resolved to an IP address before it gets here.
  EXPECT_TRUE(a->supports(maddr("/ip4/1.2.3.4/udp/4001/quic-v1")));
  EXPECT_TRUE(a->supports(maddr("/ip6/::1/udp/4001/quic-v1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq")));
  EXPECT_FALSE(a->supports(maddr("/ip4/1.2.3.4/udp/4001/quic")));
  EXPECT_FALSE(a->supports(maddr("/ip4/1.2.3.4/tcp/4001")));
  EXPECT_FALSE(a->supports(maddr("/dns4/example.com/udp/4001/quic-v1")));
}

// The IPv4 addresses of the interfaces that are up, read here on our own.
std::set<std::string> ipv4_interface_addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test must come before the
    // family is read. Loopback is kept on purpose, as the listener reports it too.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof(buf));
    out.insert(buf);
  }
  freeifaddrs(list);
  return out;
}

TEST_F(QuicTransportTest, UnspecifiedAddressYieldsOneAddressPerInterface) {
  auto a = make_transport();
  auto b = make_transport();
  run([&]() -> Task<void> {
    // Calls listen() directly because one call is expected to yield several events, which the loop
    // below collects.
    CO_ASSERT_TRUE(a->listen(maddr("/ip4/0.0.0.0/udp/0/quic-v1")).ok());
    std::set<std::string> ips;
    std::set<std::uint16_t> ports;
    std::size_t events = 0;
    // The number of addresses depends on the machine, so the loop takes events until none has come
    // for 200 ms.
    while (auto ev = co_await next_event_within(*a, 200ms)) {
      auto& na = std::get<transport_event::NewAddress>(*ev);
      ++events;
      ips.insert(na.address.components()[0].value_text());
      ports.insert(port_of(na.address));
      EXPECT_EQ(na.address.components().back().protocol, Protocol::QuicV1);
    }
    EXPECT_EQ(ips, ipv4_interface_addresses());
    // The set drops repeats, so equal counts mean that no address was announced twice.
    EXPECT_EQ(events, ips.size());
    EXPECT_TRUE(ips.count("127.0.0.1"));
    // All the addresses belong to one listener, so they must share one port. It must be an
    // assertion because the port is used for the dial below.
    CO_ASSERT_TRUE(ports.size() == 1u);
    EXPECT_NE(*ports.begin(), 0);
    // Reachable through the loopback address; the connection reports the real local address.
    auto pair = co_await connect(*b, *a, maddr("/ip4/127.0.0.1/udp/" + std::to_string(*ports.begin()) + "/quic-v1"));
    EXPECT_EQ(pair.listener->local_addr().components()[0].value_text(), "127.0.0.1");
  }());
}

TEST_F(QuicTransportTest, GarbageDatagramsDoNotDisturbConnections) {
  auto a = make_transport();
  auto b = make_transport();
  auto c = make_transport();
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b);
    auto pair = co_await connect(*a, *b, addr_b);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(addr_b));
    std::vector<Bytes> junk;
    // The sizes lie on both sides of 1200 bytes, the least that QUIC requires of a datagram
    // carrying a client's Initial packet.
    for (std::size_t size : {1, 7, 40, 600, 1200, 1452, 3000}) junk.push_back(random_bytes(size, size));
    // In the first byte 0x80 marks a long header and 0x40 is the fixed bit that QUIC version 1
    // wants set. 0x40 alone is therefore a well-formed short header followed by an unknown
    // connection id.
    Bytes short_header = random_bytes(60, 1);
    short_header[0] = 0x40;  // short header for a connection that does not exist
    junk.push_back(short_header);
    // The size matters: a server need not answer an unknown version when the datagram is too small
    // to open a connection.
    Bytes other_version = random_bytes(1200, 2);
    other_version[0] = 0xc0;  // long header, version 0x0a0a0a0a (must get a version negotiation reply)
    // Versions of the pattern 0x?a?a?a?a are reserved for provoking version negotiation, so no
    // real version will ever take this number.
    other_version[1] = other_version[2] = other_version[3] = other_version[4] = 0x0a;
    // Byte 5 is the length of the destination connection id. Its 8 bytes fill 6 to 13, so the
    // length of the source id falls on byte 14 and that id ends at byte 22.
    other_version[5] = 8;
    other_version[14] = 8;
    junk.push_back(other_version);
    Bytes fake_initial = random_bytes(1250, 3);
    fake_initial[0] = 0xc0;  // long header Initial, version 1, with undecryptable contents
    fake_initial[1] = fake_initial[2] = fake_initial[3] = 0;
    fake_initial[4] = 1;
    fake_initial[5] = 8;
    fake_initial[14] = 8;
    fake_initial[23] = 0;     // no token
    // The top bits 01 announce a two-byte varint. The low part is the random byte 25, so the
    // length lies between 0x400 and 0x4ff, that is 1024 to 1279, with 1224 bytes left after it.
    fake_initial[24] = 0x44;  // length 0x4 .. two-byte varint
    junk.push_back(fake_initial);
    // Ten datagrams in 20 rounds make 200. Results of sendto() are not looked at, since one
    // answered datagram is enough for the check below.
    for (int round = 0; round < 20; ++round)
      for (const auto& d : junk)
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

    // A version negotiation answer names version 1.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::uint8_t reply[1500];
    bool saw_negotiation = false;
    for (int i = 0; i < 100 && !saw_negotiation; ++i) {
      // Must not block: b needs this same event loop to run before it can answer. The sleep gives
      // it that chance, and 100 tries of 10 ms allow about a second.
      ssize_t n = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
      if (n < 0) {
        co_await sleep_for(10ms);
        continue;
      }
      // A long header with version 0 is what marks a version negotiation packet.
      if (n >= 7 && (reply[0] & 0x80) && reply[1] == 0 && reply[2] == 0 && reply[3] == 0 && reply[4] == 0) {
        const std::uint8_t v1[] = {0, 0, 0, 1};
        // Searches the bytes instead of parsing the list of versions. The zero version field
        // cannot match by itself, because the byte after it is the length 8 of the connection id
        // sent above, not 1.
        saw_negotiation = std::search(reply, reply + n, v1, v1 + 4) != reply + n;
      }
    }
    close(fd);
    EXPECT_TRUE(saw_negotiation);
    // Junk is dropped quietly: no inbound error events for it.
    auto event = co_await next_event_within(*b, 100ms);
    EXPECT_FALSE(event.has_value());

    // The connection still carries data both ways, and new dials still work.
    auto out = co_await must(pair.dialer->open_stream());
    EXPECT_TRUE(co_await out->write(as_bytes("still here")));
    EXPECT_TRUE(co_await out->close_write());
    // Accepting comes after the write because a QUIC peer learns of a new stream only from the
    // first frame sent on it.
    auto in = co_await must(pair.listener->accept_stream());
    auto got = co_await read_to_end(*in, 100);
    CO_ASSERT_TRUE(got) << got.error_message();
    EXPECT_EQ(to_string(*got), "still here");
    // A third transport dials, which shows that the listener still takes new connections and not
    // just that the old one survived.
    auto fresh = co_await c->dial(addr_b, std::nullopt);
    EXPECT_TRUE(fresh) << (fresh ? "" : fresh.error_message());
    EXPECT_FALSE(pair.dialer->is_closed());
  }());
}

// Sends `payload` on a new stream of `from` and checks that `to` gets it whole.
Task<void> send_across(Connection& from, Connection& to, const Bytes& payload) {
  auto out = co_await must(from.open_stream());
  // The write is awaited before the other end accepts, so this helper suits only payloads that the
  // transport takes in without a reader.
  CO_ASSERT_TRUE(co_await out->write(payload));
  CO_ASSERT_TRUE(co_await out->close_write());
  auto in = co_await must(to.accept_stream());
  auto got = co_await read_to_end(*in, payload.size());
  CO_ASSERT_TRUE(got) << got.error_message();
  EXPECT_TRUE(*got == payload);
}

// On loopback the path's MTU is known, so bulk data goes in large datagrams;
// handshake datagrams (padded to the size offered) stay ordinary, and so
// does everything when the setting is off.
TEST_F(QuicTransportTest, LoopbackConnectionsSendLargeDatagramsAfterTheHandshake) {
  // 65000 allows large datagrams on loopback and 0 turns the setting off. Each round builds new
  // transports, so nothing carries over from one to the next.
  for (std::size_t loopback_payload : {std::size_t{65000}, std::size_t{0}}) {
    SCOPED_TRACE("max_loopback_udp_payload_size " + std::to_string(loopback_payload));
    QuicConfig config;
    config.max_loopback_udp_payload_size = loopback_payload;
    KeyPair kb = KeyPair::generate_ed25519();
    auto a = make_transport(config);
    auto b = make_transport(config, kb);
    // Declared outside the coroutine so that its counters can still be read once run() has
    // returned.
    std::unique_ptr<DatagramTap> tap;
    const Bytes payload = random_bytes(2 * 1024 * 1024, 11);
    run([&]() -> Task<void> {
      Multiaddr addr_b = co_await listen_on(*b);
      tap = std::make_unique<DatagramTap>(strand, port_of(addr_b));
      // The dialer gets the tap's port in place of the listener's, so the datagrams of both
      // directions pass through the tap and are measured there.
      auto via_tap = maddr("/ip4/127.0.0.1/udp/" + std::to_string(tap->port()) + "/quic-v1");
      auto pair = co_await connect(*a, *b, via_tap, PeerId::from_public_key(kb.public_key()));
      // Each side picks the size of what it sends, so bulk data has to go both ways for both
      // counters to mean something.
      co_await send_across(*pair.dialer, *pair.listener, payload);
      co_await send_across(*pair.listener, *pair.dialer, payload);
    }());
    // Handshake packets have long headers and data packets after the handshake have short ones.
    // The largest long header datagram is thus the measure for the handshake alone.
    EXPECT_LE(tap->to_listener.largest_long_header, 1452u);
    EXPECT_LE(tap->to_dialer.largest_long_header, 1452u);
    if (loopback_payload > 0) {
      // The lower bound shows that large datagrams were really used, the upper one that the
      // configured size was respected.
      EXPECT_GT(tap->to_listener.largest, 1452u);
      EXPECT_LE(tap->to_listener.largest, loopback_payload);
      EXPECT_GT(tap->to_dialer.largest, 1452u);
      EXPECT_LE(tap->to_dialer.largest, loopback_payload);
    } else {
      EXPECT_LE(tap->to_listener.largest, 1452u);
      EXPECT_LE(tap->to_dialer.largest, 1452u);
    }
    tap.reset();
    settle();
  }
}

TEST_F(QuicTransportTest, KeepAlivesHoldIdleConnectionsOpenAndSilentOnesTimeOut) {
  QuicConfig kept;
  kept.idle_timeout = 300ms;
  // A third of the idle timeout, so one late keep-alive does not cost the connection.
  kept.keep_alive_interval = 100ms;
  QuicConfig silent = kept;
  // Zero turns keep-alives off; everything else stays the same, so the two pairs differ in this
  // setting alone.
  silent.keep_alive_interval = 0ms;
  auto a = make_transport(kept);
  auto b = make_transport(kept);
  auto c = make_transport(silent);
  auto d = make_transport(silent);
  run([&]() -> Task<void> {
    auto kept_pair = co_await connect(*a, *b, co_await listen_on(*b));
    auto silent_pair = co_await connect(*c, *d, co_await listen_on(*d));
    // Started before the silence, so that a call already waiting when the connection dies is shown
    // to be woken with the cause.
    auto accepting = spawn(co_await asio::this_coro::executor, silent_pair.dialer->accept_stream());
    // More than three idle timeouts of 300 ms.
    co_await sleep_for(1000ms);
    EXPECT_FALSE(kept_pair.dialer->is_closed());
    EXPECT_FALSE(kept_pair.listener->is_closed());
    // Opening and writing shows that the connection still works, beyond what is_closed() says.
    auto s = co_await kept_pair.dialer->open_stream();
    EXPECT_TRUE(s && co_await (*s)->write(as_bytes("still open")));

    EXPECT_TRUE(silent_pair.dialer->is_closed());
    EXPECT_TRUE(silent_pair.listener->is_closed());
    auto cause = co_await accepting->get();
    CO_ASSERT_FALSE(cause);
    EXPECT_EQ(cause.error_message(), "connection timed out: nothing received for 300 ms");
  }());
}

// The node runs its whole libp2p layer on one strand of a multi-threaded
// io_context: every handler of the transport must stay on that strand.
TEST(QuicStrandTest, WorksOnAStrandOfAMultiThreadedContext) {
  asio::io_context io;
  // Keeps run() from returning at once, since the threads start before there is anything to do.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // With three threads a handler that left the strand could run alongside another, which a single
  // thread would hide.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  Executor strand = asio::make_strand(io);
  std::promise<std::string> outcome;
  auto task = [&]() -> Task<void> {
    auto a = QuicTransport::create(strand, KeyPair::generate_ed25519());
    auto b = QuicTransport::create(strand, KeyPair::generate_ed25519());
    if (!a || !b) {
      outcome.set_value("create failed");
      co_return;
    }
    auto pair = co_await connect(**a, **b, co_await listen_on(**b));
    const Bytes data = random_bytes(2 << 20, 9);
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await must(pair.dialer->open_stream());
    // The lambda captures nothing because its closure is a temporary that may be gone before the
    // coroutine resumes. What it needs comes as parameters, which live in the coroutine frame: the
    // stream as a copy, the data as a reference to the local above.
    auto writer = spawn(ex, [](StreamPtr s, const Bytes& d) -> Task<bool> {
      co_return co_await s->write(d) && co_await s->close_write();
    }(out, data));
    auto in = co_await must(pair.listener->accept_stream());
    // The limit is 4 MiB, twice the 2 MiB sent, so it does not get in the way. The writer runs as
    // a task of its own, so reading can go on while it is still sending.
    auto got = co_await read_to_end(*in, 4 << 20);
    // Awaited before the coroutine ends, because the writer still refers to data.
    bool wrote = co_await writer->get();
    outcome.set_value(!wrote ? "write failed" : !got ? got.error_message() : *got == data ? "intact" : "corrupt");
  };
  asio::co_spawn(strand, task, [&](std::exception_ptr e) {
    if (e) outcome.set_value("exception");
  });
  // Taking the future after the task has started is fine: the promise keeps a value that was set
  // earlier.
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), "intact");
  work.reset();
  // Makes run() return even if handlers are still pending. The threads must be joined before io,
  // which they use, goes out of scope.
  io.stop();
  for (auto& t : threads) t.join();
}

TEST_F(QuicTransportTest, ClosingTheTransportEndsListenersAndConnections) {
  auto a = make_transport();
  auto b = make_transport();
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b);
    auto pair = co_await connect(*a, *b, addr_b);
    b->close();
    // close() does not throw away the last news: the ListenerClosed event is still delivered, and
    // only then does next_event() come back empty.
    auto ev = co_await b->next_event();
    CO_ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<transport_event::ListenerClosed>(*ev));
    EXPECT_FALSE(co_await b->next_event());
    EXPECT_TRUE(pair.listener->is_closed());
    auto r = co_await pair.listener->open_stream();
    EXPECT_FALSE(r);
    // The remote hears of it at once (a CONNECTION_CLOSE, not a time-out).
    auto accepted = co_await pair.dialer->accept_stream();
    CO_ASSERT_FALSE(accepted);
    EXPECT_TRUE(pair.dialer->is_closed());
    auto again = co_await b->dial(maddr("/ip4/127.0.0.1/udp/1/quic-v1"), std::nullopt);
    EXPECT_FALSE(again);
  }());
}

}  // namespace
}  // namespace p2p::test
