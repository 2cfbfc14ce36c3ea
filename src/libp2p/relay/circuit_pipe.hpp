#pragma once
// Joins the source's hop stream and the target's stop stream into one
// relayed connection: bytes are copied both ways, an end of data on one side
// is passed on as an end of data to the other, and the circuit is cut (both
// streams reset) when either side fails, a direction carries more than the
// data limit, the duration limit passes, or the owner aborts it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::relay {

struct PipeLimits {
  std::chrono::steady_clock::duration max_duration{};  // zero: none
  std::uint64_t max_bytes_per_direction = 0;           // zero: none
};

class CircuitPipe : public std::enable_shared_from_this<CircuitPipe> {
 public:
  // Starts the pipe's own tasks (one copy per direction), e.g. Host::spawn.
  using Spawner = std::function<void(Task<void>)>;

  static std::shared_ptr<CircuitPipe> create(const Executor& ex, StreamPtr src, StreamPtr dst, PipeLimits limits,
                                             Spawner spawn = {});

  // Relays until both sides have ended their data (success) or the circuit
  // is cut (an error saying why). Call once.
  Task<Result<void>> run();
  // Cuts the circuit now; run() returns an error with `reason`.
  void abort(std::string reason);

  std::uint64_t bytes_to_dst() const { return forwarded_[0]; }
  std::uint64_t bytes_to_src() const { return forwarded_[1]; }

 private:
  CircuitPipe(const Executor& ex, StreamPtr src, StreamPtr dst, PipeLimits limits, Spawner spawn);
  Task<void> copy(int direction);
  void fail(std::string reason);

  Executor executor_;
  Spawner spawn_;
  std::array<StreamPtr, 2> streams_;  // [0] source, [1] target
  PipeLimits limits_;
  AsyncSignal signal_;
  std::array<std::uint64_t, 2> forwarded_{};  // [0] source to target, [1] back
  int ended_directions_ = 0;
  bool finished_ = false;
  std::optional<std::string> error_;
};

}  // namespace p2p::relay
