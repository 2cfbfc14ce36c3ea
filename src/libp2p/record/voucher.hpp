#pragma once
// Relay reservation vouchers: a relay's signed statement that it keeps a
// slot for a peer until a given time, carried in a signed envelope.

#include <array>
#include <cstdint>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace p2p {

struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration;  // Unix seconds, UTC

  static constexpr std::string_view kDomain = "libp2p-relay-rsvp";
  // The multicodec 0x0302 written as two big-endian bytes, as deployed
  // relays write it (not as a uvarint).
  static constexpr std::array<std::uint8_t, 2> kPayloadType{0x03, 0x02};

  // The canonical payload: fields in number order, all present.
  Bytes to_protobuf() const;
  static Result<Voucher> from_protobuf(ByteView payload);

  // The signed envelope; refuses a key that is not the relay's.
  Result<Bytes> seal(const KeyPair& relay_key) const;
  // Checks the signature, the payload type and that the signer is the relay.
  static Result<Voucher> open(ByteView envelope);
};

}  // namespace p2p
