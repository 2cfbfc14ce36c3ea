#pragma once
// The Yamux session: one reader loop that parses frames from the channel
// and files data into per-stream buffers (never waiting on a stream's
// reader), one writer loop that sends queued frames in batches, and a
// watchdog for pings, stalled frames and the end of a close.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "libp2p/net/connection.hpp"
#include "libp2p/yamux/yamux.hpp"
#include "libp2p/yamux/yamux_frame.hpp"
#include "libp2p/yamux/yamux_stream.hpp"

namespace p2p::yamux {

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(Executor strand, StreamPtr channel, SessionInfo info, Config config);
  // Starts the loops; call once, right after construction.
  void start();

  // Connection
  const PeerId& remote_peer() const override { return info_.remote_peer; }
  const PublicKey& remote_public_key() const override { return info_.remote_public_key; }
  const Multiaddr& remote_addr() const override { return info_.remote_addr; }
  const Multiaddr& local_addr() const override { return info_.local_addr; }
  Direction direction() const override { return info_.direction; }
  Task<Result<StreamPtr>> open_stream() override;
  Task<Result<StreamPtr>> accept_stream() override;
  void close() override;
  bool is_closed() const override { return closed_; }
  std::size_t open_stream_count() const override { return closed_ ? 0 : open_streams_; }

  const std::string& close_cause() const { return close_cause_; }

  // Used by YamuxStream.
  Task<Result<std::size_t>> stream_read(std::shared_ptr<StreamState> s, std::span<std::uint8_t> buf);
  Task<Result<void>> stream_write(std::shared_ptr<StreamState> s, ByteView data);
  Result<void> stream_close_write(StreamState& s);
  void stream_reset(StreamState& s);
  void stream_handle_dropped(StreamState& s);

 private:
  static Task<void> read_loop(std::shared_ptr<Session> self);
  static Task<void> write_loop(std::shared_ptr<Session> self);
  static Task<void> watchdog(std::shared_ptr<Session> self);

  // Frame handling by the reader. Each returns the stream a Data frame's
  // body goes to (null: dropped); the session may be closed afterwards.
  std::shared_ptr<StreamState> on_stream_frame(const FrameHeader& h);
  void on_ping(const FrameHeader& h);
  void deliver(StreamState* s, const std::uint8_t* data, std::size_t n);
  void end_of_data_frame(StreamState* s, const FrameHeader& h);
  void on_remote_fin(StreamState& s);

  std::shared_ptr<StreamState> add_stream(std::uint32_t id, bool inbound);
  void finish_stream(StreamState& s);
  void maybe_finish_stream(StreamState& s);
  void consumed(StreamState& s, std::size_t n);
  void drop_received(StreamState& s);
  Result<void> write_error(const StreamState& s) const;

  // Outgoing frames. Control frames never wait for buffer space.
  void send_control(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void append_data_frame(std::uint32_t id, ByteView body);
  void wake_writer();
  void send_ping();

  void protocol_error(const std::string& what);
  // Ends the session: `cause` becomes accept_stream's error, and a go-away
  // with `goaway_code` goes out unless the channel is broken or the remote
  // already said goodbye.
  void terminate(std::string cause, std::optional<std::uint32_t> goaway_code);
  std::string closed_error() const;
  Clock::duration growth_threshold() const;
  std::uint64_t window_budget() const;

  Executor strand_;
  StreamPtr channel_;
  SessionInfo info_;
  Config config_;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::uint64_t next_stream_id_;
  std::size_t open_streams_ = 0;
  std::uint64_t window_total_ = 0;  // receive windows of all streams in the table

  Bytes out_;  // frames waiting for the writer
  bool writer_idle_ = false;
  std::size_t space_waiters_ = 0;

  bool closed_ = false;
  bool remote_went_away_ = false;
  bool channel_failed_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  std::string close_cause_;
  Clock::time_point closed_at_{};

  // Liveness: a frame half-received since `last_progress_`, our ping in flight.
  bool mid_frame_ = false;
  Clock::time_point last_progress_{};
  std::uint32_t next_ping_value_ = 1;
  std::optional<std::uint32_t> ping_value_;
  Clock::time_point ping_sent_at_{};
  std::optional<Clock::duration> rtt_;

  AsyncSignal accept_signal_;
  AsyncSignal write_signal_;
  AsyncSignal space_signal_;
  AsyncSignal watchdog_signal_;
};

}  // namespace p2p::yamux
