/*
 * Ties a Noise static key to a libp2p identity by a signature. The sender signs a fixed prefix
 * plus its static key, and the receiver rebuilds the same bytes from the static key it got in the
 * handshake, so a payload copied into another handshake fails there.
 */
#include "libp2p/noise/noise_payload.hpp"

#include "libp2p/proto/noise.pb.h"

namespace p2p::noise {

Bytes static_key_signing_message(const Key32& static_public) {
  // 24 prefix bytes and 32 key bytes make a message of 56 bytes.
  Bytes message = to_bytes(kSignaturePrefix);
  message.insert(message.end(), static_public.begin(), static_public.end());
  return message;
}

Bytes make_handshake_payload(const KeyPair& identity, const Key32& static_public) {
  pb::NoiseHandshakePayload payload;
  Bytes key = identity.public_key().to_protobuf();
  Bytes sig = identity.sign(static_key_signing_message(static_public));
  payload.set_identity_key(key.data(), key.size());
  payload.set_identity_sig(sig.data(), sig.size());
  std::string out = payload.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<RemoteIdentity> verify_handshake_payload(ByteView payload, const Key32& remote_static) {
  pb::NoiseHandshakePayload decoded;
  if (!decoded.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return Error{"noise: malformed handshake payload"};
  // An absent field is reported apart from one that is present but invalid.
  if (!decoded.has_identity_key() || !decoded.has_identity_sig())
    return Error{"noise: handshake payload without identity key or signature"};
  auto key = PublicKey::from_protobuf(as_bytes(decoded.identity_key()));
  if (!key) return Error{"noise: bad identity key: " + key.error_message()};
  if (!key->verify(static_key_signing_message(remote_static), as_bytes(decoded.identity_sig())))
    return Error{"noise: the identity signature over the static key is invalid"};
  // Derived before the key is moved from in the return below.
  PeerId peer = PeerId::from_public_key(*key);
  return RemoteIdentity{std::move(*key), std::move(peer)};
}

}  // namespace p2p::noise
