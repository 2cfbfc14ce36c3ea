#pragma once
// Runs several coroutines side by side on one executor and waits for all of
// them: the fragments of a job, the shard loads of a request. An exception
// that escapes one of them is rethrown once all have ended.

#include <exception>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>

#include "libp2p/core/async.hpp"

namespace corvane {

inline p2p::Task<void> run_all(p2p::Executor executor, std::vector<p2p::Task<void>> tasks) {
  struct Shared {
    explicit Shared(const p2p::Executor& ex) : finished(ex) {}
    std::size_t running = 0;
    std::exception_ptr first_error;
    p2p::AsyncSignal finished;
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->running = tasks.size();
  for (p2p::Task<void>& task : tasks) {
    asio::co_spawn(executor, std::move(task), [shared](std::exception_ptr error) {
      if (error && !shared->first_error) shared->first_error = error;
      if (--shared->running == 0) shared->finished.notify();
    });
  }
  while (shared->running > 0) co_await shared->finished.wait();
  if (shared->first_error) std::rethrow_exception(shared->first_error);
}

}  // namespace corvane
