// Yamux bulk-transfer figures: two sessions joined by an in-memory channel
// that passes buffers without copying them byte by byte, so that the
// figures are the multiplexer's own cost (framing, flow control, the copy
// into and out of stream buffers). One stream, then several in parallel.
//
//   yamux_bench [--mib N]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <asio.hpp>

#include "libp2p/yamux/yamux.hpp"

using namespace p2p;

namespace {

// One direction's queue of written buffers, shared by the two ends.
struct Pipe {
  // The executor given here is the one the signal's waiters resume on, so both ends of a pipe must
  // run there; the fields have no lock.
  explicit Pipe(const Executor& ex) : signal(ex) {}
  std::deque<Bytes> chunks;
  std::size_t offset = 0;  // into chunks.front()
  bool closed = false;
  AsyncSignal signal;
};

// Two ends are joined by crossing their pipes: what one end writes to out_ is the in_ of the
// other.
class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    while (in_->chunks.empty() && !in_->closed) co_await in_->signal.wait();
    // Reached with an empty queue only after closing, so 0 means end of stream. Chunks queued
    // before the close are still delivered first.
    if (in_->chunks.empty()) co_return std::size_t{0};
    Bytes& front = in_->chunks.front();
    // A read never spans two chunks. With a 100-byte chunk and a 12-byte buffer it returns 12 and
    // leaves offset at 12; a larger buffer then gets the other 88 and the chunk is popped.
    std::size_t n = std::min(buf.size(), front.size() - in_->offset);
    std::memcpy(buf.data(), front.data() + in_->offset, n);
    in_->offset += n;
    if (in_->offset == front.size()) {
      in_->chunks.pop_front();
      in_->offset = 0;
    }
    co_return n;
  }
  Task<Result<void>> write(ByteView data) override {
    // The view belongs to the caller, so its bytes are copied into the queue. The queue has no
    // limit and write never waits, which leaves holding back a sender to Yamux flow control.
    out_->chunks.emplace_back(data.begin(), data.end());
    out_->signal.notify();
    co_return ok_result();
  }
  Task<Result<void>> close_write() override {
    out_->closed = true;
    out_->signal.notify();
    co_return ok_result();
  }
  void reset() override {
    // Closes both directions and wakes waiters on both, so neither end stays suspended. Only the
    // incoming queue is cleared; the peer can still read what was already written to it.
    in_->closed = out_->closed = true;
    in_->chunks.clear();
    in_->signal.notify();
    out_->signal.notify();
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// Different key bytes give the two sessions different peer ids without generating keys.
yamux::SessionInfo info(Direction direction, std::uint8_t key_byte) {
  PublicKey key(KeyType::Ed25519, Bytes(32, key_byte));
  return yamux::SessionInfo{PeerId::from_public_key(key), key, Multiaddr{}, Multiaddr{}, direction};
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sends `total` bytes split over `streams` streams from dialer to listener.
void run(std::size_t total, int streams) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto ab = std::make_shared<Pipe>(ex), ba = std::make_shared<Pipe>(ex);
  auto dialer = yamux::make_connection(ex, std::make_shared<PipeEnd>(ba, ab), info(Direction::Outbound, 1));
  auto listener = yamux::make_connection(ex, std::make_shared<PipeEnd>(ab, ba), info(Direction::Inbound, 2));
  const std::size_t per_stream = total / static_cast<std::size_t>(streams);
  // Plain variables are enough, as every coroutine runs on the single thread inside io.run(),
  // which also returns before they go out of scope.
  std::size_t received = 0;
  int finished = 0;
  bool failed = false;

  asio::co_spawn(ex, [&]() -> Task<void> {
    for (int i = 0; i < streams; ++i) {
      auto s = co_await listener->accept_stream();
      if (!s) co_return;
      asio::co_spawn(ex, [&, s = *s]() -> Task<void> {
        Bytes buf(64 * 1024);
        for (;;) {
          auto n = co_await s->read_some(buf);
          if (!n) failed = true;
          if (!n || *n == 0) break;
          received += *n;
        }
        // io.run() returns only when no work is left, so the last stream to end closes both
        // sessions.
        if (++finished == streams) {
          dialer->close();
          listener->close();
        }
      }, asio::detached);
    }
  }, asio::detached);
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto s = co_await dialer->open_stream();
      if (!s) {
        failed = true;
        co_return;
      }
      Bytes chunk(256 * 1024, 0x5a);
      for (std::size_t sent = 0; sent < per_stream; sent += chunk.size()) {
        // The last write is cut to what remains: 1 MiB over 8 streams is 131,072 bytes each, sent
        // as one write of half a chunk.
        auto w = co_await (*s)->write(std::span(chunk.data(), std::min(chunk.size(), per_stream - sent)));
        if (!w) {
          failed = true;
          co_return;
        }
      }
      auto c = co_await (*s)->close_write();
      (void)c;
    }, asio::detached);
  }
  // The coroutines spawned above do not start until io.run(), so opening the streams is timed too.
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double mib = static_cast<double>(received) / (1024.0 * 1024.0);
  // Comparing the byte count also catches a stream that ended early without reporting an error.
  std::printf("%2d stream(s): %8.1f MiB in %6.3f s wall, %6.3f s CPU: %8.1f MiB/s (%8.1f MiB per CPU second)%s\n",
              streams, mib, wall, cpu, mib / wall, mib / cpu, failed || received != per_stream * streams ? "  FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
  }
  std::printf("yamux bulk transfer over an in-memory channel, %zu MiB per run\n", mib);
  for (int streams : {1, 8, 64}) run(mib * 1024 * 1024, streams);
  return 0;
}
