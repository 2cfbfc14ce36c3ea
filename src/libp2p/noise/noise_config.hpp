#pragma once
// What a node needs for every Noise handshake: its identity, one X25519
// static key made when the transport is built, and the signed payload that
// binds the two.

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/noise/noise_crypto.hpp"

namespace p2p::noise {

class NoiseConfig {
 public:
  static Result<NoiseConfig> create(const KeyPair& identity);

  const KeyPair& identity() const { return identity_; }
  const X25519KeyPair& static_key() const { return static_key_; }
  // The serialized NoiseHandshakePayload we send.
  const Bytes& payload() const { return payload_; }

 private:
  NoiseConfig(KeyPair identity, X25519KeyPair static_key, Bytes payload)
      : identity_(std::move(identity)), static_key_(static_key), payload_(std::move(payload)) {}
  KeyPair identity_;
  X25519KeyPair static_key_;
  Bytes payload_;
};

}  // namespace p2p::noise
