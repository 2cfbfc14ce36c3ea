// A peer that answers identify with broken messages: the stream ends with an
// identify error event and the connection carries on (ping still works).
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/identify.pb.h"
#include "support/quic_node.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Answers "/ipfs/id/1.0.0" with fixed bytes and echoes pings.
class ScriptedPeer final : public NetworkBehaviour {
 public:
  struct Event {};
  explicit ScriptedPeer(Bytes answer) : answer_(std::move(answer)) {}
  // The scripted peer reports nothing itself, so the sink is dropped.
  void set_event_sink(EventSink<Event>) {}
  // Lists ping beside the peer itself, so that pings are answered while identify is broken.
  std::vector<NetworkBehaviour*> parts() { return {this, &ping_}; }

  void attach(Host& host) override { host_ = &host; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(identify::kProtocol)}; }
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo&) override {
    // The stream and a copy of the answer are passed as parameters, which live in the coroutine's
    // frame. Captures would be gone with the temporary lambda at the first suspension.
    host_->spawn([](StreamPtr s, Bytes bytes) -> Task<void> {
      co_await s->write(bytes);
      // Ends our side of the stream. With an empty answer this is all the dialer gets to see.
      co_await s->close_write();
    }(std::move(stream), answer_));
  }

 private:
  Bytes answer_;
  Host* host_ = nullptr;
  ping::Behaviour ping_;
};

// framed("") still writes a length of zero and so is a complete, empty message, unlike the Bytes{}
// of the last case.
Bytes framed(const std::string& payload) { return length_prefixed(as_bytes(payload)); }

std::string identify_with_key(ByteView key_protobuf) {
  pb::Identify msg;
  msg.set_protocolversion("x");
  msg.set_publickey(key_protobuf.data(), key_protobuf.size());
  return msg.SerializeAsString();
}

TEST(IdentifyBadInputTest, EachBrokenAnswerIsAnIdentifyErrorAndTheConnectionLives) {
  // A well-formed key that belongs to neither node, so only the comparison with the connection's
  // peer can refuse it.
  auto stranger = KeyPair::generate_ed25519().public_key().to_protobuf();
  Bytes oversize;
  // Only the length is sent, 10485760 bytes announced and none following, so the refusal has to
  // come from the prefix alone.
  varint::append_length(oversize, 10 * 1024 * 1024);
  struct Case {
    const char* name;
    Bytes answer;
    const char* error_part;
  };
  const Case cases[] = {
      {"oversize length", oversize, "exceeds the limit"},
      {"malformed protobuf", framed("\x0a\xff\xff\xff"), "malformed identify message"},
      {"no public key", framed(""), "without a public key"},
      {"someone else's key", framed(identify_with_key(stranger)), "does not match"},
      {"empty stream", Bytes{}, "stream ended"},
  };
  for (const Case& c : cases) {
    // Each case gets its own context and nodes, so an error or ping of one cannot count for the
    // next.
    asio::io_context io;
    Executor ex = asio::make_strand(io);
    auto a = testing::make_quic_node(ex);
    KeyPair b_key = KeyPair::generate_ed25519();
    auto b_transport = QuicTransport::create(ex, b_key);
    ASSERT_TRUE(b_transport);
    ComposedSwarm<ScriptedPeer> b(ex, std::move(*b_transport), b_key, std::make_unique<ScriptedPeer>(c.answer));

    std::optional<identify::event::Error> error;
    bool pinged = false, done = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      EXPECT_TRUE(b.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
      while (b.swarm().listen_addresses().empty()) co_await sleep_for(5ms);
      auto dialled = co_await a->swarm().dial(b.swarm().listen_addresses()[0].with_p2p(b.swarm().local_peer_id()));
      EXPECT_TRUE(dialled);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      // Waits for both events in either order. After 10 seconds it gives up and leaves the verdict
      // to the checks below.
      while ((!error || !pinged) && std::chrono::steady_clock::now() < deadline) {
        while (b.try_next_event()) {
        }
        auto e = a->try_next_event();
        if (!e) {
          co_await sleep_for(5ms);
          continue;
        }
        if (auto* be = std::get_if<testing::TestSwarm::BehaviourEvent>(&*e)) {
          if (auto* ie = std::get_if<identify::Event>(be)) {
            if (auto* err = std::get_if<identify::event::Error>(ie)) error = *err;
          }
          if (auto* pe = std::get_if<ping::Event>(be)) pinged |= std::holds_alternative<std::chrono::microseconds>(pe->result);
        }
      }
      done = true;
    }, asio::detached);
    // Runs one handler at a time so that done is seen promptly, and stops if nothing happens for
    // 20 seconds. The coroutine refers to locals of this loop body and has to end before they do.
    while (!done && io.run_one_for(20s)) {
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->error.find(c.error_part), std::string::npos) << c.name << ": " << error->error;
    EXPECT_TRUE(pinged) << c.name;
    EXPECT_EQ(a->swarm().connection_count(), 1u) << c.name;
    a->close();
    b.close();
    // Gives the closing connections time to finish their work before the nodes and the context are
    // destroyed.
    io.run_for(100ms);
  }
}

}  // namespace
}  // namespace p2p
