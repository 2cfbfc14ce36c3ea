// The direct PieceData path must write the very bytes the generic encoder
// writes, and must accept and refuse exactly what the generic decoder does:
// whatever it does not take in its plain shape goes to the generic decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/shard/torrent_codec.hpp"
#include "cluster/shard/torrent_piece_cbor.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/support/memory_pipe.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What the generic path makes of a message and of bytes.
p2p::Bytes generic_cbor(const TorrentMessage& m) { return ordered_json::to_cbor(to_json_value(m)); }

PieceBytes pattern(std::size_t size) {
  PieceBytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

TEST(TorrentPieceCborTest, WritesWhatTheGenericEncoderWritesAndReadsItBack) {
  // Every head width: values just below and at each size boundary.
  const std::uint64_t indexes[] = {0, 23, 24, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL, ~0ULL};
  const std::size_t sizes[] = {0, 23, 24, 255, 256, 65535, 65536, 1 << 20};
  const std::string hashes[] = {"", std::string(64, 'a'), std::string(300, 'b'), "\xc3\xa9t\xc3\xa9"};
  for (std::uint64_t index : indexes) {
    for (std::size_t size : sizes) {
      for (const std::string& hash : hashes) {
        torrent::PieceData piece{hash, index, pattern(size)};
        SCOPED_TRACE("index " + std::to_string(index) + ", size " + std::to_string(size) + ", hash of " +
                     std::to_string(hash.size()));
        const p2p::Bytes expected = generic_cbor(piece);
        EXPECT_EQ(encode_piece_data_cbor(piece), expected);
        EXPECT_EQ(piece_data_cbor_size(piece), expected.size());
        auto encoded = TorrentCodec::encode(piece);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, expected);

        auto direct = decode_piece_data_cbor(expected);
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(*direct, piece);
        PieceBytes frame(expected.begin(), expected.end());
        auto taken = take_piece_data_cbor(frame);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(*taken, piece);
        EXPECT_TRUE(frame.empty());

        // The start of the frame alone shows where the data begins.
        auto head = read_piece_data_head(p2p::ByteView(expected).first(std::min<std::size_t>(expected.size(), 160)),
                                         expected.size());
        if (hash.size() < 64 + 24) {
          ASSERT_TRUE(head.has_value());
          EXPECT_EQ(head->piece.info_hash, hash);
          EXPECT_EQ(head->piece.piece_index, index);
          EXPECT_EQ(head->data_size, size);
          EXPECT_EQ(head->data_offset + size, expected.size());
        } else {
          EXPECT_FALSE(head.has_value());  // the hash runs past the start read
        }
      }
    }
  }
  // Room for a frame header is left in front, untouched by the encoder.
  torrent::PieceData piece{"h", 1, {9, 8}};
  p2p::Bytes with_prefix = encode_piece_data_cbor(piece, 3);
  EXPECT_EQ(p2p::Bytes(with_prefix.begin() + 3, with_prefix.end()), generic_cbor(piece));
}

TEST(TorrentPieceCborTest, OtherShapesGetTheGenericDecodersAnswer) {
  const torrent::PieceData piece{std::string(64, 'c'), 5, {1, 2, 3}};
  ordered_json reordered = {{"PieceData", ordered_json::object()}};
  reordered["PieceData"]["data"] = ordered_json::binary({1, 2, 3});
  reordered["PieceData"]["piece_index"] = 5;
  reordered["PieceData"]["info_hash"] = std::string(64, 'c');

  p2p::Bytes plain = generic_cbor(piece);
  // The byte string head (0x43, three bytes) as an indefinite-length string
  // of one chunk: the same value in another form.
  p2p::Bytes indefinite;
  {
    const p2p::Bytes head_and_bytes{0x43, 1, 2, 3};
    auto at = std::search(plain.begin(), plain.end(), head_and_bytes.begin(), head_and_bytes.end());
    ASSERT_NE(at, plain.end());
    indefinite.assign(plain.begin(), at);
    for (std::uint8_t b : {0x5f, 0x43, 1, 2, 3, 0xff}) indefinite.push_back(b);
  }
  ordered_json extra = to_json_value(TorrentMessage(piece));
  extra["PieceData"]["more"] = 1;
  ordered_json negative = to_json_value(TorrentMessage(piece));
  negative["PieceData"]["piece_index"] = -1;
  ordered_json bad_utf8 = to_json_value(TorrentMessage(piece));
  p2p::Bytes bad_utf8_bytes = ordered_json::to_cbor(bad_utf8);
  bad_utf8_bytes[bad_utf8_bytes.size() - 4 - 1 - 5 - 1 - 12 - 1] = 0xff;  // last hash character
  torrent::PieceData oversize{"h", 0, PieceBytes(kMaxTorrentPieceBytes + 1)};

  struct Case {
    const char* name;
    p2p::Bytes bytes;
    bool direct;       // taken by the direct reader
    const char* error; // empty: decodes to `piece` (or `oversize`'s refusal)
  };
  const Case cases[] = {
      {"fields in another order", ordered_json::to_cbor(reordered), true, ""},
      {"indefinite-length byte string", indefinite, false, ""},
      {"an unknown field", ordered_json::to_cbor(extra), false, "unknown field \"more\""},
      {"a negative index", ordered_json::to_cbor(negative), false, "piece_index"},
      {"a hash that is not UTF-8", bad_utf8_bytes, false, "UTF-8"},
      {"a trailing byte", [&] { auto b = plain; b.push_back(0); return b; }(), false, "CBOR"},
      {"cut short", p2p::Bytes(plain.begin(), plain.end() - 1), false, "CBOR"},
      {"a piece over the limit", generic_cbor(oversize), false, "more than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_piece_data_cbor(c.bytes).has_value(), c.direct);
    PieceBytes frame(c.bytes.begin(), c.bytes.end());
    auto taken = take_piece_data_cbor(frame);
    EXPECT_EQ(taken.has_value(), c.direct);
    if (taken) {
      EXPECT_EQ(*taken, piece);  // the bytes were not last: copied out
    } else {
      EXPECT_EQ(p2p::Bytes(frame.begin(), frame.end()), c.bytes);  // left for the generic decoder as it was
    }
    auto decoded = TorrentCodec::decode(c.bytes);
    // Only a plain message with the data last is read straight into a piece.
    EXPECT_FALSE(read_piece_data_head(c.bytes, c.bytes.size()).has_value());
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(decoded) << decoded.error_message();
      EXPECT_EQ(*decoded, TorrentMessage(piece));
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error_message().find(c.error), std::string::npos) << decoded.error_message();
    }
  }
}

// Reading from a stream (start of the frame first, piece bytes straight into
// their buffer, or the whole frame) gives what decoding the whole frame gives.
TEST(TorrentPieceCborTest, ReadingFromAStreamAgreesWithDecodingTheFrame) {
  const torrent::PieceData piece{std::string(64, 'd'), 300, pattern(100000)};
  ordered_json reordered = {{"PieceData", ordered_json::object()}};
  reordered["PieceData"]["data"] = ordered_json::binary({7, 7});
  reordered["PieceData"]["info_hash"] = "h";
  reordered["PieceData"]["piece_index"] = 1;
  ordered_json extra = to_json_value(TorrentMessage(piece));
  extra["PieceData"]["zz"] = true;
  p2p::Bytes trailing = generic_cbor(piece);
  trailing.push_back(0);

  const std::vector<p2p::Bytes> frames = {
      generic_cbor(piece),
      generic_cbor(torrent::PieceData{"h", 0, {1, 2, 3}}),          // all within the start read
      generic_cbor(torrent::PieceData{"h", 0, {}}),                 // no data at all
      generic_cbor(torrent::PieceData{std::string(500, 'e'), 2, pattern(70000)}),  // long hash
      ordered_json::to_cbor(reordered),
      ordered_json::to_cbor(extra),
      trailing,
      generic_cbor(torrent::RequestPiece{"h", 4}),
      generic_cbor(torrent::ListFiles{}),
  };
  for (const p2p::Bytes& cbor : frames) {
    SCOPED_TRACE("frame of " + std::to_string(cbor.size()) + " bytes");
    asio::io_context io;
    auto [a, b] = p2p::testing::memory_pipe(io.get_executor());
    p2p::Bytes framed;
    p2p::varint::append_length(framed, cbor.size());
    framed.insert(framed.end(), cbor.begin(), cbor.end());
    // (run_task needs a value type with a default.)
    using Read = std::optional<p2p::Result<TorrentMessage>>;
    auto read = *p2p::testing::run_task(io, [&, a = a, b = b]() -> p2p::Task<Read> {
      (void)co_await a->write(framed);
      (void)co_await a->close_write();
      TorrentCodec codec;
      co_return co_await codec.read_response(std::string(TorrentCodec::kProtocol), *b, TorrentCodec::kMaxResponseBytes);
    }());
    auto decoded = TorrentCodec::decode(cbor);
    ASSERT_EQ(read.ok(), decoded.ok()) << (read.ok() ? decoded.error_message() : read.error_message());
    if (read.ok()) {
      EXPECT_EQ(*read, *decoded);
    } else {
      EXPECT_EQ(read.error_message(), decoded.error_message());
    }
  }
}

}  // namespace
}  // namespace corvane
