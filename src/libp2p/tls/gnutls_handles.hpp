#pragma once
// Owning handles for GnuTLS objects and a readable text for its error codes.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"

namespace p2p::gtls {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); }
};
struct X509PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct DatumDeleter {
  void operator()(unsigned char* p) const { gnutls_free(p); }
};

using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;
using Privkey = std::unique_ptr<gnutls_privkey_st, PrivkeyDeleter>;
using X509Privkey = std::unique_ptr<gnutls_x509_privkey_int, X509PrivkeyDeleter>;

// "what: GnuTLS's own text".
inline std::string error_text(std::string_view what, int code) {
  return std::string(what) + ": " + gnutls_strerror(code);
}

inline gnutls_datum_t datum(ByteView b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Takes the bytes of a datum that GnuTLS allocated and frees it.
inline Bytes take(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  d.size = 0;
  return out;
}

}  // namespace p2p::gtls
