#pragma once
// The TLS side of libp2p over QUIC: one credentials object and one priority
// cache per transport, and a fresh GnuTLS session per connection set up the
// way ngtcp2's GnuTLS glue needs it (TLS 1.3 only, ALPN "libp2p" mandatory,
// client certificates required, no SNI).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>

#include "libp2p/core/result.hpp"
#include "libp2p/tls/tls_certificate.hpp"

namespace p2p {

inline constexpr std::string_view kLibp2pAlpn = "libp2p";

class QuicTlsContext {
 public:
  static Result<std::unique_ptr<QuicTlsContext>> create(const TlsCredentials& credentials);
  ~QuicTlsContext();
  QuicTlsContext(const QuicTlsContext&) = delete;
  QuicTlsContext& operator=(const QuicTlsContext&) = delete;

  // A session for one connection. `conn_ref` must outlive it (ngtcp2's glue
  // finds the connection through it); `verify` checks the peer's
  // certificate and returns 0 to accept, negative to refuse.
  Result<gnutls_session_t> new_session(bool server, ngtcp2_crypto_conn_ref* conn_ref,
                                       gnutls_certificate_verify_function* verify) const;

  // True when the handshake selected ALPN "libp2p".
  static bool negotiated_libp2p(gnutls_session_t session);

 private:
  QuicTlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace p2p
