/*
 * Answers for a certificate from a map of earlier successes. A hit costs one hash and a comparison
 * with the stored window; a miss runs the full check, whose failures are not stored, so a rejected
 * certificate is checked in full again.
 */
#include "libp2p/tls/certificate_cache.hpp"

#include <openssl/sha.h>

namespace p2p {

Result<CertifiedPeer> VerifiedCertificateCache::verify(ByteView certificate_der,
                                                       std::chrono::system_clock::time_point now) {
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(certificate_der.data(), certificate_der.size(), reinterpret_cast<unsigned char*>(key.data()));
  if (auto it = entries_.find(key); it != entries_.end()) {
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Both bounds are inclusive, and the errors read as in the full check.
    if (t < it->second.not_before) return Error{"certificate is not yet valid"};
    if (t > it->second.not_after) return Error{"certificate has expired"};
    return it->second;
  }
  auto peer = verify_libp2p_certificate(certificate_der, now);
  if (!peer) return peer;
  // Bounded by a simple reset: a flood of fresh certificates costs their own
  // checks, never unbounded memory.
  if (entries_.size() >= capacity_) entries_.clear();
  // Clearing comes first, so even a capacity of 0 leaves this one entry.
  entries_.emplace(std::move(key), *peer);
  return peer;
}

}  // namespace p2p
