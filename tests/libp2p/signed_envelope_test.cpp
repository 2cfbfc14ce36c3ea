/*
 * Checks signed envelopes, and the relay vouchers and peer records carried inside them, against
 * bytes built by hand. The helpers at the top assemble protobuf fields into envelopes, and the
 * tests compare those bytes with what sealing gives or feed them to open(). The voucher and peer
 * record tests also wrap odd payloads with SignedEnvelope::seal(), which signs them properly, so
 * that checks beyond the signature can be reached.
 */
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/crypto/signed_envelope.hpp"
#include "libp2p/record/peer_record.hpp"
#include "libp2p/record/voucher.hpp"
#include "openssl_test_keys.hpp"

namespace p2p {
namespace {

Bytes hex(std::string_view text) { return from_hex(text).value(); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A protobuf length-delimited field, written by hand.
Bytes field(std::uint8_t tag, const Bytes& value) { return cat({{tag}, varint::encode(value.size()).value(), value}); }

// An envelope encoded by hand from its parts.
Bytes hand_envelope(const PublicKey& key, const Bytes& type, const Bytes& payload, const Bytes& sig) {
  // Each tag is the field number times 8 plus wire type 2: 0x1a is field 3 and 0x2a is field 5,
  // with number 4 unused. The exact comparison with seal() depends on this order.
  return cat({field(0x0a, key.to_protobuf()), field(0x12, type), field(0x1a, payload), field(0x2a, sig)});
}

// The secret is fixed so that expected bytes repeat from run to run; tests that need a second
// identity generate one.
KeyPair fixed_key() {
  return KeyPair::ed25519_from_secret(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"))
      .value();
}

TEST(SignedEnvelopeTest, WireFormAndSignedBytesAreExact) {
  KeyPair key = fixed_key();
  Bytes type = hex("0302");
  Bytes payload = to_bytes("hello");
  // uvarint length then bytes, for the domain, the type and the payload.
  Bytes signed_bytes = cat({hex("0b"), to_bytes("test-domain"), hex("02" "0302"), hex("05"), payload});
  // 0x0b counts the 11 characters of test-domain, 0x02 the two type bytes and 0x05 the letters of
  // hello. The lengths fix where each part ends, so bytes cannot shift between parts under the
  // same signature.
  EXPECT_EQ(SignedEnvelope::signing_buffer("test-domain", type, payload), signed_bytes);
  // Ed25519 signatures are deterministic, so the whole envelope is too.
  Bytes expected = hand_envelope(key.public_key(), type, payload, key.sign(signed_bytes));
  EXPECT_EQ(SignedEnvelope::seal(key, "test-domain", type, payload), expected);

  auto opened = SignedEnvelope::open(expected, "test-domain");
  ASSERT_TRUE(opened.ok()) << opened.error_message();
  EXPECT_EQ(opened->public_key, key.public_key());
  EXPECT_EQ(opened->payload_type, type);
  EXPECT_EQ(opened->payload, payload);
}

TEST(SignedEnvelopeTest, OpensEnvelopesSignedWithEveryKeyType) {
  Bytes type = hex("0301");
  Bytes payload = to_bytes("record");
  for (KeyType t : {KeyType::Ed25519, KeyType::Secp256k1, KeyType::Ecdsa, KeyType::Rsa}) {
    SCOPED_TRACE(key_type_name(t));
    auto signer = testing::make_openssl_key(t);
    Bytes sig = signer.sign(SignedEnvelope::signing_buffer("libp2p-peer-record", type, payload));
    Bytes envelope = hand_envelope(signer.public_key(), type, payload, sig);
    auto opened = SignedEnvelope::open(envelope, "libp2p-peer-record", type);
    ASSERT_TRUE(opened.ok()) << opened.error_message();
    EXPECT_EQ(opened->public_key, signer.public_key());
    // The domain is signed but not carried in the envelope, so opening under another one rebuilds
    // a different buffer and the signature no longer matches.
    EXPECT_FALSE(SignedEnvelope::open(envelope, "libp2p-relay-rsvp").ok());
  }
}

TEST(SignedEnvelopeTest, RefusesTamperedOrMalformedEnvelopes) {
  KeyPair key = fixed_key();
  Bytes type = hex("0302");
  Bytes payload = to_bytes("hello");
  Bytes sig = key.sign(SignedEnvelope::signing_buffer("d", type, payload));
  Bytes flipped_sig = sig;
  // One bit changes and the length does not, so a size check cannot be what refuses it.
  flipped_sig[7] ^= 0x20;
  // 08 07 sets key type 7 and 12 20 announces the 32 data bytes that follow. The key message is
  // well formed, so the refusal must come from the type number.
  Bytes bad_key_type =
      cat({field(0x0a, cat({hex("08071220"), Bytes(32, 1)})), field(0x12, type), field(0x1a, payload), field(0x2a, sig)});
  Bytes key_without_data = cat({field(0x0a, hex("0801")), field(0x12, type), field(0x1a, payload), field(0x2a, sig)});
  struct Case {
    const char* name;
    Bytes envelope;
    const char* error;
  };
  // Apart from the last two, each case departs from a good envelope in one respect, so the error
  // text shows which check refused it. In the garbage case 0a starts field 1, and ff is a length
  // whose continuation bit promises a byte that is not there.
  const Case cases[] = {
      {"wrong domain", hand_envelope(key.public_key(), type, payload, sig), "does not verify for domain 'e'"},
      {"changed payload", hand_envelope(key.public_key(), type, to_bytes("hellO"), sig), "does not verify"},
      {"changed type", hand_envelope(key.public_key(), hex("0301"), payload, sig), "does not verify"},
      {"flipped signature bit", hand_envelope(key.public_key(), type, payload, flipped_sig), "does not verify"},
      {"no signature", cat({field(0x0a, key.public_key().to_protobuf()), field(0x12, type), field(0x1a, payload)}),
       "does not verify"},
      {"other signer", hand_envelope(KeyPair::generate_ed25519().public_key(), type, payload, sig), "does not verify"},
      {"no public key", cat({field(0x12, type), field(0x1a, payload), field(0x2a, sig)}), "lacks its public key"},
      {"unknown key type", bad_key_type, "unsupported key type 7"},
      {"key without data", key_without_data, "lacks the key data"},
      {"garbage", hex("0aff"), "malformed signed envelope"},
      {"oversize", Bytes(SignedEnvelope::kMaxSize + 1, 0), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrong domain case holds a good envelope and fails only because it is opened under e.
    auto r = SignedEnvelope::open(c.envelope, std::string(c.name) == "wrong domain" ? "e" : "d");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_message().find(c.error), std::string::npos) << r.error_message();
  }
  // The right envelope opens, but not when another payload type is expected.
  Bytes good = hand_envelope(key.public_key(), type, payload, sig);
  EXPECT_TRUE(SignedEnvelope::open(good, "d", type).ok());
  // 8206 is 0x0302 as a uvarint: 770 is 6 * 128 + 2, which gives 0x82 0x06. Types are compared as
  // raw bytes, so the two forms differ.
  auto wrong_type = SignedEnvelope::open(good, "d", hex("8206"));
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_NE(wrong_type.error_message().find("payload type 0302 is not the expected 8206"), std::string::npos);
}

TEST(VoucherTest, SealsCanonicalPayloadUnderRelayDomain) {
  KeyPair relay_key = fixed_key();
  PeerId relay = PeerId::from_public_key(relay_key.public_key());
  PeerId peer = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
  Voucher voucher{relay, peer, 1700000000};
  // Tag 0x18 is field 3 as a plain varint, with no length. 1700000000 becomes 80 e2 cf aa 06,
  // seven bits per byte, lowest first.
  Bytes expected_payload = cat({field(0x0a, relay.bytes()), field(0x12, peer.bytes()), hex("18"),
                                varint::encode(1700000000).value()});
  EXPECT_EQ(voucher.to_protobuf(), expected_payload);

  auto sealed = voucher.seal(relay_key);
  ASSERT_TRUE(sealed.ok()) << sealed.error_message();
  // The literal domain and type pin the wire values; with Voucher's own constants a change to them
  // would pass unnoticed.
  auto raw = SignedEnvelope::open(*sealed, "libp2p-relay-rsvp");
  ASSERT_TRUE(raw.ok()) << raw.error_message();
  EXPECT_EQ(raw->payload_type, hex("0302"));
  EXPECT_EQ(raw->payload, expected_payload);

  auto opened = Voucher::open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error_message();
  EXPECT_EQ(opened->relay, relay);
  EXPECT_EQ(opened->peer, peer);
  EXPECT_EQ(opened->expiration, 1700000000u);
}

TEST(VoucherTest, RefusesVouchersNotFromTheRelayOrOfAnotherType) {
  KeyPair relay_key = fixed_key();
  KeyPair other = KeyPair::generate_ed25519();
  PeerId relay = PeerId::from_public_key(relay_key.public_key());
  PeerId peer = PeerId::from_public_key(other.public_key());
  Voucher voucher{relay, peer, 42};

  // seal() refuses a key that does not match the voucher's relay id, so the envelopes below are
  // made with SignedEnvelope::seal() directly.
  auto refused = voucher.seal(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_message().find("must be signed by the relay"), std::string::npos);

  // Signed correctly as an envelope, but by a key that is not the relay's.
  Bytes forged = SignedEnvelope::seal(other, Voucher::kDomain, Voucher::kPayloadType, voucher.to_protobuf());
  auto r = Voucher::open(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_message().find("signed by another key"), std::string::npos) << r.error_message();

  // The payload type written as a uvarint (0x82 0x06) is not what relays send.
  Bytes uvarint_type = SignedEnvelope::seal(relay_key, Voucher::kDomain, hex("8206"), voucher.to_protobuf());
  EXPECT_FALSE(Voucher::open(uvarint_type).ok());

  // The signature and relay id are good; only the peer and expiration fields are absent.
  Bytes incomplete = SignedEnvelope::seal(relay_key, Voucher::kDomain, Voucher::kPayloadType,
                                          field(0x0a, relay.bytes()));
  auto missing = Voucher::open(incomplete);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_message().find("lacks"), std::string::npos);

  // All three fields are present, but 11 01 reads as a multihash announcing a one-byte digest that
  // does not follow. The error has to name the field at fault.
  Bytes bad_peer = SignedEnvelope::seal(relay_key, Voucher::kDomain, Voucher::kPayloadType,
                                        cat({field(0x0a, relay.bytes()), field(0x12, hex("1101")), hex("1801")}));
  auto bad = Voucher::open(bad_peer);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error_message().find("voucher peer"), std::string::npos) << bad.error_message();
}

TEST(PeerRecordTest, RoundTripsThroughSignedEnvelope) {
  KeyPair key = KeyPair::generate_ed25519();
  PeerId id = PeerId::from_public_key(key.public_key());
  PeerRecord record{id, 7,
                    {Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1").value(),
                     Multiaddr::parse("/ip6/::1/tcp/4001").value()}};
  auto sealed = record.seal(key);
  ASSERT_TRUE(sealed.ok()) << sealed.error_message();

  auto raw = SignedEnvelope::open(*sealed, "libp2p-peer-record");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->payload_type, hex("0301"));
  // 10 07 is field 2 as a varint, the sequence number. Each address sits in a message of its own,
  // hence the doubled field(): the inner 0x0a wraps the address bytes, and the outer 0x1a repeats
  // per address in record order.
  Bytes expected_payload = cat({field(0x0a, id.bytes()), hex("1007"),
                                field(0x1a, field(0x0a, record.addresses[0].to_bytes())),
                                field(0x1a, field(0x0a, record.addresses[1].to_bytes()))});
  EXPECT_EQ(raw->payload, expected_payload);

  auto opened = PeerRecord::open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error_message();
  EXPECT_EQ(opened->peer_id, id);
  EXPECT_EQ(opened->seq, 7u);
  EXPECT_EQ(opened->addresses, record.addresses);
  // A voucher reader does not accept it.
  EXPECT_FALSE(Voucher::open(*sealed).ok());
}

TEST(PeerRecordTest, SkipsUnknownAddressesAndRefusesForeignRecords) {
  KeyPair key = KeyPair::generate_ed25519();
  PeerId id = PeerId::from_public_key(key.public_key());
  Bytes quic = Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1").value().to_bytes();
  // dd 03 is the uvarint for 477, as 0x5d + 3 * 128 = 477.
  Bytes websocket = cat({Multiaddr::parse("/ip4/1.2.3.4/tcp/80").value().to_bytes(), hex("dd03")});  // /ws
  // The websocket address comes first, so the reader must step over it and carry on to reach the
  // QUIC one.
  Bytes payload = cat({field(0x0a, id.bytes()), hex("1001"), field(0x1a, field(0x0a, websocket)),
                       field(0x1a, field(0x0a, quic))});
  auto opened = PeerRecord::open(SignedEnvelope::seal(key, PeerRecord::kDomain, PeerRecord::kPayloadType, payload));
  ASSERT_TRUE(opened.ok()) << opened.error_message();
  ASSERT_EQ(opened->addresses.size(), 1u);
  EXPECT_EQ(opened->addresses[0].to_bytes(), quic);

  // Another peer's record, even when validly signed by its sender, is refused.
  KeyPair other = KeyPair::generate_ed25519();
  auto foreign =
      PeerRecord::open(SignedEnvelope::seal(other, PeerRecord::kDomain, PeerRecord::kPayloadType, payload));
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error_message().find("signed by another key"), std::string::npos);
  // Sealing applies the same owner rule as opening. The extra parentheses keep the commas inside
  // the braces from splitting the macro's arguments.
  EXPECT_FALSE((PeerRecord{id, 1, {}}.seal(other).ok()));

  auto no_id = PeerRecord::open(SignedEnvelope::seal(key, PeerRecord::kDomain, PeerRecord::kPayloadType, hex("1001")));
  ASSERT_FALSE(no_id.ok());
  EXPECT_NE(no_id.error_message().find("peer record peer id"), std::string::npos);

  // Under the routing-state names of the older draft it is not a peer record.
  auto draft = PeerRecord::open(SignedEnvelope::seal(key, "libp2p-routing-state",
                                                     as_bytes("/libp2p/routing-state-record"), payload));
  // The payload is the valid one from above, signed by its owner, so only the domain and payload
  // type differ.
  EXPECT_FALSE(draft.ok());
}

}  // namespace
}  // namespace p2p
