// The session's loops and frame handling.

#include "libp2p/yamux/yamux_session.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::yamux {

namespace {
constexpr std::size_t kReadBuffer = 128 * 1024;
// Control frames queued beyond the data limit before we decide the remote
// is not reading what we send (a ping flood, for example).
constexpr std::size_t kControlSlack = 4 * 1024 * 1024;
// Before the first ping answer tells the round-trip time.
constexpr std::chrono::milliseconds kAssumedRtt{10};
constexpr std::chrono::milliseconds kMinGrowthThreshold{2};

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }
}  // namespace

Session::Session(Executor strand, StreamPtr channel, SessionInfo info, Config config)
    : strand_(std::move(strand)),
      channel_(std::move(channel)),
      info_(std::move(info)),
      config_(config),
      next_stream_id_(info_.direction == Direction::Outbound ? 1 : 2),
      accept_signal_(strand_),
      write_signal_(strand_),
      space_signal_(strand_),
      watchdog_signal_(strand_) {
  // A zero here would make stream_write compute n = 0 and never advance. The send buffer must
  // likewise hold one full frame: with a size of 0 even an empty queue would count as full, and
  // writers would wait for space without end.
  config_.max_frame_body = std::max<std::size_t>(config_.max_frame_body, 1);
  config_.send_buffer = std::max(config_.send_buffer, config_.max_frame_body + kHeaderSize);
  last_progress_ = Clock::now();
}

// Each loop gets its own shared_ptr, so the session lives until the loops return even if no handle
// is left. shared_from_this() needs an owner to exist already, so this cannot move into the
// constructor.
void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, read_loop(self), asio::detached);
  asio::co_spawn(strand_, write_loop(self), asio::detached);
  asio::co_spawn(strand_, watchdog(self), asio::detached);
  // The answer gives the round-trip time that window growth is judged by.
  send_ping();
}

// ---- connection ----

Task<Result<StreamPtr>> Session::open_stream() {
  auto self = shared_from_this();
  if (closed_) co_return Error{closed_error()};
  if (remote_went_away_) co_return Error{"the remote is closing the connection; no new streams"};
  if (open_streams_ >= config_.max_streams)
    co_return Error{"too many streams: the connection allows " + std::to_string(config_.max_streams) +
                    " open streams"};
  // The counter is 64 bits wide so that running out shows instead of wrapping: after id 0xffffffff
  // an outbound side holds 0x100000001 and is refused.
  if (next_stream_id_ > 0xffffffffull) co_return Error{"stream ids of the connection are used up"};
  auto id = static_cast<std::uint32_t>(next_stream_id_);
  next_stream_id_ += 2;
  auto s = add_stream(id, false);
  send_control(FrameType::WindowUpdate, flags::kSyn, id, s->recv_window.take_opening_delta());
  co_return StreamPtr(std::make_shared<YamuxStream>(self, s));
}

Task<Result<StreamPtr>> Session::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    // A session that ended normally has an empty cause, so the error text is empty too.
    if (closed_) co_return Error{close_cause_};
    if (!accept_queue_.empty()) {
      auto s = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      s->awaiting_accept = false;
      co_return StreamPtr(std::make_shared<YamuxStream>(self, std::move(s)));
    }
    co_await accept_signal_.wait();
  }
}

void Session::close() { terminate("", goaway::kNormal); }

std::string Session::closed_error() const {
  return close_cause_.empty() ? "connection closed" : "connection closed: " + close_cause_;
}

// Only the first call counts, so the cause that ended the session is not overwritten by later
// ones. Streams stay in the table with their buffers intact: stream_read still hands out what
// arrived before it reports the close.
void Session::terminate(std::string cause, std::optional<std::uint32_t> goaway_code) {
  if (closed_) return;
  closed_ = true;
  close_cause_ = std::move(cause);
  closed_at_ = Clock::now();
  if (goaway_code && !channel_failed_ && !remote_went_away_) {
    // Appended directly because send_control drops everything once closed_ is set. It lands behind
    // the frames already queued, which write_loop still sends.
    auto h = encode_header(FrameHeader{FrameType::GoAway, 0, 0, *goaway_code});
    out_.insert(out_.end(), h.begin(), h.end());
  }
  for (auto& [id, s] : streams_) s->signal.notify();
  accept_queue_.clear();
  accept_signal_.notify();
  space_signal_.notify();
  write_signal_.notify();
  watchdog_signal_.notify();
}

void Session::protocol_error(const std::string& what) {
  terminate("yamux protocol error: " + what, goaway::kProtocolError);
}

Session::Clock::duration Session::growth_threshold() const {
  // Until a ping is answered this is 4 * 10 = 40 ms. A round trip of 25 ms gives 100 ms, while one
  // of 0.1 ms gives the 2 ms floor instead of 0.4 ms.
  return std::max<Clock::duration>(4 * rtt_.value_or(kAssumedRtt), kMinGrowthThreshold);
}

std::uint64_t Session::window_budget() const {
  // add_stream counts new windows without asking the budget, so the total can pass the maximum.
  // The comparison keeps the unsigned subtraction from wrapping to a huge budget.
  return config_.max_connection_window > window_total_ ? config_.max_connection_window - window_total_ : 0;
}

// ---- streams ----

std::shared_ptr<StreamState> Session::add_stream(std::uint32_t id, bool inbound) {
  ReceiveWindow window(config_.initial_window, config_.max_stream_window, Clock::now());
  auto s = std::make_shared<StreamState>(id, window, strand_);
  streams_.emplace(id, s);
  ++open_streams_;
  window_total_ += s->recv_window.size();
  if (inbound) {
    s->awaiting_accept = true;
    accept_queue_.push_back(s);
    accept_signal_.notify();
  }
  return s;
}

// Undoes what add_stream did to the table, the stream count and the window total. The finished
// flag makes a repeated call do nothing, so the counters drop once per stream.
void Session::finish_stream(StreamState& s) {
  if (s.finished) return;
  s.finished = true;
  --open_streams_;
  window_total_ -= std::min<std::uint64_t>(window_total_, s.recv_window.size());
  // A stream that ends before anyone accepted it, for example by the remote's reset, must not
  // reach accept_stream.
  if (s.awaiting_accept) {
    s.awaiting_accept = false;
    std::erase_if(accept_queue_, [&](const auto& p) { return p.get() == &s; });
  }
  s.signal.notify();
  streams_.erase(s.id);  // may free `s` unless a handle holds it
}

void Session::maybe_finish_stream(StreamState& s) {
  if (s.done()) finish_stream(s);
}

void Session::consumed(StreamState& s, std::size_t n) {
  s.recv_window.on_consumed(static_cast<std::uint32_t>(n));
  // Credit matters only while the remote may still send.
  if (closed_ || s.finished || s.fin_received || s.reset() || !s.recv_window.update_due()) return;
  auto update = s.recv_window.take_update(Clock::now(), growth_threshold(), window_budget());
  if (update.delta == 0) return;
  window_total_ += update.growth;
  send_control(FrameType::WindowUpdate, 0, s.id, update.delta);
}

void Session::drop_received(StreamState& s) {
  std::size_t n = s.recv.size();
  s.recv.clear();
  if (n > 0) consumed(s, n);
}

Result<void> Session::write_error(const StreamState& s) const {
  if (s.reset_locally) return Error{"stream was reset"};
  if (s.reset_by_peer) return Error{"stream reset by the remote"};
  if (closed_) return Error{closed_error()};
  if (s.fin_sent) return Error{"stream already closed for writing"};
  return {};
}

// Taking sp by value keeps the state alive during the wait, even if the table lets go of it. The
// order of checks decides what the reader sees: a reset hides everything, buffered data comes
// before the end, and a FIN before the close, so a cleanly ended stream still reads 0 after the
// connection has closed.
Task<Result<std::size_t>> Session::stream_read(std::shared_ptr<StreamState> sp, std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  StreamState& s = *sp;
  if (buf.empty()) co_return Error{"read_some needs a non-empty buffer"};
  for (;;) {
    if (s.reset_locally) co_return Error{"stream was reset"};
    if (s.reset_by_peer) co_return Error{"stream reset by the remote"};
    if (!s.recv.empty()) {
      std::size_t n = s.recv.read(buf);
      consumed(s, n);
      co_return n;
    }
    if (s.fin_received) co_return std::size_t{0};
    if (closed_) co_return Error{closed_error()};
    co_await s.signal.wait();
  }
}

// Copies the data into the send queue frame by frame, as credit and queue space allow; success
// means queued, not sent. The bytes behind `data` must stay valid until the task ends. After each
// wait everything is checked again, since the stream may have been reset or closed meanwhile.
Task<Result<void>> Session::stream_write(std::shared_ptr<StreamState> sp, ByteView data) {
  auto self = shared_from_this();
  StreamState& s = *sp;
  std::size_t done = 0;
  for (;;) {
    if (auto ok = write_error(s); !ok) co_return ok;
    if (done == data.size()) co_return ok_result();
    if (s.send_credit == 0) {
      co_await s.signal.wait();
      continue;
    }
    // Checked before each frame, so a single frame may take the queue past send_buffer.
    // space_waiters_ spares write_loop a notify when nobody waits.
    if (out_.size() >= config_.send_buffer) {
      ++space_waiters_;
      co_await space_signal_.wait();
      --space_waiters_;
      continue;
    }
    // All three limits are at least 1 here, so each round makes progress. With max_frame_body at
    // 64 KiB and 256 KiB of credit, 100 KiB of data becomes frames of 64 and 36 KiB and leaves 156
    // KiB of credit.
    std::size_t n = std::min({data.size() - done, config_.max_frame_body, static_cast<std::size_t>(s.send_credit)});
    append_data_frame(s.id, data.subspan(done, n));
    s.send_credit -= n;
    done += n;
  }
}

Result<void> Session::stream_close_write(StreamState& s) {
  // A second close succeeds without another FIN, unless there is a reset or a closed session to
  // report.
  if (s.fin_sent && !s.reset() && !closed_) return {};
  if (auto ok = write_error(s); !ok) return ok;
  s.fin_sent = true;
  send_control(FrameType::WindowUpdate, flags::kFin, s.id, 0);
  maybe_finish_stream(s);
  return {};
}

// The flag is set before finish_stream wakes the waiters, so they see the reset. The table may
// drop its reference there, so the caller must hold the state. A stream already finished sends no
// RST but still loses its unread data.
void Session::stream_reset(StreamState& s) {
  if (s.reset()) return;
  s.reset_locally = true;
  s.recv.clear();
  if (!s.finished && !closed_) send_control(FrameType::WindowUpdate, flags::kRst, s.id, 0);
  finish_stream(s);
}

void Session::stream_handle_dropped(StreamState& s) {
  if (s.finished || closed_) return;
  // Nobody reads any more: what arrives is dropped (and credited, so that
  // the remote can finish), and our side ends cleanly so that what was
  // written still arrives.
  s.read_abandoned = true;
  drop_received(s);
  if (!s.fin_sent) {
    s.fin_sent = true;
    send_control(FrameType::WindowUpdate, flags::kFin, s.id, 0);
  }
  // Without the remote's FIN the stream stays in the table and counts towards max_streams until a
  // FIN or a reset arrives.
  maybe_finish_stream(s);
}

// ---- outgoing frames ----

void Session::wake_writer() {
  if (writer_idle_) {
    writer_idle_ = false;
    write_signal_.notify();
  }
}

void Session::send_control(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  if (closed_ || channel_failed_) return;
  // This can close the session, so callers must check closed_ before going on with it. With a
  // send_buffer of 1 MiB the limit is 5 MiB.
  if (out_.size() > config_.send_buffer + kControlSlack) {
    terminate("the remote does not read what we send", std::nullopt);
    return;
  }
  std::size_t at = out_.size();
  out_.resize(at + kHeaderSize);
  encode_header_to(FrameHeader{type, flags, id, length}, out_.data() + at);
  wake_writer();
}

void Session::append_data_frame(std::uint32_t id, ByteView body) {
  std::size_t at = out_.size();
  out_.resize(at + kHeaderSize + body.size());
  encode_header_to(FrameHeader{FrameType::Data, 0, id, static_cast<std::uint32_t>(body.size())}, out_.data() + at);
  std::memcpy(out_.data() + at + kHeaderSize, body.data(), body.size());
  wake_writer();
}

// ping_value_ stays set while the answer is due. Each ping has a fresh value, so a late answer to
// an older one does not match.
void Session::send_ping() {
  ping_value_ = next_ping_value_++;
  ping_sent_at_ = Clock::now();
  send_control(FrameType::Ping, flags::kSyn, 0, *ping_value_);
}

Task<void> Session::write_loop(std::shared_ptr<Session> self) {
  Session& s = *self;
  Bytes batch;
  for (;;) {
    // closed_ alone does not end the loop: what is still queued, with the go-away last, is sent
    // first.
    while (s.out_.empty() && !s.closed_ && !s.channel_failed_) {
      s.writer_idle_ = true;
      co_await s.write_signal_.wait();
    }
    s.writer_idle_ = false;
    if (s.channel_failed_ || s.out_.empty()) break;
    batch.clear();
    // Swapping hands the whole queue to the write and leaves out_ empty for frames queued
    // meanwhile. The batch must stay untouched until the write returns.
    std::swap(batch, s.out_);
    if (s.space_waiters_ > 0) s.space_signal_.notify();
    auto r = co_await s.channel_->write(batch);
    if (!r) {
      s.channel_failed_ = true;
      s.terminate("connection lost: " + r.error_message(), std::nullopt);
      break;
    }
  }
  if (!s.channel_failed_) {
    auto r = co_await s.channel_->close_write();
    (void)r;
  }
  s.writer_done_ = true;
  s.watchdog_signal_.notify();
}

// ---- incoming frames ----

Task<void> Session::read_loop(std::shared_ptr<Session> self) {
  Session& s = *self;
  Bytes buf(kReadBuffer);
  std::size_t begin = 0, end = 0;
  // Reads more into buf[end..]; false when the session is over. `in_frame`
  // tells the watchdog that the remote owes us the rest of a frame.
  auto fill = [&](bool in_frame) -> Task<bool> {
    if (begin == end) begin = end = 0;
    // Only an incomplete header, at most 11 bytes, can be left over here. If 7 bytes sit at the
    // very end of the 131072-byte buffer, there is no room to read the other 5, so they move to
    // the front.
    if (begin > 0 && buf.size() - end < kHeaderSize) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    s.mid_frame_ = in_frame;
    auto r = co_await s.channel_->read_some(std::span(buf.data() + end, buf.size() - end));
    if (s.closed_) co_return false;
    if (!r) {
      s.channel_failed_ = true;
      s.terminate("connection lost: " + r.error_message(), std::nullopt);
      co_return false;
    }
    if (*r == 0) {
      if (in_frame) {
        s.terminate("the remote ended the connection in the middle of a frame", goaway::kProtocolError);
      } else {
        s.terminate("", goaway::kNormal);
      }
      co_return false;
    }
    end += *r;
    s.last_progress_ = Clock::now();
    co_return true;
  };

  while (!s.closed_) {
    if (end - begin < kHeaderSize) {
      // Bytes already held mean that a header has begun and the remote owes the rest; an empty
      // buffer is plain idling between frames.
      if (!co_await fill(end > begin)) break;
      continue;
    }
    auto decoded = decode_header(std::span<const std::uint8_t, kHeaderSize>(buf.data() + begin, kHeaderSize));
    begin += kHeaderSize;
    if (!decoded) {
      s.protocol_error(decoded.error_message());
      break;
    }
    const FrameHeader h = *decoded;
    if (h.type == FrameType::Ping) {
      s.on_ping(h);
      continue;
    }
    if (h.type == FrameType::GoAway) {
      s.remote_went_away_ = true;
      s.terminate(goaway_cause(h.length), std::nullopt);
      break;
    }
    // A Data frame with a null target still has its body read below, or the next header would be
    // looked for inside it. The shared_ptr keeps the state alive if the stream finishes while
    // fill() waits.
    auto target = s.on_stream_frame(h);
    if (s.closed_) break;
    if (h.type != FrameType::Data) continue;
    // The body goes straight from the read buffer into the stream's buffer.
    std::uint32_t left = h.length;
    while (left > 0 && !s.closed_) {
      if (begin == end) {
        if (!co_await fill(true)) break;
        continue;
      }
      std::size_t n = std::min<std::size_t>(left, end - begin);
      s.deliver(target.get(), buf.data() + begin, n);
      begin += n;
      left -= static_cast<std::uint32_t>(n);
    }
    if (left > 0 || s.closed_) break;
    // FIN is handled after the body, so the reader cannot see the end before the last bytes. An
    // empty frame with FIN skips the loop and lands here.
    s.end_of_data_frame(target.get(), h);
  }
  s.mid_frame_ = false;
  // Closed: read what is still coming until the remote ends its side (or the
  // watchdog gives up on it), so that it gets to read our go-away.
  if (!s.channel_failed_) {
    for (;;) {
      auto r = co_await s.channel_->read_some(buf);
      if (!r || *r == 0) break;
    }
  }
  s.reader_done_ = true;
  s.watchdog_signal_.notify();
}

void Session::on_ping(const FrameHeader& h) {
  if (h.has(flags::kSyn)) {
    send_control(FrameType::Ping, flags::kAck, 0, h.length);
  } else if (h.has(flags::kAck) && ping_value_ && *ping_value_ == h.length) {
    rtt_ = Clock::now() - ping_sent_at_;
    ping_value_.reset();
  }
}

// Checks a Data or WindowUpdate header and applies its flags. The result is non-null only for a
// Data frame whose body is to be kept; null with closed_ set means the session has ended,
// otherwise the frame is dropped or already dealt with.
std::shared_ptr<StreamState> Session::on_stream_frame(const FrameHeader& h) {
  const bool data = h.type == FrameType::Data;
  const std::uint32_t id = h.stream_id;
  auto stream_text = [id] { return "stream " + std::to_string(id); };
  if (id == 0) {
    protocol_error("stream frame for the session's id 0");
    return nullptr;
  }
  // No window we ever grant is larger; this also bounds data for streams
  // that are gone or that we refused.
  if (data && h.length > std::max(config_.max_stream_window, kProtocolWindow)) {
    protocol_error("data frame of " + std::to_string(h.length) + " bytes on " + stream_text() +
                   " exceeds the largest window");
    return nullptr;
  }
  std::shared_ptr<StreamState> s;
  if (auto it = streams_.find(id); it != streams_.end()) s = it->second;

  if (h.has(flags::kSyn)) {
    if (s) {
      protocol_error("the remote opened " + stream_text() + " which is already open");
      return nullptr;
    }
    // Outbound sessions own the odd ids. Seen from one, a remote SYN with id 3 gives true == true
    // and is rejected, while id 4 gives false == true and passes.
    const bool our_parity = (id % 2 == 1) == (info_.direction == Direction::Outbound);
    if (our_parity) {
      protocol_error("the remote opened " + stream_text() + ", an id reserved for our side");
      return nullptr;
    }
    if (remote_went_away_ || open_streams_ >= config_.max_streams) {
      // Refused; what it carries is dropped like any unknown stream's data.
      send_control(FrameType::WindowUpdate, flags::kRst, id, 0);
      return nullptr;
    }
    s = add_stream(id, true);
    // There is no return here because the opening frame can also carry credit, data or a FIN,
    // which the code below handles.
    send_control(FrameType::WindowUpdate, flags::kAck, id, s->recv_window.take_opening_delta());
  }
  // Frames for streams that ended (we reset them, or both sides finished)
  // are dropped: the remote may have sent them before it learnt.
  if (!s) return nullptr;

  if (h.has(flags::kRst)) {
    s->reset_by_peer = true;
    s->recv.clear();
    finish_stream(*s);
    return nullptr;
  }
  if (!data) {
    if (h.length > 0) {
      s->send_credit += h.length;
      s->signal.notify();
    }
    if (h.has(flags::kFin)) on_remote_fin(*s);
    return nullptr;
  }
  // The full length is charged against the window before the body is filed, so deliver() need not
  // check again.
  if (!s->recv_window.on_received(h.length)) {
    protocol_error("data frame of " + std::to_string(h.length) + " bytes on " + stream_text() +
                   " exceeds its window of " + std::to_string(s->recv_window.credit()) + " bytes");
    return nullptr;
  }
  if (s->fin_received && h.length > 0) {
    // Data after the remote's own end of stream: that stream is broken.
    stream_reset(*s);
    return nullptr;
  }
  return s;
}

void Session::deliver(StreamState* s, const std::uint8_t* data, std::size_t n) {
  if (!s || s->reset()) return;
  if (s->read_abandoned) {
    consumed(*s, n);
    return;
  }
  s->recv.append(std::span(data, n));
  s->signal.notify();
}

void Session::end_of_data_frame(StreamState* s, const FrameHeader& h) {
  if (s && !s->reset() && h.has(flags::kFin)) on_remote_fin(*s);
}

void Session::on_remote_fin(StreamState& s) {
  if (s.fin_received) return;
  s.fin_received = true;
  s.signal.notify();
  maybe_finish_stream(s);
}

// ---- watchdog ----

Task<void> Session::watchdog(std::shared_ptr<Session> self) {
  Session& s = *self;
  const auto timeout = s.config_.ping_timeout;
  const auto keep_alive = s.config_.keep_alive_interval;
  // A quarter of the timeout, within limits: 2 s gives 500 ms, 10 s gives 1 s rather than 2.5 s.
  const Clock::duration tick =
      std::clamp<Clock::duration>(timeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
  bool gave_up = false;
  while (!(s.reader_done_ && s.writer_done_)) {
    auto now = Clock::now();
    if (s.closed_) {
      // The remote had its chance to read our go-away and end its side.
      if (!gave_up && now - s.closed_at_ >= timeout && s.channel_) {
        gave_up = true;
        s.channel_->reset();
      }
    } else if (s.mid_frame_ && now - s.last_progress_ >= timeout) {
      s.terminate("the remote left a frame unfinished for " + ms_text(timeout), goaway::kProtocolError);
      continue;
    } else if (s.ping_value_ && now - s.ping_sent_at_ >= timeout) {
      s.terminate("the remote did not answer a ping within " + ms_text(timeout), goaway::kProtocolError);
      continue;
    } else if (keep_alive.count() > 0 && !s.ping_value_ && now - s.ping_sent_at_ >= keep_alive) {
      s.send_ping();
    }
    co_await s.watchdog_signal_.wait_until(now + tick);
  }
  // Both directions are done: let the channel go now rather than when the
  // last handle to the connection goes.
  s.channel_.reset();
}

}  // namespace p2p::yamux
