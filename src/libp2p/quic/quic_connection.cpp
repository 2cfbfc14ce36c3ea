/*
 * Runs the life of one QUIC connection on top of ngtcp2: creation for either side, handshake,
 * packet input and output, timer, and shutdown. Datagrams enter through receive(), which lets
 * ngtcp2 process them, acts on the flags its callbacks left behind and then asks the core for a
 * flush; write_packets() drains the send queue into packets and rearms the timer. Fatal library
 * errors go through handle_fatal(), and each way of closing ends in terminate(), which acts once.
 * The ngtcp2 connection is deleted there, so conn_ is null in the Closed state, while the object
 * may live on to answer late packets. Routes in the endpoint's router point at this object and are
 * taken out before it goes away.
 */
#include "libp2p/quic/quic_connection.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "libp2p/quic/quic_address.hpp"
#include "libp2p/quic/quic_close_reason.hpp"
#include "libp2p/quic/quic_transport_core.hpp"
#include "libp2p/quic/udp_endpoint.hpp"
#include "platform/net_interfaces.hpp"

namespace p2p {

namespace {

// ngtcp2 counts durations in nanoseconds, and the parameter type makes chrono convert: 5000 ms
// arrives here as 5,000,000,000.
ngtcp2_duration to_ngtcp2(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// The result points into `local` and `remote` instead of copying them, so both must outlive the
// returned path.
ngtcp2_path make_path(const sockaddr_storage& local, const sockaddr_storage& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local));
  p.local.addrlen = platform::sockaddr_length(local);
  p.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote));
  p.remote.addrlen = platform::sockaddr_length(remote);
  return p;
}

void fill_settings(ngtcp2_settings& s, const QuicConfig& c, std::size_t udp_payload) {
  ngtcp2_settings_default(&s);
  s.initial_ts = quic_now();
  s.initial_rtt = to_ngtcp2(c.initial_rtt);
  s.max_tx_udp_payload_size = udp_payload;
  // True only for a payload raised above the ordinary limit, such as 65000 against 1452. At or
  // below that limit, path MTU discovery stays on.
  if (udp_payload > c.max_udp_payload_size) {
    // A path whose MTU we know (loopback): send packets of that size from the
    // start, up to what the remote accepts, instead of probing.
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  s.handshake_timeout = to_ngtcp2(c.handshake_timeout);
  // Fixed windows, exactly as configured (no auto-tuning).
  s.max_window = 0;
  s.max_stream_window = 0;
}

void fill_params(ngtcp2_transport_params& p, const QuicConfig& c, std::size_t udp_payload) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = c.max_concurrent_streams;
  // With zero here and zero stream data below, the remote cannot open a unidirectional stream at
  // all.
  p.initial_max_streams_uni = 0;
  // "Local" covers the streams we open and "remote" those the peer opens. Both get the same
  // window, so the receive limit does not depend on who opened a stream.
  p.initial_max_stream_data_bidi_local = c.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = c.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = c.connection_receive_window;
  p.max_idle_timeout = to_ngtcp2(c.idle_timeout);
  p.max_udp_payload_size = udp_payload;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kQuicConnectionIdLength;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// Leaves conn_ and tls_ null; accept() and connect() fill them in. Code that can run after a
// failed setup, such as the destructor, has to cope with either being null.
QuicConnection::QuicConnection(Private, QuicTransportCore& core, std::shared_ptr<UdpEndpoint> endpoint,
                               Direction direction, const sockaddr_storage& local, const sockaddr_storage& remote)
    : core_(&core),
      endpoint_(std::move(endpoint)),
      direction_(direction),
      local_(local),
      remote_(remote),
      local_addr_(quic_multiaddr(local)),
      remote_addr_(quic_multiaddr(remote)) {}

// Routes are added only after the ngtcp2 connection and the TLS session exist, so a setup that
// fails never shows up in the router. On an error return the half-made object is destroyed, and
// its destructor releases what was already created.
Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(QuicTransportCore& core,
                                                               std::shared_ptr<UdpEndpoint> endpoint,
                                                               ListenerId listener, const ngtcp2_pkt_hd& initial,
                                                               std::optional<ngtcp2_cid> original_dcid,
                                                               const sockaddr_storage& local,
                                                               const sockaddr_storage& remote) {
  auto c = std::make_shared<QuicConnection>(Private{}, core, std::move(endpoint), Direction::Inbound, local, remote);
  c->listener_ = listener;
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  const std::size_t udp_payload = core.udp_payload_size_for(remote);
  fill_settings(settings, core.config(), udp_payload);
  ngtcp2_transport_params params;
  fill_params(params, core.config(), udp_payload);
  if (original_dcid) {
    // The client's Initial came after our Retry: its handshake must name both
    // its first connection ID and the one our Retry chose (RFC 9000, 7.3).
    params.original_dcid = *original_dcid;
    // After a Retry the client addresses its new Initial to the connection ID the Retry gave it,
    // so that ID is this packet's destination.
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    settings.token = initial.token;
  } else {
    params.original_dcid = initial.dcid;
  }
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_NONCE, params.stateless_reset_token, sizeof(params.stateless_reset_token));
  ngtcp2_path path = make_path(c->local_, c->remote_);
  // The client's source ID becomes the destination of the packets we send, and our random `scid`
  // is what the client will address once it has seen our first answer.
  int rv = ngtcp2_conn_server_new(&c->conn_, &initial.scid, &scid, &path, initial.version, &callbacks(true), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  if (auto r = c->init_tls(true); !r) return r.error();
  c->add_route(scid);
  // Until our first answer reaches it, the client keeps sending to the destination ID it chose
  // itself or got from the Retry. Without this route its further handshake packets would not find
  // this connection.
  c->add_route(initial.dcid);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_ngtcp2(core.config().keep_alive_interval));
  return c;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::connect(QuicTransportCore& core,
                                                                std::shared_ptr<UdpEndpoint> endpoint,
                                                                const sockaddr_storage& local,
                                                                const sockaddr_storage& remote,
                                                                std::optional<PeerId> expected) {
  auto c = std::make_shared<QuicConnection>(Private{}, core, std::move(endpoint), Direction::Outbound, local, remote);
  c->expected_peer_ = std::move(expected);
  ngtcp2_cid scid = random_cid();
  // A client has to invent the first destination ID; the server replaces it with one of its own in
  // its answer. Only `scid` is routed below, because the remote's packets carry that one.
  ngtcp2_cid dcid = random_cid();
  ngtcp2_settings settings;
  const std::size_t udp_payload = core.udp_payload_size_for(remote);
  fill_settings(settings, core.config(), udp_payload);
  ngtcp2_transport_params params;
  fill_params(params, core.config(), udp_payload);
  ngtcp2_path path = make_path(c->local_, c->remote_);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  if (auto r = c->init_tls(false); !r) return r.error();
  c->add_route(scid);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_ngtcp2(core.config().keep_alive_interval));
  return c;
}

// terminate() is skipped if the connection is already closed, but the routes and the core's record
// are cleared regardless, since both would otherwise refer to a destroyed object.
QuicConnection::~QuicConnection() {
  if (state_ != State::Closed) {
    // Dropped without close(): tell the remote, as close() would.
    CloseRequest req{true, {}};
    ngtcp2_connection_close_error_set_application_error(&req.error, 0, nullptr, 0);
    terminate("", req);
  }
  remove_all_routes();
  if (core_) core_->forget(*this);
}

Result<void> QuicConnection::init_tls(bool server) {
  // The TLS session finds its way back to this connection through conn_ref_, so it is filled in
  // before the session is created. It is a member because it has to live as long as the session
  // does.
  conn_ref_.get_conn = &QuicConnection::get_conn;
  conn_ref_.user_data = this;
  auto s = core_->tls().new_session(server, &conn_ref_, &QuicConnection::verify_certificate);
  if (!s) return s.error();
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// Can be called repeatedly: after the handshake and again from terminate(). The handle is cleared
// in ngtcp2 first so that it does not keep a pointer to a freed session.
void QuicConnection::free_tls() {
  if (!tls_) return;
  if (conn_) ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

// routes_ mirrors what this connection has put into the router, which lets remove_all_routes()
// find every entry again. Add and remove through these helpers only, or the two lists drift apart.
void QuicConnection::add_route(const ngtcp2_cid& cid) {
  ConnectionIdKey key(cid.data, cid.datalen);
  endpoint_->router().add(key, this);
  routes_.push_back(key);
}

void QuicConnection::remove_route(const ngtcp2_cid& cid) {
  ConnectionIdKey key(cid.data, cid.datalen);
  endpoint_->router().remove(key, this);
  routes_.erase(std::remove(routes_.begin(), routes_.end(), key), routes_.end());
}

void QuicConnection::remove_all_routes() {
  for (const auto& key : routes_) endpoint_->router().remove(key, this);
  routes_.clear();
  // A closed connection can be kept for a while by its users, so the memory is given back now.
  routes_.shrink_to_fit();
}

void QuicConnection::receive(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size) {
  if (state_ == State::Closed) {
    // Closing period: answer with our CONNECTION_CLOSE again, less and less often.
    if (!closing_packet_.empty()) {
      ++packets_while_closing_;
      // Zero only for powers of two: packets 1, 2, 4 and 8 are answered, while 6 is not (6 & 5 =
      // 4). Two endpoints that have both closed therefore do not keep answering each other at full
      // rate.
      if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0)
        endpoint_->send(from, closing_packet_.data(), closing_packet_.size());
    }
    return;
  }
  // The path carries the packet's actual source, not remote_, so ngtcp2 can tell when the remote's
  // address has changed.
  ngtcp2_path path = make_path(local_, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, quic_now());
  if (rv != 0) {
    handle_fatal(rv);
    return;
  }
  // Set only after ngtcp2 took the datagram without an error; a refused first datagram leaves it
  // false.
  read_a_packet_ = true;
  after_io();
  // after_io() may have closed the connection, in which case this does nothing.
  schedule_flush();
}

// One timer serves two purposes: while the connection lives it is ngtcp2's own deadline, and after
// terminate() it marks the end of the closing period.
void QuicConnection::handle_expiry() {
  if (state_ == State::Closed) {
    // The closing period is over.
    remove_all_routes();
    closing_packet_ = Bytes();
    if (core_) core_->closing_finished(*this);  // may release the last reference; the caller holds one
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, quic_now());
  if (rv != 0) {
    handle_fatal(rv);
    return;
  }
  // Handling the expiry only updates ngtcp2's state. Whatever became due, such as a retransmission
  // or a PING, goes out here, and the timer is set again.
  write_packets();
}

// Does the work that ngtcp2's callbacks only flag. It may free the TLS session or, through
// terminate(), delete conn_, which must not happen while ngtcp2 is still inside the read call that
// ran the callback.
void QuicConnection::after_io() {
  if (!closed_streams_.empty()) sweep_streams();
  if (handshake_completed_) {
    handshake_completed_ = false;
    if (!tls_ || !QuicTlsContext::negotiated_libp2p(tls_)) {
      CloseRequest req{true, {}};
      // QUIC carries a TLS alert as error code 0x100 plus the alert number, so
      // no_application_protocol (120) goes out as 0x178.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&req.error, GNUTLS_A_NO_APPLICATION_PROTOCOL,
                                                                  nullptr, 0);
      terminate("the remote did not agree on ALPN \"libp2p\"", req);
      return;
    }
    if (!remote_peer_) {
      CloseRequest req{true, {}};
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&req.error, GNUTLS_A_CERTIFICATE_REQUIRED, nullptr,
                                                                  0);
      terminate("the remote presented no certificate", req);
      return;
    }
    // The handshake state is no longer needed; an idle connection should cost little.
    free_tls();
    // A listener has checked the dialer's certificate by now. A dialer waits
    // for HANDSHAKE_DONE: the listener sends it only after accepting our
    // certificate, whereas a refusal would come as CONNECTION_CLOSE.
    if (direction_ == Direction::Inbound) become_established();
  }
  // Comes after the completion step on purpose: one datagram can bring both events, and the null
  // tls_ tested below shows that the ALPN and certificate checks have passed.
  if (handshake_confirmed_) {
    handshake_confirmed_ = false;
    if (direction_ == Direction::Outbound && state_ == State::Handshaking && remote_peer_ && !tls_)
      become_established();
  }
}

void QuicConnection::become_established() {
  // The state changes before the notification because woken waiters look at the state to decide
  // whether to go on.
  state_ = State::Established;
  if (signal_) signal_->notify();
  if (direction_ == Direction::Inbound && core_) core_->inbound_established(*this);
}

// Turns an ngtcp2 error into a readable cause and decides whether the remote is told. Timeouts, a
// dropped connection, version negotiation and a close by the remote end silently; TLS failures and
// other protocol errors send a CONNECTION_CLOSE. Afterwards conn_ is gone, so callers must return
// without using it.
void QuicConnection::handle_fatal(int liberr) {
  const bool handshaking = state_ == State::Handshaking;
  CloseRequest silent;
  switch (liberr) {
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("handshake timed out after " + millis_text(core_->config().handshake_timeout), silent);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(handshaking ? "handshake timed out: no answer from the remote"
                            : "connection timed out: nothing received for " +
                                  millis_text(core_->config().idle_timeout),
                silent);
      return;
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset_) {
        terminate("connection reset by the remote (stateless reset)", silent);
        return;
      }
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      // Empty for a clean close. On an established connection the cause then stays empty, and
      // closed_error() says just "connection closed".
      std::string why = describe_close_error(e);
      if (!why.empty()) why = "closed by the remote: " + why;
      else if (handshaking) why = "closed by the remote during the handshake";
      terminate(why, silent);
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      CloseRequest req{true, {}};
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&req.error, alert, nullptr, 0);
      // The reason our own certificate check recorded is more precise than the alert, so it is
      // preferred when there is one.
      terminate(!tls_failure_.empty() ? tls_failure_ : "TLS handshake failed: " + tls_alert_text(alert), req);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      terminate("connection dropped after a protocol error", silent);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      terminate("the remote does not support QUIC version 1", silent);
      return;
    default: {
      CloseRequest req{true, {}};
      ngtcp2_connection_close_error_set_transport_error_liberr(&req.error, liberr, nullptr, 0);
      terminate(std::string("QUIC protocol error: ") + ngtcp2_strerror(liberr), req);
      return;
    }
  }
}

// The single way into the Closed state. The first call wins: later ones return at once and keep
// the original cause. It tells the remote if asked to, frees the ngtcp2 and TLS state, wakes
// everyone who waits, and leaves either a closing period or no routes at all.
void QuicConnection::terminate(std::string cause, const CloseRequest& request) {
  if (state_ == State::Closed) return;
  const bool was_handshaking = state_ == State::Handshaking;
  state_ = State::Closed;
  close_cause_ = std::move(cause);

  ngtcp2_duration closing_period = 0;
  if (conn_) {
    // Nothing may be sent once the connection is draining, and a close already under way is not
    // repeated. The endpoint and core must still be there to carry the packet.
    if (request.send && core_ && !endpoint_->closed() && !ngtcp2_conn_is_in_closing_period(conn_) &&
        !ngtcp2_conn_is_in_draining_period(conn_)) {
      auto buf = core_->send_buffer();
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // An ordinary size: during the handshake the close is padded to it.
      const std::size_t size = std::min(buf.size(), core_->config().max_udp_payload_size);
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), size, &request.error,
                                                  quic_now());
      if (n > 0) {
        endpoint_->send(remote_, buf.data(), static_cast<std::size_t>(n));
        // Kept as raw bytes because conn_ is deleted below and could not build the packet again
        // for receive().
        closing_packet_.assign(buf.data(), buf.data() + n);
        // Three probe timeouts, the minimum QUIC asks for: a PTO of 100 ms gives 300 ms. It has to
        // be read before conn_ is deleted.
        closing_period = 3 * ngtcp2_conn_get_pto(conn_);
      }
    }
    // Runs while conn_ still exists, so that the handle inside it can be cleared before the
    // session is freed.
    free_tls();
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  free_tls();

  // Pending reads and writes end with an error; states nobody holds go.
  accept_queue_.clear();
  send_queue_.clear();
  connection_blocked_.clear();
  for (auto it = streams_.begin(); it != streams_.end();) {
    QuicStreamState& s = *it->second;
    s.send.clear();
    s.closed = true;
    // States with a handle must stay, since their stream objects still use them; they are marked
    // closed and woken instead.
    if (!s.has_handle) {
      it = streams_.erase(it);
      continue;
    }
    s.notify();
    ++it;
  }
  open_streams_ = 0;
  if (signal_) signal_->notify();

  if (!core_) {
    remove_all_routes();
    return;
  }
  // During the closing period the routes stay, so late packets still reach receive() and get the
  // stored close. Without such a packet there is nothing to answer with, so the routes go at once
  // and the timer is switched off with UINT64_MAX.
  if (closing_period > 0) {
    core_->set_expiry(*this, quic_now() + closing_period);
  } else {
    remove_all_routes();
    core_->set_expiry(*this, UINT64_MAX);
  }
  // May drop the transport's reference to us; every caller holds its own.
  if (was_handshaking && direction_ == Direction::Inbound) core_->inbound_failed(*this, close_cause_);
}

void QuicConnection::close() {
  if (state_ == State::Closed) return;
  auto keep = weak_from_this().lock();  // null only when called from the destructor path
  CloseRequest req{true, {}};
  ngtcp2_connection_close_error_set_application_error(&req.error, 0, nullptr, 0);
  terminate("", req);
}

// Unlike close(), this leaves no closing period: routes and the stored packet go at once because
// the core that would run the timer is going away. core_ is cleared last, since terminate() needs
// it to send. It also cleans up a connection that was already closed.
void QuicConnection::shutdown(const std::string& cause) {
  auto keep = weak_from_this().lock();
  if (state_ != State::Closed) {
    CloseRequest req{true, {}};
    ngtcp2_connection_close_error_set_application_error(&req.error, 0, nullptr, 0);
    terminate(cause, req);
  }
  remove_all_routes();
  closing_packet_ = Bytes();
  core_ = nullptr;
}

Task<Result<void>> QuicConnection::wait_established() {
  // Keeps the connection alive while the coroutine is suspended. The loop tests the state again
  // after each wake-up because the same signal also reports other events, such as new streams.
  auto self = shared_from_this();
  while (state_ == State::Handshaking) co_await signal().wait();
  if (state_ == State::Established) co_return Result<void>{};
  co_return Error{close_cause_.empty() ? "connection closed during the handshake" : close_cause_};
}

// Made on first use, so a connection nobody waits on carries none; this is why notifiers test
// signal_ first. After shutdown() there is no core to supply an executor, hence the default one.
AsyncSignal& QuicConnection::signal() {
  if (!signal_) signal_ = std::make_unique<AsyncSignal>(core_ ? core_->executor() : Executor{});
  return *signal_;
}

std::string QuicConnection::closed_error() const {
  return close_cause_.empty() ? "connection closed" : "connection closed: " + close_cause_;
}

void QuicConnection::schedule_flush() {
  if (core_ && state_ != State::Closed) core_->schedule_flush(*this);
}

void QuicConnection::update_timer() {
  if (!core_ || !conn_) return;
  core_->set_expiry(*this, ngtcp2_conn_get_expiry(conn_));
}

// Fills packets from the streams in line until ngtcp2 holds back, the socket blocks or this
// round's limit is reached. Acknowledgements and handshake data go out here as well, even with no
// stream waiting.
void QuicConnection::write_packets() {
  if (state_ == State::Closed || !conn_ || !core_) return;
  if (endpoint_->blocked()) {
    endpoint_->wait_writable(shared_from_this());
    return;
  }
  // Streams that waited for connection credit go back in line once there is some.
  if (!connection_blocked_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
    for (auto id : connection_blocked_) {
      if (auto* s = find_stream(id)) {
        // A parked stream still counts as queued although it is only in connection_blocked_, so
        // the flag is cleared before it rejoins the real queue.
        s->in_send_queue = false;
        queue_send(*s);
      }
    }
    connection_blocked_.clear();
  }

  const ngtcp2_tstamp ts = quic_now();
  auto buf = core_->send_buffer();
  std::size_t payload = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  // Datagrams with Initial packets are padded to the size offered, so
  // loopback's large packets only start once the handshake is confirmed.
  if (!confirmed_) payload = std::min(payload, core_->config().max_udp_payload_size);
  // Limits one burst to the send quantum, in whole packets: 14520 bytes at 1452 each give 10. A
  // quantum below one packet still allows one, and 64 is the ceiling. The inner max avoids
  // dividing by zero.
  const std::size_t max_packets =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(payload, 1), 1, 64);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  QuicStreamState* s = next_send_stream();

  // Each round either finishes a packet or takes a stream out of line, so
  // the bound only guards against a library surprise.
  for (int rounds = 0; rounds < 4096; ++rounds) {
    constexpr std::size_t kMaxPieces = 16;
    ByteQueue::Piece pieces[kMaxPieces];
    ngtcp2_vec vecs[kMaxPieces];
    std::size_t nvec = 0;
    // Without a stream the ID stays -1, and ngtcp2 writes only its own frames, which also
    // completes a packet that earlier rounds began.
    std::int64_t stream_id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool with_fin = false;
    if (s) {
      stream_id = s->id;
      // The buffer starts at the first unacknowledged byte, so what ngtcp2 already took is
      // skipped: with 1000 acknowledged and 5000 passed, gathering begins 4000 bytes in.
      nvec = s->send.gather(s->send_passed - s->send_acked, pieces, kMaxPieces);
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nvec; ++i) {
        vecs[i].base = const_cast<std::uint8_t*>(pieces[i].data);
        vecs[i].len = pieces[i].size;
        offered += pieces[i].size;
      }
      // FIN may go along only if these pieces reach the end of the stream. If more than 16 pieces
      // remain, it waits for a later round; if no data remains, it goes out alone.
      if (s->fin_queued && !s->fin_sent && s->send_passed + offered == s->send_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        with_fin = true;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), payload, &accepted, flags, stream_id,
                                               vecs, nvec, ts);
    // Stays -1 when no stream frame was written. Zero is a valid result too, for a frame that
    // carries only FIN.
    if (s && accepted >= 0) {
      s->send_passed += static_cast<std::uint64_t>(accepted);
      // ngtcp2 may take fewer bytes than offered, and the FIN then has not gone out, so it counts
      // as sent only when the end was reached.
      if (with_fin && s->send_passed == s->send_end) s->fin_sent = true;
    }
      if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // Room left in this packet: move on to the next stream.
        if (s && s->has_unsent()) queue_send(*s);
        s = next_send_stream();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // The same error covers two limits. With no stream credit left, only this stream waits;
        // otherwise the connection's credit ran out, and the stream is parked until
        // write_packets() sees some again.
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) {
          s->flow_blocked = true;  // extend_max_stream_data brings it back
        } else {
          s->in_send_queue = true;
          connection_blocked_.push_back(s->id);
        }
        s = next_send_stream();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // We did not end it: the remote's STOP_SENDING did.
        if (s && !s->reset_locally && !s->stopped_by_peer) {
          s->stopped_by_peer = true;
          s->notify();
        }
        s = next_send_stream();
        continue;
      }
      // conn_ is deleted by now, so the pacing and timer calls at the end must not run.
      handle_fatal(static_cast<int>(n));
      return;
    }
    if (n == 0) {
      // Congestion or pacing limited, or nothing to send: wait for the timer.
      if (s && s->has_unsent()) queue_send(*s);
      break;
    }
    sockaddr_storage to{};
    // The destination comes from the path ngtcp2 chose for this packet, which need not be remote_,
    // for example when it probes a new address.
    std::memcpy(&to, ps.path.remote.addr, std::min<std::size_t>(ps.path.remote.addrlen, sizeof(to)));
    if (!endpoint_->send(to, buf.data(), static_cast<std::size_t>(n))) {
      if (s && s->has_unsent()) queue_send(*s);
      endpoint_->wait_writable(shared_from_this());
      break;
    }
    if (s && s->has_unsent()) queue_send(*s);
    if (++packets >= max_packets) break;
    s = next_send_stream();
  }
  // Tells ngtcp2 when this burst was sent so that it can pace the next one. This comes before
  // update_timer(), because the expiry read there includes the pacing delay.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_timer();
}

}  // namespace p2p
