#pragma once
// Yamux sessions over an in-memory channel: a dialer/listener pair, and a
// raw end that speaks frames by hand for feeding a session bad input.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/yamux/yamux.hpp"
#include "libp2p/yamux/yamux_frame.hpp"
#include "support/memory_pipe.hpp"

namespace p2p::yamux::testing {

inline SessionInfo test_session_info(Direction direction, std::uint8_t key_byte) {
  PublicKey key(KeyType::Ed25519, Bytes(32, key_byte));
  return SessionInfo{PeerId::from_public_key(key), key, Multiaddr{}, Multiaddr{}, direction};
}

// Bytes 0..n-1 of a pattern that shows misplaced or lost bytes.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 65536) & 0xff);
  return b;
}

// Runs `body` on the io_context, then `cleanup`, and runs until every
// coroutine has ended. Fails the test if that takes unreasonably long.
inline void run_scenario(asio::io_context& io, std::function<Task<void>()> body, std::function<Task<void>()> cleanup) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await body();
    finished = true;
    co_await cleanup();
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(finished) << "scenario did not finish";
  EXPECT_TRUE(io.stopped()) << "coroutines were still running after the scenario";
}

struct SessionPair {
  explicit SessionPair(Config config = {}) {
    auto [a, b] = p2p::testing::memory_pipe(io.get_executor());
    dialer = make_connection(io.get_executor(), a, test_session_info(Direction::Outbound, 1), config);
    listener = make_connection(io.get_executor(), b, test_session_info(Direction::Inbound, 2), config);
  }
  void run(std::function<Task<void>()> body) {
    run_scenario(io, std::move(body), [this]() -> Task<void> {
      if (dialer) dialer->close();
      if (listener) listener->close();
      co_return;
    });
  }

  asio::io_context io;
  ConnectionPtr dialer;
  ConnectionPtr listener;
};

struct Frame {
  FrameHeader header;
  Bytes body;
};

// The far end of a session's channel, driven frame by frame.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<p2p::testing::MemoryStream> end) : end_(std::move(end)) {}

  Task<Result<void>> send(FrameHeader h, ByteView body = {}) {
    auto head = encode_header(h);
    Bytes frame(head.begin(), head.end());
    frame.insert(frame.end(), body.begin(), body.end());
    co_return co_await end_->write(frame);
  }
  Task<Result<void>> send_raw(ByteView bytes) { co_return co_await end_->write(bytes); }
  Task<Result<void>> close_write() { co_return co_await end_->close_write(); }

  // The next frame the session sent; its pings are answered on the way. An
  // error at the end of the channel.
  Task<Result<Frame>> next_frame() {
    for (;;) {
      std::array<std::uint8_t, kHeaderSize> head{};
      auto r = co_await read_exact(*end_, head);
      if (!r) co_return r.error();
      auto h = decode_header(head);
      if (!h) co_return h.error();
      Frame f{*h, {}};
      if (h->type == FrameType::Data) {
        if (h->length > 16 * 1024 * 1024) co_return Error{"oversized frame from the session"};
        f.body.resize(h->length);
        auto rb = co_await read_exact(*end_, f.body);
        if (!rb) co_return rb.error();
      }
      if (h->type == FrameType::Ping && h->has(flags::kSyn)) {
        // After our own end of the channel there is nothing to answer with.
        auto pong = co_await send(FrameHeader{FrameType::Ping, flags::kAck, 0, h->length});
        (void)pong;
        continue;
      }
      co_return f;
    }
  }
  // Frames until (and including) the first of `type`; error if the channel ends first.
  Task<Result<Frame>> frame_of_type(FrameType type) {
    for (;;) {
      auto f = co_await next_frame();
      if (!f || f->header.type == type) co_return f;
    }
  }

 private:
  std::shared_ptr<p2p::testing::MemoryStream> end_;
};

// A listener session on one end of a pipe and a raw dialer on the other.
struct RawSession {
  explicit RawSession(Config config = {}) : raw(nullptr) {
    auto [a, b] = p2p::testing::memory_pipe(io.get_executor());
    raw = RawPeer(a);
    raw_end = a;
    session = make_connection(io.get_executor(), b, test_session_info(Direction::Inbound, 2), config);
  }
  void run(std::function<Task<void>()> body) {
    run_scenario(io, std::move(body), [this]() -> Task<void> {
      if (session) session->close();
      auto r = co_await raw_end->close_write();
      (void)r;
    });
  }

  asio::io_context io;
  RawPeer raw;
  std::shared_ptr<p2p::testing::MemoryStream> raw_end;
  ConnectionPtr session;
};

}  // namespace p2p::yamux::testing
