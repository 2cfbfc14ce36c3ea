#pragma once
// The self-signature check of a DER certificate under its own key.

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p {

// The pieces of a certificate the check reads, as split_certificate finds
// them: the signed TBSCertificate (header included), its signature
// AlgorithmIdentifier (equal to the outer one), the SubjectPublicKeyInfo and
// the signature bytes.
struct SignedCertificate {
  ByteView der;  // the whole certificate
  ByteView tbs;
  ByteView algorithm;
  ByteView spki;
  ByteView signature;
};

// Succeeds when the certificate's signature verifies under the public key
// it carries (any algorithm libcrypto knows: ECDSA, Ed25519, RSA, RSA-PSS).
Result<void> verify_self_signature(const SignedCertificate& certificate);

}  // namespace p2p
