#pragma once
// Certificates built in tests with GnuTLS, right or wrong in one chosen way,
// to check that our verification (directly and over a QUIC handshake)
// refuses each fault.

#include <chrono>
#include <string>

#include "libp2p/crypto/keys.hpp"
#include "libp2p/tls/tls_certificate.hpp"

namespace p2p::test {

// The certificate's own key: P-256 and Ed25519 are what peers send; P-384
// stands for any other key.
enum class CertificateKey { P256, Ed25519, P384 };

struct CertificateRecipe {
  CertificateKey key = CertificateKey::P256;
  bool with_libp2p_extension = true;
  bool host_signature_valid = true;      // else the SignedKey signature covers other bytes
  bool self_signature_valid = true;      // else another key signs the certificate
  bool extra_critical_extension = false;  // an unknown OID marked critical
  bool extra_noncritical_extension = false;
  std::chrono::seconds not_before{-3600};  // relative to now
  std::chrono::seconds not_after{100LL * 365 * 24 * 3600};
};

TlsCredentials build_certificate(const KeyPair& identity, const CertificateRecipe& recipe);

}  // namespace p2p::test
