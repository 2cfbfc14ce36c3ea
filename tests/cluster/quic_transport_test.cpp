/*
 * Covers the choice of cluster transport, from the text a user gives to a transport that listens.
 * Parsing yields a variant holding either the type or an error text, and the type then decides the
 * listen address. The last test builds a QUIC transport on a real io_context and opens it on
 * loopback.
 */
#include <gtest/gtest.h>

#include "cluster/quic_transport.hpp"

namespace corvane {
namespace {

TEST(TransportTypeTest, ReadsEverySpellingInAnyCase) {
  const std::pair<const char*, TransportType> accepted[] = {
      {"quic", TransportType::Quic},      {"QUIC", TransportType::Quic},         {"Quic-Only", TransportType::Quic},
      {"tcp", TransportType::Tcp},        {"Tcp-Only", TransportType::Tcp},      {"dual", TransportType::Dual},
      {"Dual-Stack", TransportType::Dual}, {"BOTH", TransportType::Dual},
  };
  for (auto [text, type] : accepted) {
    auto parsed = parse_transport_type(text);
    ASSERT_TRUE(std::holds_alternative<TransportType>(parsed)) << text;
    EXPECT_EQ(std::get<TransportType>(parsed), type) << text;
  }
}

TEST(TransportTypeTest, RefusesOtherTextsWithTheInputAsGiven) {
  // Input is neither trimmed nor matched by prefix, so a stray space or newline is enough for a
  // refusal. The dotted capital İ is not ASCII and must not be folded to a plain i.
  for (const char* text : {"", " quic", "tcp ", "udp", "QUİC", "quic\n"}) {
    auto parsed = parse_transport_type(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed),
              std::string("Unknown transport type: ") + text + ". Use 'quic', 'tcp', or 'dual'");
  }
}

TEST(TransportTypeTest, ListenAddresses) {
  EXPECT_EQ(get_listen_address(TransportType::Quic, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
  // A single address cannot express both transports, so Dual yields the QUIC one here; the pair
  // comes from get_dual_listen_addresses, QUIC first and TCP second.
  EXPECT_EQ(get_listen_address(TransportType::Dual, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
  EXPECT_EQ(get_listen_address(TransportType::Tcp, 4001), "/ip4/0.0.0.0/tcp/4001");
  auto dual = get_dual_listen_addresses(4001);
  EXPECT_EQ(dual[0], "/ip4/0.0.0.0/udp/4001/quic-v1");
  EXPECT_EQ(dual[1], "/ip4/0.0.0.0/tcp/4001");
  // Port 0 is passed through unchanged, which leaves the choice of a free port to the system.
  EXPECT_EQ(get_listen_address(TransportType::Quic, 0), "/ip4/0.0.0.0/udp/0/quic-v1");
}

TEST(TransportErrorTest, DisplayForms) {
  EXPECT_EQ((TransportError{TransportError::Kind::QuicConfig, "m"}).to_string(), "QUIC config error: m");
  EXPECT_EQ((TransportError{TransportError::Kind::TcpConfig, "m"}).to_string(), "TCP config error: m");
  EXPECT_EQ((TransportError{TransportError::Kind::NoiseConfig, "m"}).to_string(), "Noise config error: m");
}

TEST(CreateTransportTest, QuicTransportListensOnLoopback) {
  asio::io_context io;
  auto key = p2p::KeyPair::generate_ed25519();
  auto made = create_transport(io.get_executor(), key, TransportType::Quic);
  ASSERT_TRUE(std::holds_alternative<p2p::TransportPtr>(made));
  // A reference into the variant, so `made` has to stay alive while the transport is used.
  auto& transport = std::get<p2p::TransportPtr>(made);
  EXPECT_TRUE(transport->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")));
  // Port 0 keeps parallel test runs from colliding on a fixed port.
  EXPECT_TRUE(transport->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
  transport->close();
  // Nothing has run on the io_context until now; this gives handlers left by listen and close up
  // to 50 ms to finish.
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace corvane
