// Two of our TCP transports (multistream-select, Noise, Yamux) on loopback:
// handshakes, peer ids, addresses, refusals and bad input from raw sockets.

#include <functional>

#include "libp2p/net/multistream.hpp"
#include "libp2p/noise/noise_channel.hpp"
#include "libp2p/noise/noise_handshake_state.hpp"
#include "libp2p/noise/noise_payload.hpp"
#include "libp2p/tcp/tcp_socket_stream.hpp"
#include "libp2p/tcp/tcp_transport.hpp"
#include "quic_test_harness.hpp"

namespace p2p::test {
namespace {

// Borrows the strand and the coroutine helpers of the QUIC test harness, so both transports are
// driven in the same way.
class TcpTransportTest : public QuicTestBase {
 protected:
  // Without a key each transport gets a random identity. Tests that compare peer ids pass a key
  // they keep.
  std::unique_ptr<TcpTransport> make_tcp(KeyPair key = KeyPair::generate_ed25519(), TcpConfig config = {}) {
    auto noise = noise::NoiseConfig::create(key);
    // Throws because gtest's ASSERT macros need a function returning void, and this one returns
    // the transport.
    if (!noise) throw std::runtime_error(noise.error_message());
    return TcpTransport::create(strand, std::move(*noise), std::move(config));
  }
};

// The system picks the port; listen_on hands back the address that was really bound.
constexpr std::string_view kLoopback = "/ip4/127.0.0.1/tcp/0";

// The multiaddr holds the port as two big-endian bytes: 0x0f 0xa1 gives (15 << 8) | 161 = 4001. An
// address without a two-byte TCP part gives 0, which is why the tests compare against 0.
std::uint16_t tcp_port_of(const Multiaddr& a) {
  auto v = a.value_of(Protocol::Tcp);
  return v && v->size() == 2 ? static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]) : 0;
}

// Sends `data` on a stream and expects the remote to echo it.
Task<void> echo_server(ConnectionPtr c) {
  auto s = co_await c->accept_stream();
  if (!s) co_return;
  // Nothing is echoed before the sender closes its write side, so every caller has to do that.
  // Past 4 MiB or on a read error nothing is echoed, but the stream is still closed so that the
  // peer's read can end.
  auto all = co_await read_to_end(**s, 4 << 20);
  if (all) co_await (*s)->write(*all);
  (void)co_await (*s)->close_write();
}

TEST_F(TcpTransportTest, HandshakesBothWaysAndCarriesStreams) {
  KeyPair ka = KeyPair::generate_ed25519(), kb = KeyPair::generate_ed25519();
  auto a = make_tcp(ka);
  auto b = make_tcp(kb);
  const PeerId ida = PeerId::from_public_key(ka.public_key()), idb = PeerId::from_public_key(kb.public_key());
  run([&]() -> Task<void> {
    Multiaddr addr_a = co_await listen_on(*a, kLoopback);
    Multiaddr addr_b = co_await listen_on(*b, kLoopback);
    EXPECT_NE(tcp_port_of(addr_b), 0) << addr_b.to_string();
    EXPECT_TRUE(a->supports(addr_b.with_p2p(idb)));
    EXPECT_FALSE(a->supports(maddr("/ip4/127.0.0.1/udp/1/quic-v1")));

    // Returns both ends of one connection: `dialer` belongs to a and `listener` to b, so each must
    // name the other's key.
    auto ab = co_await connect(*a, *b, addr_b, idb);
    EXPECT_EQ(ab.dialer->remote_peer(), idb);
    EXPECT_EQ(ab.dialer->remote_public_key(), kb.public_key());
    EXPECT_EQ(ab.listener->remote_peer(), ida);
    EXPECT_EQ(ab.listener->remote_public_key(), ka.public_key());
    EXPECT_EQ(ab.dialer->direction(), Direction::Outbound);
    EXPECT_EQ(ab.listener->direction(), Direction::Inbound);
    EXPECT_EQ(ab.dialer->remote_addr(), addr_b);
    EXPECT_EQ(ab.listener->local_addr(), addr_b);
    // Nothing on loopback rewrites addresses, so b sees exactly the port a dialled from.
    EXPECT_EQ(ab.listener->remote_addr(), ab.dialer->local_addr());

    // A stream with more data than one Noise frame or Yamux window.
    asio::co_spawn(strand, echo_server(ab.listener), asio::detached);
    auto s = co_await must(ab.dialer->open_stream());
    // 1 MiB needs at least 17 Noise messages of at most 65535 bytes and is four times Yamux's
    // initial window of 256 KiB, so the transfer also depends on window updates.
    Bytes data = random_bytes(1 << 20, 7);
    // Writes in a task of its own, next to the read below. The lambda captures nothing and takes
    // parameters, because parameters live in the coroutine frame while captures would die with the
    // temporary closure.
    auto written = spawn(strand, [](StreamPtr s, Bytes d) -> Task<Result<void>> {
      if (auto w = co_await s->write(d); !w) co_return w;
      co_return co_await s->close_write();
    }(s, data));
    auto back = co_await read_to_end(*s, 4 << 20);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(co_await written->get());
    EXPECT_EQ(*back, data);

    // The other way round, with the peer id taken from the address.
    auto ba = co_await connect(*b, *a, addr_a.with_p2p(ida));
    EXPECT_EQ(ba.dialer->remote_peer(), ida);
    EXPECT_EQ(ba.listener->remote_peer(), idb);
  }());
}

TEST_F(TcpTransportTest, DialRefusesARemoteWithAnotherPeerId) {
  auto a = make_tcp();
  KeyPair kb = KeyPair::generate_ed25519();
  auto b = make_tcp(kb);
  const PeerId someone_else = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b, kLoopback);
    auto refused = co_await a->dial(addr_b.with_p2p(someone_else), std::nullopt);
    CO_ASSERT_FALSE(refused);
    // Matches part of the error text, so rewording that message in the transport breaks this test.
    EXPECT_NE(refused.error_message().find("not the expected"), std::string::npos) << refused.error_message();
    // The listener sees a failed handshake, and a correct dial still works.
    auto error = co_await next_incoming_error(*b);
    EXPECT_EQ(error.local_addr, addr_b);
    auto good = co_await connect(*a, *b, addr_b, PeerId::from_public_key(kb.public_key()));
    EXPECT_FALSE(good.dialer->is_closed());
  }());
}

// A raw client on a TCP socket that plays the dialer's part up to some
// point and then misbehaves.
using RawClient = std::function<Task<void>(std::shared_ptr<TcpSocketStream>)>;

// Plays the dialer's side of multistream-select with "/noise" as its only offer. After this the
// listener expects Noise frames on the socket.
Task<void> negotiate_noise(TcpSocketStream& s) {
  std::vector<std::string> noise_only{"/noise"};
  auto agreed = co_await multistream::select_outbound(s, noise_only);
  EXPECT_TRUE(agreed) << (agreed ? "" : agreed.error_message());
}

// Runs the XX handshake as initiator up to the third message, which
// `third` makes from the handshake state.
RawClient handshake_then(std::function<Bytes(noise::XXHandshakeState&)> third) {
  // The coroutine reads `third` from the closure, so the RawClient has to outlive it; the case
  // table does, as it lives to the end of the test.
  return [third](std::shared_ptr<TcpSocketStream> s) -> Task<void> {
    co_await negotiate_noise(*s);
    // The first argument makes this side the initiator, which writes messages one and three and
    // reads message two.
    noise::XXHandshakeState hs(true, *noise::X25519KeyPair::generate());
    (void)co_await s->write(noise::frame(*hs.write_message({})));
    noise::FrameReader reader(s);
    auto m2 = co_await reader.next_frame();
    // Stops on a read error, on a missing frame, or on a second message the handshake state
    // rejects.
    if (!m2 || !*m2 || !hs.read_message(**m2)) co_return;
    (void)co_await s->write(third(hs));
    // Staying connected makes sure the listener's error comes from the third message and not from
    // a hang-up.
    Bytes rest(16);
    (void)co_await s->read_some(rest);  // until the listener hangs up
  };
}

TEST_F(TcpTransportTest, BadInputEndsOnlyItsOwnConnection) {
  // `error_part` must occur in the listener's error, so a case passes only if it fails at the
  // stage it was written for.
  struct Case {
    const char* name;
    RawClient client;
    const char* error_part;
  };
  KeyPair impostor = KeyPair::generate_ed25519();
  const Case cases[] = {
      {"not multistream",
       [](std::shared_ptr<TcpSocketStream> s) -> Task<void> {
         (void)co_await s->write(as_bytes("GET / HTTP/1.1\r\n\r\n"));
         (void)co_await s->close_write();
         Bytes rest(16);
         (void)co_await s->read_some(rest);
       },
       "security negotiation"},
      {"truncated noise message",
       [](std::shared_ptr<TcpSocketStream> s) -> Task<void> {
         co_await negotiate_noise(*s);
         // The two-byte length announces 0x0040 = 64 bytes, but only three follow before the write
         // side closes.
         Bytes partial{0x00, 0x40, 1, 2, 3};
         (void)co_await s->write(partial);
         (void)co_await s->close_write();
       },
       "inside a frame"},
      {"first noise message too short",
       [](std::shared_ptr<TcpSocketStream> s) -> Task<void> {
         // The negotiation is sound and the frame well formed, but 12 bytes cannot hold the
         // 32-byte ephemeral key that the first message must carry.
         co_await negotiate_noise(*s);
         (void)co_await s->write(noise::frame(Bytes(12, 9)));
         Bytes rest(16);
         (void)co_await s->read_some(rest);
       },
       "too short"},
      {"forged third message", handshake_then([&](noise::XXHandshakeState& hs) {
         Bytes m = *hs.write_message(noise::make_handshake_payload(impostor, noise::Key32{}));
         // Message three starts with the encrypted static key. Changing one bit of it breaks its
         // authentication tag, so decryption fails before the payload is looked at.
         m[5] ^= 1;
         return noise::frame(m);
       }),
       "failed to decrypt"},
      {"identity signature over another key", handshake_then([&](noise::XXHandshakeState& hs) {
         // Here everything decrypts, but the signature covers a newly generated key and not the
         // static key used in this handshake, so only the identity check can catch it.
         return noise::frame(*hs.write_message(
             noise::make_handshake_payload(impostor, noise::X25519KeyPair::generate()->public_key)));
       }),
       "signature"},
      {"silent after connecting",
       [](std::shared_ptr<TcpSocketStream> s) -> Task<void> {
         Bytes rest(16);
         (void)co_await s->read_some(rest);  // neither sends nor reads until hung up
       },
       "timed out"},
  };
  TcpConfig config;
  // Set on b alone. The silent client has to wait this out, and the other clients must reach their
  // own error sooner, or they would be reported as timed out too.
  config.upgrade_timeout = 500ms;
  KeyPair kb = KeyPair::generate_ed25519();
  auto b = make_tcp(kb, config);
  auto a = make_tcp();
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b, kLoopback);
    auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port_of(addr_b));
    // An established connection that must outlive all the bad ones.
    auto good = co_await connect(*a, *b, addr_b);
    for (const Case& c : cases) {
      asio::ip::tcp::socket socket(strand);
      std::error_code ec;
      // redirect_error puts a failure into `ec` where use_awaitable would throw, so it is reported
      // as a plain assertion.
      co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
      CO_ASSERT_FALSE(ec) << ec.message();
      // Shared, because the client coroutine runs detached while the loop keeps its own reference
      // for the reset.
      auto raw = std::make_shared<TcpSocketStream>(std::move(socket));
      asio::co_spawn(strand, c.client(raw), asio::detached);
      // Waiting for the error before the next client connects is what ties each error to its case.
      auto error = co_await next_incoming_error(*b);
      EXPECT_NE(error.error.find(c.error_part), std::string::npos) << c.name << ": " << error.error;
      EXPECT_EQ(error.local_addr, addr_b) << c.name;
      raw->reset();
    }
    // The old connection still carries streams, and new ones still come in.
    asio::co_spawn(strand, echo_server(good.listener), asio::detached);
    auto s = co_await must(good.dialer->open_stream());
    (void)co_await s->write(as_bytes("still here"));
    (void)co_await s->close_write();
    auto back = co_await read_to_end(*s, 100);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(to_string(*back), "still here");
    auto again = co_await connect(*a, *b, addr_b);
    EXPECT_FALSE(again.listener->is_closed());
  }());
}

TEST_F(TcpTransportTest, AStalledReaderBlocksOnlyItsOwnConnection) {
  auto a = make_tcp();
  auto b = make_tcp();
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b, kLoopback);
    auto stalled = co_await connect(*a, *b, addr_b);
    // A second connection between the same two transports: dialling again does not reuse the
    // first.
    auto healthy = co_await connect(*a, *b, addr_b);
    // b accepts a stream on the stalled connection and never reads it.
    auto accepted = spawn(strand, stalled.listener->accept_stream());
    auto s = co_await must(stalled.dialer->open_stream());
    Bytes lots = random_bytes(8 << 20, 3);
    auto writing = spawn(strand, s->write(lots));
    // Long enough for the write to fill whatever windows and buffers there are, so that it is
    // really blocked when checked.
    co_await sleep_for(300ms);
    EXPECT_FALSE(writing->ready()) << "8 MiB cannot fit in the windows of a reader that never reads";

    // Meanwhile the other connection works.
    asio::co_spawn(strand, echo_server(healthy.listener), asio::detached);
    auto h = co_await must(healthy.dialer->open_stream());
    (void)co_await h->write(as_bytes("ok"));
    (void)co_await h->close_write();
    auto back = co_await read_to_end(*h, 10);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(to_string(*back), "ok");

    // Closing the stalled connection ends the blocked write with an error.
    stalled.dialer->close();
    // Returns only because the close ended the write; the stream's reader would never have made
    // room.
    auto written = co_await writing->get();
    EXPECT_FALSE(written);
    EXPECT_TRUE(stalled.dialer->is_closed());
    EXPECT_FALSE(healthy.dialer->is_closed());
    (void)co_await accepted->get();
  }());
}

TEST_F(TcpTransportTest, ListeningReportsAddressesAndRefusesATakenPort) {
  auto a = make_tcp();
  auto b = make_tcp();
  run([&]() -> Task<void> {
    Multiaddr addr = co_await listen_on(*a, kLoopback);
    // `addr` holds the port a was really given, and the failure must come back from listen()
    // itself, not as a later event.
    auto again = b->listen(addr);
    EXPECT_FALSE(again) << "no port reuse: a second listener on a taken port must fail";
    EXPECT_FALSE(a->listen(maddr("/ip4/127.0.0.1/udp/0/quic-v1")));

    // 0.0.0.0 yields one address per interface address, loopback among them.
    auto any = a->listen(maddr("/ip4/0.0.0.0/tcp/0"));
    CO_ASSERT_TRUE(any);
    bool saw_loopback = false;
    // Ends once 200 ms pass without an event, so every address has been seen without knowing how
    // many interfaces there are.
    while (auto ev = co_await next_event_within(*a, 200ms)) {
      if (auto* na = std::get_if<transport_event::NewAddress>(&*ev)) {
        // Holds because listen_on already took the first listener's address event; a leftover one
        // would carry another id.
        EXPECT_EQ(na->listener, *any);
        EXPECT_NE(tcp_port_of(na->address), 0);
        saw_loopback |= na->address.to_string().starts_with("/ip4/127.0.0.1/tcp/");
      }
    }
    EXPECT_TRUE(saw_loopback);
  }());
}

TEST_F(TcpTransportTest, DialFailuresAreReportedAtOnce) {
  auto a = make_tcp();
  run([&]() -> Task<void> {
    auto closed_port = co_await a->dial(maddr("/ip4/127.0.0.1/tcp/1"), std::nullopt);
    EXPECT_FALSE(closed_port);
    auto unspecified = co_await a->dial(maddr("/ip4/0.0.0.0/tcp/4001"), std::nullopt);
    EXPECT_FALSE(unspecified);
    auto quic = co_await a->dial(maddr("/ip4/127.0.0.1/udp/4001/quic-v1"), std::nullopt);
    EXPECT_FALSE(quic);
  }());
}

TEST_F(TcpTransportTest, ClosingTheTransportEndsListenersAndConnections) {
  auto a = make_tcp();
  auto b = make_tcp();
  run([&]() -> Task<void> {
    Multiaddr addr_b = co_await listen_on(*b, kLoopback);
    auto pair = co_await connect(*a, *b, addr_b);
    b->close();
    bool listener_closed = false;
    // Ends only when next_event yields nothing, so a closed transport must first hand out its
    // remaining events and then signal the end.
    while (auto ev = co_await b->next_event()) {
      listener_closed |= std::holds_alternative<transport_event::ListenerClosed>(*ev);
    }
    EXPECT_TRUE(listener_closed);
    EXPECT_TRUE(pair.listener->is_closed());
    // The remote side learns of it too.
    auto accepted = co_await pair.dialer->accept_stream();
    EXPECT_FALSE(accepted);
    auto refused = co_await a->dial(addr_b, std::nullopt);
    EXPECT_FALSE(refused);
  }());
}

}  // namespace
}  // namespace p2p::test
