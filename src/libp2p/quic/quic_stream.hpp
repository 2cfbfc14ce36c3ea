#pragma once
// One bidirectional QUIC stream: its state, owned by the connection (queued
// send data must outlive the user's handle until the remote acknowledges
// it), and the handle that protocols hold.

#include <cstdint>
#include <memory>

#include "libp2p/core/async.hpp"
#include "libp2p/net/stream.hpp"
#include "libp2p/quic/byte_queue.hpp"

namespace p2p {

class QuicConnection;

struct QuicStreamState {
  explicit QuicStreamState(std::int64_t stream_id) : id(stream_id) {}

  std::int64_t id;
  ByteQueue recv;  // received, not yet read
  ByteQueue send;  // written, not yet acknowledged
  std::uint64_t send_acked = 0;   // stream offset of send's first byte
  std::uint64_t send_passed = 0;  // offset up to which data went to the QUIC stack
  std::uint64_t send_end = 0;     // offset after the last written byte
  std::uint64_t reset_code = 0;   // from the remote's RESET_STREAM
  std::uint64_t stop_code = 0;    // from the remote's STOP_SENDING
  bool fin_received = false;
  bool fin_queued = false;  // close_write() called
  bool fin_sent = false;
  bool reset_by_peer = false;
  bool stopped_by_peer = false;
  bool reset_locally = false;
  bool read_abandoned = false;  // nobody will read: incoming data is dropped
  bool closed = false;          // the QUIC stack finished with the stream
  bool has_handle = false;
  bool awaiting_accept = false;
  bool in_send_queue = false;
  bool flow_blocked = false;  // waiting for the remote to raise stream credit
  // Wakes the stream's reader and writer; made on first wait.
  std::unique_ptr<AsyncSignal> signal;

  bool has_unsent() const { return send_passed < send_end || (fin_queued && !fin_sent); }
  void notify() {
    if (signal) signal->notify();
  }
};

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> connection, QuicStreamState* state);
  ~QuicStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(ByteView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;

  std::int64_t id() const { return id_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
  QuicStreamState* state_;  // valid while this handle lives
  std::int64_t id_;
};

}  // namespace p2p
