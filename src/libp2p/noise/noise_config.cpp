/*
 * Builds a node's Noise settings by signing a fresh static key and verifying the result before any
 * handshake uses it.
 */
#include "libp2p/noise/noise_config.hpp"

#include "libp2p/noise/noise_payload.hpp"

namespace p2p::noise {

Result<NoiseConfig> NoiseConfig::create(const KeyPair& identity) {
  auto static_key = X25519KeyPair::generate();
  if (!static_key) return Error{"cannot create the static key: " + static_key.error_message()};
  Bytes payload = make_handshake_payload(identity, static_key->public_key);
  // make_handshake_payload returns plain bytes and no error, so verifying them here catches an
  // identity that cannot sign.
  auto own = verify_handshake_payload(payload, static_key->public_key);
  if (!own) return Error{"the identity key cannot sign the static key: " + own.error_message()};
  return NoiseConfig(identity, *static_key, std::move(payload));
}

}  // namespace p2p::noise
