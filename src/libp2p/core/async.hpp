#pragma once
// Coroutine plumbing on asio: the executor type, a wake-up signal and a
// single-consumer queue. Everything of one node runs on one strand, so these
// need no locks; they must only be used from that strand.

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace p2p {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// A level of "something changed" for coroutines that wait on a condition:
//   while (!ready()) co_await signal.wait();
// notify() wakes every waiter; waiters re-check their condition.
class AsyncSignal {
 public:
  explicit AsyncSignal(const Executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  Task<void> wait() {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Waits with a deadline; returns false when the deadline passed first.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Unbounded FIFO with one awaiting consumer; close() ends the consumer's wait
// with nullopt once the queue is drained.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(const Executor& ex) : signal_(ex) {}

  void push(T value) {
    items_.push_back(std::move(value));
    signal_.notify();
  }
  void close() {
    closed_ = true;
    signal_.notify();
  }
  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

  Task<std::optional<T>> pop() {
    while (items_.empty() && !closed_) co_await signal_.wait();
    if (items_.empty()) co_return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    co_return v;
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  AsyncSignal signal_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Sleeps on the current coroutine's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace p2p
