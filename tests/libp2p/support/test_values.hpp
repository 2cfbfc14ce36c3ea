#pragma once
// Values the protocol tests build their cases from: a multiaddr from its
// text (a bad one is a mistake in the test, so it throws) and a fresh peer id.

#include <stdexcept>
#include <string_view>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::testing {

inline Multiaddr addr(std::string_view text) {
  auto a = Multiaddr::parse(text);
  if (!a) throw std::invalid_argument(a.error_message());
  return *a;
}

inline PeerId new_peer() { return PeerId::from_public_key(KeyPair::generate_ed25519().public_key()); }

}  // namespace p2p::testing
