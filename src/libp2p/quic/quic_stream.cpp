// Streams: the handle protocols hold, and the connection's side of reading,
// writing, credit and stream bookkeeping.

#include "libp2p/quic/quic_stream.hpp"

#include <algorithm>

#include "libp2p/quic/quic_connection.hpp"
#include "libp2p/quic/quic_transport_core.hpp"

namespace p2p {

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection, QuicStreamState* state)
    : connection_(std::move(connection)), state_(state), id_(state->id) {
  state_->has_handle = true;
}

QuicStream::~QuicStream() { connection_->stream_handle_dropped(*state_); }

Task<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buf) {
  return connection_->stream_read(*state_, buf);
}

Task<Result<void>> QuicStream::write(ByteView data) { return connection_->stream_write(*state_, data); }

Task<Result<void>> QuicStream::close_write() { co_return connection_->stream_close_write(*state_); }

void QuicStream::reset() { connection_->stream_reset(*state_); }

// ---- the connection's side ----

QuicStreamState* QuicConnection::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

QuicStreamState* QuicConnection::add_stream(std::int64_t id) {
  auto state = std::make_unique<QuicStreamState>(id);
  QuicStreamState* s = state.get();
  streams_.emplace(id, std::move(state));
  if (conn_) ngtcp2_conn_set_stream_user_data(conn_, id, s);
  ++open_streams_;
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    s->awaiting_accept = true;
    accept_queue_.push_back(id);
    if (signal_) signal_->notify();
  }
  return s;
}

void QuicConnection::erase_stream(std::int64_t id) { streams_.erase(id); }

void QuicConnection::maybe_erase_stream(QuicStreamState& s) {
  if (s.closed && !s.has_handle && !s.awaiting_accept) erase_stream(s.id);
}

void QuicConnection::sweep_streams() {
  for (auto id : closed_streams_) {
    if (auto* s = find_stream(id)) maybe_erase_stream(*s);
  }
  closed_streams_.clear();
}

void QuicConnection::queue_send(QuicStreamState& s) {
  if (s.in_send_queue || s.flow_blocked || s.closed || s.reset_locally || s.stopped_by_peer || !s.has_unsent())
    return;
  s.in_send_queue = true;
  send_queue_.push_back(s.id);
}

QuicStreamState* QuicConnection::next_send_stream() {
  while (!send_queue_.empty()) {
    auto id = send_queue_.front();
    send_queue_.pop_front();
    QuicStreamState* s = find_stream(id);
    if (!s) continue;
    s->in_send_queue = false;
    if (!s->flow_blocked && !s->closed && !s->reset_locally && !s->stopped_by_peer && s->has_unsent()) return s;
  }
  return nullptr;
}

AsyncSignal& QuicConnection::stream_signal(QuicStreamState& s) {
  if (!s.signal) s.signal = std::make_unique<AsyncSignal>(core_->executor());
  return *s.signal;
}

void QuicConnection::on_consumed(QuicStreamState& s, std::size_t n) {
  unread_bytes_ -= std::min<std::uint64_t>(unread_bytes_, n);
  if (!conn_ || n == 0) return;
  // Credit goes back as the application consumes data, so a slow reader
  // holds back its sender instead of growing our buffers.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  return_connection_credit(n);
  schedule_flush();
}

void QuicConnection::discard_received(QuicStreamState& s) {
  std::size_t n = s.recv.size();
  s.recv.clear();
  unread_bytes_ -= std::min<std::uint64_t>(unread_bytes_, n);
  if (!conn_ || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  return_connection_credit(n);
}

void QuicConnection::return_connection_credit(std::uint64_t n) {
  const std::uint64_t repaid = std::min(n, credit_advance_);
  credit_advance_ -= repaid;
  if (n > repaid) ngtcp2_conn_extend_max_offset(conn_, n - repaid);
  // The stack announces new connection credit only once more than half the
  // window has come back. Data parked in streams that nobody is reading can
  // keep it from ever getting there, and the stream being read then stalls.
  // So when that much is parked, advance half a window at once and take it
  // back from later returns: buffered data stays under 1.5 windows.
  const std::uint64_t half = core_ ? core_->config().connection_receive_window / 2 : 0;
  if (credit_advance_ == 0 && half > 0 && unread_bytes_ >= half) {
    credit_advance_ = half + 1;
    ngtcp2_conn_extend_max_offset(conn_, credit_advance_);
  }
}

Task<Result<StreamPtr>> QuicConnection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (state_ == State::Closed) co_return Error{closed_error()};
    if (state_ != State::Established) co_return Error{"connection is not established yet"};
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      QuicStreamState* s = add_stream(id);
      co_return StreamPtr(std::make_shared<QuicStream>(self, s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error{std::string("cannot open a stream: ") + ngtcp2_strerror(rv)};
    // The remote's stream limit is reached: wait until it allows more.
    co_await signal().wait();
  }
}

Task<Result<StreamPtr>> QuicConnection::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    while (!accept_queue_.empty()) {
      auto id = accept_queue_.front();
      accept_queue_.pop_front();
      QuicStreamState* s = find_stream(id);
      if (!s) continue;
      s->awaiting_accept = false;
      co_return StreamPtr(std::make_shared<QuicStream>(self, s));
    }
    if (state_ == State::Closed) co_return Error{close_cause_};
    co_await signal().wait();
  }
}

Task<Result<std::size_t>> QuicConnection::stream_read(QuicStreamState& s, std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return Error{"read_some needs a non-empty buffer"};
  for (;;) {
    if (s.reset_locally) co_return Error{"stream was reset"};
    if (s.reset_by_peer) co_return Error{"stream reset by the remote (error code " + std::to_string(s.reset_code) + ")"};
    if (!s.recv.empty()) {
      std::size_t n = s.recv.read(buf);
      on_consumed(s, n);
      co_return n;
    }
    if (s.fin_received) co_return std::size_t{0};
    if (state_ == State::Closed) co_return Error{closed_error()};
    if (s.closed) co_return Error{"stream closed"};
    co_await stream_signal(s).wait();
  }
}

Result<void> QuicConnection::stream_write_error(const QuicStreamState& s) const {
  if (state_ == State::Closed) return Error{closed_error()};
  if (s.reset_locally) return Error{"stream was reset"};
  if (s.fin_queued) return Error{"stream already closed for writing"};
  if (s.stopped_by_peer)
    return Error{"the remote stopped reading the stream (error code " + std::to_string(s.stop_code) + ")"};
  if (s.closed) return Error{"stream closed"};
  return {};
}

Task<Result<void>> QuicConnection::stream_write(QuicStreamState& s, ByteView data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  for (;;) {
    if (auto ok = stream_write_error(s); !ok) co_return ok;
    if (done == data.size()) co_return Result<void>{};
    // Bounded buffering: wait while too much is unacknowledged. The data
    // stays until acknowledged because the QUIC stack may send it again.
    const std::size_t limit = core_->config().stream_send_buffer;
    const std::size_t buffered = static_cast<std::size_t>(s.send_end - s.send_acked);
    if (buffered >= limit) {
      co_await stream_signal(s).wait();
      continue;
    }
    std::size_t n = std::min(limit - buffered, data.size() - done);
    s.send.append(data.subspan(done, n));
    s.send_end += n;
    done += n;
    queue_send(s);
    schedule_flush();
  }
}

Result<void> QuicConnection::stream_close_write(QuicStreamState& s) {
  if (s.fin_queued && !s.reset_locally && state_ != State::Closed) return {};
  if (auto ok = stream_write_error(s); !ok) return ok;
  s.fin_queued = true;
  queue_send(s);
  schedule_flush();
  return {};
}

void QuicConnection::stream_reset(QuicStreamState& s) {
  if (s.reset_locally) return;
  s.reset_locally = true;
  discard_received(s);
  if (conn_ && !s.closed) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, 0);
    schedule_flush();
  }
  s.notify();
}

void QuicConnection::stream_handle_dropped(QuicStreamState& s) {
  s.has_handle = false;
  s.signal.reset();
  if (s.closed || !conn_) {
    maybe_erase_stream(s);
    return;
  }
  // Nobody reads any more: ask the remote to stop sending.
  if (!s.fin_received && !s.reset_by_peer && !s.reset_locally) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  s.read_abandoned = true;
  discard_received(s);
  // An unfinished send side is finished, so that what was written still
  // arrives; the state goes once the QUIC stack is done with the stream.
  if (!s.fin_queued && !s.reset_locally && !s.stopped_by_peer) {
    s.fin_queued = true;
    queue_send(s);
  }
  schedule_flush();
}

}  // namespace p2p
