/*
 * Runs both sides of a reachability check: it answers requests by dialling the asker back, and
 * asks other peers to do the same for us. An incoming stream goes through answer, handle_request
 * and dial_back, which uses a transport created on first need. The asking side is one loop,
 * run_client, started by attach; it calls probe_once and feeds the reply to take_answer, which
 * updates the status and the host's external addresses. The host callbacks don't probe themselves:
 * they edit the server table, set flags and cancel the shared timer to wake the loop. After
 * shutdown, coroutines still running notice the flag when they resume.
 */
#include "libp2p/protocols/autonat.hpp"

#include <algorithm>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm_events.hpp"
#include "libp2p/tcp/tcp_transport.hpp"

namespace p2p::autonat {
namespace {

std::string debug_addrs(const std::vector<Multiaddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

DialResponse response(ResponseStatus status, std::string text) { return DialResponse{status, std::move(text), {}}; }

// Decrements a counter when it goes out of scope, whatever ends the coroutine.
struct CountGuard {
  // Holds a reference, so the counter must outlive the guard. Copying is deleted because a second
  // destructor would take the count down twice.
  explicit CountGuard(std::size_t& count) : count_(count) { ++count_; }
  ~CountGuard() { --count_; }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  std::size_t& count_;
};

}  // namespace

// Both halves are required: if the QUIC transport or the Noise configuration for TCP can't be
// made, the error is returned and no single-protocol transport is used instead.
Result<TransportPtr> make_dial_back_transport(Executor strand, const KeyPair& key) {
  auto quic = QuicTransport::create(strand, key);
  if (!quic) return quic.error();
  auto noise = noise::NoiseConfig::create(key);
  if (!noise) return noise.error();
  TransportPtr tcp = TcpTransport::create(strand, std::move(*noise));
  return TransportPtr(std::make_unique<DualTransport>(strand, std::move(*quic), std::move(tcp)));
}

std::string to_debug_string(const DialResponse& r) {
  return "DialResponse { status: " + status_name(r.status) + ", text: " + debug_quoted(r.status_text) +
         ", addr: " + (r.addr ? "Some(" + r.addr->to_string() + ")" : std::string("None")) + " }";
}

std::string to_debug_string(const Event& event) {
  return std::visit(
      [](auto&& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::StatusChanged>) {
          return "StatusChanged { old: " + to_debug_string(e.old_status) + ", new: " + to_debug_string(e.new_status) +
                 " }";
        } else if constexpr (std::is_same_v<T, event::InboundProbe>) {
          return "InboundProbe { peer: " + e.peer.to_base58() + ", connection: " + std::to_string(e.connection) +
                 ", dialled: " + debug_addrs(e.dialled) + ", response: " + to_debug_string(e.response) + " }";
        } else if constexpr (std::is_same_v<T, event::InboundProbeError>) {
          return "InboundProbeError { peer: " + e.peer.to_base58() + ", connection: " +
                 std::to_string(e.connection) + ", error: " + debug_quoted(e.error) + " }";
        } else if constexpr (std::is_same_v<T, event::OutboundProbe>) {
          return "OutboundProbe { server: " + e.server.to_base58() + ", addrs: " + debug_addrs(e.addrs) +
                 ", response: " + to_debug_string(e.response) + " }";
        } else {
          // This last branch takes whatever the tests above did not name. A new Event alternative
          // needs its own branch, or it either fails to compile here or prints under this name.
          return "OutboundProbeError { server: " + e.server.to_base58() + ", error: " + debug_quoted(e.error) + " }";
        }
      },
      event);
}

// The buckets and the tracker read config_, not the parameter, which has been moved from by then.
// This relies on config_ being declared before them in the class.
Behaviour::Behaviour(Config config)
    : config_(std::move(config)),
      global_buckets_(config_.global_limit),
      peer_buckets_(config_.per_peer_limit),
      tracker_(config_.max_confidence) {}

Behaviour::~Behaviour() = default;

void Behaviour::attach(Host& host) {
  host_ = &host;
  // The timer must exist before run_client is spawned, since that coroutine takes its own copy of
  // the pointer when it starts.
  timer_ = std::make_shared<asio::steady_timer>(host.executor());
  if (config_.client) host_->spawn(run_client());
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  if (!config_.server) return {};
  return {std::string(kProtocol)};
}

void Behaviour::shutdown() {
  // The flag is set before the cancel so that the client loop, once woken, sees it and ends. The
  // transport is closed but not released, because dial_back and the drain coroutine may still be
  // using it.
  shut_down_ = true;
  if (timer_) timer_->cancel();
  if (dial_back_transport_) dial_back_transport_->close();
}

std::vector<PeerId> Behaviour::servers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, asked] : servers_) out.push_back(peer);
  return out;
}

void Behaviour::probe_now() {
  // Both steps are needed: the cancel ends a wait in progress, while the flag covers a probe in
  // progress, when there is no wait to cancel and the loop must skip the next one.
  probe_requested_ = true;
  if (timer_) timer_->cancel();
}

void Behaviour::on_peer_info(const PeerInfo& info) {
  if (!host_ || info.peer == host_->local_peer_id()) return;
  bool serves = std::find(info.protocols.begin(), info.protocols.end(), kProtocol) != info.protocols.end();
  if (!serves) {
    servers_.erase(info.peer);
    return;
  }
  // try_emplace leaves a known server's last-asked time alone, so repeated peer info doesn't lift
  // its throttle. The loop is woken only for a server that is new, and only if the last round
  // found nobody to ask.
  if (servers_.try_emplace(info.peer, std::nullopt).second && waiting_for_server_ && timer_) timer_->cancel();
}

void Behaviour::on_new_listen_addr(const Multiaddr&) {
  // Before the boot delay is over a probe request would cancel that very delay, so new addresses
  // are left for the first scheduled probe.
  if (booted_) probe_now();
}

void Behaviour::on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) {
  if (remaining == 0) servers_.erase(connection.peer);
}

// ---- Server -----------------------------------------------------------------

void Behaviour::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  if (!config_.server || shut_down_) {
    stream->reset();
    return;
  }
  std::size_t& open = inbound_streams_[connection.peer];
  if (open >= config_.max_inbound_streams_per_peer) {
    stream->reset();
    return;
  }
  // Counted before the coroutine is spawned, so another stream arriving before it runs already
  // sees this one. With a limit of 2, a third open stream from the peer is reset.
  ++open;
  host_->spawn(answer(std::move(stream), connection));
}

// The connection info is taken by value because the coroutine outlives the call that spawned it.
Task<void> Behaviour::answer(StreamPtr stream, ConnectionInfo connection) {
  std::vector<Multiaddr> dialled;
  // The closure is a named local because a coroutine lambda reaches its captures through the
  // closure object, which must stay alive until the exchange ends.
  auto exchange = [&]() -> Task<Result<DialResponse>> {
    auto frame = co_await read_frame(*stream);
    if (!frame) co_return frame.error();
    DialResponse answer = co_await handle_request(decode_request(*frame), connection, dialled);
    auto written = co_await write_message(*stream, answer);
    if (!written) co_return written.error();
    (void)co_await stream->close_write();
    co_return answer;
  };
  auto result = co_await with_timeout(exchange(), config_.timeout);
  // Gives back the count on success, error and timeout alike. The entry is looked up afresh rather
  // than held by reference across the waits, and is erased at zero so that departed peers don't
  // pile up in the map.
  if (auto it = inbound_streams_.find(connection.peer); it != inbound_streams_.end()) {
    if (--it->second == 0) inbound_streams_.erase(it);
  }
  if (!result) {
    stream->reset();
    emit(event::InboundProbeError{connection.peer, connection.id, result.error_message()});
    co_return;
  }
  emit(event::InboundProbe{connection.peer, connection.id, std::move(dialled), std::move(*result)});
}

Task<DialResponse> Behaviour::handle_request(Result<DialRequest> request, const ConnectionInfo& connection,
                                             std::vector<Multiaddr>& dialled) {
  // An undecodable request still gets a BadRequest response, and is reported as an answered probe.
  // InboundProbeError is left for a failed read or write and for the timeout.
  if (!request) co_return response(ResponseStatus::BadRequest, request.error_message());
  Transport* transport = dial_back_transport();
  if (!transport) co_return response(ResponseStatus::InternalError, "no transport to dial back with");
  DialBackPlan plan = plan_dial_back(*request, connection, config_.dial_back,
                                     [transport](const Multiaddr& a) { return transport->supports(a); });
  // Refusals by the plan and by the concurrency limit come before the token buckets, so they cost
  // the peer nothing. The peer's bucket is tried before the global one, so a peer over its own
  // limit doesn't drain the allowance shared by all.
  if (plan.refusal) co_return *plan.refusal;
  const auto now = Clock::now();
  if (running_dial_backs_ >= config_.max_concurrent_dial_backs) {
    co_return response(ResponseStatus::DialRefused, "too many dial-backs under way");
  }
  if (!peer_buckets_.try_take(request->peer, now)) {
    co_return response(ResponseStatus::DialRefused, "too many dial requests from this peer");
  }
  if (!global_buckets_.try_take(0, now)) co_return response(ResponseStatus::DialRefused, "too many dial requests");
  // Filled in only after all checks have passed, so the event for a refused request carries an
  // empty list.
  dialled = plan.addrs;
  co_return co_await dial_back(plan.addrs, request->peer);
}

Task<DialResponse> Behaviour::dial_back(const std::vector<Multiaddr>& addrs, const PeerId& peer) {
  CountGuard running(running_dial_backs_);
  std::string last_error = "no address dialled";
  for (const Multiaddr& addr : addrs) {
    // Checked again for each address, since shutdown may have run while the previous dial was
    // awaited.
    if (shut_down_ || !dial_back_transport_) co_return response(ResponseStatus::InternalError, "shutting down");
    // This limit is per address, while answer limits the whole exchange. With the defaults of 10
    // and 30 seconds, three addresses that hang use up the exchange, and the asker then gets a
    // reset instead of a DialError.
    auto connection = co_await with_timeout(dial_back_transport_->dial(addr, peer), config_.dial_back_timeout);
    if (!connection) {
      last_error = addr.to_string() + ": " + connection.error_message();
      continue;
    }
    // The transport checked the handshake against `peer`; checked here too,
    // since a dial-back that reached someone else proves nothing.
    const bool right_peer = (*connection)->remote_peer() == peer;
    (*connection)->close();
    if (!right_peer) {
      last_error = addr.to_string() + ": reached another peer";
      continue;
    }
    // The first address that works ends the loop. It is returned without its peer id, the form in
    // which the asking side compares addresses.
    DialResponse ok{ResponseStatus::Ok, {}, addr.without_p2p()};
    co_return ok;
  }
  co_return response(ResponseStatus::DialError, last_error.substr(0, kMaxStatusTextSize));
}

// Creates the transport on first use and keeps it from then on. A failed attempt stores only the
// error text, so the next request tries again. The caller gets a borrowed pointer, or null without
// a host, after shutdown or on failure.
Transport* Behaviour::dial_back_transport() {
  if (dial_back_transport_) return dial_back_transport_.get();
  if (!host_ || shut_down_) return nullptr;
  // The conditional yields a temporary, either a copy of the configured factory or a wrapper
  // around the default; binding it to a const reference keeps it alive until the function returns.
  const DialBackTransportFactory& factory =
      config_.dial_back_transport ? config_.dial_back_transport : DialBackTransportFactory(make_dial_back_transport);
  auto made = factory(host_->executor(), host_->local_key());
  if (!made) {
    dial_back_transport_error_ = made.error_message();
    return nullptr;
  }
  dial_back_transport_ = std::move(*made);
  host_->spawn(drain_dial_back_transport(dial_back_transport_.get()));
  return dial_back_transport_.get();
}

// The dial-back transport listens nowhere, but a QUIC socket answers what
// reaches it: anything that comes in is closed, and the events end when the
// transport closes.
Task<void> Behaviour::drain_dial_back_transport(Transport* transport) {
  while (auto event = co_await transport->next_event()) {
    if (auto* incoming = std::get_if<transport_event::Incoming>(&*event)) incoming->connection->close();
  }
}

// ---- Client -----------------------------------------------------------------

Task<void> Behaviour::run_client() {
  auto timer = timer_;
  auto wait = [timer](Clock::duration d) -> Task<void> {
    timer->expires_after(d);
    std::error_code ec;
    // The error code absorbs the cancellation, so an early wake-up and a normal expiry look the
    // same, and callers must check the flags to tell them apart.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await wait(config_.boot_delay);
  booted_ = true;
  while (!shut_down_) {
    // Cleared before the probe, not after it, so that a request made while the probe runs survives
    // to the check before the wait.
    probe_requested_ = false;
    const bool asked = co_await probe_once();
    if (shut_down_) break;
    Clock::duration next =
        status().kind == NatStatus::Kind::Unknown ? config_.retry_interval : config_.refresh_interval;
    if (!asked) {
      // A new server wakes us early; a throttled one is free again in time.
      waiting_for_server_ = true;
      auto now = Clock::now();
      for (const auto& [peer, asked_at] : servers_) {
        if (asked_at && *asked_at + config_.server_throttle > now) {
          // Shortens the wait to the moment the first throttled server is free. With a 90 second
          // throttle, a server asked 20 seconds ago cuts a 15 minute refresh to 70 seconds.
          next = std::min<Clock::duration>(next, *asked_at + config_.server_throttle - now);
        }
      }
    }
    if (!probe_requested_) co_await wait(next);
    waiting_for_server_ = false;
  }
}

std::optional<std::pair<PeerId, ConnectionId>> Behaviour::pick_server(Clock::time_point now) {
  // The server asked longest ago (never asked first), over a direct
  // connection: a relayed one shows the server no IP to check.
  std::optional<std::pair<PeerId, ConnectionId>> best;
  std::optional<Clock::time_point> best_asked;
  for (const auto& [peer, asked_at] : servers_) {
    if (asked_at && now - *asked_at < config_.server_throttle) continue;
    std::optional<ConnectionId> direct;
    for (const ConnectionInfo& c : host_->connections_to(peer)) {
      if (!c.relayed) {
        direct = c.id;
        break;
      }
    }
    if (!direct) continue;
    // Once a never-asked server is chosen, nothing replaces it. Otherwise the older time wins: of
    // servers asked 100 and 200 seconds ago, the second is taken.
    if (!best || (best_asked && (!asked_at || *asked_at < *best_asked))) {
      best = std::make_pair(peer, *direct);
      best_asked = asked_at;
    }
  }
  return best;
}

std::vector<Multiaddr> Behaviour::probe_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    if (out.size() >= config_.max_probe_addresses || a.has(Protocol::P2pCircuit)) return;
    // The peer id is stripped before the duplicate check, so an address listed with and without it
    // counts once. take_answer relies on the sent addresses having this form.
    Multiaddr bare = a.without_p2p();
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  };
  // Listen addresses go first, so when the limit is reached it is observed addresses that are left
  // out.
  for (const Multiaddr& a : host_->listen_addresses()) add(a);
  for (const Multiaddr& a : host_->observed_addresses()) add(a);
  return out;
}

Task<bool> Behaviour::probe_once() {
  const auto now = Clock::now();
  auto picked = pick_server(now);
  if (!picked) co_return false;
  std::vector<Multiaddr> addrs = probe_addresses();
  if (addrs.empty()) co_return false;
  const PeerId server = picked->first;
  const ConnectionId connection = picked->second;
  // Stamped before the exchange, so a server that fails or times out is throttled as well and the
  // next probe turns to another one.
  servers_[server] = now;

  // Declared outside the exchange so that the stream can still be reset after the timeout has
  // ended it.
  StreamPtr stream;
  const std::vector<std::string> protocols{std::string(kProtocol)};
  const Message request = DialRequest{host_->local_peer_id(), addrs};
  auto exchange = [&]() -> Task<Result<DialResponse>> {
    auto opened = co_await host_->open_stream_on(connection, protocols);
    if (!opened) co_return opened.error();
    stream = *opened;
    auto written = co_await write_message(*stream, request);
    if (!written) co_return written.error();
    auto frame = co_await read_frame(*stream);
    if (!frame) co_return frame.error();
    (void)co_await stream->close_write();
    co_return decode_response(*frame);
  };
  auto answer = co_await with_timeout(exchange(), config_.timeout);
  if (!answer) {
    if (stream) stream->reset();
    emit(event::OutboundProbeError{server, answer.error_message()});
    // True means a server was asked, not that it answered. The loop then waits the normal interval
    // instead of looking for the next free server.
    co_return true;
  }
  take_answer(server, addrs, *answer);
  co_return true;
}

void Behaviour::take_answer(const PeerId& server, const std::vector<Multiaddr>& sent, const DialResponse& answer) {
  std::optional<NatStatus> reported;
  if (answer.status == ResponseStatus::Ok) {
    // The address must be one we asked about: a server must not make us
    // announce an address of its choosing.
    std::optional<Multiaddr> reached = answer.addr ? std::optional(answer.addr->without_p2p()) : std::nullopt;
    // With a single address sent, an OK that names none can only mean that one. With two or more
    // it is ambiguous and falls into the error below, leaving the tracker untouched.
    if (!reached && sent.size() == 1) reached = sent.front();
    if (!reached || std::find(sent.begin(), sent.end(), *reached) == sent.end()) {
      emit(event::OutboundProbeError{server, "answered OK for an address we did not ask about: " +
                                                 (reached ? reached->to_string() : std::string("none"))});
      return;
    }
    reported = NatStatus::public_at(*reached);
  } else if (answer.status == ResponseStatus::DialError) {
    reported = NatStatus::private_();
  }
  emit(event::OutboundProbe{server, sent, answer});
  // Refusals and errors say nothing about our reachability.
  if (!reported) return;
  // A copy, because status() refers to the tracker's own value, which observe may change.
  NatStatus old = status();
  if (!tracker_.observe(*reported)) return;
  const NatStatus& now = status();
  // The old address is withdrawn before the external list is read. Otherwise our own earlier
  // confirmation could be mistaken for the operator's, and confirmed_by_us_ would not be set
  // again. Going from Public at A to Public at B removes A, then adds B.
  if (old.is_public() && old.address && confirmed_by_us_) {
    confirmed_by_us_ = false;
    host_->remove_external_address(*old.address);
  }
  if (now.is_public() && now.address) {
    auto external = host_->external_addresses();
    // An address the operator confirmed stays when we leave Public.
    if (std::find(external.begin(), external.end(), *now.address) == external.end()) {
      confirmed_by_us_ = true;
      host_->add_external_address(*now.address);
    }
  }
  emit(event::StatusChanged{std::move(old), now});
}

}  // namespace p2p::autonat
