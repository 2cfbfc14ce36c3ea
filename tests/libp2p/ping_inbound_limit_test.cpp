// The ping behaviour bounds the ping streams a remote keeps open at once.
// The bound is per connection: a peer holding several connections to us (a
// load balancer, a restarted client whose old connection lingers, a bench
// with few identities) has each of them pinged and answered on its own.

#include <gtest/gtest.h>

#include "libp2p/net/multistream.hpp"
#include "libp2p/net/stream_io.hpp"
#include "support/quic_node.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// One ping on an open stream: 32 bytes out, the same 32 back.
Task<bool> ping_on(Stream& stream, std::uint8_t fill) {
  std::array<std::uint8_t, ping::kPayloadSize> payload{}, answer{};
  payload.fill(fill);
  if (!co_await stream.write(payload)) co_return false;
  if (!co_await read_exact(stream, answer)) co_return false;
  co_return answer == payload;
}

TEST(PingInboundLimitTest, EachConnectionOfOnePeerGetsItsOwnPingStreams) {
  asio::io_context io;
  Executor ex = asio::make_strand(io);
  auto node = testing::make_quic_node(ex);
  ASSERT_TRUE(node);
  auto client = QuicTransport::create(ex, KeyPair::generate_ed25519());
  ASSERT_TRUE(client);

  constexpr int kConnections = 3;
  const std::size_t per_connection = ping::Config{}.max_inbound_streams_per_connection;
  std::vector<ConnectionPtr> connections;
  std::vector<StreamPtr> streams;  // per_connection on each connection, all held open
  int first_round = 0, second_round = 0;
  bool done = false;
  asio::co_spawn(ex, [&]() -> Task<void> {
    EXPECT_TRUE(node->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
    while (node->swarm().listen_addresses().empty()) co_await sleep_for(5ms);
    const Multiaddr target = node->swarm().listen_addresses()[0].with_p2p(node->swarm().local_peer_id());
    const std::vector<std::string> protocols{std::string(ping::kProtocol)};
    for (int c = 0; c < kConnections; ++c) {
      auto connection = co_await (*client)->dial(target, std::nullopt);
      EXPECT_TRUE(connection) << (connection ? "" : connection.error_message());
      if (!connection) break;
      connections.push_back(*connection);
      for (std::size_t s = 0; s < per_connection; ++s) {
        auto stream = co_await (*connection)->open_stream();
        if (!stream) continue;
        if (!co_await multistream::select_outbound(**stream, protocols)) continue;
        if (co_await ping_on(**stream, static_cast<std::uint8_t>(streams.size()))) ++first_round;
        streams.push_back(*stream);
      }
    }
    // Every stream is still being answered while all are open together.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (co_await ping_on(*streams[i], static_cast<std::uint8_t>(0x80 + i))) ++second_round;
    }
    done = true;
  }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(20ms);
    while (node->try_next_event()) {
    }
  }
  ASSERT_TRUE(done) << "the pings did not finish within 20 s";
  const int expected = static_cast<int>(kConnections * per_connection);
  EXPECT_EQ(first_round, expected);
  EXPECT_EQ(second_round, expected);

  for (auto& s : streams) s->reset();
  for (auto& c : connections) c->close();
  node->close();
  (*client)->close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace p2p
