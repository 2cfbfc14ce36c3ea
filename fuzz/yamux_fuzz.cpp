// Feeds arbitrary bytes to the Yamux frame header decoder, and to a whole
// Yamux session as the bytes its remote sends over the secured channel. The
// session accepts the streams the remote opens, reads them (and echoes what
// it read when the input asks), and may open a stream of its own and write to
// it, so that stream opening, data, window updates, resets, pings and
// go-aways all meet live state. Beyond crashes and sanitizer reports it
// checks that every header re-encodes to its bytes, that the session ends
// once the remote's bytes end, and that no stream delivers more data than
// the remote sent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/yamux/yamux.hpp"
#include "libp2p/yamux/yamux_frame.hpp"

namespace {

using fuzzing::require;
using namespace p2p::yamux;

void check_headers(p2p::ByteView bytes) {
  while (bytes.size() >= kHeaderSize) {
    auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize));
    if (header) {
      auto encoded = encode_header(*header);
      require(std::equal(encoded.begin(), encoded.end(), bytes.begin()), "header does not re-encode to its bytes");
      (void)goaway_cause(header->length);
    } else {
      require(!header.error_message().empty(), "header error without text");
    }
    bytes = bytes.subspan(kHeaderSize);
  }
}

SessionInfo session_info(p2p::Direction direction) {
  p2p::PublicKey key(p2p::KeyType::Ed25519, p2p::Bytes(32, 3));
  return SessionInfo{p2p::PeerId::from_public_key(key), key, p2p::Multiaddr{}, p2p::Multiaddr{}, direction};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_headers(p2p::ByteView(data, size));

  fuzzing::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::size_t piece = in.byte() % 64;  // 0: all at once
  const p2p::Direction direction = (control & 1) ? p2p::Direction::Outbound : p2p::Direction::Inbound;
  const bool open_own = (control & 2) != 0;
  const bool echo = (control & 4) != 0;
  const std::size_t read_size = std::size_t{1} << ((control >> 3) & 15);
  const p2p::ByteView remote_bytes = in.rest();

  Config config;
  config.keep_alive_interval = std::chrono::milliseconds(0);
  config.ping_timeout = std::chrono::milliseconds(2000);
  config.max_streams = 8;
  config.max_frame_body = 1024;

  asio::io_context io;
  auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
  p2p::ConnectionPtr connection = make_connection(io.get_executor(), local, session_info(direction), config);
  std::size_t delivered = 0;
  bool accept_ended = false;

  auto serve_stream = [&](p2p::StreamPtr stream) -> p2p::Task<void> {
    std::vector<std::uint8_t> buf(read_size);
    while (true) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) break;
      delivered += *n;
      if (echo) {
        auto w = co_await stream->write(p2p::ByteView(buf.data(), *n));
        if (!w) break;
      }
    }
    (void)co_await stream->close_write();
  };
  auto run = [&]() -> p2p::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    if (open_own) {
      auto own = co_await connection->open_stream();
      if (own) {
        p2p::StreamPtr stream = *own;
        asio::co_spawn(executor, [stream]() -> p2p::Task<void> {
          p2p::Bytes payload(4000, 0x61);
          (void)co_await stream->write(payload);
          (void)co_await stream->close_write();
          std::uint8_t buf[512];
          while (true) {
            auto n = co_await stream->read_some(buf);
            if (!n || *n == 0) break;
          }
        }, asio::detached);
      }
    }
    while (true) {
      auto stream = co_await connection->accept_stream();
      if (!stream) break;
      asio::co_spawn(executor, serve_stream(*stream), asio::detached);
    }
    accept_ended = true;
  };
  fuzzing::run_both(io, run(), fuzzing::feed(remote, remote_bytes, piece));
  require(accept_ended, "session still accepting after the remote ended");
  require(connection->is_closed(), "session open after the remote ended");
  require(delivered <= remote_bytes.size(), "streams delivered more than the remote sent");
  return 0;
}
