// Feeds arbitrary bytes to the readers of signed envelopes and of what they
// carry: signed peer records and relay reservation vouchers (a relay hands
// one out with every reservation). The bytes go in as a whole envelope, as
// a bare payload, and sealed by a fixed key as the payload of an envelope
// whose signature holds, so that the payload decoders behind the signature
// check are reached too. Beyond crashes and sanitizer reports it checks that
// what is accepted is written back as bytes that read to the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "libp2p/crypto/signed_envelope.hpp"
#include "libp2p/record/peer_record.hpp"
#include "libp2p/record/voucher.hpp"

namespace {

using fuzzing::require;

const p2p::KeyPair& signer() {
  static const p2p::KeyPair key = *p2p::KeyPair::ed25519_from_secret(p2p::Bytes(32, 0x42));
  return key;
}

void check_envelope(p2p::ByteView bytes) {
  auto envelope = p2p::SignedEnvelope::open(bytes, p2p::PeerRecord::kDomain);
  if (!envelope) {
    require(!envelope.error_message().empty(), "envelope error without text");
    return;
  }
  require(p2p::PublicKey::from_protobuf(envelope->public_key.to_protobuf()).ok(), "envelope key cannot be re-read");
  require(!p2p::SignedEnvelope::open(bytes, p2p::Voucher::kDomain).ok(), "envelope opened under another domain");
}

void check_peer_record(const p2p::Result<p2p::PeerRecord>& record) {
  if (!record) {
    require(!record.error_message().empty(), "peer record error without text");
    return;
  }
  auto reread = p2p::PeerRecord::from_protobuf(record->to_protobuf());
  require(reread.ok(), "written peer record cannot be read back");
  require(reread->peer_id == record->peer_id && reread->seq == record->seq &&
              reread->addresses == record->addresses,
          "peer record changed on a write/read round trip");
}

void check_voucher(const p2p::Result<p2p::Voucher>& voucher) {
  if (!voucher) {
    require(!voucher.error_message().empty(), "voucher error without text");
    return;
  }
  auto reread = p2p::Voucher::from_protobuf(voucher->to_protobuf());
  require(reread.ok(), "written voucher cannot be read back");
  require(reread->relay == voucher->relay && reread->peer == voucher->peer &&
              reread->expiration == voucher->expiration,
          "voucher changed on a write/read round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView bytes(data, size);

  // As a whole envelope from a peer.
  check_envelope(bytes);
  check_peer_record(p2p::PeerRecord::open(bytes));
  check_voucher(p2p::Voucher::open(bytes));

  // As the payload behind a signature that holds.
  check_peer_record(p2p::PeerRecord::from_protobuf(bytes));
  check_voucher(p2p::Voucher::from_protobuf(bytes));
  const p2p::KeyPair& key = signer();
  const p2p::PeerId signer_id = p2p::PeerId::from_public_key(key.public_key());
  auto sealed_record =
      p2p::SignedEnvelope::seal(key, p2p::PeerRecord::kDomain, p2p::PeerRecord::kPayloadType, bytes);
  auto opened_record = p2p::PeerRecord::open(sealed_record);
  check_peer_record(opened_record);
  if (opened_record) require(opened_record->peer_id == signer_id, "peer record accepted from another signer");
  auto sealed_voucher = p2p::SignedEnvelope::seal(key, p2p::Voucher::kDomain, p2p::Voucher::kPayloadType, bytes);
  auto opened_voucher = p2p::Voucher::open(sealed_voucher);
  check_voucher(opened_voucher);
  if (opened_voucher) require(opened_voucher->relay == signer_id, "voucher accepted from another relay");
  if (sealed_record.size() <= p2p::SignedEnvelope::kMaxSize) {
    auto envelope = p2p::SignedEnvelope::open(sealed_record, p2p::PeerRecord::kDomain);
    require(envelope.ok(), "sealed envelope does not open");
    require(envelope->payload == p2p::Bytes(bytes.begin(), bytes.end()), "envelope payload changed");
  }
  return 0;
}
