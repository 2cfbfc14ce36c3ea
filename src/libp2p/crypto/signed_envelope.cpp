/*
 * Signs payloads and checks them: seal() signs a length-prefixed buffer of domain, payload type
 * and payload and serializes key, fields and signature as a protobuf message, while open()
 * rebuilds that buffer from the received fields and verifies the signature over it. Both rely on
 * signing_buffer(), so a change to its layout makes existing envelopes fail to open.
 */
#include "libp2p/crypto/signed_envelope.hpp"

#include <algorithm>

#include "libp2p/core/varint.hpp"
#include "libp2p/proto/envelope.pb.h"

namespace p2p {
namespace {

void append_field(Bytes& out, ByteView field) {
  varint::append_length(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

// The length prefixes fix where each field ends, so bytes cannot move between fields: type "ab"
// with payload "c" is signed as 2,ab,1,c, but "a" with "bc" as 1,a,2,bc.
Bytes SignedEnvelope::signing_buffer(std::string_view domain, ByteView payload_type, ByteView payload) {
  Bytes out;
  out.reserve(domain.size() + payload_type.size() + payload.size() + 3 * varint::kMaxBytes);
  append_field(out, as_bytes(domain));
  append_field(out, payload_type);
  append_field(out, payload);
  return out;
}

Bytes SignedEnvelope::seal(const KeyPair& key, std::string_view domain, ByteView payload_type, ByteView payload) {
  Bytes signature = key.sign(signing_buffer(domain, payload_type, payload));
  const PublicKey& public_key = key.public_key();
  pb::Envelope msg;
  msg.mutable_public_key()->set_type(static_cast<pb::KeyType>(public_key.type()));
  msg.mutable_public_key()->set_data(public_key.data().data(), public_key.data().size());
  msg.set_payload_type(payload_type.data(), payload_type.size());
  msg.set_payload(payload.data(), payload.size());
  msg.set_signature(signature.data(), signature.size());
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<SignedEnvelope> SignedEnvelope::open(ByteView encoded, std::string_view domain) {
  // Checked before parsing, which also keeps the size within the int that the parser takes.
  if (encoded.size() > kMaxSize)
    return make_error("signed envelope too large (" + std::to_string(encoded.size()) + " bytes, at most " +
                      std::to_string(kMaxSize) + ")");
  pb::Envelope msg;
  // Partial: a key with missing fields is reported by from_protobuf below.
  if (!msg.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return make_error("malformed signed envelope");
  if (!msg.has_public_key()) return make_error("signed envelope lacks its public key");
  // The nested key is serialized again so that from_protobuf can apply its checks of type and key
  // material before the key is used to verify.
  auto key = PublicKey::from_protobuf(as_bytes(msg.public_key().SerializePartialAsString()));
  if (!key) return make_error("signed envelope public key: " + key.error_message());
  Bytes payload_type = to_bytes(msg.payload_type());
  Bytes payload = to_bytes(msg.payload());
  if (!key->verify(signing_buffer(domain, payload_type, payload), as_bytes(msg.signature())))
    return make_error("signed envelope signature does not verify for domain '" + std::string(domain) + "'");
  return SignedEnvelope{std::move(key).value(), std::move(payload_type), std::move(payload)};
}

Result<SignedEnvelope> SignedEnvelope::open(ByteView encoded, std::string_view domain,
                                            ByteView expected_payload_type) {
  auto envelope = open(encoded, domain);
  if (!envelope) return envelope;
  // The four-iterator form also compares lengths, so a type that is only a prefix of the expected
  // one is refused.
  if (!std::equal(envelope->payload_type.begin(), envelope->payload_type.end(), expected_payload_type.begin(),
                  expected_payload_type.end()))
    return make_error("signed envelope payload type " + to_hex(envelope->payload_type) + " is not the expected " +
                      to_hex(expected_payload_type));
  return envelope;
}

}  // namespace p2p
