#pragma once
// The operating system's requests to end the process: SIGINT (Ctrl+C) and
// SIGTERM here; a port maps its own console and service events onto the same
// call. While a StopSignals object lives, those requests no longer end the
// process at once: `on_stop` runs instead, once, on the given executor,
// with the request's name ("SIGINT", "SIGTERM").

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

namespace corvane::platform {

class StopSignals {
 public:
  StopSignals(asio::any_io_executor executor, std::function<void(const std::string& name)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
