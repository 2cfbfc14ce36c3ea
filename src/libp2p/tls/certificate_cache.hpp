#pragma once
// Remembers certificates that passed the libp2p checks. Peers keep one
// certificate for the life of their process, so a peer that reconnects shows
// the same bytes again; checking them anew costs two signature checks per
// handshake. The handshake's own signature (proof that the remote holds the
// certificate key) is still checked by TLS on every connection; only the
// certificate's content, which is the same whatever connection carries it,
// is taken from here.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/tls/tls_certificate.hpp"

namespace p2p {

class VerifiedCertificateCache {
 public:
  explicit VerifiedCertificateCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // Same result as verify_libp2p_certificate. A certificate seen before is
  // only checked against its validity window at `now`.
  Result<CertifiedPeer> verify(ByteView certificate_der,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  // Keyed by the SHA-256 of the certificate's DER bytes.
  std::unordered_map<std::string, CertifiedPeer> entries_;
};

}  // namespace p2p
