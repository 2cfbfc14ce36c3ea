// The callbacks ngtcp2 and GnuTLS call while a connection reads or writes.
// They only record what happened: closing, freeing and writing wait until
// the library call returns (after_io()), because none of that is allowed
// from inside a callback.

#include <gnutls/crypto.h>
#include <array>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "libp2p/quic/quic_connection.hpp"
#include "libp2p/quic/quic_transport_core.hpp"
#include "libp2p/tls/tls_certificate.hpp"

namespace p2p {

namespace {
// The cast is unchecked, so the user data given to ngtcp2 and the one in the conn_ref must both be
// a QuicConnection pointer.
QuicConnection* self_of(void* user_data) { return static_cast<QuicConnection*>(user_data); }
}  // namespace

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn_; }

// Called by GnuTLS during the handshake; the session pointer is the conn_ref that
// QuicTlsContext::new_session stored. Each refusal leaves its reason in tls_failure_ and returns
// -1, which fails the handshake. The remote's key and peer id are stored only after every check
// has passed, so a refused certificate never fills them in.
int QuicConnection::verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  QuicConnection* self = self_of(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    self->tls_failure_ = "the remote presented no certificate";
    return -1;
  }
  if (count != 1) {
    self->tls_failure_ = "the remote presented " + std::to_string(count) + " certificates; libp2p allows exactly one";
    return -1;
  }
  const ByteView der(certs[0].data, certs[0].size);
  // Without a core there is no shared cache, and the certificate is verified directly.
  auto peer = self->core_ ? self->core_->certificate_cache().verify(der) : verify_libp2p_certificate(der);
  if (!peer) {
    self->tls_failure_ = "remote certificate refused: " + peer.error_message();
    return -1;
  }
  // When expected_peer_ is unset, any peer with a valid certificate is accepted, and its id is
  // learned here.
  if (self->expected_peer_ && *self->expected_peer_ != peer->peer_id) {
    self->tls_failure_ = "peer id mismatch: expected " + self->expected_peer_->to_base58() + ", the remote is " +
                         peer->peer_id.to_base58();
    return -1;
  }
  self->remote_key_ = std::move(peer->public_key);
  self->remote_peer_ = std::move(peer->peer_id);
  return 0;
}

int QuicConnection::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                                        const uint8_t* data, size_t len, void* user_data) {
  // After the handshake we keep no TLS state: post-handshake messages (a
  // server's session tickets) have nothing to act on.
  if (!self_of(user_data)->tls_) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  // Only an inbound connection is confirmed here; a client waits for on_handshake_confirmed.
  QuicConnection* self = self_of(user_data);
  self->handshake_completed_ = true;
  // A listener's handshake is confirmed as it completes (RFC 9001, 4.1.2).
  if (self->direction_ == Direction::Inbound) self->confirmed_ = true;
  return 0;
}

int QuicConnection::on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  self_of(user_data)->handshake_confirmed_ = true;
  self_of(user_data)->confirmed_ = true;
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
  QuicConnection* self = self_of(user_data);
  // Streams we open are registered by open_stream() instead. The lookup keeps add_stream() from
  // running twice for one id, which would count the stream twice and leave ngtcp2 with a pointer
  // to a state the map did not keep.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id) &&
      !self->find_stream(stream_id))
    self->add_stream(stream_id);
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                                        const uint8_t* data, size_t len, void* user_data, void* stream_user_data) {
  QuicConnection* self = self_of(user_data);
  auto* s = static_cast<QuicStreamState*>(stream_user_data);
  if (!s) s = self->find_stream(stream_id);
  // A stream of the remote's that is still unknown is registered on its first data, which also
  // queues it for accept_stream().
  if (!s && !ngtcp2_conn_is_local_stream(conn, stream_id)) s = self->add_stream(stream_id);
  if (!s || s->read_abandoned || s->reset_locally) {
    // Nobody will read this: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
    // The connection window is shared by all streams, so dropped bytes must be repaid here as well
    // as on the stream. unread_bytes_ stays as it is because these bytes were never added to it.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // No credit is returned for buffered bytes yet: on_consumed() does that as they are read, or
  // discard_received() when they are thrown away. Both subtract from unread_bytes_, so it has to
  // grow by the same amount here.
  s->recv.append(ByteView(data, len));
  self->unread_bytes_ += len;
  // A FIN may come with the last data or with len 0. stream_read() empties recv before it looks at
  // fin_received, so the end is reported only after the data.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->notify();
  return 0;
}

int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len,
                                                void* user_data, void* stream_user_data) {
  auto* s = static_cast<QuicStreamState*>(stream_user_data);
  if (!s) s = self_of(user_data)->find_stream(stream_id);
  if (!s) return 0;
  // Acknowledgements arrive in order; free what the remote now has.
  const uint64_t end = offset + len;
  // With send_acked at 1000, an acknowledgement of offset 1000 and len 500 gives end 1500: 500
  // bytes leave the front of send and send_acked becomes 1500. A range of length 0, as for a bare
  // FIN, frees nothing.
  if (end > s->send_acked) {
    s->send.drop_front(static_cast<std::size_t>(end - s->send_acked));
    s->send_acked = end;
  }
  // A writer held back by the send buffer limit measures send_end - send_acked again when it
  // wakes.
  s->notify();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                                    void* user_data, void* stream_user_data) {
  // The stream slot is given back before the state is looked up, so the remote regains it even
  // when we hold no state for the stream.
  QuicConnection* self = self_of(user_data);
  // The remote may open one more stream for each of its streams that ends.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto* s = static_cast<QuicStreamState*>(stream_user_data);
  if (!s) s = self->find_stream(stream_id);
  // The closed check keeps open_streams_ from being decremented twice and the id from being queued
  // twice.
  if (!s || s->closed) return 0;
  s->closed = true;
  if (self->open_streams_ > 0) --self->open_streams_;
  // Closed before our side finished and without a reset of ours: the remote
  // sent STOP_SENDING (the stack answered it with RESET_STREAM itself).
  if (!s->reset_locally && !(s->fin_sent && s->send_acked == s->send_end)) {
    s->stopped_by_peer = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->stop_code = app_error_code;
  }
  // Nothing is in flight any more.
  s->send.clear();
  // Equal offsets make the buffered amount 0, so a writer waiting for room wakes up and gets its
  // error from stream_write_error().
  s->send_acked = s->send_passed = s->send_end;
  s->notify();
  // The state is not erased here, since a handle may still read what is left in recv.
  // sweep_streams() erases it later if no handle holds it and it is not waiting to be accepted.
  self->closed_streams_.push_back(stream_id);
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                                    void* user_data, void* stream_user_data) {
  QuicConnection* self = self_of(user_data);
  auto* s = static_cast<QuicStreamState*>(stream_user_data);
  if (!s) s = self->find_stream(stream_id);
  if (!s) return 0;
  // This ends only the receiving side: stream_write_error() does not look at reset_by_peer, so our
  // writes may go on.
  s->reset_by_peer = true;
  s->reset_code = app_error_code;
  // stream_read() reports the reset before it looks at recv, so the buffered bytes can no longer
  // be read; dropping them returns their credit to the connection.
  self->discard_received(*s);
  s->notify();
  return 0;
}

int QuicConnection::on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  QuicConnection* self = self_of(user_data);
  // Wakes open_stream() calls that ran into the remote's stream limit. They simply try again, so
  // the new limit need not be passed on.
  if (self->signal_) self->signal_->notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                                              void* stream_user_data) {
  QuicConnection* self = self_of(user_data);
  auto* s = static_cast<QuicStreamState*>(stream_user_data);
  if (!s) s = self->find_stream(stream_id);
  if (!s) return 0;
  if (s->flow_blocked) {
    // The flag must be cleared first, because queue_send() ignores a stream that is still
    // flow_blocked.
    s->flow_blocked = false;
    self->queue_send(*s);
  }
  return 0;
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                             void* user_data) {
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) < 0 ||
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) < 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The route is added only once both the id and its reset token have been filled, so packets the
  // remote later sends to this id can find the connection.
  self_of(user_data)->add_route(*cid);
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  self_of(user_data)->remove_route(*cid);
  return 0;
}

int QuicConnection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  self_of(user_data)->stateless_reset_ = true;
  return 0;
}

void QuicConnection::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

const ngtcp2_callbacks& QuicConnection::callbacks(bool server) {
  // Both tables are built once, on the first call, and live until the program ends. The lambda
  // captures nothing, so they do not depend on that call's argument; the `server` inside it is a
  // table, not the parameter.
  static const std::array<ngtcp2_callbacks, 2> tables = [] {
    ngtcp2_callbacks both{};
    both.recv_crypto_data = &QuicConnection::on_recv_crypto_data;
    both.encrypt = ngtcp2_crypto_encrypt_cb;
    both.decrypt = ngtcp2_crypto_decrypt_cb;
    both.hp_mask = ngtcp2_crypto_hp_mask_cb;
    both.update_key = ngtcp2_crypto_update_key_cb;
    both.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    both.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    both.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    both.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    both.handshake_completed = &QuicConnection::on_handshake_completed;
    both.handshake_confirmed = &QuicConnection::on_handshake_confirmed;
    both.recv_stream_data = &QuicConnection::on_recv_stream_data;
    both.acked_stream_data_offset = &QuicConnection::on_acked_stream_data_offset;
    both.stream_open = &QuicConnection::on_stream_open;
    both.stream_close = &QuicConnection::on_stream_close;
    both.stream_reset = &QuicConnection::on_stream_reset;
    both.extend_max_local_streams_bidi = &QuicConnection::on_extend_max_local_streams_bidi;
    both.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
    both.get_new_connection_id = &QuicConnection::on_get_new_connection_id;
    both.remove_connection_id = &QuicConnection::on_remove_connection_id;
    both.recv_stateless_reset = &QuicConnection::on_recv_stateless_reset;
    both.rand = &QuicConnection::on_rand;
    // Everything both roles share must be set before these copies are made. Only a client starts
    // the handshake and handles a Retry; only a server derives keys from a client's Initial.
    ngtcp2_callbacks client = both;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    client.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_callbacks server = both;
    server.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, server};
  }();
  return tables[server ? 1 : 0];
}

}  // namespace p2p
