#pragma once
// Receive-side flow control of one stream. The window is what the remote
// may have in flight plus what sits unread in our buffer; credit goes back
// as the reader consumes data, in updates of at least half a window so that
// small reads do not each cost a frame. When a whole window's worth is
// consumed faster than the session's growth threshold (a few round trips),
// the window is the bottleneck and doubles, up to the stream's maximum and
// as far as the connection's budget allows.

#include <chrono>
#include <cstdint>

namespace p2p::yamux {

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Update {
    std::uint32_t delta = 0;   // credit to announce to the remote
    std::uint32_t growth = 0;  // how much the window grew (taken from the budget)
  };

  // `window` is our starting window (at least the protocol's 256 KiB, which
  // the remote assumes); the difference goes out with the opening frame.
  ReceiveWindow(std::uint32_t window, std::uint32_t max_window, Clock::time_point now);

  std::uint32_t size() const { return size_; }
  // Bytes the remote may still send.
  std::uint32_t credit() const { return credit_; }

  // The remote sent `n` bytes; false when that is more than its credit.
  bool on_received(std::uint32_t n);
  // The reader took (or we dropped) `n` received bytes.
  void on_consumed(std::uint32_t n) { pending_ += n; }
  // The credit to announce with the opening SYN or ACK (0 if none).
  std::uint32_t take_opening_delta();
  bool update_due() const { return pending_ >= size_ / 2; }
  // The update to send now, if one is due. `grow_if_within` is how quickly
  // a full window must have been consumed for the window to grow;
  // `budget` is how much more window the connection can hand out.
  Update take_update(Clock::time_point now, Clock::duration grow_if_within, std::uint64_t budget);

 private:
  std::uint32_t size_;
  std::uint32_t max_;
  std::uint32_t credit_;
  std::uint32_t pending_;     // consumed, not yet announced
  Clock::time_point epoch_;   // when the last update went out
};

}  // namespace p2p::yamux
