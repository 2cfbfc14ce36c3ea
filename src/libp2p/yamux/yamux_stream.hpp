#pragma once
// One Yamux stream: its state, shared by the session's table and the
// handle that protocols hold (received data stays readable after the
// session is done with the stream), and the handle itself.

#include <cstdint>
#include <memory>

#include "libp2p/core/async.hpp"
#include "libp2p/net/stream.hpp"
#include "libp2p/quic/byte_queue.hpp"
#include "libp2p/yamux/receive_window.hpp"
#include "libp2p/yamux/yamux_frame.hpp"

namespace p2p::yamux {

class Session;

struct StreamState {
  StreamState(std::uint32_t stream_id, ReceiveWindow window, const Executor& ex)
      : id(stream_id), recv_window(window), signal(ex) {}

  std::uint32_t id;
  ReceiveWindow recv_window;
  ByteQueue recv;                             // received, not yet read
  std::uint64_t send_credit = kProtocolWindow;  // bytes we may still send
  bool fin_received = false;
  bool fin_sent = false;
  bool reset_by_peer = false;
  bool reset_locally = false;
  bool read_abandoned = false;   // the handle is gone: incoming data is dropped
  bool awaiting_accept = false;  // in the session's accept queue
  bool finished = false;         // both directions done or reset: out of the session's table
  // Wakes the stream's reader and writer; they re-check their condition.
  AsyncSignal signal;

  bool reset() const { return reset_by_peer || reset_locally; }
  bool done() const { return reset() || (fin_sent && fin_received); }
};

class YamuxStream final : public Stream {
 public:
  YamuxStream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state);
  ~YamuxStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(ByteView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;

  std::uint32_t id() const { return state_->id; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace p2p::yamux
