/*
 * Copies bytes between two streams with two detached coroutines, one per direction, while run()
 * waits on signal_ for the end. finished_ is the shared stop flag: the second clean end or fail()
 * sets it and then notifies run(). The copies test it again after their awaits, because the other
 * direction, abort() or the deadline may have ended the circuit meanwhile.
 */
#include "libp2p/relay/circuit_pipe.hpp"

#include <vector>

namespace p2p::relay {
namespace {

constexpr std::size_t kChunkSize = 16 * 1024;
constexpr const char* kSideName[2] = {"source", "target"};

}  // namespace

std::shared_ptr<CircuitPipe> CircuitPipe::create(const Executor& ex, StreamPtr src, StreamPtr dst,
                                                 PipeLimits limits, Spawner spawn) {
  return std::shared_ptr<CircuitPipe>(new CircuitPipe(ex, std::move(src), std::move(dst), limits, std::move(spawn)));
}

CircuitPipe::CircuitPipe(const Executor& ex, StreamPtr src, StreamPtr dst, PipeLimits limits, Spawner spawn)
    : executor_(ex), spawn_(std::move(spawn)), streams_{std::move(src), std::move(dst)}, limits_(limits),
      signal_(ex) {
  if (!spawn_) {
    spawn_ = [ex = executor_](Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); };
  }
}

// The first reason wins; later calls return at once. The flag and the reason are set before the
// resets, so a copy that a reset wakes sees finished_ and leaves without reporting a second error.
void CircuitPipe::fail(std::string reason) {
  if (finished_) return;
  finished_ = true;
  error_ = std::move(reason);
  for (auto& s : streams_) s->reset();
  signal_.notify();
}

void CircuitPipe::abort(std::string reason) { fail(std::move(reason)); }

Task<Result<void>> CircuitPipe::run() {
  auto self = shared_from_this();
  spawn_(copy(0));
  spawn_(copy(1));
  auto deadline = limits_.max_duration > std::chrono::steady_clock::duration::zero()
                      ? std::chrono::steady_clock::now() + limits_.max_duration
                      : std::chrono::steady_clock::time_point::max();
  // A wake-up alone does not end the loop; finished_ decides. Without a duration limit the
  // deadline is time_point::max().
  while (!finished_) {
    bool woken = co_await signal_.wait_until(deadline);
    if (!woken && !finished_ && std::chrono::steady_clock::now() >= deadline) {
      fail("circuit duration limit reached");
    }
  }
  if (error_) co_return Error{*error_};
  co_return ok_result();
}

// Runs detached; holds the pipe alive until it returns.
Task<void> CircuitPipe::copy(int direction) {
  auto self = shared_from_this();
  Stream& from = *streams_[direction];
  Stream& to = *streams_[1 - direction];
  std::vector<std::uint8_t> buf(kChunkSize);
  const std::string from_name = kSideName[direction];
  const std::string to_name = kSideName[1 - direction];
  while (!finished_) {
    auto n = co_await from.read_some(buf);
    if (finished_) co_return;
    if (!n) {
      fail("reading from the " + from_name + ": " + n.error_message());
      co_return;
    }
    if (*n == 0) {
      auto closed = co_await to.close_write();
      if (finished_) co_return;
      if (!closed) {
        fail("ending the data to the " + to_name + ": " + closed.error_message());
        co_return;
      }
      // After one direction ends, the other keeps copying; the second end lets run() return
      // success.
      if (++ended_directions_ == 2) {
        finished_ = true;
        signal_.notify();
      }
      co_return;
    }
    std::size_t allowed = *n;
    bool over_limit = false;
    if (limits_.max_bytes_per_direction > 0) {
      // forwarded_ grows by at most what is left, so this cannot wrap. With a limit of 100 and 90
      // forwarded, a read of 20 sends 10 and then cuts the circuit, while exactly 100 bytes
      // followed by an end of data succeeds.
      std::uint64_t left = limits_.max_bytes_per_direction - forwarded_[direction];
      if (allowed > left) {
        allowed = static_cast<std::size_t>(left);
        over_limit = true;
      }
    }
    if (allowed > 0) {
      auto written = co_await to.write(ByteView(buf.data(), allowed));
      if (finished_) co_return;
      if (!written) {
        fail("writing to the " + to_name + ": " + written.error_message());
        co_return;
      }
      forwarded_[direction] += allowed;
    }
    if (over_limit) {
      fail("circuit data limit reached");
      co_return;
    }
  }
}

}  // namespace p2p::relay
