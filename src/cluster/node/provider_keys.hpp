#pragma once
// The DHT key under which a node announces itself as a provider of a name
// (a discovery namespace, for instance).
//
// The key is the SHA-256 multihash of the name's UTF-8 bytes: 0x12 (sha2-256),
// 0x20 (32 bytes), then the digest. It is exactly the key js-libp2p's
// kad-dht looks up for
//   findProviders(CID.createV1(0x55 /* raw */, sha256.digest(bytes(name))))
// since a CID's provider key is its multihash alone; so any libp2p peer that
// builds that CID from the name finds the nodes providing it.

#include <string_view>

#include "libp2p/core/bytes.hpp"

namespace corvane {

p2p::Bytes provider_key(std::string_view name);

}  // namespace corvane
