/*
 * Joins two stream ends through one shared state: a byte queue and a write-closed flag per
 * direction, plus a reset flag and a signal common to both. A write appends to the other end's
 * queue and signals; a read waits until it has bytes, a remote close or a reset. run_task() drives
 * a coroutine that uses such streams from an ordinary test function.
 */
#pragma once
// Two Streams joined back to back in memory, for testing protocol framing
// without a transport. Both ends must be used on one executor.

#include <deque>
#include <memory>
#include <utility>

#include "libp2p/net/stream.hpp"

namespace p2p::testing {

class MemoryStream final : public Stream {
 public:
  struct Shared {
    explicit Shared(const Executor& ex) : signal(ex) {}
    std::deque<std::uint8_t> to_a, to_b;
    bool a_closed_write = false, b_closed_write = false, reset = false;
    AsyncSignal signal;
  };

  MemoryStream(std::shared_ptr<Shared> shared, bool is_a) : shared_(std::move(shared)), is_a_(is_a) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto& in = is_a_ ? shared_->to_a : shared_->to_b;
    // This must stay a reference: the loop below rereads it after each wait, and a copy would miss
    // a close that happens meanwhile.
    const bool& remote_closed = is_a_ ? shared_->b_closed_write : shared_->a_closed_write;
    while (in.empty() && !remote_closed && !shared_->reset) co_await shared_->signal.wait();
    // Reset is tested first, so it discards queued bytes, while after a plain close they are still
    // delivered before the zero that marks the end.
    if (shared_->reset) co_return Error{"stream reset"};
    if (in.empty()) co_return std::size_t{0};
    std::size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<void>> write(ByteView data) override {
    if (shared_->reset) co_return Error{"stream reset"};
    if (is_a_ ? shared_->a_closed_write : shared_->b_closed_write) co_return Error{"write after close"};
    auto& out = is_a_ ? shared_->to_b : shared_->to_a;
    out.insert(out.end(), data.begin(), data.end());
    shared_->signal.notify();
    co_return ok_result();
  }
  Task<Result<void>> close_write() override {
    (is_a_ ? shared_->a_closed_write : shared_->b_closed_write) = true;
    shared_->signal.notify();
    co_return ok_result();
  }
  void reset() override {
    shared_->reset = true;
    shared_->signal.notify();
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool is_a_;
};

inline std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> memory_pipe(const Executor& ex) {
  auto shared = std::make_shared<MemoryStream::Shared>(ex);
  return {std::make_shared<MemoryStream>(shared, true), std::make_shared<MemoryStream>(shared, false)};
}

// Runs a coroutine to completion on a fresh io_context and returns its value.
template <class T>
T run_task(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  // run() leaves the context stopped once it is out of work; without a restart the next run_task()
  // on it would return at once.
  io.restart();
  return std::move(*out);
}

}  // namespace p2p::testing
