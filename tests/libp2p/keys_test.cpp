#include <gtest/gtest.h>

#include "libp2p/crypto/keys.hpp"
#include "openssl_test_keys.hpp"

namespace p2p {
namespace {

Bytes hex(std::string_view text) {
  auto b = from_hex(text);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes flip_bit(Bytes b, std::size_t index = 0) {
  b.at(index) ^= 0x01;
  return b;
}

// Public keys from the published peer id test vectors: decoding each and
// encoding it again must give the same bytes.
struct KeyVector {
  const char* name;
  KeyType type;
  const char* protobuf_hex;
};
const KeyVector kPublishedKeys[] = {
    {"ecdsa", KeyType::Ecdsa,
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4b"
     "c901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62"},
    {"ed25519", KeyType::Ed25519, "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
    {"secp256k1", KeyType::Secp256k1, "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"},
    {"rsa", KeyType::Rsa,
     "080012a60430820222300d06092a864886f70d01010105000382020f003082020a0282020100e1beab071d08200bde24eef00d049449b0"
     "7770ff9910257b2d7d5dda242ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9880089704a94e5066d594162ae6ee8892e6e"
     "c70701db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f82f9b0c309bc0ab3aeb1873282bebd3da03c33e76c21e9beb172fd4"
     "4c9e43be32e2c99827033cf8d0f0c606f4579326c930eb4e854395ad941256542c793902185153c474bed109d6ff5141ebf9cd256cf588"
     "93a37f83729f97e7cb435ec679d2e33901d27bb35aa0d7e20561da08885ef0abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5"
     "d98b3982d2a901b4454991766da295ab78822add5612a2df83bcee814cf50973e80d7ef38111b1bd87da2ae92438a2c8cbcc70b31ee319"
     "939a3b9c761dbc13b5c086d6b64bf7ae7dacc14622375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96019949ecfbfeffd7"
     "ac1e3fbcc6b6168c34be3d5a2e5999fcbb39bba7adbca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb04a9580b4753c173"
     "8a6a760ae1afd851a1a4bdad231cf56e9284d832483df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e14feaeffabc90ad31"
     "7e4875fe648101b0864097e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b"
     "0203010001"},
};

TEST(PublicKeyTest, PublishedVectorsDecodeAndReencodeIdentically) {
  for (const auto& v : kPublishedKeys) {
    SCOPED_TRACE(v.name);
    Bytes encoded = hex(v.protobuf_hex);
    auto key = PublicKey::from_protobuf(encoded);
    ASSERT_TRUE(key.ok()) << key.error_message();
    EXPECT_EQ(key->type(), v.type);
    EXPECT_EQ(key->to_protobuf(), encoded);
  }
}

TEST(PublicKeyTest, EncodingIsTypeThenData) {
  PublicKey key(KeyType::Ed25519, Bytes(32, 0xab));
  Bytes expected = hex("08011220");
  expected.insert(expected.end(), 32, 0xab);
  EXPECT_EQ(key.to_protobuf(), expected);
  // Type 0 (RSA) must still be written: every field is present.
  EXPECT_EQ(PublicKey(KeyType::Rsa, Bytes{0x01}).to_protobuf(), hex("08001201" "01"));
}

// Signatures made by other libp2p implementations: the host-key signature
// over "libp2p-tls-handshake:" + certificate key from the TLS test vectors.
Bytes tls_signed_message() {
  Bytes msg = to_bytes("libp2p-tls-handshake:");
  Bytes spki = hex(
      "3059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a675"
      "6fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e");
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

struct TlsSignatureVector {
  const char* name;
  const char* key_hex;
  const char* signature_hex;
  bool valid;
};
const TlsSignatureVector kTlsSignatures[] = {
    {"ed25519", "08011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9",
     "d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08"
     "cfd4206eb5fe0bf909",
     true},
    {"ecdsa",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c97315"
     "5de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2",
     "30450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f9"
     "54d04a4e2e5450f8805fe8918f71eaae",
     true},
    {"secp256k1", "080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382",
     "30440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337c"
     "fb6282f188de0666d1bcec2a4690dd",
     true},
    // The published invalid certificate: its signature was not made by the key it carries.
    {"ecdsa-mismatch",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c97315"
     "5de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2",
     "3045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e49"
     "0641ac45c240db71fe955f2c5cf8df6e",
     false},
};

TEST(PublicKeyTest, VerifiesSignaturesFromTlsVectors) {
  Bytes msg = tls_signed_message();
  for (const auto& v : kTlsSignatures) {
    SCOPED_TRACE(v.name);
    auto key = PublicKey::from_protobuf(hex(v.key_hex));
    ASSERT_TRUE(key.ok()) << key.error_message();
    Bytes sig = hex(v.signature_hex);
    EXPECT_EQ(key->verify(msg, sig), v.valid);
    if (v.valid) {
      EXPECT_FALSE(key->verify(msg, flip_bit(sig, sig.size() - 1)));
      EXPECT_FALSE(key->verify(flip_bit(msg, 3), sig));
    }
  }
}

struct GeneratedCase {
  KeyType type;
  std::string param;  // curve or RSA bits
};

TEST(PublicKeyTest, VerifiesOpenSslSignaturesOfEveryKeyType) {
  const GeneratedCase cases[] = {{KeyType::Ed25519, ""},   {KeyType::Secp256k1, ""}, {KeyType::Ecdsa, "P-256"},
                                 {KeyType::Ecdsa, "P-384"}, {KeyType::Ecdsa, "P-521"}, {KeyType::Rsa, "2048"}};
  Bytes msg = to_bytes("a message signed by a peer");
  for (const auto& c : cases) {
    SCOPED_TRACE(key_type_name(c.type) + " " + c.param);
    auto signer = testing::make_openssl_key(c.type, c.param);
    // Round trip through the wire form, which also validates the key.
    auto key = PublicKey::from_protobuf(signer.public_key().to_protobuf());
    ASSERT_TRUE(key.ok()) << key.error_message();
    Bytes sig = signer.sign(msg);
    EXPECT_TRUE(key->verify(msg, sig));
    for (std::size_t i : {std::size_t{0}, sig.size() / 2, sig.size() - 1})
      EXPECT_FALSE(key->verify(msg, flip_bit(sig, i))) << "bit flipped in signature byte " << i;
    EXPECT_FALSE(key->verify(flip_bit(msg, 5), sig));
    EXPECT_FALSE(key->verify(msg, {}));
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_FALSE(key->verify(msg, longer));
    // A signature by another key of the same type is refused.
    auto other = testing::make_openssl_key(c.type, c.param);
    EXPECT_FALSE(key->verify(msg, other.sign(msg)));
  }
}

TEST(PublicKeyTest, InvalidKeyMaterialNeverVerifies) {
  // Constructed directly, bypassing from_protobuf's checks.
  PublicKey bad_ecdsa(KeyType::Ecdsa, Bytes{0x30, 0x00});
  EXPECT_FALSE(bad_ecdsa.verify(to_bytes("m"), Bytes(70, 0x30)));
  PublicKey short_ed(KeyType::Ed25519, Bytes(31, 1));
  EXPECT_FALSE(short_ed.verify(to_bytes("m"), Bytes(64, 1)));
}

struct BadKeyCase {
  const char* name;
  Bytes encoded;
  const char* error;  // expected part of the message
};

Bytes protobuf_of(KeyType type, const Bytes& data) { return PublicKey(type, data).to_protobuf(); }

TEST(PublicKeyTest, FromProtobufRefusesBadInput) {
  Bytes ed_data(32, 0x11);
  Bytes with_extra = protobuf_of(KeyType::Ed25519, ed_data);
  with_extra.insert(with_extra.end(), {0x18, 0x01});  // field 3 = 1
  Bytes bad_secp_prefix(33, 0x11);
  bad_secp_prefix[0] = 0x04;
  Bytes secp_off_field(33, 0xff);  // x >= p: not a field element
  secp_off_field[0] = 0x02;
  Bytes ecdsa_vector = hex(kPublishedKeys[0].protobuf_hex);
  Bytes ecdsa_trailing = PublicKey::from_protobuf(ecdsa_vector)->data();
  ecdsa_trailing.push_back(0x00);
  Bytes ecdsa_off_curve = PublicKey::from_protobuf(ecdsa_vector)->data();
  ecdsa_off_curve.back() ^= 0x01;  // changes y: no longer on the curve
  Bytes rsa_1024 = testing::make_openssl_key(KeyType::Rsa, "1024").libp2p_data();
  Bytes ecdsa_k1 = [] {
    // An EC SubjectPublicKeyInfo on secp256k1: valid DER, curve not offered.
    auto k = testing::make_openssl_key(KeyType::Ecdsa, "secp256k1");
    k.type = KeyType::Ecdsa;
    return k.libp2p_data();
  }();
  Bytes ecdsa_as_rsa = PublicKey::from_protobuf(ecdsa_vector)->data();

  const BadKeyCase cases[] = {
      {"empty", {}, "lacks the key type"},
      {"oversize", Bytes(8 * 1024 + 1, 0), "too large"},
      {"garbage", Bytes{0xff, 0xff, 0xff}, "malformed"},
      {"missing type", cat(hex("1220"), ed_data), "lacks the key type"},
      {"missing data", hex("0801"), "lacks the key data"},
      {"unknown type", cat(hex("08071220"), ed_data), "unsupported key type 7"},
      {"extra field", with_extra, "unexpected fields"},
      {"ed25519 short", protobuf_of(KeyType::Ed25519, Bytes(31, 1)), "must be 32 bytes"},
      {"ed25519 long", protobuf_of(KeyType::Ed25519, Bytes(33, 1)), "must be 32 bytes"},
      {"secp256k1 uncompressed prefix", protobuf_of(KeyType::Secp256k1, bad_secp_prefix), "compressed"},
      {"secp256k1 short", protobuf_of(KeyType::Secp256k1, Bytes(32, 0x02)), "compressed"},
      {"secp256k1 not a point", protobuf_of(KeyType::Secp256k1, secp_off_field), "invalid secp256k1"},
      {"ecdsa garbage", protobuf_of(KeyType::Ecdsa, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), "malformed ECDSA"},
      {"ecdsa trailing bytes", protobuf_of(KeyType::Ecdsa, ecdsa_trailing), "trailing"},
      {"ecdsa point off curve", protobuf_of(KeyType::Ecdsa, ecdsa_off_curve), "ECDSA"},
      {"ecdsa unsupported curve", protobuf_of(KeyType::Ecdsa, ecdsa_k1), "unsupported curve"},
      {"ecdsa too large", protobuf_of(KeyType::Ecdsa, Bytes(600, 0x30)), "too large"},
      {"rsa holding an ec key", protobuf_of(KeyType::Rsa, ecdsa_as_rsa), "another algorithm"},
      {"rsa 1024 bits", protobuf_of(KeyType::Rsa, rsa_1024), "1024 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::from_protobuf(c.encoded);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error_message().find(c.error), std::string::npos) << key.error_message();
  }
}

TEST(KeyPairTest, Ed25519FromSecretMatchesRfc8032) {
  // RFC 8032 section 7.1, test 1.
  auto pair = KeyPair::ed25519_from_secret(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(pair.ok()) << pair.error_message();
  EXPECT_EQ(pair->public_key().type(), KeyType::Ed25519);
  EXPECT_EQ(pair->public_key().data(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(pair->sign({}), hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                                "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(KeyPairTest, Ed25519FromSecretMatchesPublishedPrivateKey) {
  // The published private key protobuf: secret (32) then public key (32).
  Bytes priv = hex(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b"
      "871c3cacf6010f0e42d474fce27e");
  ByteView data = ByteView(priv).subspan(4);
  auto pair = KeyPair::ed25519_from_secret(data.first(32));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->public_key().to_protobuf(), hex(kPublishedKeys[1].protobuf_hex));
}

TEST(KeyPairTest, GeneratedKeysSignAndAreDistinct) {
  KeyPair a = KeyPair::generate_ed25519();
  KeyPair b = KeyPair::generate_ed25519();
  EXPECT_NE(a.public_key(), b.public_key());
  Bytes msg = to_bytes("hello");
  Bytes sig = a.sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(a.public_key().verify(msg, sig));
  EXPECT_FALSE(b.public_key().verify(msg, sig));
  EXPECT_FALSE(a.public_key().verify(msg, flip_bit(sig, 10)));
  KeyPair copy = a;  // copies share the key
  EXPECT_TRUE(a.public_key().verify(msg, copy.sign(msg)));
}

TEST(KeyPairTest, Ed25519FromSecretRefusesWrongLength) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto pair = KeyPair::ed25519_from_secret(Bytes(n, 1));
    ASSERT_FALSE(pair.ok());
    EXPECT_NE(pair.error_message().find("32 bytes"), std::string::npos);
  }
}

const char* const kPublishedEd25519PrivateKey =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b"
    "871c3cacf6010f0e42d474fce27e";

TEST(KeyPairTest, PrivateKeyProtobufRoundTripsThePublishedKey) {
  Bytes published = hex(kPublishedEd25519PrivateKey);
  auto pair = KeyPair::from_protobuf(published);
  ASSERT_TRUE(pair.ok()) << pair.error_message();
  EXPECT_EQ(pair->public_key().to_protobuf(), hex(kPublishedKeys[1].protobuf_hex));
  EXPECT_EQ(pair->to_protobuf(), published);

  KeyPair fresh = KeyPair::generate_ed25519();
  auto again = KeyPair::from_protobuf(fresh.to_protobuf());
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(again->public_key(), fresh.public_key());
  Bytes msg = to_bytes("same key");
  EXPECT_TRUE(fresh.public_key().verify(msg, again->sign(msg)));
}

TEST(KeyPairTest, PrivateKeyProtobufRefusesBadInput) {
  Bytes published = hex(kPublishedEd25519PrivateKey);
  Bytes wrong_public = published;
  wrong_public.back() ^= 0x01;
  Bytes secp256k1 = published;
  secp256k1[1] = 0x02;
  Bytes rsa = published;
  rsa[1] = 0x00;
  Bytes unknown_type = published;
  unknown_type[1] = 0x09;
  Bytes short_data = hex("080112200000000000000000000000000000000000000000000000000000000000000000");
  Bytes legacy_96 = cat(hex("08011260"), cat(Bytes(published.begin() + 4, published.end()),
                                              Bytes(published.begin() + 36, published.end())));
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "lacks the key type"},
      {"not protobuf", to_bytes("-----BEGIN PRIVATE KEY-----"), "private key protobuf"},
      {"public key mismatch", wrong_public, "does not belong to the secret"},
      {"secp256k1", secp256k1, "Secp256k1 keys are not supported"},
      {"rsa", rsa, "RSA keys are not supported"},
      {"unknown type", unknown_type, "unsupported key type 9"},
      {"32-byte data", short_data, "must be 64 bytes, got 32"},
      {"96-byte data", legacy_96, "must be 64 bytes, got 96"},
      {"extra field", cat(published, hex("1801")), "unexpected fields"},
      {"no data", hex("0801"), "lacks the key data"},
      {"oversized", Bytes(20000, 0), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = KeyPair::from_protobuf(c.input);
    ASSERT_FALSE(pair.ok());
    EXPECT_NE(pair.error_message().find(c.message), std::string::npos) << pair.error_message();
  }
}

}  // namespace
}  // namespace p2p
