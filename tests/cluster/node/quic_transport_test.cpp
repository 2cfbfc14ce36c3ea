/*
 * Checks the choice of transport from its text name to live connections on the local machine. The
 * first tests cover parsing, default listen addresses and error texts without any network. The
 * later ones create transports and run their io_context from the test thread, either for a short
 * fixed time or through run_on, which drives a coroutine until it ends or a deadline passes. The
 * dual test ties these together: one node listens on UDP and TCP under the same port number, and a
 * QUIC and a TCP client reach it in turn.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <set>

#include "cluster/node/quic_transport.hpp"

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
  for (const char* text : {"", " quic", "tcp ", "udp", "QUİC", "quic\n"}) {
    auto parsed = parse_transport_type(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed),
              std::string("Unknown transport type: ") + text + ". Use 'quic', 'tcp', or 'dual'");
  }
}

TEST(TransportTypeTest, ListenAddresses) {
  EXPECT_EQ(get_listen_address(TransportType::Quic, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
  // Where a single address is wanted, Dual gives the QUIC one. The TCP address comes only with
  // get_dual_listen_addresses, which puts QUIC first.
  EXPECT_EQ(get_listen_address(TransportType::Dual, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
  EXPECT_EQ(get_listen_address(TransportType::Tcp, 4001), "/ip4/0.0.0.0/tcp/4001");
  auto dual = get_dual_listen_addresses(4001);
  EXPECT_EQ(dual[0], "/ip4/0.0.0.0/udp/4001/quic-v1");
  EXPECT_EQ(dual[1], "/ip4/0.0.0.0/tcp/4001");
  // Port 0 is passed through unchanged, leaving the choice of a port to the system.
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
  auto& transport = std::get<p2p::TransportPtr>(made);
  EXPECT_TRUE(transport->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")));
  EXPECT_TRUE(transport->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
  transport->close();
  // Gives handlers still pending after close() a chance to run while the transport and io exist.
  // It returns early once no work is left.
  io.run_for(std::chrono::milliseconds(50));
}

// Runs `body` on a strand of `io` until it finishes or 20 s pass.
void run_on(asio::io_context& io, const p2p::Executor& strand, std::function<p2p::Task<void>()> body) {
  bool finished = false;
  // The flag is set only if the body runs to its end. An exception from the body is rethrown by
  // the completion handler and so leaves run_one_for in the loop below, reaching the test.
  asio::co_spawn(strand, [&]() -> p2p::Task<void> {
    co_await body();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // The loop waits in slices of 20 ms, so it notices the deadline even when no handler becomes
  // ready.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!finished && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(finished);
}

p2p::TransportPtr must_create(const p2p::Executor& strand, const p2p::KeyPair& key, TransportType type) {
  auto made = create_transport(strand, key, type);
  // ADD_FAILURE records the reason but does not return. The std::get that follows then throws
  // bad_variant_access, so the caller does not go on with a failed result.
  if (auto* e = std::get_if<TransportError>(&made)) ADD_FAILURE() << e->to_string();
  return std::move(std::get<p2p::TransportPtr>(made));
}

// A port that is free for both UDP and TCP on 0.0.0.0 just now.
std::uint16_t free_dual_port(asio::io_context& io) {
  // The system picks a TCP port, and the acceptor holds it while UDP tries to bind the same
  // number. If UDP has it in use, another attempt starts, up to 20. Both sockets close on return,
  // so the port is free only until someone else takes it; 0 means none was found.
  for (int attempt = 0; attempt < 20; ++attempt) {
    asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    const std::uint16_t port = tcp.local_endpoint().port();
    std::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), ec);
    udp.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), ec);
    if (!ec) return port;
  }
  return 0;
}

TEST(CreateTransportTest, DualNodeIsReachableOnBothDefaultAddresses) {
  asio::io_context io;
  // The three transports and the test coroutine share this strand, so their handlers do not run at
  // the same time.
  p2p::Executor strand = asio::make_strand(io);
  auto key = p2p::KeyPair::generate_ed25519();
  const p2p::PeerId id = p2p::PeerId::from_public_key(key.public_key());
  auto dual = must_create(strand, key, TransportType::Dual);
  auto quic_client = must_create(strand, p2p::KeyPair::generate_ed25519(), TransportType::Quic);
  auto tcp_client = must_create(strand, p2p::KeyPair::generate_ed25519(), TransportType::Tcp);
  ASSERT_TRUE(dual && quic_client && tcp_client);
  const std::uint16_t port = free_dual_port(io);
  ASSERT_NE(port, 0);
  const std::string port_text = std::to_string(port);

  run_on(io, strand, [&]() -> p2p::Task<void> {
    std::vector<p2p::ListenerId> ids;
    for (const std::string& text : get_dual_listen_addresses(port)) {
      auto listening = dual->listen(*p2p::Multiaddr::parse(text));
      EXPECT_TRUE(listening) << text << ": " << (listening ? "" : listening.error_message());
      if (listening) ids.push_back(*listening);
    }
    EXPECT_EQ(ids.size(), 2u);
    // Distinct ids let a caller tell the UDP listener from the TCP one, although both belong to
    // one transport.
    if (ids.size() == 2) EXPECT_NE(ids[0], ids[1]);
    // Both sides report their bound addresses, loopback among them.
    std::set<std::string> reported;
    while (!reported.contains("/ip4/127.0.0.1/udp/" + port_text + "/quic-v1") ||
           !reported.contains("/ip4/127.0.0.1/tcp/" + port_text)) {
      auto event = co_await dual->next_event();
      if (!event) break;
      if (auto* a = std::get_if<p2p::transport_event::NewAddress>(&*event)) reported.insert(a->address.to_string());
    }
    EXPECT_TRUE(reported.contains("/ip4/127.0.0.1/tcp/" + port_text));

    // The clients dial one after the other, and each inbound connection is awaited before the next
    // dial, so an Incoming event can be matched to its client.
    for (auto* client : {quic_client.get(), tcp_client.get()}) {
      const std::string target = client == quic_client.get() ? "/ip4/127.0.0.1/udp/" + port_text + "/quic-v1"
                                                             : "/ip4/127.0.0.1/tcp/" + port_text;
      // The /p2p/ part names the peer the client expects to find at this address.
      auto dialled = co_await client->dial(*p2p::Multiaddr::parse(target + "/p2p/" + id.to_base58()), std::nullopt);
      EXPECT_TRUE(dialled) << target << ": " << (dialled ? "" : dialled.error_message());
      // The inbound side arrives through the merged event stream.
      bool incoming = false;
      while (!incoming) {
        auto event = co_await dual->next_event();
        if (!event) break;
        if (auto* in = std::get_if<p2p::transport_event::Incoming>(&*event)) {
          incoming = true;
          // The remote address contains TCP exactly when the TCP client dialled, which shows that
          // the right side of the dual transport took the connection.
          EXPECT_EQ(in->connection->remote_addr().has(p2p::Protocol::Tcp), client == tcp_client.get());
        }
      }
      EXPECT_TRUE(incoming) << target;
    }
    // An address that neither side speaks is refused.
    EXPECT_FALSE(dual->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0")));
    // Closing inside the coroutine keeps these calls on the strand that the transports use.
    dual->close();
    quic_client->close();
    tcp_client->close();
  });
  io.run_for(std::chrono::milliseconds(100));
}

TEST(CreateTransportTest, TcpTransportListensOnItsDefaultAddress) {
  asio::io_context io;
  p2p::Executor strand = asio::make_strand(io);
  auto tcp = must_create(strand, p2p::KeyPair::generate_ed25519(), TransportType::Tcp);
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")));
  EXPECT_FALSE(tcp->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")));
  // Uses the default address with port 0, so the test does not depend on a certain port being
  // free.
  auto listening = tcp->listen(*p2p::Multiaddr::parse(get_listen_address(TransportType::Tcp, 0)));
  EXPECT_TRUE(listening);
  tcp->close();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace corvane
