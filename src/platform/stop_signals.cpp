/*
 * Waits once for SIGINT or SIGTERM on the given executor and passes the signal's name to a
 * callback. The state is shared by the object and the pending wait, so either may go first.
 */
#include "platform/stop_signals.hpp"

#include <csignal>

#include <asio/signal_set.hpp>

namespace corvane::platform {

struct StopSignals::Impl {
  Impl(asio::any_io_executor executor, std::function<void(const std::string&)> callback)
      : signals(executor, SIGINT, SIGTERM), on_stop(std::move(callback)) {}
  asio::signal_set signals;
  std::function<void(const std::string&)> on_stop;
};

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void(const std::string& name)> on_stop)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(on_stop))) {
  // The handler holds the state alive until asio is done with it, even when
  // this object goes first.
  impl_->signals.async_wait([impl = impl_](const std::error_code& ec, int number) {
    if (ec) return;
    // Moved out before the call, so what the callback captured is released when the handler ends,
    // however long the StopSignals object lives on.
    auto callback = std::move(impl->on_stop);
    impl->on_stop = nullptr;
    if (callback) callback(number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "signal " + std::to_string(number));
  });
}

StopSignals::~StopSignals() {
  std::error_code ec;
  impl_->signals.cancel(ec);
  impl_->on_stop = nullptr;
}

}  // namespace corvane::platform
