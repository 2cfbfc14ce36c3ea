#include "libp2p/yamux/receive_window.hpp"

#include <algorithm>

#include "libp2p/yamux/yamux_frame.hpp"

namespace p2p::yamux {

ReceiveWindow::ReceiveWindow(std::uint32_t window, std::uint32_t max_window, Clock::time_point now)
    : size_(std::max(window, kProtocolWindow)),
      max_(std::max(max_window, size_)),
      credit_(kProtocolWindow),
      pending_(size_ - kProtocolWindow),
      epoch_(now) {}

bool ReceiveWindow::on_received(std::uint32_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  return true;
}

std::uint32_t ReceiveWindow::take_opening_delta() {
  std::uint32_t delta = pending_;
  credit_ += delta;
  pending_ = 0;
  return delta;
}

ReceiveWindow::Update ReceiveWindow::take_update(Clock::time_point now, Clock::duration grow_if_within,
                                                 std::uint64_t budget) {
  if (!update_due()) return {};
  Update u;
  // Half a window consumed within the threshold means a whole one goes in
  // about two: the reader keeps up and the sender waits for credit.
  if (now - epoch_ < grow_if_within / 2 && size_ < max_) {
    std::uint64_t target = std::min<std::uint64_t>(std::uint64_t{size_} * 2, max_);
    u.growth = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - size_, budget));
    size_ += u.growth;
  }
  u.delta = pending_ + u.growth;
  credit_ += u.delta;
  pending_ = 0;
  epoch_ = now;
  return u;
}

}  // namespace p2p::yamux
