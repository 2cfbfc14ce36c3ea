/*
 * Turns a peer record into protobuf bytes and back, and wraps those bytes in a signed envelope
 * whose key has to match the record's peer ID, a rule that both seal() and open() check.
 */
#include "libp2p/record/peer_record.hpp"

#include "libp2p/crypto/signed_envelope.hpp"
#include "libp2p/proto/peer_record.pb.h"

namespace p2p {

Bytes PeerRecord::to_protobuf() const {
  pb::PeerRecord msg;
  msg.set_peer_id(peer_id.bytes().data(), peer_id.bytes().size());
  msg.set_seq(seq);
  for (const auto& addr : addresses) {
    Bytes b = addr.to_bytes();
    msg.add_addresses()->set_multiaddr(b.data(), b.size());
  }
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<PeerRecord> PeerRecord::from_protobuf(ByteView payload) {
  pb::PeerRecord msg;
  if (payload.size() > SignedEnvelope::kMaxSize) return make_error("peer record too large");
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return make_error("malformed peer record");
  auto id = PeerId::from_bytes(as_bytes(msg.peer_id()));
  if (!id) return make_error("peer record peer id: " + id.error_message());
  PeerRecord record{std::move(id).value(), msg.seq(), {}};
  // An address that does not decode is skipped instead of failing the record, so three addresses
  // with one unreadable yield two.
  for (const auto& info : msg.addresses()) {
    auto addr = Multiaddr::from_bytes(as_bytes(info.multiaddr()));
    if (addr) record.addresses.push_back(std::move(addr).value());
  }
  return record;
}

Result<Bytes> PeerRecord::seal(const KeyPair& key) const {
  if (!peer_id.matches(key.public_key()))
    return make_error("peer record for " + peer_id.to_base58() + " must be signed by that peer's key");
  return SignedEnvelope::seal(key, kDomain, kPayloadType, to_protobuf());
}

Result<PeerRecord> PeerRecord::open(ByteView envelope) {
  auto opened = SignedEnvelope::open(envelope, kDomain, kPayloadType);
  if (!opened) return opened.error();
  auto record = from_protobuf(opened->payload);
  if (!record) return record;
  // The envelope shows which key signed the payload, not whom that key belongs to. Without this
  // check one peer could publish addresses in another's name.
  if (!record->peer_id.matches(opened->public_key))
    return make_error("peer record for " + record->peer_id.to_base58() + " is signed by another key");
  return record;
}

}  // namespace p2p
