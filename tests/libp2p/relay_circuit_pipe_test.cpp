/*
 * Runs the relay's CircuitPipe between in-memory streams and checks how circuits carry data and
 * how they end. Circuit builds two pipes, gives the relay one end of each and keeps the others as
 * source and target. Each test first spawns its coroutines and then calls io.run(), which does all
 * the work on the test's own thread, so the results are read only after it returns. A clean finish
 * gives a successful result, while a limit, a reset or an abort gives an error that says why.
 */
#include <gtest/gtest.h>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/relay/circuit_pipe.hpp"
#include "support/memory_pipe.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using testing::memory_pipe;

// Multiplying by 7, an odd number, makes the bytes repeat only after 256 positions, so lost or
// shifted data shows. pattern(3, 1) is 1, 8, 15; another seed tells the directions apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A source and a target talking through a pipe: `source` and `target` are
// their ends, the relay holds the other two.
struct Circuit {
  // The spawned coroutine writes through this, so a Circuit must stay where it is until io.run()
  // has returned. Nothing runs before then, which leaves the tests time to add their own
  // coroutines.
  explicit Circuit(asio::io_context& io, PipeLimits limits) {
    auto [s, relay_src] = memory_pipe(io.get_executor());
    auto [relay_dst, t] = memory_pipe(io.get_executor());
    source = s;
    target = t;
    pipe = CircuitPipe::create(io.get_executor(), relay_src, relay_dst, limits);
    asio::co_spawn(io, [this]() -> Task<void> { result = co_await pipe->run(); }, asio::detached);
  }
  StreamPtr source, target;
  std::shared_ptr<CircuitPipe> pipe;
  // Empty until run() on the pipe has finished, so a set value also shows that the circuit ended.
  std::optional<Result<void>> result;
};

// Writes `data`, ends its side, then reads everything the other end sends.
Task<void> talk(StreamPtr s, Bytes data, Result<Bytes>& received) {
  // A failed write is not reported here; it shows in what the other end received.
  if (!data.empty()) (void)co_await s->write(data);
  (void)co_await s->close_write();
  received = co_await read_to_end(*s, 1 << 20);
}

TEST(RelayCircuitPipeTest, CarriesBytesBothWaysAndEndsCleanly) {
  asio::io_context io;
  // The limit counts for each direction by itself: 100000 and 70000 bytes are each below 131072,
  // though their sum of 170000 is not.
  Circuit c(io, {120s, 131072});
  Bytes up = pattern(100000, 1), down = pattern(70000, 2);
  Result<Bytes> at_target = Error{"not run"}, at_source = Error{"not run"};
  asio::co_spawn(io, talk(c.source, up, at_source), asio::detached);
  asio::co_spawn(io, talk(c.target, down, at_target), asio::detached);
  // Returns once no work is left. A duration timer still armed after the circuit ended would hold
  // it for the rest of the 120 seconds.
  io.run();
  ASSERT_TRUE(at_target) << at_target.error_message();
  ASSERT_TRUE(at_source) << at_source.error_message();
  EXPECT_EQ(*at_target, up);
  EXPECT_EQ(*at_source, down);
  ASSERT_TRUE(c.result);
  EXPECT_TRUE(*c.result) << c.result->error_message();
  EXPECT_EQ(c.pipe->bytes_to_dst(), up.size());
  EXPECT_EQ(c.pipe->bytes_to_src(), down.size());
}

TEST(RelayCircuitPipeTest, OneSideEndingLeavesTheOtherDirectionOpen) {
  asio::io_context io;
  // A data limit of 0 means none, as the 5000 bytes coming back show.
  Circuit c(io, {120s, 0});
  Result<Bytes> at_target = Error{"not run"};
  Result<Bytes> at_source = Error{"not run"};
  // The source sends nothing and ends at once; the target answers after it
  // has seen that end, which it could not if the circuit had closed.
  asio::co_spawn(io, talk(c.source, {}, at_source), asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    at_target = co_await read_to_end(*c.target, 1024);
    Bytes reply = pattern(5000, 3);
    (void)co_await c.target->write(reply);
    (void)co_await c.target->close_write();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(at_target);
  EXPECT_TRUE(at_target->empty());
  ASSERT_TRUE(at_source) << at_source.error_message();
  EXPECT_EQ(*at_source, pattern(5000, 3));
  EXPECT_TRUE(*c.result);
}

TEST(RelayCircuitPipeTest, DataLimitPassesExactlyTheLimitThenCutsBothSides) {
  asio::io_context io;
  Circuit c(io, {120s, 1000});
  Bytes sent = pattern(1000, 4);
  Result<void> at_limit = Error{"not run"};
  std::uint64_t forwarded_at_limit = 0;
  // These begin as successes, so the checks for failure below can pass only if the reads really
  // ran and failed.
  Result<std::size_t> source_after = std::size_t{0}, target_after = std::size_t{0};
  asio::co_spawn(io, [&]() -> Task<void> {
    // The whole allowance arrives and the circuit stays up.
    (void)co_await c.source->write(sent);
    Bytes got(sent.size());
    at_limit = co_await read_exact(*c.target, got);
    if (got != sent) at_limit = Error{"wrong bytes"};
    // Noted before the extra byte is sent, to pin the count at the moment the allowance is just
    // used up.
    forwarded_at_limit = c.pipe->bytes_to_dst();
    // The answer direction has its own allowance.
    Bytes answer = pattern(1000, 5);
    (void)co_await c.target->write(answer);
    Bytes back(answer.size());
    (void)co_await read_exact(*c.source, back);
    // One byte more cuts both sides.
    Bytes one{0x42};
    (void)co_await c.source->write(one);
    std::uint8_t b;
    target_after = co_await c.target->read_some(std::span<std::uint8_t>(&b, 1));
    source_after = co_await c.source->read_some(std::span<std::uint8_t>(&b, 1));
  }, asio::detached);
  io.run();
  EXPECT_TRUE(at_limit) << at_limit.error_message();
  EXPECT_EQ(forwarded_at_limit, 1000u);
  EXPECT_EQ(c.pipe->bytes_to_src(), 1000u);
  EXPECT_FALSE(target_after);  // reset, not a clean end
  EXPECT_FALSE(source_after);
  ASSERT_TRUE(c.result);
  ASSERT_FALSE(*c.result);
  EXPECT_EQ(c.result->error_message(), "circuit data limit reached");
}

TEST(RelayCircuitPipeTest, DurationLimitCutsAnIdleCircuit) {
  asio::io_context io;
  // No data limit and no traffic, so only the 50 ms timer can end this circuit, and the pending
  // read must fail with it.
  Circuit c(io, {50ms, 0});
  Result<std::size_t> at_target = std::size_t{0};
  asio::co_spawn(io, [&]() -> Task<void> {
    std::uint8_t b;
    at_target = co_await c.target->read_some(std::span<std::uint8_t>(&b, 1));
  }, asio::detached);
  io.run();
  EXPECT_FALSE(at_target);
  ASSERT_TRUE(c.result);
  ASSERT_FALSE(*c.result);
  EXPECT_EQ(c.result->error_message(), "circuit duration limit reached");
}

TEST(RelayCircuitPipeTest, AResetOnOneSideResetsTheOther) {
  asio::io_context io;
  Circuit c(io, {120s, 0});
  Result<std::size_t> at_source = std::size_t{0};
  asio::co_spawn(io, [&]() -> Task<void> {
    std::uint8_t b;
    at_source = co_await c.source->read_some(std::span<std::uint8_t>(&b, 1));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    // The delay lets the pipe start reading first, so the reset meets a circuit that is already
    // running.
    co_await sleep_for(10ms);
    c.target->reset();
  }, asio::detached);
  io.run();
  EXPECT_FALSE(at_source);
  ASSERT_TRUE(c.result);
  ASSERT_FALSE(*c.result);
  // The message must name the side that failed, although the error was seen at the source.
  EXPECT_NE(c.result->error_message().find("target"), std::string::npos) << c.result->error_message();
}

TEST(RelayCircuitPipeTest, AbortEndsTheCircuitWithItsReason) {
  asio::io_context io;
  Circuit c(io, {120s, 0});
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await sleep_for(10ms);
    c.pipe->abort("relay shutting down");
  }, asio::detached);
  io.run();
  ASSERT_TRUE(c.result);
  ASSERT_FALSE(*c.result);
  // The text given to abort() must come back unchanged as the error of run().
  EXPECT_EQ(c.result->error_message(), "relay shutting down");
}

}  // namespace
}  // namespace p2p::relay
