#pragma once
// Values that several tasks share, each behind its own lock.
//
// Asio has no asynchronous read-write lock or mutex, and what the cluster
// keeps behind these locks is only ever touched for short, non-blocking steps
// (copy a table answer, push a queued request, bump a counter). So the value
// sits behind a standard lock that is held only while a callback runs, and
// the callback's result is returned by value. A lock therefore never outlives
// the callback: it cannot be held across a co_await (a callback that is
// itself a coroutine is refused at compile time), a suspended task never
// holds one, and an executor thread waits at most for another thread's short
// critical section. Callbacks must not block or take another of these locks.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace corvane {

namespace locked_detail {

template <class R>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

template <class F, class Arg>
using callback_result = std::decay_t<std::invoke_result_t<F, Arg>>;

template <class F, class Arg>
constexpr void check_callback() {
  static_assert(!is_awaitable<callback_result<F, Arg>>::value,
                "a lock must not be held across a suspension point");
}

}  // namespace locked_detail

// Many readers or one writer.
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // Runs `f` on the value under a shared lock and returns its result.
  template <class F>
  auto read(F&& f) const -> locked_detail::callback_result<F, const T&> {
    locked_detail::check_callback<F, const T&>();
    std::shared_lock lock(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }

  // Runs `f` on the value under an exclusive lock and returns its result.
  template <class F>
  auto write(F&& f) -> locked_detail::callback_result<F, T&> {
    locked_detail::check_callback<F, T&>();
    std::unique_lock lock(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }

  // A copy of the value.
  T snapshot() const {
    return read([](const T& value) { return value; });
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// One user at a time.
template <class T>
class MutexLocked {
 public:
  template <class... Args>
  explicit MutexLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexLocked(const MutexLocked&) = delete;
  MutexLocked& operator=(const MutexLocked&) = delete;

  // Runs `f` on the value under the lock and returns its result.
  template <class F>
  auto lock(F&& f) -> locked_detail::callback_result<F, T&> {
    locked_detail::check_callback<F, T&>();
    std::lock_guard guard(mutex_);
    return std::invoke(std::forward<F>(f), value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// The shared forms the coordinator hands out.
template <class T>
using SharedRwLocked = std::shared_ptr<RwLocked<T>>;
template <class T>
using SharedMutexLocked = std::shared_ptr<MutexLocked<T>>;

}  // namespace corvane
