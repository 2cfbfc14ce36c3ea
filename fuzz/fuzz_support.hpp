#pragma once
// Helpers shared by the fuzz targets: an invariant check that aborts (so that
// libFuzzer keeps the input), a reader of the input in pieces, and a stream
// that a coroutine under test reads the input from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "support/memory_pipe.hpp"

namespace fuzzing {

inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Takes the input apart from the front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  p2p::ByteView take(std::size_t n) {
    n = std::min(n, rest_.size());
    p2p::ByteView out = rest_.subspan(0, n);
    rest_ = rest_.subspan(n);
    return out;
  }
  p2p::ByteView rest() {
    p2p::ByteView out = rest_;
    rest_ = {};
    return out;
  }

 private:
  p2p::ByteView rest_;
};

inline std::string_view as_text(p2p::ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes `bytes` into `to` in pieces of `piece` bytes (all at once when 0),
// letting the reader run between the pieces, then ends the direction.
inline p2p::Task<void> feed(std::shared_ptr<p2p::testing::MemoryStream> to, p2p::ByteView bytes, std::size_t piece) {
  if (piece == 0) piece = bytes.size();
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    auto w = co_await to->write(bytes.subspan(0, n));
    if (!w) co_return;
    bytes = bytes.subspan(n);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  (void)co_await to->close_write();
}

// Runs `body` and `feeder` side by side on `io` until both have ended.
inline void run_both(asio::io_context& io, p2p::Task<void> body, p2p::Task<void> feeder) {
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, std::move(body), rethrow);
  asio::co_spawn(io, std::move(feeder), rethrow);
  io.run();
  io.restart();
}

}  // namespace fuzzing
