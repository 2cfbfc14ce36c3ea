/*
 * Races a task against a timer with asio's `||`, which cancels the loser.
 */
#pragma once
// Template part of stream_io.hpp.

#include <asio/experimental/awaitable_operators.hpp>

namespace p2p {

template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  std::error_code ec;
  auto r = co_await (std::move(task) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  // Index 0 means the task finished first, even if its own result is an error.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Error{"timed out"};
}

}  // namespace p2p
