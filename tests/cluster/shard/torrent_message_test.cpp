// The serialized form of the torrent messages, its reader's errors and
// limits, and the diagnostic renderings.
#include <gtest/gtest.h>

#include "cluster/common/json_reading.hpp"
#include "cluster/shard/torrent_message.hpp"

namespace corvane {
namespace {

using nlohmann::json;

const std::string kHash(64, 'a');

// The sizes agree with the two hashes: 5 bytes in pieces of 4 make one full piece and one of a
// single byte.
TorrentMetadata sample_metadata() {
  return TorrentMetadata{kHash, "shard-0.gguf", 5, 4, {std::string(64, '1'), std::string(64, '2')}, {"node-a"}};
}

// A failed parse is noted with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with a null json, which the message reader refuses.
json parse(const std::string& text) {
  auto parsed = parse_json_strict(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json();
}

TEST(TorrentMessageTest, SerializedFormsAndRoundTrips) {
  struct Case {
    TorrentMessage message;
    std::string json_text;
  };
  // The texts fix the serialized form down to field order. An index of 2^32 + 5 is written as
  // 4294967301, so code that cut it to 32 bits would give 5 and fail.
  const std::vector<Case> cases = {
      {torrent::RequestPiece{kHash, 3}, R"({"RequestPiece":{"info_hash":")" + kHash + R"(","piece_index":3}})"},
      {torrent::RequestPiece{kHash, (1ull << 32) + 5},
       R"({"RequestPiece":{"info_hash":")" + kHash + R"(","piece_index":4294967301}})"},
      {torrent::RequestMetadata{kHash}, R"({"RequestMetadata":{"info_hash":")" + kHash + R"("}})"},
      {torrent::Metadata{sample_metadata()},
       R"({"Metadata":{"metadata":{"info_hash":")" + kHash +
           R"(","filename":"shard-0.gguf","file_size":5,"piece_size":4,"pieces":[")" + std::string(64, '1') +
           R"(",")" + std::string(64, '2') + R"("],"announce":["node-a"]}}})"},
      {torrent::ListFiles{}, R"("ListFiles")"},
      {torrent::FileList{}, R"({"FileList":{"files":[]}})"},
      {torrent::FileList{{{kHash, "a.gguf", 7}, {kHash, "b.gguf", 0}}},
       R"({"FileList":{"files":[{"info_hash":")" + kHash + R"(","filename":"a.gguf","size":7},{"info_hash":")" +
           kHash + R"(","filename":"b.gguf","size":0}]}})"},
  };
  for (const Case& c : cases) {
    // ordered_json keeps the fields in the order they were added, which the exact comparison of
    // the dump needs; plain json would sort them by name.
    nlohmann::ordered_json value = to_json_value(c.message);
    EXPECT_EQ(value.dump(), c.json_text);
    // Reads from the text, not from value. parse() returns plain json with sorted keys, so the
    // reader has to find fields by name and not by position.
    auto back = torrent_message_from_json_value(parse(c.json_text));
    ASSERT_TRUE(back) << c.json_text << ": " << back.error_message();
    EXPECT_EQ(*back, c.message) << c.json_text;
  }
}

TEST(TorrentMessageTest, PieceBytesAreABinaryValueAndRoundTrip) {
  // The empty piece is included because it must still come out as a binary value, not as null or
  // an empty array.
  for (const PieceBytes& data : {PieceBytes{}, PieceBytes{0, 1, 255}}) {
    TorrentMessage m = torrent::PieceData{kHash, (1ull << 32) + 1, data};
    nlohmann::ordered_json value = to_json_value(m);
    ASSERT_TRUE(value["PieceData"]["data"].is_binary());
    EXPECT_EQ(value["PieceData"]["data"].get_binary(), std::vector<std::uint8_t>(data.begin(), data.end()));
    // The conversion from ordered_json to json keeps the binary value, so this covers the reader's
    // binary path without a trip through text.
    auto direct = torrent_message_from_json_value(json(value));
    ASSERT_TRUE(direct) << direct.error_message();
    EXPECT_EQ(*direct, m);
  }
  // JSON text carries bytes as an array of numbers.
  auto from_text =
      torrent_message_from_json_value(parse(R"({"PieceData":{"info_hash":"h","piece_index":0,"data":[0,7,255]}})"));
  // Each number becomes one byte, so 255 is the largest that is taken; the next test shows 256
  // refused.
  ASSERT_TRUE(from_text) << from_text.error_message();
  EXPECT_EQ(*from_text, TorrentMessage(torrent::PieceData{"h", 0, {0, 7, 255}}));
  // ListFiles also reads in the map form with no fields.
  auto listed = torrent_message_from_json_value(parse(R"({"ListFiles":null})"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::holds_alternative<torrent::ListFiles>(*listed));
}

TEST(TorrentMessageTest, BadInputIsRefusedNamingWhatWasExpected) {
  // These hold the required fields without the enclosing braces, so that a case can append one
  // more field and be refused for that field alone.
  const std::string file_ok = R"("info_hash":"h","filename":"f","size":1)";
  const std::string meta_ok = R"("info_hash":"h","filename":"f","file_size":1,"piece_size":1,"pieces":[],"announce":[])";
  struct Case {
    std::string text;
    std::string expected;  // part of the error text
  };
  // The cases go roughly from the outside in: an unknown variant name (case counts, so
  // requestpiece is unknown), a value that is neither a string nor a one-member object, a struct
  // variant without its fields, then fields that are missing, of the wrong type, out of range or
  // unknown. An index of -1 and a data element of 256 are refused, not wrapped, and a string is
  // not taken as piece data.
  const std::vector<Case> cases = {
      {R"("Nope")", "unknown variant \"Nope\", expected variant identifier"},
      {R"({"Nope":{"info_hash":"h"}})", "unknown variant \"Nope\", expected variant identifier"},
      {R"({"requestpiece":{"info_hash":"h","piece_index":1}})", "expected variant identifier"},
      {"42", "expected enum TorrentMessage"},
      {"[]", "expected enum TorrentMessage"},
      {"null", "expected enum TorrentMessage"},
      {R"({"ListFiles":null,"RequestMetadata":{"info_hash":"h"}})", "expected enum TorrentMessage"},
      {R"("RequestPiece")", "expected struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":{"info_hash":"h"}})", "struct variant TorrentMessage::RequestPiece: missing member"},
      {R"({"RequestPiece":{"info_hash":"h","piece_index":-1}})", "struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":{"info_hash":7,"piece_index":1}})", "struct variant TorrentMessage::RequestPiece"},
      {R"({"RequestPiece":{"info_hash":"h","piece_index":1,"extra":0}})",
       "unknown field \"extra\", expected field identifier"},
      {R"({"PieceData":{"info_hash":"h","piece_index":1,"data":[256]}})", "struct variant TorrentMessage::PieceData"},
      {R"({"PieceData":{"info_hash":"h","piece_index":1,"data":"AAEC"}})", "struct variant TorrentMessage::PieceData"},
      {R"({"PieceData":{"info_hash":"h","piece_index":1}})", "struct variant TorrentMessage::PieceData"},
      {R"({"RequestMetadata":"h"})", "struct variant TorrentMessage::RequestMetadata"},
      {R"({"Metadata":{}})", "struct variant TorrentMessage::Metadata"},
      {R"({"Metadata":{"metadata":{"info_hash":"h"}}})", "struct TorrentMetadata"},
      {R"({"Metadata":{"metadata":{)" + meta_ok + R"(,"pieces2":[]}}})", "expected field identifier"},
      {R"({"Metadata":{"metadata":{"info_hash":"h","filename":"f","file_size":1,"piece_size":1,"pieces":[1],"announce":[]}}})",
       "struct TorrentMetadata"},
      {R"({"FileList":"x"})", "struct variant TorrentMessage::FileList"},
      {R"({"FileList":{"files":[{"info_hash":"h","filename":"f"}]}})", "struct TorrentFileInfo"},
      {R"({"FileList":{"files":[{)" + file_ok + R"(,"sha":"x"}]}})", "struct TorrentFileInfo: unknown field"},
      {R"({"ListFiles":{}})", "expected unit variant TorrentMessage::ListFiles"},
  };
  for (const Case& c : cases) {
    // Each text is valid JSON, so the refusal comes from the message reader and not from parse().
    auto read = torrent_message_from_json_value(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error_message().find(c.expected), std::string::npos)
        << c.text << "\n  error: " << read.error_message() << "\n  expected: " << c.expected;
  }
}

TEST(TorrentMessageTest, SizesAPeerControlsAreBounded) {
  json pieces = json::array();
  // Fills the list to exactly the limit. The sizes stay at 1, which the reader accepts, so the
  // count alone decides between this call and the next.
  for (std::size_t i = 0; i < kMaxTorrentPieces; ++i) pieces.push_back("p");
  json metadata = {{"info_hash", "h"}, {"filename", "f"}, {"file_size", 1},
                   {"piece_size", 1},  {"pieces", pieces}, {"announce", json::array()}};
  auto at_limit = torrent_metadata_from_json_value(metadata);
  ASSERT_TRUE(at_limit) << at_limit.error_message();
  EXPECT_EQ(at_limit->pieces.size(), kMaxTorrentPieces);
  metadata["pieces"].push_back("p");
  auto over = torrent_metadata_from_json_value(metadata);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error_message().find("more than the limit"), std::string::npos) << over.error_message();

  json files = json::array();
  // The <= makes one entry more than kMaxTorrentFiles; the entries themselves are valid, so the
  // count is what gets refused.
  for (std::size_t i = 0; i <= kMaxTorrentFiles; ++i) files.push_back({{"info_hash", "h"}, {"filename", "f"}, {"size", 1}});
  auto too_many_files = torrent_message_from_json_value(json{{"FileList", {{"files", files}}}});
  ASSERT_FALSE(too_many_files);
  EXPECT_NE(too_many_files.error_message().find("more than the limit"), std::string::npos);

  json piece = {{"info_hash", "h"}, {"piece_index", 0}, {"data", json::binary(std::vector<std::uint8_t>(kMaxTorrentPieceBytes))}};
  // A piece of exactly kMaxTorrentPieceBytes is accepted and one byte more is refused, so the
  // limit is inclusive. The message holds a copy of piece, which can then be changed for the
  // second case.
  EXPECT_TRUE(torrent_message_from_json_value(json{{"PieceData", piece}}));
  piece["data"] = json::binary(std::vector<std::uint8_t>(kMaxTorrentPieceBytes + 1));
  auto big = torrent_message_from_json_value(json{{"PieceData", piece}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error_message().find("more than the limit"), std::string::npos);
}

TEST(TorrentMessageTest, DebugRenderingsNameVariantAndFields) {
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::RequestPiece{"ab", 3})),
            R"(RequestPiece { info_hash: "ab", piece_index: 3 })");
  // Piece bytes and piece hashes are rendered as counts, so three bytes show as [3 bytes] and the
  // text does not grow with the data; announce entries and files are written out in full.
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::PieceData{"ab", 4, {1, 2, 3}})),
            R"(PieceData { info_hash: "ab", piece_index: 4, data: [3 bytes] })");
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::RequestMetadata{"ab"})), R"(RequestMetadata { info_hash: "ab" })");
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::Metadata{{"ab", "f.gguf", 5, 4, {"x", "y"}, {"t"}}})),
            R"(Metadata { metadata: TorrentMetadata { info_hash: "ab", filename: "f.gguf", file_size: 5, )"
            R"(piece_size: 4, pieces: [2 hashes], announce: ["t"] } })");
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::ListFiles{})), "ListFiles");
  EXPECT_EQ(to_debug_string(TorrentMessage(torrent::FileList{{{"ab", "f.gguf", 9}}})),
            R"(FileList { files: [TorrentFileInfo { info_hash: "ab", filename: "f.gguf", size: 9 }] })");
  EXPECT_EQ(variant_name(TorrentMessage(torrent::FileList{})), "FileList");
}

}  // namespace
}  // namespace corvane
