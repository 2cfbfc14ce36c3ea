#pragma once
// What the DHT stores: value records under a key, and provider records that
// name a peer able to serve the content behind a key.

#include <optional>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/kad/config.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::kad {

struct Record {
  Bytes key;
  Bytes value;
  // Who published it, when known (the local peer for our own records).
  std::optional<PeerId> publisher;
  std::optional<Instant> expires;

  bool is_expired(Instant now) const { return expires && *expires <= now; }
  bool operator==(const Record&) const = default;
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  std::optional<Instant> expires;

  bool is_expired(Instant now) const { return expires && *expires <= now; }
  bool operator==(const ProviderRecord&) const = default;
};

}  // namespace p2p::kad
