/*
 * Serves the relay side of the hop protocol: an accepted stream gets its own coroutine, which
 * reads one request and then grants a reservation or builds a circuit. The ledger decides what is
 * allowed and keeps the counts, while the coroutines do the stream work and report outcomes
 * through the event sink. attach has to run before streams arrive, because it sets the host that
 * spawns the tasks. Coroutines that use members after a suspension first test the shared alive
 * flag. A separate task sleeps until the next reservation expiry and is woken early when a grant
 * changes it.
 */
#include "libp2p/relay/relay_server.hpp"

#include <algorithm>
#include <limits>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/record/voucher.hpp"

namespace p2p::relay {
namespace {

// A clock set before 1970 counts as 0, so the cast to unsigned cannot wrap. With the clock at
// 1,700,000,000 and 3600 seconds ahead the result is 1,700,003,600.
std::uint64_t unix_seconds_from_now(std::chrono::seconds ahead) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) secs = 0;
  return static_cast<std::uint64_t>(secs) + static_cast<std::uint64_t>(ahead.count());
}

// Writing and reading are one task so that the caller can put a single time-out around both. The
// stream is held by reference and must outlive the task.
Task<Result<StopMessage>> stop_handshake(Stream& stream, StopMessage request, std::size_t max_size) {
  if (auto w = co_await write_stop(stream, request); !w) co_return w.error();
  co_return co_await read_stop(stream, max_size);
}

}  // namespace

Behaviour::Behaviour(Config config) : config_(config), ledger_(config) {}

// The flag is cleared before shutdown aborts the pipes, so a coroutine that resumes afterwards
// returns instead of using a destroyed member.
Behaviour::~Behaviour() {
  *alive_ = false;
  shutdown();
}

Limit Behaviour::circuit_limit() const {
  // The wire field has 32 bits, so a configured 5,000,000,000 seconds is announced as
  // 4,294,967,295 instead of wrapping to a small number. The pipe in connect is given the
  // configured duration unclamped.
  auto secs = std::clamp<std::int64_t>(config_.max_circuit_duration.count(), 0,
                                       std::numeric_limits<std::uint32_t>::max());
  return Limit{static_cast<std::uint32_t>(secs), config_.max_circuit_bytes};
}

void Behaviour::attach(Host& host) {
  host_ = &host;
  // Created before the task is spawned, because run_expiry takes its own shared copy and waits on
  // it even if the behaviour goes first.
  expiry_timer_ = std::make_shared<asio::steady_timer>(host.executor());
  host.spawn(run_expiry(alive_, expiry_timer_));
}

void Behaviour::shutdown() {
  // The destructor calls this again after an explicit shutdown, so a second call must do nothing.
  if (shut_down_) return;
  shut_down_ = true;
  if (expiry_timer_) expiry_timer_->cancel();
  // Aborting resets both streams of every circuit; their coroutines end on
  // their own once they see it.
  auto pipes = std::move(pipes_);
  // The loop below walks a local map, so an erase from a connect coroutine that ends meanwhile
  // cannot invalidate the iteration.
  pipes_.clear();
  for (auto& [id, pipe] : pipes) pipe->abort("relay shutting down");
}

void Behaviour::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  if (shut_down_ || stream->protocol() != kHopProtocol) {
    stream->reset();
    return;
  }
  host_->spawn(serve_hop(std::move(stream), connection, alive_));
}

// An event goes out only when the ledger really dropped a reservation for this peer and
// connection; other closings pass silently.
void Behaviour::on_connection_closed(const ConnectionInfo& connection, std::size_t) {
  if (ledger_.drop_connection(connection.peer, connection.id)) {
    emit(event::ReservationClosed{connection.peer});
  }
}

// Compares the connection id, not just the peer: a second connection to the same peer does not
// make up for the one the reservation would be tied to.
bool Behaviour::connection_open(const ConnectionInfo& connection) const {
  auto open = host_->connections_to(connection.peer);
  return std::any_of(open.begin(), open.end(), [&](const ConnectionInfo& c) { return c.id == connection.id; });
}

// Gives the remote a status and then ends our side; if the write fails or times out the stream is
// reset. No member is used after the first suspension, so no alive flag is needed.
Task<void> Behaviour::refuse(StreamPtr stream, Status status) {
  auto written = co_await with_timeout(write_hop(*stream, hop_status(status)), config_.handshake_timeout);
  if (!written) {
    stream->reset();
    co_return;
  }
  (void)co_await stream->close_write();
}

Task<void> Behaviour::serve_hop(StreamPtr stream, ConnectionInfo connection, Alive alive) {
  auto frame =
      co_await with_timeout(read_length_prefixed(*stream, config_.max_message_size), config_.handshake_timeout);
  if (!*alive) co_return;
  // Two layers can fail here: the read itself, or a clean end of stream, which arrives as a
  // successful result holding no frame.
  if (!frame || !frame->has_value()) {
    stream->reset();
    emit(event::HopRequestFailed{connection.peer,
                                 frame ? "stream ended before a hop request" : frame.error_message()});
    co_return;
  }
  auto request = decode_hop(**frame);
  if (!request) {
    emit(event::HopRequestFailed{connection.peer, request.error_message()});
    co_await refuse(std::move(stream), Status::MalformedMessage);
    co_return;
  }
  switch (request->type) {
    case HopMessage::Type::Reserve:
      co_await reserve(std::move(stream), connection, alive);
      co_return;
    case HopMessage::Type::Connect:
      // The message type does not guarantee a peer field, so it is tested before the id is
      // dereferenced.
      if (!request->peer) {
        emit(event::HopRequestFailed{connection.peer, "connect request names no peer"});
        co_await refuse(std::move(stream), Status::MalformedMessage);
        co_return;
      }
      co_await connect(std::move(stream), connection, request->peer->id, alive);
      co_return;
    case HopMessage::Type::Status:
      emit(event::HopRequestFailed{connection.peer, "unexpected status message on a hop stream"});
      co_await refuse(std::move(stream), Status::UnexpectedMessage);
      co_return;
  }
}

// External addresses go in before listen addresses, and that order matters: reserve trims an
// oversized reply from the back of this list.
Reservation Behaviour::make_reservation(const PeerId& peer, std::uint64_t expire_unix) const {
  Reservation reservation;
  reservation.expire = expire_unix;
  const PeerId& self = host_->local_peer_id();
  auto add = [&](const Multiaddr& addr) {
    // A relayed address of ours cannot be relayed through again.
    if (addr.has(Protocol::P2pCircuit)) return;
    // Any peer id already on the address is replaced by ours first, so the same address with and
    // without it compares equal and is added once.
    Multiaddr full = addr.without_p2p().with_p2p(self);
    if (std::find(reservation.addrs.begin(), reservation.addrs.end(), full) == reservation.addrs.end()) {
      reservation.addrs.push_back(std::move(full));
    }
  };
  for (const Multiaddr& a : host_->external_addresses()) add(a);
  for (const Multiaddr& a : host_->listen_addresses()) add(a);
  auto voucher = Voucher{self, peer, expire_unix}.seal(host_->local_key());
  // If sealing fails the voucher stays empty and the reservation is still sent.
  if (voucher) reservation.voucher = std::move(*voucher);
  return reservation;
}

Task<void> Behaviour::reserve(StreamPtr stream, ConnectionInfo connection, Alive alive) {
  // The connection may have closed while the request was read; a reservation
  // on it would never be reachable.
  if (shut_down_ || !connection_open(connection)) {
    stream->reset();
    co_return;
  }
  Requester requester{connection.peer, connection.id, connection.remote_addr, connection.relayed};
  // The slot is booked before the reply is written, so every failure after this point has to
  // decide whether to give it back.
  ReserveDecision decision = ledger_.reserve(requester, Clock::now());
  if (decision.status != Status::Ok) {
    emit(event::ReservationReqDenied{connection.peer, decision.status});
    co_await refuse(std::move(stream), decision.status);
    co_return;
  }
  if (expiry_timer_) expiry_timer_->cancel();  // re-arm for the new expiry

  HopMessage reply = hop_status(Status::Ok);
  // The remote gets wall-clock Unix time, while the ledger's own bookkeeping is driven by Clock.
  reply.reservation = make_reservation(connection.peer, unix_seconds_from_now(config_.reservation_duration));
  reply.limit = circuit_limit();
  // Clients read at most a few KiB; leave addresses out rather than send a
  // reply they cannot read.
  while (encode(reply).size() > kMaxMessageSize && !reply.reservation->addrs.empty()) {
    // Listen addresses go first and external ones last. The voucher is never cut, and the loop
    // stops once no address is left.
    reply.reservation->addrs.pop_back();
  }
  auto written = co_await with_timeout(write_hop(*stream, reply), config_.handshake_timeout);
  if (!*alive) co_return;
  if (!written) {
    stream->reset();
    // A fresh grant that never arrived is withdrawn; a renewal keeps the
    // reservation the peer already knows of.
    if (!decision.renewed) ledger_.drop_connection(connection.peer, connection.id);
    emit(event::ReservationReqAcceptFailed{connection.peer, written.error_message()});
    co_return;
  }
  emit(event::ReservationReqAccepted{connection.peer, decision.renewed});
  (void)co_await stream->close_write();
}

// Opens a stop stream to the target, waits for its consent, tells the source, then pipes bytes
// until the circuit ends. After admission, each exit with the behaviour still alive must call
// end_circuit, or the slot stays counted.
Task<void> Behaviour::connect(StreamPtr src_stream, ConnectionInfo connection, PeerId dst, Alive alive) {
  if (shut_down_) {
    src_stream->reset();
    co_return;
  }
  const PeerId src = connection.peer;
  Requester requester{src, connection.id, connection.remote_addr, connection.relayed};
  CircuitDecision decision = ledger_.admit_circuit(requester, dst, Clock::now());
  if (decision.status != Status::Ok) {
    emit(event::CircuitReqDenied{src, dst, decision.status});
    co_await refuse(std::move(src_stream), decision.status);
    co_return;
  }
  const CircuitId id = decision.id;

  // From here the circuit counts against the limits until it ends.
  auto fail_outbound = [&](std::string error) -> Task<void> {
    // Released before the refusal is awaited, so a slow source does not hold the slot, and because
    // the behaviour may be gone after that suspension.
    ledger_.end_circuit(id);
    emit(event::CircuitReqOutboundConnectFailed{src, dst, std::move(error)});
    co_await refuse(src_stream, Status::ConnectionFailed);
  };

  std::vector<std::string> protocols{std::string(kStopProtocol)};
  auto opened = co_await host_->open_stream_on(decision.dst_connection, protocols);
  if (!*alive) co_return;
  if (!opened || shut_down_) {
    // This default stands when the stream did open but shutdown began during the wait; a failed
    // open replaces it below.
    std::string error = "relay shutting down";
    if (opened) {
      (*opened)->reset();
    } else {
      error = "opening a stop stream: " + opened.error_message();
    }
    co_await fail_outbound(std::move(error));
    co_return;
  }
  StreamPtr dst_stream = std::move(*opened);

  StopMessage request;
  request.type = StopMessage::Type::Connect;
  // The target learns who is calling, but gets no addresses for it.
  request.peer = Peer{src, {}};
  request.limit = circuit_limit();
  auto answer = co_await with_timeout(stop_handshake(*dst_stream, request, config_.max_message_size),
                                      config_.handshake_timeout);
  if (!*alive) co_return;
  std::string stop_error;
  if (!answer) {
    stop_error = "stop handshake: " + answer.error_message();
  } else if (answer->type != StopMessage::Type::Status) {
    stop_error = "target answered the stop request with a connect message";
  } else if (answer->status.value_or(Status::Unused) != Status::Ok) {
    // An answer without a status is read as Unused, which is not Ok and so counts as a refusal.
    stop_error = "target refused the circuit: " + status_name(answer->status.value_or(Status::Unused));
  } else if (shut_down_) {
    stop_error = "relay shutting down";
  }
  if (!stop_error.empty()) {
    dst_stream->reset();
    co_await fail_outbound(std::move(stop_error));
    co_return;
  }

  HopMessage accepted = hop_status(Status::Ok);
  accepted.limit = circuit_limit();
  // The source hears Ok only after the target agreed, and before the pipe starts, so that this
  // reply precedes any relayed bytes.
  auto told = co_await with_timeout(write_hop(*src_stream, accepted), config_.handshake_timeout);
  if (!*alive) co_return;
  if (!told) {
    src_stream->reset();
    dst_stream->reset();
    ledger_.end_circuit(id);
    emit(event::CircuitReqAcceptFailed{src, dst, told.error_message()});
    co_return;
  }
  emit(event::CircuitReqAccepted{src, dst});

  PipeLimits limits{config_.max_circuit_duration, config_.max_circuit_bytes};
  // The spawner captures the host pointer by value rather than this, so it does not depend on the
  // behaviour's lifetime.
  auto pipe = CircuitPipe::create(host_->executor(), std::move(src_stream), std::move(dst_stream), limits,
                                  [host = host_](Task<void> task) { host->spawn(std::move(task)); });
  // Shutdown may have run while the reply was being written, when this circuit was not yet in
  // pipes_ to be aborted. run is still awaited afterwards, so the common cleanup happens either
  // way.
  if (shut_down_) {
    pipe->abort("relay shutting down");
  } else {
    pipes_.emplace(id, pipe);
  }
  auto result = co_await pipe->run();
  if (!*alive) co_return;
  pipes_.erase(id);
  ledger_.end_circuit(id);
  emit(event::CircuitClosed{src, dst, result ? std::nullopt : std::optional<std::string>(result.error_message())});
}

Task<void> Behaviour::run_expiry(Alive alive, std::shared_ptr<asio::steady_timer> timer) {
  while (*alive && !shut_down_) {
    auto next = ledger_.next_expiry();
    // With no reservation held the timer sleeps practically forever, until reserve or shutdown
    // cancels it.
    timer->expires_at(next ? *next : Clock::time_point::max());
    std::error_code ec;
    // A cancelled wait is an ordinary early wake-up, so the error code is ignored: the loop
    // expires whatever is due and reads the next expiry afresh.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive || shut_down_) co_return;
    for (const ReservationEnd& end : ledger_.expire(Clock::now())) {
      emit(event::ReservationTimedOut{end.peer});
    }
  }
}

}  // namespace p2p::relay
