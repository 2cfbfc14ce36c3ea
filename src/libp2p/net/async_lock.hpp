#pragma once
// A lock for coroutines on one strand, held across co_await: writers of a
// byte channel take it so that their frames reach the wire whole and in the
// order of their nonces.

#include <utility>

#include "libp2p/core/async.hpp"

namespace p2p {

class AsyncLock {
 public:
  explicit AsyncLock(const Executor& ex) : signal_(ex) {}

  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  Task<Guard> lock() {
    while (locked_) co_await signal_.wait();
    locked_ = true;
    co_return Guard(this);
  }

 private:
  void unlock() {
    locked_ = false;
    signal_.notify();
  }

  AsyncSignal signal_;
  bool locked_ = false;
};

}  // namespace p2p
