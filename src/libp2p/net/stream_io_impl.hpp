#pragma once
// Template part of stream_io.hpp.

#include <memory>
#include <optional>

#include <asio/experimental/as_tuple.hpp>

namespace p2p {

namespace detail {

// What with_timeout's timer shares with the call: the signal that cancels
// the task, and whether the timer got there first.
struct TimeoutState {
  explicit TimeoutState(const Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool finished = false;
  bool expired = false;
};

// Runs the task and leaves its result in `out` (Result has no empty state,
// which a spawned coroutine's value needs).
template <class T>
Task<void> run_into(Task<Result<T>> task, std::optional<Result<T>>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// The task runs as a child coroutine whose cancellation slot the timer (and
// a cancellation of the caller) triggers. This is the same race as
// `task || timer.async_wait()`, but that builds a parallel group and spawns
// both sides, and it runs for most reads of every stream.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::TimeoutState>(executor);
  state->timer.expires_after(timeout);
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || state->finished) return;
    state->expired = true;
    state->cancel.emit(asio::cancellation_type::terminal);
  });
  // A cancellation of the caller reaches the task as well.
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([state](asio::cancellation_type type) {
      if (!state->finished) state->cancel.emit(type);
    });
  }
  std::optional<Result<T>> result;
  auto [failure] = co_await asio::co_spawn(
      executor, detail::run_into(std::move(task), result),
      asio::bind_cancellation_slot(state->cancel.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  state->finished = true;
  if (outer_slot.is_connected()) outer_slot.clear();
  state->timer.cancel();
  if (state->expired) co_return Error{"timed out"};
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace p2p
