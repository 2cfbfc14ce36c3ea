/*
 * Answers Initials without keeping anything per client: what must be remembered travels in the
 * token, sealed with secret_. write_retry() issues a token bound to the client's address and a
 * fresh connection ID, and check_token() later opens it with the same secret and recovers the
 * original connection ID. Both calls need timestamps from the same clock.
 */
#include "libp2p/quic/quic_retry.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "libp2p/quic/connection_id_router.hpp"
#include "platform/net_interfaces.hpp"

namespace p2p {

namespace {

const ngtcp2_sockaddr* as_ngtcp2(const sockaddr_storage& a) { return reinterpret_cast<const ngtcp2_sockaddr*>(&a); }

}  // namespace

QuicRetry::QuicRetry() { gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); }

std::size_t QuicRetry::write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial,
                                   const sockaddr_storage& client, ngtcp2_tstamp now) const {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kQuicConnectionIdLength;
  // The client uses this ID as the destination of its next Initial, which is why check_token()
  // passes initial.dcid for comparison.
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), initial.version, as_ngtcp2(client), platform::sockaddr_length(client),
      &retry_scid, &initial.dcid, now);
  if (token_len < 0) return 0;
  // The Retry goes back to the client's own source ID; the original destination ID goes into its
  // integrity tag.
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &initial.scid, &retry_scid,
                                                   &initial.dcid, token, static_cast<std::size_t>(token_len));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

QuicRetry::Validation QuicRetry::check_token(const ngtcp2_pkt_hd& initial, const sockaddr_storage& client,
                                             ngtcp2_tstamp now) const {
  Validation v;
  // Tokens of any other kind (we hand out no NEW_TOKEN tokens) are ignored,
  // as if the client had sent none.
  if (initial.token.len == 0 || initial.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return v;
  // ngtcp2 counts in nanoseconds, so 10 seconds become 10,000,000,000.
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kTokenLifetime).count();
  const int rv = ngtcp2_crypto_verify_retry_token(
      &v.original_dcid, initial.token.base, initial.token.len, secret_.data(), secret_.size(), initial.version,
      as_ngtcp2(client), platform::sockaddr_length(client), &initial.dcid, static_cast<ngtcp2_duration>(lifetime), now);
  // original_dcid is meaningful only when the result is Valid.
  v.check = rv == 0 ? TokenCheck::Valid : TokenCheck::Invalid;
  return v;
}

std::size_t QuicRetry::write_invalid_token_close(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial) {
  // Needs no connection state: the packet is protected with Initial keys, which derive from the
  // client's destination ID.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), initial.version, &initial.scid,
                                                              &initial.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace p2p
