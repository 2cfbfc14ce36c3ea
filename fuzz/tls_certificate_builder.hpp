#pragma once
// Builds libp2p TLS certificates byte by byte for the certificate fuzz
// target: a TBSCertificate around a given libp2p extension value, and a
// certificate around a given TBSCertificate, self-signed by a fixed Ed25519
// certificate key so that the checks behind the self-signature are reached.

#include <cstdint>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/tls/der.hpp"
#include "libp2p/tls/tls_certificate.hpp"

namespace fuzzing::tls {

inline p2p::Bytes concat(std::initializer_list<p2p::ByteView> parts) {
  p2p::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// AlgorithmIdentifier of Ed25519 (1.3.101.112), no parameters.
inline const p2p::Bytes& ed25519_algorithm() {
  static const p2p::Bytes alg{0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  return alg;
}

inline const p2p::KeyPair& certificate_key() {
  static const p2p::KeyPair key = *p2p::KeyPair::ed25519_from_secret(p2p::Bytes(32, 0x5c));
  return key;
}

inline const p2p::KeyPair& host_key() {
  static const p2p::KeyPair key = *p2p::KeyPair::ed25519_from_secret(p2p::Bytes(32, 0x11));
  return key;
}

// SubjectPublicKeyInfo of the certificate key.
inline p2p::Bytes certificate_spki() {
  p2p::Bytes bits{0x00};
  const auto& pub = certificate_key().public_key().data();
  bits.insert(bits.end(), pub.begin(), pub.end());
  return p2p::der::encode(p2p::der::kSequence, concat({ed25519_algorithm(), p2p::der::encode(p2p::der::kBitString, bits)}));
}

// The extension value a genuine peer with host_key() writes.
inline p2p::Bytes genuine_signed_key() {
  const std::string_view prefix = p2p::kLibp2pCertificateSignaturePrefix;
  p2p::Bytes spki = certificate_spki();
  p2p::Bytes message(prefix.begin(), prefix.end());
  message.insert(message.end(), spki.begin(), spki.end());
  return p2p::encode_signed_key(host_key().public_key().to_protobuf(), host_key().sign(message));
}

// A TBSCertificate with the certificate key, valid 2020-01-01 to
// 4096-01-01, whose only extension is the libp2p one holding `extension`.
inline p2p::Bytes tbs_with_extension(p2p::ByteView extension) {
  using namespace p2p::der;
  static const p2p::Bytes kLibp2pOid{0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xa2, 0x5a, 0x01, 0x01};
  static const p2p::Bytes kCommonNameOid{0x06, 0x03, 0x55, 0x04, 0x03};
  static const p2p::Bytes kCritical{0x01, 0x01, 0xff};
  const std::string_view cn = "libp2p";
  p2p::Bytes name = encode(kSequence,
                           encode(0x31, encode(kSequence, concat({kCommonNameOid, encode(0x0c, p2p::as_bytes(cn))}))));
  const std::string_view from = "20200101000000Z", until = "40960101000000Z";
  p2p::Bytes validity =
      encode(kSequence, concat({encode(kGeneralizedTime, p2p::as_bytes(from)), encode(kGeneralizedTime, p2p::as_bytes(until))}));
  p2p::Bytes ext = encode(kSequence, concat({kLibp2pOid, kCritical, encode(kOctetString, extension)}));
  p2p::Bytes version = encode(context(0), encode(kInteger, p2p::Bytes{0x02}));
  p2p::Bytes serial = encode(kInteger, p2p::Bytes{0x01, 0x23, 0x45, 0x67});
  return encode(kSequence, concat({version, serial, ed25519_algorithm(), name, validity, name, certificate_spki(),
                                   encode(context(3), encode(kSequence, ext))}));
}

// The certificate around `tbs`, signed by certificate_key().
inline p2p::Bytes sign_tbs(p2p::ByteView tbs) {
  p2p::Bytes bits{0x00};
  p2p::Bytes sig = certificate_key().sign(tbs);
  bits.insert(bits.end(), sig.begin(), sig.end());
  return p2p::der::encode(p2p::der::kSequence, concat({tbs, ed25519_algorithm(), p2p::der::encode(p2p::der::kBitString, bits)}));
}

}  // namespace fuzzing::tls
