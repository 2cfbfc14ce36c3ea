/*
 * Checks how peer ids are derived from public keys, written as text, parsed back, compared and
 * hashed. An id is a multihash, made of a code, a length and a digest, and short keys are embedded
 * in it whole while longer ones are replaced by their SHA-256. The tests mostly run over tables:
 * known keys with known ids, then malformed texts and bytes paired with a fragment of the expected
 * error. Two helpers turn text into values and throw on bad test data, which gtest reports as a
 * failure.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/core/peer_id.hpp"

namespace p2p {
namespace {

Bytes hex(std::string_view text) {
  auto b = from_hex(text);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

// For texts that must parse. It throws because gtest's ASSERT macros cannot be used in a function
// that returns a value.
PeerId parse_ok(std::string_view text) {
  auto id = PeerId::parse(text);
  if (!id) throw std::runtime_error(id.error_message());
  return *id;
}

// Public key protobufs with their peer ids in both text forms. The first
// four are the published key vectors, the ids worked out separately; the
// last three are the published TLS certificate vectors with their stated ids.
struct IdVector {
  const char* name;
  // The whole protobuf, not just the key: in 08 01 12 20 the first pair gives type 1, Ed25519, and
  // the second announces 0x20, 32 key bytes.
  const char* key_hex;
  const char* base58;
  const char* cid;  // nullptr when not worked out
};
const IdVector kIdVectors[] = {
    {"ecdsa",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4b"
     "c901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
     "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk", "bafzbeidigywdclqvl5hxfefwp5onbffcfife7pza57mmfb4tiqmtkdjw64"},
    {"ed25519", "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
     "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"},
    {"secp256k1", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
     "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
     "bafzaajiiaijcca3xo7uzjzcsyilaj6i54cj44qk7kqzpoao5rti2pjx6udtdbp6kte"},
    {"rsa",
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
     "0203010001",
     "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG", "bafzbeifwzcumbiyql7bhv7fe7mixg6i7aohegq75k234m63bnw6dbicmzu"},
    {"tls ed25519", "08011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", nullptr},
    {"tls ecdsa",
     "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c97315"
     "5de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE", nullptr},
    {"tls secp256k1", "080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs", nullptr},
};

TEST(PeerIdTest, DerivesPublishedIdsFromKeys) {
  for (const auto& v : kIdVectors) {
    SCOPED_TRACE(v.name);
    auto key = PublicKey::from_protobuf(hex(v.key_hex));
    ASSERT_TRUE(key.ok()) << key.error_message();
    PeerId id = PeerId::from_public_key(*key);
    EXPECT_EQ(id.to_base58(), v.base58);
    // Parsing must lead back to the same id, so both directions of the conversion are tied to the
    // known text.
    EXPECT_EQ(parse_ok(v.base58), id);
    EXPECT_TRUE(id.matches(*key));
    if (v.cid) {
      EXPECT_EQ(id.to_cid_text(), v.cid);
      EXPECT_EQ(parse_ok(v.cid), id);
    } else {
      // Without a known CID text, only the round trip can be checked.
      EXPECT_EQ(parse_ok(id.to_cid_text()), id);
    }
    // Short keys are inlined (identity multihash), long ones hashed.
    Bytes encoded = key->to_protobuf();
    // The first byte is the multihash code. An Ed25519 key encodes to 2 + 2 + 32 = 36 bytes and a
    // secp256k1 key to 37, so both stay within 42 and get 0x00. The ECDSA keys take 95 bytes and
    // get 0x12.
    EXPECT_EQ(id.bytes()[0], encoded.size() <= 42 ? 0x00 : 0x12);
    // Only an inlined key can be recovered from the id; a digest does not lead back to its key.
    auto inlined = id.extract_public_key();
    EXPECT_EQ(inlined.has_value(), encoded.size() <= 42);
    if (inlined) {
      EXPECT_EQ(*inlined, *key);
    }
  }
}

TEST(PeerIdTest, PublishedTextExamplesAgree) {
  // The same sha2-256 peer id in the two text forms.
  PeerId from_cid = parse_ok("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  PeerId from_b58 = parse_ok("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(from_cid, from_b58);
  EXPECT_EQ(from_b58.to_cid_text(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // This id holds only a digest, so there is no key to extract.
  EXPECT_FALSE(from_b58.extract_public_key().has_value());

  PeerId ed = parse_ok("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto key = ed.extract_public_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->type(), KeyType::Ed25519);
  EXPECT_EQ(key->data(), hex("2ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"));
  EXPECT_TRUE(ed.matches(*key));
  // A valid key that belongs to another id must not match.
  EXPECT_FALSE(from_b58.matches(*key));
  // A CID in the base58btc multibase ('z') is accepted as well.
  EXPECT_EQ(parse_ok("z5AanNVJCxnJ4fhdT9DsSUYvwjgHpsJ4pn4bueg8bvDe6b1tDj9rmdk"), ed);
}

struct BadText {
  // A std::string, because one case is assembled at run time from a repeated character.
  std::string text;
  const char* error;
};

TEST(PeerIdTest, ParseRefusesBadText) {
  // Several cases are small edits of valid ids. Replacing the last of 46 characters with '0',
  // which base58 lacks, gives position 45, counted from zero. A lone "1" decodes to one zero byte,
  // the identity code with no length after it. Changing "baf" to "baj" turns the leading CID byte
  // from 1 into 2. Dropping the final base32 character leaves 57 after the prefix, a count that no
  // whole number of bytes produces.
  const BadText cases[] = {
      {"", "empty"},
      {"hello", "neither base58btc"},
      {"Q", "neither base58btc"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50", "invalid base58 character '0' at position 45"},
      // The Ed25519 example id with its last byte cut off.
      {"1GsNUph9cwjzV22KT1GAcJXRGxKHRw7qwPgsYmpeGotMFmFNze", "announces 36 digest bytes but has 35"},
      {"1", "malformed peer id multihash length"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA1", "announces"},
      {"Qm" + std::string(200, 'a'), "longer than 128"},
      // dag-pb CIDv1 of the same digest: right form, wrong codec.
      {"bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "is not libp2p-key"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxE", "invalid base32 character 'E'"},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx", "invalid base32 length"},
      {"bajzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", "CID version 2 is not 1"},
      {"mAXISIJ3/OxfXTPTTilDYtjg+ktGBoQOVpec6cm3My9Ib9vC5", "neither base58btc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = PeerId::parse(c.text);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error_message().find(c.error), std::string::npos) << id.error_message();
    // rfind with start 0 can match only at the beginning, so this checks that the message starts
    // with the common prefix.
    EXPECT_EQ(id.error_message().rfind("invalid peer id '", 0), 0u) << id.error_message();
  }
}

struct BadBytes {
  const char* name;
  Bytes bytes;
  const char* error;
};

TEST(PeerIdTest, FromBytesRefusesMalformedMultihashes) {
  // The header announces 0x1f, 31 bytes, and 31 follow. Length and content agree, so only the rule
  // that a SHA-256 digest has 32 bytes can refuse it.
  Bytes sha_short = hex("121f");
  // resize keeps the two header bytes and fills the rest with the given value.
  sha_short.resize(2 + 31, 0xaa);
  // 0x2b is 43, one more than the largest identity digest allowed, again with a matching number of
  // bytes.
  Bytes identity_43 = hex("002b");
  identity_43.resize(2 + 43, 0x01);
  // Code 0x11 with a correct 20-byte digest is a well-formed multihash, refused because peer ids
  // accept just the identity and sha2-256 codes.
  Bytes sha1 = hex("1114");
  sha1.resize(2 + 20, 0x01);
  // Announces 0x20, 32 bytes, but 33 follow. The surplus byte must be an error, or different byte
  // strings could stand for one id.
  Bytes trailing = hex("1220");
  trailing.resize(2 + 33, 0x01);
  // The lone 0x80 has its continuation bit set with no byte after it, so the code itself is
  // incomplete.
  const BadBytes cases[] = {
      {"empty", {}, "empty"},
      {"bad code varint", hex("80"), "malformed peer id multihash code"},
      {"no length", hex("12"), "length"},
      {"sha2-256 short digest", sha_short, "must be 32 bytes"},
      {"identity too long", identity_43, "longer than 42"},
      {"identity empty", hex("0000"), "identity multihash is empty"},
      {"sha1", sha1, "0x11 is neither"},
      {"trailing byte", trailing, "announces 32 digest bytes but has 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::from_bytes(c.bytes);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error_message().find(c.error), std::string::npos) << id.error_message();
  }
}

TEST(PeerIdTest, HashesAndOrdersByBytes) {
  PeerId a = parse_ok("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  PeerId b = parse_ok("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // The third entry is the CID form of a. It has the same bytes and so the same hash, which leaves
  // two elements.
  std::unordered_set<PeerId> set{a, b, parse_ok("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(a));
  EXPECT_TRUE(set.contains(b));
  EXPECT_LT(b, a);  // identity code 0x00 sorts before sha2-256 0x12
}

}  // namespace
}  // namespace p2p
