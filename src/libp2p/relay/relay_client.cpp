/*
 * Keeps reservations on relays, dials peers through relays and takes circuits that relays offer.
 * Client faces the host and ClientTransport faces the swarm; both work on one shared State, and
 * closing either half closes both. A listen spawns a coroutine that reserves and renews, a dial
 * sends a connect request on a hop stream, and an inbound stop stream is answered and secured
 * before it is pushed as an incoming connection. make_transport and attach must both have been
 * called before listening, dialling or serving a stop stream can work.
 */
#include "libp2p/relay/relay_client.hpp"

#include <algorithm>
#include <map>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/limited_circuit.hpp"
#include "libp2p/tcp/tcp_upgrade.hpp"

namespace p2p::relay {

using Clock = std::chrono::steady_clock;

namespace {

// A clock set before 1970 gives 0; cast unchanged, a negative count would become a huge time and
// make every reservation look expired.
std::uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// One listen address on a relay: the reservation behind it.
struct Listener {
  explicit Listener(CircuitAddress r) : relay(std::move(r)) {}
  ListenerId id = 0;
  CircuitAddress relay;
  Multiaddr address;  // relay address + /p2p-circuit, as others see us
  // reserved means the relay holds a slot for us now; announced means NewAddress went out and
  // still needs its AddressExpired.
  bool reserved = false;
  bool announced = false;
  bool stopped = false;
  // Paces run_reservation; cancelling it ends the current pause early.
  std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

// Coroutines hold this through a shared_ptr, so it can outlive both Client and ClientTransport.
// After each wait they look at closed or stopped where going on would matter.
struct Client::State {
  explicit State(ClientConfig c) : config(std::move(c)) {}

  ClientConfig config;
  // Not owned, so the host must outlive its use here. Null until attach().
  Host* host = nullptr;
  std::optional<Executor> strand;
  std::shared_ptr<const tcp::UpgradeSettings> upgrade;
  // Null until make_transport() has succeeded, which also makes it the mark that the transport
  // half exists.
  std::unique_ptr<AsyncQueue<TransportEvent>> events;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners;
  ListenerId next_listener = 1;
  // Stop streams being served: raised in handle_inbound_stream, lowered when serve_stop ends.
  std::size_t pending_inbound = 0;
  EventSink<ClientEvent> sink;
  bool closed = false;

  void emit(ClientEvent e) {
    if (sink) sink(std::move(e));
  }
  // Events pushed before the transport exists or after close() are dropped.
  void push(TransportEvent e) {
    if (events && !events->closed()) events->push(std::move(e));
  }
  // The first match is the only one, since listen() refuses a second active listener on the same
  // relay.
  std::shared_ptr<Listener> reserved_listener_on(const PeerId& relay) const {
    for (const auto& [id, l] : listeners) {
      if (!l->stopped && l->reserved && l->relay.relay == relay) return l;
    }
    return nullptr;
  }
  // Reached from both halves and their destructors, so a repeated call does nothing. Cancelling a
  // timer wakes its run_reservation, which then sees the flags and ends.
  void close() {
    if (closed) return;
    closed = true;
    for (auto& [id, l] : listeners) {
      l->stopped = true;
      if (l->timer) l->timer->cancel();
    }
    if (events) events->close();
  }
};

namespace {

using State = Client::State;

// The request is taken by value so that it lives in this coroutine while the write is suspended.
Task<Result<HopMessage>> hop_exchange(Stream& stream, HopMessage request, std::size_t max_size) {
  if (auto w = co_await write_hop(stream, request); !w) co_return w.error();
  co_return co_await read_hop(stream, max_size);
}

// The hop stream to a relay, dialling it at its address when we have no
// connection to it.
Task<Result<StreamPtr>> open_hop(State& state, const CircuitAddress& relay) {
  std::vector<std::string> protocols{std::string(kHopProtocol)};
  std::vector<Multiaddr> addresses;
  addresses.push_back(relay.relay_addr);
  co_return co_await state.host->open_stream(relay.relay, std::move(protocols), std::move(addresses));
}

// The answer to a hop request must be an OK status; anything else is an
// error that says what the relay told us.
Result<HopMessage> expect_ok(Result<HopMessage> reply) {
  if (!reply) return reply.error();
  if (reply->type != HopMessage::Type::Status) return Error{"relay answered with a request, not a status"};
  // A reply without a status becomes Unused and is refused like any other status but Ok.
  Status status = reply->status.value_or(Status::Unused);
  if (status != Status::Ok) return Error{"relay refused: " + status_name(status)};
  return reply;
}

// Makes one attempt and leaves the listener unchanged. Reaching the relay and the exchange each
// get the full handshake_timeout, so an attempt can take about twice that.
Task<Result<HopMessage>> reserve_once(std::shared_ptr<State> state, std::shared_ptr<Listener> listener) {
  auto stream = co_await with_timeout(open_hop(*state, listener->relay), state->config.handshake_timeout);
  if (!stream) co_return Error{"cannot reach the relay: " + stream.error_message()};
  HopMessage request;
  request.type = HopMessage::Type::Reserve;
  auto reply = expect_ok(co_await with_timeout(hop_exchange(**stream, request, state->config.max_message_size),
                                               state->config.handshake_timeout));
  (*stream)->reset();
  if (!reply) co_return reply.error();
  if (!reply->reservation) co_return Error{"relay accepted without a reservation"};
  // Taken as a success, an expired grant would bring the loop back after the one second minimum;
  // as a failure it gets the growing pause.
  if (reply->reservation->expire <= unix_now()) co_return Error{"relay granted a reservation that has expired"};
  co_return reply;
}

// How long to wait before renewing a reservation that ends at `expire`.
Clock::duration renewal_delay(const ClientConfig& config, std::uint64_t expire) {
  // The min() keeps the unsigned subtraction at 0 once expire has passed.
  const auto left = std::chrono::seconds(static_cast<std::int64_t>(expire - std::min(expire, unix_now())));
  // With renew_before at 60 s, 3600 s left gives a wait of 3540 s and 100 s left gives 50 s. Both
  // formulas give 60 s at 120 s left, so the delay does not jump there.
  auto delay = left >= 2 * config.renew_before ? left - config.renew_before : left / 2;
  return std::max<Clock::duration>(delay, std::chrono::seconds(1));
}

// The error code is dropped on purpose: expiry and cancel both simply end the wait, and the caller
// checks the state to learn what to do.
Task<void> wait_on(const std::shared_ptr<asio::steady_timer>& timer, Clock::duration delay) {
  timer->expires_after(delay);
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Can be called repeatedly: the announced flag pairs each NewAddress with one AddressExpired, and
// a listener that never got a reservation reports no loss.
void lose_reservation(State& state, Listener& listener) {
  listener.reserved = false;
  if (!listener.announced) return;
  listener.announced = false;
  state.push(transport_event::AddressExpired{listener.id, listener.address});
  state.emit(client_event::ReservationLost{listener.relay.relay, listener.address});
}

// Keeps one reservation for as long as the listener lives: reserve, renew
// before expiry, and after a failure or a lost connection try again with a
// growing pause.
Task<void> run_reservation(std::shared_ptr<State> state, std::shared_ptr<Listener> listener) {
  auto retry = Clock::duration(state->config.retry_min);
  std::uint64_t expire = 0;
  while (!state->closed && !listener->stopped) {
    auto granted = co_await reserve_once(state, listener);
    // The attempt may have outlasted a close(), in which case its result must not announce an
    // address.
    if (state->closed || listener->stopped) break;
    Clock::duration next;
    if (granted) {
      // Read before reserved is set below; afterwards a first reservation could not be told from a
      // renewal.
      const bool renewal = listener->reserved;
      expire = granted->reservation->expire;
      listener->reserved = true;
      if (!listener->announced) {
        listener->announced = true;
        state->push(transport_event::NewAddress{listener->id, listener->address});
      }
      state->emit(client_event::ReservationAccepted{listener->relay.relay, listener->address, renewal, expire,
                                                    granted->limit.value_or(Limit{})});
      retry = state->config.retry_min;
      next = renewal_delay(state->config, expire);
    } else {
      state->emit(client_event::ReservationFailed{listener->relay.relay, granted.error_message()});
      // A renewal that failed leaves the old reservation until it expires.
      if (listener->reserved && expire <= unix_now()) lose_reservation(*state, *listener);
      next = retry;
      // Doubles up to retry_max: from 5 s with a cap of 60 s the pauses are 5, 10, 20, 40, 60, 60.
      // A success sets it back to retry_min.
      retry = std::min<Clock::duration>(retry * 2, state->config.retry_max);
      if (listener->reserved) {
        auto until_expiry = std::chrono::seconds(static_cast<std::int64_t>(expire - std::min(expire, unix_now())));
        // Wakes no later than one second past expiry, so that if the next attempt fails too, the
        // check above finds the reservation expired and withdraws the address. With 10 s left and
        // a retry of 40 s, the wait is 11 s.
        next = std::min<Clock::duration>(next, until_expiry + std::chrono::seconds(1));
      }
    }
    co_await wait_on(listener->timer, next);
  }
  // After close() the transport queue drops its event, but the sink still hears of the loss.
  lose_reservation(*state, *listener);
}

class ClientTransport final : public Transport {
 public:
  explicit ClientTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ClientTransport() override { state_->close(); }

  bool supports(const Multiaddr& addr) const override {
    return is_circuit_address(addr) && parse_circuit_address(addr).ok();
  }

  // Returns as soon as the coroutine is spawned. Success means only that the address is
  // acceptable; NewAddress follows when the relay grants the reservation, and failures go to the
  // event sink while the attempts continue.
  Result<ListenerId> listen(const Multiaddr& addr) override {
    const std::string failed = "cannot listen on " + addr.to_string() + ": ";
    if (state_->closed) return Error{failed + "the transport is closed"};
    if (!state_->host) return Error{failed + "the relay client is not part of a swarm"};
    auto parsed = parse_circuit_address(addr);
    if (!parsed) return Error{failed + parsed.error_message()};
    if (parsed->target) return Error{failed + "a relayed listen address names no target peer"};
    if (parsed->relay == state_->host->local_peer_id()) return Error{failed + "cannot reserve on ourselves"};
    for (const auto& [id, l] : state_->listeners) {
      // An inbound circuit is matched to its listener by the relay's peer id alone, so two
      // listeners on one relay could not be told apart.
      if (!l->stopped && l->relay.relay == parsed->relay) return Error{failed + "already listening on that relay"};
    }
    auto listener = std::make_shared<Listener>(std::move(*parsed));
    listener->id = state_->next_listener++;
    listener->address = circuit_address(listener->relay.relay_addr);
    listener->timer = std::make_shared<asio::steady_timer>(*state_->strand);
    state_->listeners.emplace(listener->id, listener);
    state_->host->spawn(run_reservation(state_, listener));
    return listener->id;
  }

  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) override {
    // The copy keeps State alive if the transport is destroyed during a wait. For the same reason,
    // neither this object nor the addr reference is used after the first co_await.
    auto state = state_;
    const std::string failed = "dial " + addr.to_string() + " failed: ";
    if (state->closed) co_return Error{failed + "the transport is closed"};
    if (!state->host) co_return Error{failed + "the relay client is not part of a swarm"};
    auto parsed = parse_circuit_address(addr);
    if (!parsed) co_return Error{failed + parsed.error_message()};
    if (!parsed->target && !expected) co_return Error{failed + "the relayed address names no target peer"};
    if (parsed->target && expected && *parsed->target != *expected)
      co_return Error{failed + "the address names another peer than the one expected"};
    // The target may come from the address, the caller or both; the checks above ensure that at
    // least one is given and that two agree.
    const PeerId dst = parsed->target ? *parsed->target : *expected;
    if (dst == parsed->relay) co_return Error{failed + "the relay is the target"};

    // Reports a failure both as an event and as the returned error. Errors above concern the
    // request itself and raise no event.
    auto fail = [&](std::string error) {
      state->emit(client_event::OutboundCircuitFailed{parsed->relay, dst, error});
      return Error{failed + error};
    };
    auto stream = co_await with_timeout(open_hop(*state, *parsed), state->config.handshake_timeout);
    if (state->closed) co_return Error{failed + "the transport is closed"};
    if (!stream) co_return fail("cannot reach the relay: " + stream.error_message());
    HopMessage request;
    request.type = HopMessage::Type::Connect;
    request.peer = Peer{dst, {}};
    auto reply = expect_ok(co_await with_timeout(hop_exchange(**stream, request, state->config.max_message_size),
                                                 state->config.handshake_timeout));
    if (!reply) {
      (*stream)->reset();
      co_return fail(reply.error_message());
    }
    // A relay that sends no limit yields zeros, which mean unlimited.
    const Limit limit = reply->limit.value_or(Limit{});
    // Wrapped before the upgrade, so the bytes of the handshake and of the layers above the raw
    // stream count towards the data limit too.
    StreamPtr raw = limit_circuit_stream(std::move(*stream), limit.data_bytes);
    auto connection = co_await tcp::upgrade_connection(raw, state->upgrade, Direction::Outbound, dst,
                                                       circuit_address(parsed->relay_addr),
                                                       circuit_address(parsed->relay_addr, dst));
    if (state->closed && connection) (*connection)->close();
    if (!connection) co_return fail("securing the circuit: " + connection.error_message());
    state->emit(client_event::OutboundCircuitEstablished{parsed->relay, dst, limit});
    // The duration starts here, once the circuit is secured, not when the relay accepted it.
    co_return limit_circuit_connection(*state->strand, std::move(*connection), limit);
  }

  Task<std::optional<TransportEvent>> next_event() override {
    auto state = state_;
    co_return co_await state->events->pop();
  }

  void close() override { state_->close(); }

 private:
  std::shared_ptr<State> state_;
};

Task<Result<void>> answer_stop(Stream& stream, Status status, Clock::duration timeout) {
  co_return co_await with_timeout(write_stop(stream, stop_status(status)), timeout);
}

// A relay asks us, on the stop protocol, to take a circuit from a peer.
Task<void> serve_stop(std::shared_ptr<State> state, StreamPtr stream, ConnectionInfo connection) {
  // Lowers the count on every way out of the coroutine; a path that missed it would use up one of
  // the max_pending_inbound places for good.
  struct Pending {
    State& s;
    ~Pending() { --s.pending_inbound; }
  } pending{*state};
  const auto timeout = state->config.handshake_timeout;
  // A coroutine that uses this frame's variables by reference, so it has to be awaited before
  // serve_stop returns.
  auto deny = [&](std::optional<PeerId> src, Status status, std::string reason) -> Task<void> {
    state->emit(client_event::InboundCircuitDenied{connection.peer, std::move(src), std::move(reason)});
    // A reset would discard the refusal before it leaves; ending our side
    // lets it arrive, and the relay closes the stream.
    auto told = co_await answer_stop(*stream, status, timeout);
    if (!told || !co_await stream->close_write()) stream->reset();
  };

  auto request = co_await with_timeout(read_stop(*stream, state->config.max_message_size), timeout);
  if (state->closed) {
    stream->reset();
    co_return;
  }
  // Without a readable request there is nothing to answer, so the stream is reset instead of being
  // refused with a status.
  if (!request) {
    state->emit(client_event::InboundCircuitDenied{connection.peer, std::nullopt, request.error_message()});
    stream->reset();
    co_return;
  }
  if (request->type != StopMessage::Type::Connect) {
    co_await deny(std::nullopt, Status::UnexpectedMessage, "the relay sent a status instead of a connect request");
    co_return;
  }
  if (!request->peer) {
    co_await deny(std::nullopt, Status::MalformedMessage, "the connect request names no peer");
    co_return;
  }
  const PeerId src = request->peer->id;
  auto listener = state->reserved_listener_on(connection.peer);
  // A circuit is taken only from a relay we hold a reservation on, and not when the stop stream
  // itself came over a relayed connection.
  if (!listener || connection.relayed) {
    co_await deny(src, Status::PermissionDenied, "no reservation is held on this relay");
    co_return;
  }
  // The OK has to leave before the upgrade, because the circuit's own bytes follow on this same
  // stream.
  if (auto told = co_await answer_stop(*stream, Status::Ok, timeout); !told) {
    state->emit(client_event::InboundCircuitDenied{connection.peer, src, told.error_message()});
    stream->reset();
    co_return;
  }
  const Limit limit = request->limit.value_or(Limit{});
  // Makes the address end in the relay's peer id whether or not the connection's address carried
  // one; circuit_address() appends /p2p-circuit without checking for it.
  const Multiaddr relay_addr = connection.remote_addr.without_p2p().with_p2p(connection.peer);
  StreamPtr raw = limit_circuit_stream(std::move(stream), limit.data_bytes);
  auto secured = co_await tcp::upgrade_connection(raw, state->upgrade, Direction::Inbound, src,
                                                  circuit_address(relay_addr), circuit_address(relay_addr, src));
  // The upgrade takes several round trips, so the listener may have stopped meanwhile. Nobody
  // would then take the connection from the queue, so it is closed here.
  if (state->closed || listener->stopped) {
    if (secured) (*secured)->close();
    co_return;
  }
  if (!secured) {
    state->emit(client_event::InboundCircuitDenied{connection.peer, src, "securing the circuit: " +
                                                                             secured.error_message()});
    co_return;
  }
  // src is only what the relay claimed. The peer that the secured connection identifies has to
  // match before the connection is handed on.
  if ((*secured)->remote_peer() != src) {
    (*secured)->close();
    state->emit(client_event::InboundCircuitDenied{connection.peer, src,
                                                   "the circuit's peer is " + (*secured)->remote_peer().to_base58() +
                                                       ", not the one the relay named"});
    co_return;
  }
  state->emit(client_event::InboundCircuitEstablished{connection.peer, src, limit});
  state->push(transport_event::Incoming{listener->id,
                                        limit_circuit_connection(*state->strand, std::move(*secured), limit)});
}

}  // namespace

Client::Client(ClientConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Client::~Client() { state_->close(); }

Result<TransportPtr> Client::make_transport(const Executor& strand, const KeyPair& key) {
  // One transport per client: a second would replace the queue and settings the first one works
  // with.
  if (state_->events) return Error{"the relay client's transport was made already"};
  auto noise = noise::NoiseConfig::create(key);
  if (!noise) return Error{"relay client: " + noise.error_message()};
  state_->strand = strand;
  state_->upgrade = std::make_shared<tcp::UpgradeSettings>(
      tcp::UpgradeSettings{std::move(*noise), state_->config.yamux, state_->config.handshake_timeout});
  // Set last, so a failure to create the noise settings leaves events null and the call can be
  // repeated.
  state_->events = std::make_unique<AsyncQueue<TransportEvent>>(strand);
  return TransportPtr(std::make_unique<ClientTransport>(state_));
}

void Client::set_event_sink(EventSink<ClientEvent> sink) { state_->sink = std::move(sink); }

std::vector<PeerId> Client::reserved_relays() const {
  std::vector<PeerId> out;
  for (const auto& [id, l] : state_->listeners) {
    if (!l->stopped && l->reserved) out.push_back(l->relay.relay);
  }
  return out;
}

void Client::attach(Host& host) { state_->host = &host; }

// The answer depends on call order: asked before make_transport(), the list is empty.
std::vector<std::string> Client::inbound_protocols() const {
  // Without the transport half nobody could take the circuit.
  if (!state_->events) return {};
  return {std::string(kStopProtocol)};
}

void Client::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  // The check and the increment below both come before the spawn, so a burst of streams is counted
  // at once. With a maximum of 4, a fifth stream is reset while four are being served.
  if (state_->closed || !state_->events || stream->protocol() != kStopProtocol ||
      state_->pending_inbound >= state_->config.max_pending_inbound) {
    stream->reset();
    return;
  }
  ++state_->pending_inbound;
  // Uses host without a null check, so attach() must have come first.
  state_->host->spawn(serve_stop(state_, std::move(stream), connection));
}

void Client::on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) {
  // Another connection to the same peer is still open, so the reservation is kept.
  if (remaining != 0) return;
  // The relay forgets a reservation with the connection it was made on: ask
  // again at once rather than wait for the renewal.
  for (auto& [id, l] : state_->listeners) {
    // A listener without a reservation is skipped, so a closing connection does not cut its retry
    // pause short.
    if (l->stopped || l->relay.relay != connection.peer || !l->reserved) continue;
    lose_reservation(*state_, *l);
    // Wakes run_reservation from its pause to reserve again. If an attempt is already under way no
    // wait is pending, and this does nothing.
    l->timer->cancel();
  }
}

void Client::shutdown() { state_->close(); }

}  // namespace p2p::relay
