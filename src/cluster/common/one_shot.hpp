#pragma once
// A channel that carries one value from one task to another, for answering a
// request that waits in a queue. The sender may live on any thread; the
// receiver awaits the value on its executor. A sender dropped without
// sending ends the receiver's wait with nothing.

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane {

namespace one_shot_detail {
// The payload is optional only so that the channel can make an empty one
// when it reports that it was closed.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::optional<T>)>;
}  // namespace one_shot_detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<one_shot_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&& other) noexcept
      : channel_(std::move(other.channel_)), sent_(other.sent_) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close_unsent();
      channel_ = std::move(other.channel_);
      sent_ = other.sent_;
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close_unsent(); }

  // Hands the value over. False when a value was sent already or the
  // receiver is gone.
  bool send(T value) {
    if (!channel_ || sent_) return false;
    sent_ = channel_->try_send(std::error_code(), std::optional<T>(std::move(value)));
    return sent_;
  }

 private:
  // Closing would discard a value still waiting to be received, so only a
  // sender that never sent closes the channel.
  void close_unsent() {
    if (channel_ && !sent_) channel_->close();
    channel_.reset();
  }

  std::shared_ptr<one_shot_detail::Channel<T>> channel_;
  bool sent_ = false;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::Channel<T>> channel)
      : channel_(std::move(channel)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  // Tells the sender nobody listens any more.
  ~OneShotReceiver() {
    if (channel_) channel_->close();
  }

  // The value, or nothing when the sender was dropped without sending. To be
  // awaited once.
  asio::awaitable<std::optional<T>> receive() {
    auto [error, value] =
        co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  std::shared_ptr<one_shot_detail::Channel<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<one_shot_detail::Channel<T>>(executor, 1);
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace corvane
