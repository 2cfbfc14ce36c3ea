#pragma once
// Signed envelopes: a payload with its type, signed by a peer's key under a
// domain string that keeps a signature made for one purpose from being
// accepted for another. The domain is never sent; the reader supplies the
// one it expects.

#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace p2p {

struct SignedEnvelope {
  PublicKey public_key;
  Bytes payload_type;
  Bytes payload;

  // Largest envelope open() accepts.
  static constexpr std::size_t kMaxSize = 64 * 1024;

  // The encoded envelope, signed by `key`.
  static Bytes seal(const KeyPair& key, std::string_view domain, ByteView payload_type, ByteView payload);
  // Decodes an envelope and checks its signature under `domain`.
  static Result<SignedEnvelope> open(ByteView encoded, std::string_view domain);
  // As above, and refuses any payload type but `expected_payload_type`.
  static Result<SignedEnvelope> open(ByteView encoded, std::string_view domain, ByteView expected_payload_type);

  // The bytes that are signed: uvarint length and bytes of the domain, the
  // payload type and the payload in turn.
  static Bytes signing_buffer(std::string_view domain, ByteView payload_type, ByteView payload);
};

}  // namespace p2p
