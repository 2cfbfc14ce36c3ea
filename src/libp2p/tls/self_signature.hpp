#pragma once
// The self-signature check of a DER certificate under its own key.

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p {

// Succeeds when the certificate's signature verifies under the public key
// it carries (any algorithm libcrypto knows: ECDSA, Ed25519, RSA, RSA-PSS).
Result<void> verify_self_signature(ByteView certificate_der);

}  // namespace p2p
