// QUIC hole punching: datagrams from the listener's socket towards the
// dialler's address until its connection arrives, or the time-out.
#include <gtest/gtest.h>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/tcp/tcp_transport.hpp"
#include "quic_test_harness.hpp"
#include "datagram_tap.hpp"

namespace p2p::test {
namespace {

// A plain UDP socket standing where the dialler's NAT would be: it counts
// what arrives and from which port.
struct Catcher {
  // Port 0 lets the system choose a free port, which address() reads back. The receive loop runs
  // detached and keeps using this object, so a Catcher has to stay where it was built.
  explicit Catcher(const Executor& ex)
      : socket(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), arrived(ex) {
    asio::co_spawn(ex, receive(), asio::detached);
  }
  ~Catcher() {
    // The error_code overload keeps the destructor from throwing. Closing makes a pending receive
    // finish with an error, which is what ends the loop.
    std::error_code ec;
    socket.close(ec);
  }
  Multiaddr address() const {
    return maddr("/ip4/127.0.0.1/udp/" + std::to_string(socket.local_endpoint().port()) + "/quic-v1");
  }
  Task<void> receive() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // Returns without touching a member, since after the destructor's close the object may
      // already be gone.
      if (ec) co_return;
      sizes.push_back(n);
      ports.push_back(from.port());
      // Signalled after both vectors have grown, so a woken waiter finds the size and the port of
      // the new datagram.
      arrived.notify();
    }
  }
  asio::ip::udp::socket socket;
  AsyncSignal arrived;
  // Entry i here and entry i in ports describe the same datagram.
  std::vector<std::size_t> sizes;
  std::vector<std::uint16_t> ports;
};

class QuicHolePunchTest : public QuicTestBase {};

TEST_F(QuicHolePunchTest, SendsFromTheListenPortUntilThePeerConnects) {
  KeyPair a_key = KeyPair::generate_ed25519();
  auto a = make_transport({}, a_key);
  auto b = make_transport();
  Catcher catcher(strand);
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen_on(*b);
    const PeerId a_id = PeerId::from_public_key(a_key.public_key());
    // Spawned and not awaited, because it finishes only once a connects or 20 seconds pass, and
    // the test has to act in between.
    auto punch = spawn(strand, b->hole_punch(catcher.address(), a_id, 20s));
    // A few datagrams reach the dialler's side, all from b's listen port.
    while (catcher.ports.size() < 3) co_await catcher.arrived.wait();
    // Datagrams arriving at the far side do not complete the punch; only the peer's connection
    // does.
    EXPECT_FALSE(punch->ready());
    for (std::uint16_t port : catcher.ports) EXPECT_EQ(port, port_of(b_addr));
    for (std::size_t size : catcher.sizes) EXPECT_EQ(size, 64u);

    // a dials b: once its connection is in, the punch has done its job.
    auto pair = co_await connect(*a, *b, b_addr);
    // a dials from its own socket and not from the catcher's address, so the punch has to
    // recognise the connection by a_id.
    auto punched = co_await punch->get();
    EXPECT_TRUE(punched) << (punched ? "" : punched.error_message());
    // Counted after the punch has ended, so any datagram sent during the next 400 ms would show up
    // as a difference.
    const std::size_t sent = catcher.ports.size();
    co_await sleep_for(400ms);
    EXPECT_EQ(catcher.ports.size(), sent);  // and it stopped sending
    pair.dialer->close();
  }());
}

TEST_F(QuicHolePunchTest, EndsAtTheTimeOutOrWhenItCannotPunch) {
  auto b = make_transport();
  Catcher catcher(strand);
  // The id of a fresh key that no transport here uses, so no connection can ever end the punch
  // early.
  const PeerId someone = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  run([&]() -> Task<void> {
    // Without a listener there is no socket whose port the remote would dial.
    auto early = co_await b->hole_punch(catcher.address(), someone, 1s);
    CO_ASSERT_FALSE(early);
    EXPECT_NE(early.error_message().find("no QUIC listener"), std::string::npos) << early.error_message();

    co_await listen_on(*b);
    auto other_family = co_await b->hole_punch(maddr("/ip6/::1/udp/4001/quic-v1"), someone, 1s);
    EXPECT_FALSE(other_family);
    auto unspecified = co_await b->hole_punch(maddr("/ip4/0.0.0.0/udp/4001/quic-v1"), someone, 1s);
    EXPECT_FALSE(unspecified);

    auto started = std::chrono::steady_clock::now();
    auto timed_out = co_await b->hole_punch(catcher.address(), someone, 600ms);
    auto took = std::chrono::steady_clock::now() - started;
    CO_ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error_message().find("within the time-out"), std::string::npos) << timed_out.error_message();
    // The lower bound catches a punch that gives up early, and the two datagrams show that it
    // keeps sending instead of trying once.
    EXPECT_GE(took, 600ms);
    EXPECT_GE(catcher.ports.size(), 2u);
  }());
}

TEST_F(QuicHolePunchTest, TheDualTransportPunchesOverQuicOnly) {
  KeyPair key = KeyPair::generate_ed25519();
  // Both halves are built from the same key, so the node has one identity over QUIC and TCP.
  DualTransport dual(strand, make_transport({}, key), TcpTransport::create(strand, *noise::NoiseConfig::create(key)));
  const PeerId someone = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  EXPECT_TRUE(dual.supports_hole_punch(maddr("/ip4/127.0.0.1/udp/4001/quic-v1")));
  EXPECT_FALSE(dual.supports_hole_punch(maddr("/ip4/127.0.0.1/tcp/4001")));
  Catcher catcher(strand);
  run([&]() -> Task<void> {
    // Nothing is listening yet, but the error must speak of missing support and not of a missing
    // listener.
    auto tcp = co_await dual.hole_punch(maddr("/ip4/127.0.0.1/tcp/4001"), someone, 1s);
    CO_ASSERT_FALSE(tcp);
    EXPECT_NE(tcp.error_message().find("not supported"), std::string::npos) << tcp.error_message();
    CO_ASSERT_TRUE(dual.listen(maddr("/ip4/127.0.0.1/udp/0/quic-v1")));
    // Nobody connects, so failure is expected here; the caught datagrams are the proof that the
    // call reached the QUIC half.
    auto quic = co_await dual.hole_punch(catcher.address(), someone, 300ms);
    EXPECT_FALSE(quic);
    EXPECT_FALSE(catcher.ports.empty());
  }());
  dual.close();
  settle();
}

}  // namespace
}  // namespace p2p::test
