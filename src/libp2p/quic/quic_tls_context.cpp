/*
 * Prepares GnuTLS for QUIC connections. create() loads the certificate and parses the priority
 * string once, and new_session() applies both to each session, so the context must outlive the
 * sessions made from it. After the handshake, negotiated_libp2p() tells whether the expected
 * protocol was agreed.
 */
#include "libp2p/quic/quic_tls_context.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "libp2p/tls/gnutls_handles.hpp"

namespace p2p {

namespace {

// TLS 1.3 only, the AEADs QUIC uses, the groups libp2p peers offer. Without
// %DISABLE_TLS13_COMPAT_MODE a GnuTLS client sends a legacy session id,
// which QUIC forbids (Go peers refuse it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Result<std::unique_ptr<QuicTlsContext>> QuicTlsContext::create(const TlsCredentials& credentials) {
  // The context exists before anything can fail, so an early return frees what was already
  // allocated; the destructor skips handles that are still null.
  std::unique_ptr<QuicTlsContext> ctx(new QuicTlsContext());
  int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_);
  if (rv < 0) return Error{gtls::error_text("TLS credentials", rv)};
  gnutls_datum_t cert = gtls::datum(credentials.certificate_der);
  gnutls_datum_t key = gtls::datum(credentials.private_key_der);
  rv = gnutls_certificate_set_x509_key_mem2(ctx->credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rv < 0) return Error{gtls::error_text("loading the TLS certificate", rv)};
  const char* err_pos = nullptr;
  rv = gnutls_priority_init2(&ctx->priority_, kPriority, &err_pos, 0);
  if (rv < 0) return Error{gtls::error_text("TLS priorities", rv)};
  return ctx;
}

QuicTlsContext::~QuicTlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> QuicTlsContext::new_session(bool server, ngtcp2_crypto_conn_ref* conn_ref,
                                                     gnutls_certificate_verify_function* verify) const {
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so both roles turn it off. The server also
  // sends no session tickets by itself.
  unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                          : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return Error{gtls::error_text("TLS session", rv)};
  // Until the session is returned it belongs to this function, so every later failure must free
  // it. On success the caller owns it.
  auto fail = [&](const char* what, int code) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return Error{gtls::error_text(what, code)};
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper does not return a GnuTLS error code, so a general one stands in for the
  // message.
  if (rv != 0) return fail("TLS session for QUIC", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set(s, priority_)) < 0) return fail("TLS priorities", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0) return fail("TLS credentials", rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned>(kLibp2pAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail("ALPN", rv);
  // Without this request a client would send no certificate, and the verify callback would have no
  // peer id to read.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, verify);
  // This must be the conn_ref itself, since both ngtcp2's glue and
  // QuicConnection::verify_certificate() cast the session pointer back to that type.
  gnutls_session_set_ptr(s, conn_ref);
  return s;
}

bool QuicTlsContext::negotiated_libp2p(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  // The selected name is not null-terminated, so it is compared by its length.
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == kLibp2pAlpn;
}

}  // namespace p2p
