#pragma once
// The libp2p part of a Noise handshake: the payload that binds the Noise
// static key to the sender's libp2p identity, and its verification.

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/noise/noise_crypto.hpp"

namespace p2p::noise {

inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

// "noise-libp2p-static-key:" followed by the static key: what the identity signs.
Bytes static_key_signing_message(const Key32& static_public);

// A NoiseHandshakePayload with the identity key and its signature over the
// static key; no extensions.
Bytes make_handshake_payload(const KeyPair& identity, const Key32& static_public);

struct RemoteIdentity {
  PublicKey public_key;
  PeerId peer_id;
};

// Decodes the remote's payload and checks that its identity key signed
// `remote_static`. Unknown fields and extensions are ignored.
Result<RemoteIdentity> verify_handshake_payload(ByteView payload, const Key32& remote_static);

}  // namespace p2p::noise
