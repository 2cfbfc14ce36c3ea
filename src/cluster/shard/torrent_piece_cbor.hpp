#pragma once
// PieceData messages in CBOR, written and read without building a document.
// Pieces are nearly all the bytes the torrent protocol moves, and the generic
// path (a JSON document, then CBOR) copies each piece several times and reads
// byte strings one byte at a time. The bytes written here are exactly those
// of the generic encoder (shortest-form heads, fields in declaration order),
// and the reader takes only that plain shape: anything else (other key order
// is fine, but indefinite lengths, tags, unknown or repeated keys, a piece
// over the limit, trailing bytes) is left to the generic decoder, so both
// paths accept and refuse the same messages.

#include <optional>

#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/bytes.hpp"

namespace corvane {

// The size of encode_piece_data_cbor's output without the prefix.
std::size_t piece_data_cbor_size(const torrent::PieceData& piece);

// The CBOR of the message up to the piece bytes (ending with the byte
// string's head), after `prefix_bytes` bytes of room the caller fills (a
// frame header). The piece bytes follow it as they are.
p2p::Bytes piece_data_cbor_head(const torrent::PieceData& piece, std::size_t prefix_bytes = 0);

// The CBOR of {"PieceData": {"info_hash", "piece_index", "data"}}, after
// `prefix_bytes` bytes of room.
p2p::Bytes encode_piece_data_cbor(const torrent::PieceData& piece, std::size_t prefix_bytes = 0);

// The message, when `bytes` hold a PieceData message in the plain shape with
// a valid UTF-8 info hash and a piece within kMaxTorrentPieceBytes; nullopt
// otherwise (the generic decoder then gives the answer or the error).
std::optional<torrent::PieceData> decode_piece_data_cbor(p2p::ByteView bytes);

// The start of a frame of `frame_size` bytes, when it is a PieceData message
// in the plain shape whose piece bytes come last: the fields without the
// data, and where the data starts. The caller reads the data straight into
// its own buffer. nullopt when `prefix` does not show that shape (the whole
// frame is then read and decoded as usual).
struct PieceDataHead {
  torrent::PieceData piece;  // data empty
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};
std::optional<PieceDataHead> read_piece_data_head(p2p::ByteView prefix, std::size_t frame_size);

// The same for a whole frame that is no longer needed: when it decodes, the
// piece takes over the frame's storage (no second buffer of piece size) and
// `frame` is left empty; when it does not, `frame` is unchanged.
std::optional<torrent::PieceData> take_piece_data_cbor(PieceBytes& frame);

}  // namespace corvane
