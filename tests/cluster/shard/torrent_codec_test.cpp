// The torrent codec's CBOR bytes: round trips, byte strings for piece data,
// and what it does with bad or hostile input.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/shard/torrent_codec.hpp"

namespace corvane {
namespace {

using nlohmann::json;

const std::string kHash(64, 'c');

std::vector<TorrentMessage> every_variant() {
  return {
      torrent::RequestPiece{kHash, (1ull << 32) + 7},
      torrent::PieceData{kHash, 2, {1, 2, 3}},
      torrent::PieceData{kHash, 0, {}},
      torrent::RequestMetadata{kHash},
      torrent::Metadata{{kHash, "shard-1.gguf", 9, 4, {std::string(64, '0'), std::string(64, 'f')}, {}}},
      torrent::ListFiles{},
      torrent::FileList{},
      torrent::FileList{{{kHash, "shard-1.gguf", 9}}},
  };
}

TEST(TorrentCodecTest, EveryVariantRoundTrips) {
  for (const TorrentMessage& m : every_variant()) {
    auto bytes = TorrentCodec::encode(m);
    ASSERT_TRUE(bytes) << to_debug_string(m);
    auto back = TorrentCodec::decode(*bytes);
    ASSERT_TRUE(back) << to_debug_string(m) << ": " << back.error_message();
    EXPECT_EQ(*back, m) << to_debug_string(m);
  }
}

TEST(TorrentCodecTest, PieceBytesTravelAsAByteString) {
  auto small = TorrentCodec::encode(torrent::PieceData{"h", 0, {0xde, 0xad, 0xbe}});
  ASSERT_TRUE(small);
  // CBOR byte string of length 3 (major type 2), then the bytes.
  const std::vector<std::uint8_t> expected{0x43, 0xde, 0xad, 0xbe};
  EXPECT_NE(std::search(small->begin(), small->end(), expected.begin(), expected.end()), small->end());

  // A piece of a few MiB costs a few bytes more than its data.
  PieceBytes data(4 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  TorrentMessage piece = torrent::PieceData{kHash, 12, data};
  auto big = TorrentCodec::encode(piece);
  ASSERT_TRUE(big);
  EXPECT_LT(big->size(), data.size() + 200);
  auto back = TorrentCodec::decode(*big);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, piece);
}

TEST(TorrentCodecTest, BadBytesAreRefusedWithoutHarm) {
  // Every cut of a message short of its end is refused.
  for (const TorrentMessage& m : every_variant()) {
    auto bytes = TorrentCodec::encode(m);
    ASSERT_TRUE(bytes);
    for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
      p2p::ByteView prefix(bytes->data(), cut);
      EXPECT_FALSE(TorrentCodec::decode(prefix)) << to_debug_string(m) << " cut at " << cut;
    }
  }

  std::vector<std::uint8_t> deep(100000, 0x81);  // arrays nested 100000 deep
  deep.push_back(0x00);
  std::vector<std::uint8_t> many{0x9a, 0x00, 0x20, 0x00, 0x00};  // an array of 2 Mi zeros
  many.resize(many.size() + 2 * 1024 * 1024, 0x00);
  // A byte string that claims 2^40 bytes but holds three.
  const std::vector<std::uint8_t> lying{0x5b, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "not valid CBOR"},
      {"garbage", {0xff, 0xfe, 0x00}, "not valid CBOR"},
      {"trailing bytes", [] {
         auto b = *TorrentCodec::encode(torrent::ListFiles{});
         b.push_back(0x00);
         return b;
       }(), "not valid CBOR"},
      {"unknown variant", json::to_cbor(json{{"Seed", {{"info_hash", "h"}}}}), "expected variant identifier"},
      {"wrong field type", json::to_cbor(json{{"RequestPiece", {{"info_hash", 1}, {"piece_index", "x"}}}}),
       "struct variant TorrentMessage::RequestPiece"},
      {"not a message", json::to_cbor(json(12)), "expected enum TorrentMessage"},
      {"too deep", deep, "nesting deeper than"},
      {"too many values", many, "values"},
      {"lying length", lying, "not valid CBOR"},
      {"text that is not UTF-8", {0x62, 0xff, 0xfe}, "not valid UTF-8"},
      {"oversize", std::vector<std::uint8_t>(TorrentCodec::kMaxMessageBytes + 1, 0x00), "exceeds the limit"},
  };
  for (const Case& c : cases) {
    auto read = TorrentCodec::decode(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error_message().find(c.expected), std::string::npos) << c.name << ": " << read.error_message();
  }
}

TEST(TorrentCodecTest, LargestMessagesFitTheFrameLimit) {
  TorrentMetadata metadata{kHash, "big.gguf", 1ull << 40, 1 << 20, {}, {}};
  metadata.pieces.assign(kMaxTorrentPieces, std::string(64, 'e'));
  auto meta = TorrentCodec::encode(torrent::Metadata{metadata});
  ASSERT_TRUE(meta) << meta.error_message();
  EXPECT_LE(meta->size(), TorrentCodec::kMaxMessageBytes);
  auto piece = TorrentCodec::encode(torrent::PieceData{kHash, 0, PieceBytes(kMaxTorrentPieceBytes)});
  ASSERT_TRUE(piece);
  EXPECT_LE(piece->size(), TorrentCodec::kMaxMessageBytes);
  // A file name that is not UTF-8 cannot be encoded; that is an error, not a throw.
  EXPECT_FALSE(TorrentCodec::encode(torrent::RequestMetadata{"\xff\xfe"}));
}

}  // namespace
}  // namespace corvane
