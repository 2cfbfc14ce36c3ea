#pragma once
// Signed peer records: a peer's own list of its listen addresses, carried in
// a signed envelope so that others can pass it on unchanged.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p {

struct PeerRecord {
  PeerId peer_id;
  std::uint64_t seq;  // a newer record from the same peer has a larger seq
  std::vector<Multiaddr> addresses;

  // The domain and payload type deployed peers use (the multicodec 0x0301
  // as two big-endian bytes).
  static constexpr std::string_view kDomain = "libp2p-peer-record";
  static constexpr std::array<std::uint8_t, 2> kPayloadType{0x03, 0x01};

  Bytes to_protobuf() const;
  // Addresses using protocols this stack does not know (websockets,
  // webtransport, ...) are left out rather than failing the whole record.
  static Result<PeerRecord> from_protobuf(ByteView payload);

  // The signed envelope; refuses a key that is not the record's peer's.
  Result<Bytes> seal(const KeyPair& key) const;
  // Checks the signature and payload type before decoding, then that the
  // record's peer id is the signer's.
  static Result<PeerRecord> open(ByteView envelope);
};

}  // namespace p2p
