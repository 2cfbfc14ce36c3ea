#pragma once
// libp2p keys: the PublicKey protobuf, signature checks for the key types that
// real peers use, and the node's own Ed25519 key pair.

#include <cstdint>
#include <memory>
#include <string>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p {

// Numbers as on the wire.
enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

std::string key_type_name(KeyType type);

// A public key in libp2p's form: the key type and the type's own encoding
// (Ed25519: 32 raw bytes; secp256k1: 33-byte compressed point; RSA and ECDSA:
// DER SubjectPublicKeyInfo).
class PublicKey {
 public:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}

  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }

  // The deterministic `PublicKey` protobuf encoding (field 1 type, field 2 data).
  Bytes to_protobuf() const;
  // Parses the protobuf and checks that the key material is a valid key of
  // its type. Refuses unknown types, missing or unknown fields, input over
  // 8 KiB, secp256k1 keys not in compressed form, ECDSA curves other than
  // P-256/P-384/P-521, RSA keys outside 2048..8192 bits, and DER that is not
  // in canonical form (the peer id hashes these bytes).
  static Result<PublicKey> from_protobuf(ByteView encoded);

  // True when `signature` is a valid signature of `message` by this key under
  // libp2p's rules (Ed25519 plain; secp256k1 and ECDSA: SHA-256 then DER
  // signature; RSA: SHA-256 with PKCS#1 v1.5).
  bool verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyType type_;
  Bytes data_;
};

// The node's identity: an Ed25519 key pair. Copies share the key.
class KeyPair {
 public:
  // A fresh key pair from the operating system's random source. Ends the
  // process if that source fails: no identity is better than a weak one.
  static KeyPair generate_ed25519();
  // From a 32-byte Ed25519 secret (seed).
  static Result<KeyPair> ed25519_from_secret(ByteView secret32);

  // The `PrivateKey` protobuf as libp2p stores keys on disk: type Ed25519 and
  // 64 bytes of data, the secret followed by the public key. The result holds
  // the secret: callers wipe it once written.
  Bytes to_protobuf() const;
  // Parses a `PrivateKey` protobuf. Refuses other key types, Ed25519 data
  // that is not 64 bytes, and a public half that does not belong to the
  // secret (a damaged or hand-edited file).
  static Result<KeyPair> from_protobuf(ByteView encoded);

  const PublicKey& public_key() const { return public_key_; }
  Bytes sign(ByteView message) const;

 private:
  struct Impl;
  KeyPair(std::shared_ptr<const Impl> impl, PublicKey pub);
  std::shared_ptr<const Impl> impl_;
  PublicKey public_key_;
};

}  // namespace p2p
