/*
 * Timed waits built on asio timers, each suspending only the calling coroutine.
 */
#include "libp2p/core/async.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace p2p {

Task<bool> AsyncSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline_timer(timer_.get_executor());
  deadline_timer.expires_at(deadline);
  std::error_code ec1, ec2;
  // The first wait to finish cancels the other. notify() ends the left one by cancelling timer_;
  // redirect_error makes that a normal completion, where an exception would not count as success
  // for ||.
  auto result = co_await (timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
                          deadline_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  co_return result.index() == 0;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace p2p
