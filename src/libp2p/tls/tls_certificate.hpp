#pragma once
// The libp2p TLS certificate: a self-signed X.509 certificate whose critical
// extension 1.3.6.1.4.1.53594.1.1 carries SignedKey { the host's PublicKey
// protobuf, the host key's signature over "libp2p-tls-handshake:" followed by
// the certificate's DER SubjectPublicKeyInfo }. The certificate key itself is
// a throw-away key unrelated to the host key.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace p2p {

inline constexpr std::string_view kLibp2pCertificateExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pCertificateSignaturePrefix = "libp2p-tls-handshake:";

// The certificate key. ECDSA P-256 is what every libp2p implementation makes
// and verifies; Ed25519 handshakes cost a little less CPU.
enum class CertificateKeyType { EcdsaP256, Ed25519 };

// A certificate and its private key in the DER forms that GnuTLS loads.
struct TlsCredentials {
  Bytes certificate_der;
  Bytes private_key_der;  // PKCS#8, unencrypted
};

// A fresh key and certificate for `identity`: version 3, a random positive
// serial, valid from an hour ago until 4096, the libp2p extension as its only
// extension.
Result<TlsCredentials> make_libp2p_certificate(const KeyPair& identity,
                                               CertificateKeyType key_type = CertificateKeyType::EcdsaP256);

// What a valid peer certificate proves.
struct CertifiedPeer {
  PublicKey public_key;
  PeerId peer_id;
  // The certificate's validity window, in seconds since the Unix epoch.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// Checks a peer's certificate (the only one of its chain): well-formed,
// self-signature valid under the certificate's own key, within its validity
// window at `now`, no critical extension other than the libp2p one, and the
// host-key signature inside that extension valid. Errors say which check
// failed.
Result<CertifiedPeer> verify_libp2p_certificate(
    ByteView certificate_der, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The DER SignedKey sequence that the extension carries.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature);

}  // namespace p2p
