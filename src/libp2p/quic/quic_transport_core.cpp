/*
 * Routes received datagrams to connections, accepts and dials new ones, and drives their timers
 * and writes for one transport. A datagram goes to the connection its destination ID names, or, on
 * a listening socket, may start a handshake whose connection is held here until
 * inbound_established() or inbound_failed(). Connections with data to write queue in dirty_ and
 * are written by flush_dirty(); their deadlines share expiries_ and a single timer. Most
 * containers hold raw or weak pointers, so forget() has to run before a connection dies. All of
 * this state is unlocked and relies on the one strand.
 */
#include "libp2p/quic/quic_transport_core.hpp"

#include <gnutls/crypto.h>

#include <algorithm>

#include "libp2p/quic/connection_id_router.hpp"
#include "libp2p/quic/quic_address.hpp"
#include "libp2p/quic/quic_connection.hpp"
#include "libp2p/quic/udp_endpoint.hpp"
#include "platform/net_interfaces.hpp"

namespace p2p {

namespace {

// A client's first datagram is at least this large (RFC 9000, 14.1); we
// answer only such datagrams, so that replies cannot amplify spoofed ones.
constexpr std::size_t kMinInitialDatagram = 1200;
// IP and UDP header bytes within the MTU.
constexpr std::size_t kIpv4UdpHeaders = 20 + 8;
constexpr std::size_t kIpv6UdpHeaders = 40 + 8;
// How late a connection's timer may fire to spare a re-arm: QUIC's own timer
// granularity (RFC 9002, 6.1.2).
constexpr ngtcp2_tstamp kTimerSlack = 1'000'000;
// Expiries further away than kCoarseTimerBeyond are rounded up to a multiple
// of kCoarseTimerGrid (see set_expiry).
constexpr ngtcp2_tstamp kCoarseTimerBeyond = 1'000'000'000;
constexpr ngtcp2_tstamp kCoarseTimerGrid = 50'000'000;

}  // namespace

ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

QuicTransportCore::QuicTransportCore(Executor executor, QuicConfig config, std::unique_ptr<QuicTlsContext> tls)
    : executor_(executor),
      config_(std::move(config)),
      tls_(std::move(tls)),
      events_(executor_),
      timer_(executor_),
      rx_buffer_(new std::uint8_t[kReceiveSlots * kReceiveSlotSize]) {
  config_.max_udp_payload_size = std::clamp<std::size_t>(config_.max_udp_payload_size, 1200, 65527);
  loopback_payload_v4_ = loopback_payload_v6_ = config_.max_udp_payload_size;
  if (config_.max_loopback_udp_payload_size > config_.max_udp_payload_size) {
    // The MTU must exceed the larger header, so neither subtraction below can wrap. With a
    // loopback MTU of 65536 and a configured loopback limit of 65527, IPv4 gets 65536 - 28 = 65508
    // and IPv6 65536 - 48 = 65488. The outer max keeps a small loopback MTU from pushing the limit
    // below the general one.
    if (auto mtu = platform::loopback_mtu(); mtu && *mtu > kIpv6UdpHeaders) {
      const std::size_t wanted = std::min<std::size_t>(config_.max_loopback_udp_payload_size, 65527);
      loopback_payload_v4_ = std::max(config_.max_udp_payload_size, std::min(wanted, *mtu - kIpv4UdpHeaders));
      loopback_payload_v6_ = std::max(config_.max_udp_payload_size, std::min(wanted, *mtu - kIpv6UdpHeaders));
    }
  }
  // One buffer serves all paths, so it has the size of the largest payload limit.
  tx_buffer_.resize(std::max({config_.max_udp_payload_size, loopback_payload_v4_, loopback_payload_v6_}));
}

std::size_t QuicTransportCore::udp_payload_size_for(const sockaddr_storage& remote) const {
  if (!is_loopback(remote)) return config_.max_udp_payload_size;
  return remote.ss_family == AF_INET6 ? loopback_payload_v6_ : loopback_payload_v4_;
}

QuicTransportCore::~QuicTransportCore() { close(); }

Result<ListenerId> QuicTransportCore::listen(const Multiaddr& addr) {
  if (closed_) return Error{"cannot listen on " + addr.to_string() + ": the transport is closed"};
  auto sa = quic_socket_address(addr);
  if (!sa) return Error{"cannot listen on " + addr.to_string() + ": " + sa.error_message()};
  auto ep = UdpEndpoint::open(*this, executor_, *sa);
  if (!ep) return Error{"cannot listen on " + addr.to_string() + ": " + ep.error_message()};
  const ListenerId id = next_listener_++;
  std::shared_ptr<UdpEndpoint> endpoint = std::move(*ep);
  // Set before start(), because on_datagram() accepts new connections only on an endpoint that has
  // a listener id.
  endpoint->listener = id;
  listeners_.push_back(Listener{id, endpoint});
  endpoint->start();

  const sockaddr_storage& bound = endpoint->bound_address();
  if (is_unspecified(bound)) {
    for (sockaddr_storage a : platform::interface_addresses(bound.ss_family)) {
      // Interface addresses come without our port; the bound address has the real one, also when
      // port 0 was asked for.
      set_socket_port(a, socket_port(bound));
      events_.push(transport_event::NewAddress{id, quic_multiaddr(a)});
    }
  } else {
    events_.push(transport_event::NewAddress{id, quic_multiaddr(bound)});
  }
  return id;
}

std::shared_ptr<UdpEndpoint> QuicTransportCore::endpoint_for_dial(const sockaddr_storage& remote, std::string& error) {
  // Dial from a listener's socket where one can reach the remote, so that
  // the remote sees (and reports through identify) our listen address.
  for (const auto& l : listeners_) {
    const sockaddr_storage& b = l.endpoint->bound_address();
    if (l.endpoint->closed() || b.ss_family != remote.ss_family) continue;
    if (is_unspecified(b) || is_loopback(b) == is_loopback(remote)) return l.endpoint;
  }
  // One ephemeral socket per family, opened by the first dial that needs it and then shared. If
  // opening fails the slot stays empty, so the next dial tries again.
  auto& slot = remote.ss_family == AF_INET6 ? dial_endpoint_v6_ : dial_endpoint_v4_;
  if (!slot) {
    sockaddr_storage any{};
    any.ss_family = remote.ss_family;
    auto ep = UdpEndpoint::open(*this, executor_, any);
    if (!ep) {
      error = "cannot open a UDP socket: " + ep.error_message();
      return nullptr;
    }
    slot = std::move(*ep);
    slot->start();
  }
  return slot;
}

Task<Result<ConnectionPtr>> QuicTransportCore::dial(Multiaddr addr, std::optional<PeerId> expected) {
  // Keeps the core alive while the coroutine is suspended, even if the transport is destroyed
  // meanwhile.
  auto self = shared_from_this();
  const std::string failed = "dial " + addr.to_string() + " failed: ";
  if (closed_) co_return Error{failed + "the transport is closed"};
  auto remote = quic_socket_address(addr);
  if (!remote) co_return Error{failed + remote.error_message()};
  if (is_unspecified(*remote) || socket_port(*remote) == 0)
    co_return Error{failed + "cannot dial an unspecified address or port 0"};
  // A peer id within the address counts as an expectation too: it must agree with `expected` if
  // both are given, and replaces it if that is empty.
  if (auto named = addr.peer_id()) {
    if (expected && *expected != *named)
      co_return Error{failed + "the address names peer " + named->to_base58() + " but " + expected->to_base58() +
                      " was expected"};
    expected = std::move(named);
  }
  std::string error;
  auto endpoint = endpoint_for_dial(*remote, error);
  if (!endpoint) co_return Error{failed + error};
  sockaddr_storage local = endpoint->bound_address();
  if (is_unspecified(local)) {
    // The connection's path needs the real source address the kernel will use.
    auto source = platform::source_address_for(reinterpret_cast<const sockaddr*>(&*remote),
                                               platform::sockaddr_length(*remote));
    if (!source) co_return Error{failed + "no route to " + socket_address_text(*remote)};
    std::uint16_t port = socket_port(local);
    local = *source;
    set_socket_port(local, port);
  }
  auto created = QuicConnection::connect(*this, endpoint, local, *remote, std::move(expected));
  if (!created) co_return Error{failed + created.error_message()};
  std::shared_ptr<QuicConnection> conn = std::move(*created);
  // A raw pointer that owns nothing: it lets close() reach the connection, and forget() takes it
  // out again.
  live_.insert(conn.get());
  // Sends the first flight now; without it there would be nothing for the remote to answer and the
  // wait below could not succeed.
  conn->write_packets();
  auto established = co_await conn->wait_established();
  if (!established) co_return Error{failed + established.error_message()};
  co_return ConnectionPtr(std::move(conn));
}

Task<std::optional<TransportEvent>> QuicTransportCore::next_event() {
  auto self = shared_from_this();
  co_return co_await events_.pop();
}

void QuicTransportCore::begin_batch() { in_batch_ = true; }

void QuicTransportCore::on_datagram(UdpEndpoint& endpoint, const sockaddr_storage& from,
                                    const sockaddr_storage& local, const std::uint8_t* data, std::size_t size) {
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection ID, so the parser has to be told
  // the length we issue.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kQuicConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The IDs are passed swapped: the client's source ID becomes the destination of our reply.
    // Dial-only sockets stay silent.
    if (endpoint.listener && size >= kMinInitialDatagram)
      send_version_negotiation(endpoint, from, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen);
    return;
  }
  if (rv != 0) return;  // not QUIC, or mangled: drop
  if (QuicConnection* c = endpoint.router().find(vc.dcid, vc.dcidlen)) {
    // receive() may make the last owner let go of the connection; this reference keeps it alive
    // until the call returns.
    auto keep = c->shared_from_this();
    c->receive(from, data, size);
    return;
  }
  if (!endpoint.listener || closed_ || vc.version == 0) return;  // short header or unknown connection
  if (vc.version != NGTCP2_PROTO_VER_V1) {
    // A version we do not speak (draft-29 among them): say which one we do.
    if (size >= kMinInitialDatagram) send_version_negotiation(endpoint, from, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen);
    return;
  }
  accept_connection(endpoint, from, local, data, size);
}

void QuicTransportCore::accept_connection(UdpEndpoint& endpoint, const sockaddr_storage& from,
                                          const sockaddr_storage& local, const std::uint8_t* data, std::size_t size) {
  // At the limit new clients are dropped without an answer or an event; a client that retransmits
  // gets another chance once a handshake has ended.
  if (inbound_handshakes_.size() >= config_.max_inbound_handshakes) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  const ngtcp2_tstamp now = quic_now();
  // Three outcomes: an invalid token is refused, a missing one is accepted unless we are busy, and
  // a valid one goes straight on, even above the Retry threshold. The limit on handshakes above
  // still applies to all three.
  const QuicRetry::Validation validation = retry_.check_token(hd, from, now);
  if (validation.check == QuicRetry::TokenCheck::Invalid) {
    // A client that got a Retry brings its token back at once; one that does
    // not match was forged, replayed from elsewhere or is stale.
    if (std::size_t n = QuicRetry::write_invalid_token_close(tx_buffer_, hd)) endpoint.send(from, tx_buffer_.data(), n);
    return;
  }
  if (validation.check == QuicRetry::TokenCheck::None &&
      inbound_handshakes_.size() >= config_.retry_above_pending_handshakes) {
    // Busy: the client proves it owns its address before it costs any state.
    if (size < kMinInitialDatagram) return;
    // No connection is created and nothing is entered in the maps; the client starts over with an
    // Initial that carries the token.
    if (std::size_t n = retry_.write_retry(tx_buffer_, hd, from, now)) endpoint.send(from, tx_buffer_.data(), n);
    return;
  }
  // Uses the address the datagram arrived on, which a wildcard socket's bound address cannot tell.
  // If its family does not match, the bound address stands in. The port is always the socket's
  // own.
  sockaddr_storage local_addr = local.ss_family == endpoint.bound_address().ss_family ? local : endpoint.bound_address();
  set_socket_port(local_addr, socket_port(endpoint.bound_address()));
  std::optional<ngtcp2_cid> original_dcid;
  // After a Retry the header's destination ID is no longer the one the client chose first, yet a
  // QUIC server must state that first ID in its transport parameters.
  if (validation.check == QuicRetry::TokenCheck::Valid) original_dcid = validation.original_dcid;
  auto created =
      QuicConnection::accept(*this, endpoint.shared_from_this(), *endpoint.listener, hd, original_dcid, local_addr, from);
  if (!created) {
    events_.push(transport_event::IncomingError{*endpoint.listener, quic_multiaddr(local_addr), quic_multiaddr(from),
                                                "handshake with " + socket_address_text(from) +
                                                    " failed: " + created.error_message()});
    return;
  }
  std::shared_ptr<QuicConnection> conn = std::move(*created);
  live_.insert(conn.get());
  // Must precede receive(): the outcome of a handshake is looked up in this map, and
  // inbound_established() and inbound_failed() ignore a connection that is not in it. The map also
  // owns the connection during the handshake.
  inbound_handshakes_.emplace(conn.get(), conn);
  conn->receive(from, data, size);
}

void QuicTransportCore::send_version_negotiation(UdpEndpoint& endpoint, const sockaddr_storage& to,
                                                 const std::uint8_t* dcid, std::size_t dcid_len,
                                                 const std::uint8_t* scid, std::size_t scid_len) {
  // Fills the bits of the first byte that a Version Negotiation packet leaves unused, which should
  // be unpredictable.
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(tx_buffer_.data(), tx_buffer_.size(), unused, dcid, dcid_len, scid,
                                                scid_len, versions, 1);
  if (n > 0) endpoint.send(to, tx_buffer_.data(), static_cast<std::size_t>(n));
}

void QuicTransportCore::endpoint_failed(UdpEndpoint& endpoint, const std::string& error) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->endpoint.get() != &endpoint) continue;
    events_.push(transport_event::ListenerClosed{it->id, "UDP socket error: " + error});
    // Erasing invalidates `it`, so the loop has to end here. A dial-only endpoint matches no entry
    // and produces no event.
    listeners_.erase(it);
    break;
  }
  endpoint.listener.reset();
}

// Notes that `conn` has something to write. The flush_pending flag keeps it in dirty_ at most
// once, however often it asks. Within a batch the closing flush_dirty() picks it up; otherwise one
// flush is posted to the strand and shared by all requests made before it runs.
void QuicTransportCore::schedule_flush(QuicConnection& conn) {
  if (conn.flush_pending) return;
  conn.flush_pending = true;
  dirty_.push_back(conn.weak_from_this());
  if (in_batch_ || flush_posted_) return;
  flush_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto core = weak.lock()) {
      core->flush_posted_ = false;
      core->flush_dirty();
    }
  });
}

void QuicTransportCore::flush_dirty() {
  in_batch_ = false;
  while (!dirty_.empty()) {
    // Writing can queue more connections, so the list is moved out before it is walked. If writing
    // A marks B, B lands in the emptied dirty_ and the outer loop takes it in the next round; the
    // flush posted for B then finds nothing to do.
    auto batch = std::move(dirty_);
    dirty_.clear();
    for (auto& w : batch) {
      if (auto c = w.lock()) {
        // Cleared before the write, so that a connection can queue itself again from within
        // write_packets().
        c->flush_pending = false;
        c->write_packets();
      }
    }
  }
}

// Moves the connection's deadline to `when`; UINT64_MAX means none. Rounding goes up to the next
// grid point: 12.34 s becomes 12.35 s, and an exact 12.35 s becomes 12.40 s. Deadlines within the
// next second keep their exact value.
void QuicTransportCore::set_expiry(QuicConnection& conn, ngtcp2_tstamp when) {
  // Far expiries (keep-alives, idle time-outs) go on a coarse grid, so that
  // those of many idle connections fall due together: one wake-up and one
  // flush serve them all, instead of a wake-up and a re-armed timer each.
  if (when != UINT64_MAX && when > quic_now() + kCoarseTimerBeyond)
    when = (when / kCoarseTimerGrid + 1) * kCoarseTimerGrid;
  if (conn.timer_at == when) return;
  // The set is keyed by time and pointer, so timer_at must equal the stored time; changed
  // separately, the old entry could not be found and would remain.
  if (conn.timer_at != UINT64_MAX) expiries_.erase({conn.timer_at, &conn});
  conn.timer_at = when;
  // The timer stays armed when a deadline is withdrawn. It then fires with nothing due, and
  // on_timer() arms it for the next entry.
  if (when == UINT64_MAX) return;
  expiries_.emplace(when, &conn);
  // Re-arming costs a system call and a cancelled wait; an expiry just before
  // the armed one is served when that fires, at most kTimerSlack late.
  if (armed_at_ == UINT64_MAX || when + kTimerSlack < armed_at_) arm_timer(when);
}

void QuicTransportCore::arm_timer(ngtcp2_tstamp when) {
  if (closed_) return;
  armed_at_ = when;
  // quic_now() counts from the steady clock's epoch, so `when` converts directly into a time point
  // of that clock. Setting the expiry cancels the previous wait.
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(when))));
  timer_.async_wait([weak = weak_from_this(), when](std::error_code ec) {
    if (ec) return;
    auto core = weak.lock();
    // A handler that was already queued when the timer was re-armed still arrives without an
    // error; comparing with armed_at_ discards it.
    if (core && core->armed_at_ == when) core->on_timer();
  });
}

void QuicTransportCore::on_timer() {
  armed_at_ = UINT64_MAX;
  const ngtcp2_tstamp now = quic_now();
  // Due connections are collected before any is handled, because handle_expiry() may change
  // expiries_ through set_expiry() or forget(). Weak pointers allow for one of them dying while
  // another is handled.
  std::vector<std::weak_ptr<QuicConnection>> due;
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    QuicConnection* c = expiries_.begin()->second;
    expiries_.erase(expiries_.begin());
    // Matches the erased entry; otherwise set_expiry() would take a request for the same time as
    // already scheduled and ignore it.
    c->timer_at = UINT64_MAX;
    due.push_back(c->weak_from_this());
  }
  // Holds back the writes the handlers ask for, so that flush_dirty() does them all at once and no
  // flush is posted.
  in_batch_ = true;
  for (auto& w : due) {
    if (auto c = w.lock()) c->handle_expiry();
  }
  flush_dirty();
  // Runs after the flush, since writing may set new deadlines. This arms for the true earliest
  // entry, whatever set_expiry() armed in between.
  if (!expiries_.empty()) arm_timer(expiries_.begin()->first);
}

void QuicTransportCore::inbound_established(QuicConnection& conn) {
  // Not found means a dialed connection or one already reported, so an inbound connection is
  // announced at most once.
  auto it = inbound_handshakes_.find(&conn);
  if (it == inbound_handshakes_.end()) return;
  std::shared_ptr<QuicConnection> c = std::move(it->second);
  inbound_handshakes_.erase(it);
  // Ownership passes from the handshake map to the event and thus to whoever takes it. A hole
  // punch waiting for this peer is told afterwards.
  events_.push(transport_event::Incoming{c->listener(), c});
  punch_connected(c->remote_peer());
}

void QuicTransportCore::inbound_failed(QuicConnection& conn, const std::string& cause) {
  auto it = inbound_handshakes_.find(&conn);
  if (it == inbound_handshakes_.end()) return;
  std::shared_ptr<QuicConnection> c = std::move(it->second);
  inbound_handshakes_.erase(it);
  // Also silent during close(), where shutting down pending handshakes is no failure worth an
  // event.
  if (closed_ || !c->read_a_packet()) return;  // junk that looked like an Initial: nothing to report
  // Kept through its closing period, so that the client's retransmitted
  // Initials get our CONNECTION_CLOSE instead of starting a new handshake.
  if (c->timer_at != UINT64_MAX) closing_.emplace(c.get(), c);
  events_.push(transport_event::IncomingError{
      c->listener(), c->local_addr(), c->remote_addr(),
      "handshake with " + socket_address_text(c->remote_socket_address()) + " failed: " +
          (cause.empty() ? std::string("closed by the remote") : cause)});
}

// This may drop the last reference, so `conn` must not be used afterwards unless the caller holds
// its own.
void QuicTransportCore::closing_finished(QuicConnection& conn) { closing_.erase(&conn); }

// Removes the raw pointers to `conn` from expiries_ and live_. It has to happen before the
// connection is destroyed, or on_timer() and close() would follow a dangling pointer.
void QuicTransportCore::forget(QuicConnection& conn) {
  if (conn.timer_at != UINT64_MAX) {
    expiries_.erase({conn.timer_at, &conn});
    conn.timer_at = UINT64_MAX;
  }
  live_.erase(&conn);
}

void QuicTransportCore::close() {
  if (closed_) return;
  // Set first: nested calls return at once, arm_timer() does nothing, and handshakes cut off below
  // are not reported as errors.
  closed_ = true;
  for (const auto& l : listeners_) {
    l.endpoint->listener.reset();
    // An empty reason marks a deliberate close, unlike the error text endpoint_failed() gives.
    events_.push(transport_event::ListenerClosed{l.id, ""});
  }
  // shutdown() may lead to forget(), which erases from live_, so the loop runs over a separate
  // list. Its strong references also keep each connection alive through its own shutdown.
  std::vector<std::shared_ptr<QuicConnection>> conns;
  conns.reserve(live_.size());
  for (QuicConnection* c : live_) {
    if (auto s = c->weak_from_this().lock()) conns.push_back(std::move(s));
  }
  for (auto& c : conns) c->shutdown("transport closed");
  live_.clear();
  inbound_handshakes_.clear();
  closing_.clear();
  conns.clear();
  expiries_.clear();
  // An expiry handler that is already queued no longer finds its time here and does nothing.
  armed_at_ = UINT64_MAX;
  timer_.cancel();
  dirty_.clear();
  // Sockets close after the connections have been shut down, so they are still open while
  // shutdown() runs.
  for (const auto& l : listeners_) l.endpoint->close();
  listeners_.clear();
  if (dial_endpoint_v4_) dial_endpoint_v4_->close();
  if (dial_endpoint_v6_) dial_endpoint_v6_->close();
  dial_endpoint_v4_.reset();
  dial_endpoint_v6_.reset();
  for (auto& punch : punches_) punch->done.notify();
  punches_.clear();
  // Comes last, so the ListenerClosed events above are in the queue before it closes.
  events_.close();
}

}  // namespace p2p
