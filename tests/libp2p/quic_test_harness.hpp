/*
 * Lets synchronous gtest bodies use the coroutine API of the transports. run() starts a coroutine
 * on the strand and pumps the io_context on the test's own thread until it completes, so shared
 * state needs no locks. Inside it, spawn() starts side tasks whose results are collected later,
 * and connect() pairs a dial with the listener's next incoming connection. The context is pumped
 * only by run() and settle(), so nothing advances between those calls.
 */
#pragma once
// Runs QUIC transports on a real io_context and real loopback sockets, as
// the node does: everything on one strand, driven by coroutines.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "libp2p/core/async.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/quic/quic_transport.hpp"

// ASSERT_* return from the function, which a coroutine may not do; these
// end the test coroutine instead (co_return of a void expression).
#define CO_ASSERT_TRUE(cond)                                                                                     \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                                  \
  if (static_cast<bool>(cond))                                                                                   \
    ;                                                                                                            \
  else                                                                                                           \
    co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__,    \
                                                "Expected true: " #cond) = ::testing::Message()
// The inner parentheses negate the whole condition: `a && b` becomes `!(a && b)`, not `!a && b`.
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace p2p::test {

using namespace std::chrono_literals;

inline Multiaddr maddr(std::string_view text) {
  auto a = Multiaddr::parse(text);
  if (!a) throw std::invalid_argument(a.error_message());
  return *a;
}

// The standard fixes the output of mt19937, so equal sizes and seeds give equal bytes on every
// platform. Tests rely on this to rebuild a payload.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The result of a coroutine started now and awaited later.
template <class T>
class Spawned {
 public:
  explicit Spawned(const Executor& ex) : signal_(ex) {}
  void set(T value) {
    // The value is stored before the signal, so a waiter that wakes finds it.
    value_.emplace(std::move(value));
    signal_.notify();
  }
  // A value set before the call is returned without waiting. It is moved out, so call this once:
  // ready() stays true afterwards, but a second call would return a moved-from value.
  Task<T> get() {
    while (!value_) co_await signal_.wait();
    co_return std::move(*value_);
  }
  bool ready() const { return value_.has_value(); }

 private:
  AsyncSignal signal_;
  std::optional<T> value_;
};

template <class T>
std::shared_ptr<Spawned<T>> spawn(const Executor& ex, Task<T> task) {
  // The task and the caller share ownership, so the caller may drop its handle while the task is
  // still running.
  auto out = std::make_shared<Spawned<T>>(ex);
  asio::co_spawn(
      ex, [out, t = std::move(task)]() mutable -> Task<void> { out->set(co_await std::move(t)); },
      [](std::exception_ptr e) {
        // A task that throws never calls set(), so a get() on it would wait until run() gives up.
        // Failing the test here shows the cause.
        if (e) ADD_FAILURE() << "spawned task threw";
      });
  return out;
}

class QuicTestBase : public ::testing::Test {
 protected:
  // Declared before the strand that is built from it, and destroyed after it. Members of derived
  // fixtures are destroyed earlier still, so transports kept there go before their context.
  asio::io_context io;
  Executor strand = asio::make_strand(io);

  std::unique_ptr<QuicTransport> make_transport(QuicConfig config = {},
                                                KeyPair key = KeyPair::generate_ed25519()) {
    auto t = QuicTransport::create(strand, key, std::move(config));
    if (!t) throw std::runtime_error(t.error_message());
    return std::move(*t);
  }

  // Runs `task` on the strand until it finishes; fails the test after `limit`.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 30s) {
    // The state is shared with the coroutine because drive() can throw at the deadline, which ends
    // this frame while the task still exists in `io`. The optional lets T have no default
    // constructor.
    auto state = std::make_shared<std::pair<std::optional<T>, std::exception_ptr>>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        strand, [state, t = std::move(task)]() mutable -> Task<void> { state->first.emplace(co_await std::move(t)); },
        [state, done](std::exception_ptr e) {
          state->second = e;
          *done = true;
        });
    drive(*done, limit);
    // After an exception the optional is empty, so this check must come before it is read.
    if (state->second) std::rethrow_exception(state->second);
    return std::move(*state->first);
  }
  // A separate overload is needed because std::optional<void> does not exist; only completion and
  // a possible exception are passed on.
  void run(Task<void> task, std::chrono::milliseconds limit = 30s) {
    auto error = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(strand, std::move(task), [error, done](std::exception_ptr e) {
      *error = e;
      *done = true;
    });
    drive(*done, limit);
    if (*error) std::rethrow_exception(*error);
  }

  // Lets queued work (close packets, cancelled waits) run out.
  void settle(std::chrono::milliseconds d = 50ms) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) io.run_one_for(5ms);
  }

 private:
  // `done` refers to a flag that a handler sets while run_one_for() runs on this same thread. The
  // 20 ms slices bring the loop back to check the flag and the deadline even when no handler is
  // ready.
  void drive(const bool& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    if (!done) throw std::runtime_error("test task did not finish in time");
  }
};

// Listens on `addr` and returns the first reported address.
inline Task<Multiaddr> listen_on(Transport& t, std::string_view addr = "/ip4/127.0.0.1/udp/0/quic-v1") {
  auto id = t.listen(maddr(addr));
  if (!id) throw std::runtime_error(id.error_message());
  // The first event has to be the new address, so call this before anything else produces or
  // consumes events on the transport.
  auto ev = co_await t.next_event();
  if (!ev || !std::holds_alternative<transport_event::NewAddress>(*ev)) throw std::runtime_error("no address event");
  co_return std::get<transport_event::NewAddress>(*ev).address;
}

// The next event, or nullopt when none comes within `wait`.
inline Task<std::optional<TransportEvent>> next_event_within(Transport& t, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  // The operator completes with whichever side finishes first and cancels the other: index 0 is
  // the event, index 1 the timer.
  auto r = co_await (t.next_event() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// The next Incoming connection; IncomingError events fail the test.
inline Task<ConnectionPtr> next_incoming(Transport& t) {
  // Events of other kinds, such as a new address, are consumed and dropped. An error marks the
  // test as failed, but the wait goes on.
  for (;;) {
    auto ev = co_await t.next_event();
    // When no further event can be had, the caller gets a null connection and not an exception.
    if (!ev) co_return nullptr;
    if (auto* in = std::get_if<transport_event::Incoming>(&*ev)) co_return in->connection;
    if (auto* err = std::get_if<transport_event::IncomingError>(&*ev)) ADD_FAILURE() << err->error;
  }
}

// The next IncomingError (failing the test on an Incoming instead).
inline Task<transport_event::IncomingError> next_incoming_error(Transport& t) {
  for (;;) {
    auto ev = co_await t.next_event();
    // Here the end of events throws, since there is no empty error to return.
    if (!ev) throw std::runtime_error("transport closed");
    if (auto* err = std::get_if<transport_event::IncomingError>(&*ev)) co_return *err;
    if (std::holds_alternative<transport_event::Incoming>(*ev)) ADD_FAILURE() << "unexpected inbound connection";
  }
}

struct ConnectedPair {
  ConnectionPtr dialer;
  ConnectionPtr listener;
};

inline Task<ConnectedPair> connect(Transport& from, Transport& to, const Multiaddr& addr,
                                   std::optional<PeerId> expected = std::nullopt) {
  auto ex = co_await asio::this_coro::executor;
  // The dial runs in the background so that this coroutine can take the listener's events
  // meanwhile. The next incoming connection is assumed to belong to this dial, so no other dial to
  // `to` should be under way.
  auto dialed = spawn(ex, from.dial(addr, std::move(expected)));
  ConnectionPtr in = co_await next_incoming(to);
  auto out = co_await dialed->get();
  if (!out) throw std::runtime_error(out.error_message());
  co_return ConnectedPair{*out, in};
}

// Turns a failed result into an exception, which ends the calling coroutine and is rethrown by
// run(), so tests can use the stream without checking it.
inline Task<StreamPtr> must(Task<Result<StreamPtr>> t) {
  auto r = co_await std::move(t);
  if (!r) throw std::runtime_error(r.error_message());
  co_return *r;
}

}  // namespace p2p::test
