/*
 * Turns a voucher into protobuf bytes and back, and wraps those bytes in a signed envelope. seal()
 * serializes through to_protobuf() and open() reverses it through from_protobuf(). Both compare
 * the relay named in the voucher with the envelope's key, so a voucher signed by another key is
 * neither made nor accepted.
 */
#include "libp2p/record/voucher.hpp"

#include "libp2p/crypto/signed_envelope.hpp"
#include "libp2p/proto/voucher.pb.h"

namespace p2p {

Bytes Voucher::to_protobuf() const {
  pb::Voucher msg;
  msg.set_relay(relay.bytes().data(), relay.bytes().size());
  msg.set_peer(peer.bytes().data(), peer.bytes().size());
  msg.set_expiration(expiration);
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<Voucher> Voucher::from_protobuf(ByteView payload) {
  pb::Voucher msg;
  // The size is bounded before the cast to the int that ParseFromArray takes.
  if (payload.size() > SignedEnvelope::kMaxSize) return make_error("reservation voucher too large");
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return make_error("malformed reservation voucher");
  // Presence is tested rather than value, so an expiration sent as 0 passes while a missing one is
  // refused.
  if (!msg.has_relay() || !msg.has_peer() || !msg.has_expiration())
    return make_error("reservation voucher lacks its relay, peer or expiration");
  auto relay = PeerId::from_bytes(as_bytes(msg.relay()));
  if (!relay) return make_error("reservation voucher relay: " + relay.error_message());
  auto peer = PeerId::from_bytes(as_bytes(msg.peer()));
  if (!peer) return make_error("reservation voucher peer: " + peer.error_message());
  return Voucher{std::move(relay).value(), std::move(peer).value(), msg.expiration()};
}

Result<Bytes> Voucher::seal(const KeyPair& relay_key) const {
  if (!relay.matches(relay_key.public_key()))
    return make_error("reservation voucher must be signed by the relay " + relay.to_base58());
  return SignedEnvelope::seal(relay_key, kDomain, kPayloadType, to_protobuf());
}

Result<Voucher> Voucher::open(ByteView envelope) {
  auto opened = SignedEnvelope::open(envelope, kDomain, kPayloadType);
  if (!opened) return opened.error();
  auto voucher = from_protobuf(opened->payload);
  if (!voucher) return voucher;
  // The envelope shows which key signed the payload, not that this key belongs to the relay named
  // inside, so the two are matched here.
  if (!voucher->relay.matches(opened->public_key))
    return make_error("reservation voucher for relay " + voucher->relay.to_base58() +
                      " is signed by another key");
  return voucher;
}

}  // namespace p2p
