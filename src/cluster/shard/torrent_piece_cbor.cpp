#include "cluster/shard/torrent_piece_cbor.hpp"

#include <cstring>
#include <string_view>

#include "cluster/common/utf8.hpp"

namespace corvane {
namespace {

constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kByteString = 2;
constexpr std::uint8_t kTextString = 3;
constexpr std::uint8_t kMap = 5;

std::size_t head_size(std::uint64_t value) {
  if (value < 24) return 1;
  if (value <= 0xff) return 2;
  if (value <= 0xffff) return 3;
  if (value <= 0xffffffffULL) return 5;
  return 9;
}

// A CBOR head in its shortest form, as the generic encoder writes it.
std::uint8_t* put_head(std::uint8_t* out, std::uint8_t major, std::uint64_t value) {
  const std::uint8_t type = static_cast<std::uint8_t>(major << 5);
  const std::size_t size = head_size(value);
  if (size == 1) {
    *out++ = static_cast<std::uint8_t>(type | value);
    return out;
  }
  const std::uint8_t info = size == 2 ? 24 : size == 3 ? 25 : size == 5 ? 26 : 27;
  *out++ = static_cast<std::uint8_t>(type | info);
  for (std::size_t i = size - 1; i > 0; --i) *out++ = static_cast<std::uint8_t>(value >> (8 * (i - 1)));
  return out;
}

std::uint8_t* put_text(std::uint8_t* out, std::string_view text) {
  out = put_head(out, kTextString, text.size());
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::size_t text_size(std::string_view text) { return head_size(text.size()) + text.size(); }

// Reads definite-length heads of the expected major type; any other form
// makes the whole read give up.
class PlainReader {
 public:
  explicit PlainReader(p2p::ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> head(std::uint8_t major) {
    if (pos_ >= bytes_.size()) return std::nullopt;
    const std::uint8_t initial = bytes_[pos_++];
    if ((initial >> 5) != major) return std::nullopt;
    const std::uint8_t info = initial & 0x1f;
    if (info < 24) return info;
    if (info > 27) return std::nullopt;  // indefinite length or reserved
    const std::size_t n = std::size_t{1} << (info - 24);
    if (bytes_.size() - pos_ < n) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes_[pos_++];
    return value;
  }

  std::optional<p2p::ByteView> string(std::uint8_t major, std::uint64_t limit) {
    auto size = head(major);
    if (!size || *size > limit || *size > bytes_.size() - pos_) return std::nullopt;
    p2p::ByteView out = bytes_.subspan(pos_, static_cast<std::size_t>(*size));
    pos_ += static_cast<std::size_t>(*size);
    return out;
  }

  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t position() const { return pos_; }

 private:
  p2p::ByteView bytes_;
  std::size_t pos_ = 0;
};

std::string_view as_text(p2p::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::size_t piece_data_cbor_size(const torrent::PieceData& piece) {
  return 1 + text_size("PieceData") + 1 + text_size("info_hash") + text_size(piece.info_hash) +
         text_size("piece_index") + head_size(piece.piece_index) + text_size("data") + head_size(piece.data.size()) +
         piece.data.size();
}

p2p::Bytes piece_data_cbor_head(const torrent::PieceData& piece, std::size_t prefix_bytes) {
  const std::size_t size = piece_data_cbor_size(piece) - piece.data.size();
  p2p::Bytes out(prefix_bytes + size);
  std::uint8_t* p = out.data() + prefix_bytes;
  p = put_head(p, kMap, 1);
  p = put_text(p, "PieceData");
  p = put_head(p, kMap, 3);
  p = put_text(p, "info_hash");
  p = put_text(p, piece.info_hash);
  p = put_text(p, "piece_index");
  p = put_head(p, kUnsigned, piece.piece_index);
  p = put_text(p, "data");
  put_head(p, kByteString, piece.data.size());
  return out;
}

p2p::Bytes encode_piece_data_cbor(const torrent::PieceData& piece, std::size_t prefix_bytes) {
  p2p::Bytes out = piece_data_cbor_head(piece, prefix_bytes);
  out.insert(out.end(), piece.data.begin(), piece.data.end());
  return out;
}

namespace {

// The fields of a plain PieceData message; `data` points into the bytes read.
struct PlainPiece {
  torrent::PieceData piece;  // without data
  p2p::ByteView data;
};

// Reads the start of a plain PieceData message, then its fields one at a
// time in any order, each at most once.
class PlainFields {
 public:
  enum class Field { Hash, Index, Data, Bad };

  explicit PlainFields(p2p::ByteView bytes) : r(bytes) {}

  // The outer map of one entry, the variant name, and the field map of three.
  bool start() {
    if (r.head(kMap) != 1u) return false;
    auto variant = r.string(kTextString, 16);
    return variant && as_text(*variant) == "PieceData" && r.head(kMap) == 3u;
  }

  // The next key, and for the hash and the index their values too (the
  // data's value is the caller's to read).
  Field next() {
    auto key = r.string(kTextString, 16);
    if (!key) return Field::Bad;
    const std::string_view name = as_text(*key);
    if (name == "info_hash" && !have_hash_) {
      // A hash is 64 hex digits; longer texts are left to the generic path.
      auto text = r.string(kTextString, 4096);
      if (!text || !is_valid_utf8(as_text(*text))) return Field::Bad;
      piece.info_hash.assign(as_text(*text));
      have_hash_ = true;
      return Field::Hash;
    }
    if (name == "piece_index" && !have_index_) {
      auto index = r.head(kUnsigned);
      if (!index) return Field::Bad;
      piece.piece_index = *index;
      have_index_ = true;
      return Field::Index;
    }
    if (name == "data" && !have_data_) {
      have_data_ = true;
      return Field::Data;
    }
    return Field::Bad;
  }

  PlainReader r;
  torrent::PieceData piece;  // without data

 private:
  bool have_hash_ = false, have_index_ = false, have_data_ = false;
};

std::optional<PlainPiece> read_plain_piece(p2p::ByteView bytes) {
  PlainFields fields(bytes);
  if (!fields.start()) return std::nullopt;
  PlainPiece out;
  for (int field = 0; field < 3; ++field) {
    const PlainFields::Field f = fields.next();
    if (f == PlainFields::Field::Bad) return std::nullopt;
    if (f == PlainFields::Field::Data) {
      auto data = fields.r.string(kByteString, kMaxTorrentPieceBytes);
      if (!data) return std::nullopt;
      out.data = *data;
    }
  }
  if (!fields.r.at_end()) return std::nullopt;
  out.piece = std::move(fields.piece);
  return out;
}

}  // namespace

std::optional<PieceDataHead> read_piece_data_head(p2p::ByteView prefix, std::size_t frame_size) {
  PlainFields fields(prefix);
  if (!fields.start()) return std::nullopt;
  // The hash and the index first, in either order, then the data.
  for (int field = 0; field < 2; ++field) {
    const PlainFields::Field f = fields.next();
    if (f != PlainFields::Field::Hash && f != PlainFields::Field::Index) return std::nullopt;
  }
  if (fields.next() != PlainFields::Field::Data) return std::nullopt;
  auto size = fields.r.head(kByteString);
  if (!size || *size > kMaxTorrentPieceBytes) return std::nullopt;
  // The data must end the frame exactly: nothing may follow it.
  const std::size_t at = fields.r.position();
  if (at > frame_size || frame_size - at != *size) return std::nullopt;
  PieceDataHead out;
  out.piece = std::move(fields.piece);
  out.data_offset = at;
  out.data_size = static_cast<std::size_t>(*size);
  return out;
}

std::optional<torrent::PieceData> decode_piece_data_cbor(p2p::ByteView bytes) {
  auto plain = read_plain_piece(bytes);
  if (!plain) return std::nullopt;
  plain->piece.data.assign(plain->data.begin(), plain->data.end());
  return std::move(plain->piece);
}

std::optional<torrent::PieceData> take_piece_data_cbor(PieceBytes& frame) {
  auto plain = read_plain_piece(p2p::ByteView(frame.data(), frame.size()));
  if (!plain) return std::nullopt;
  const std::size_t size = plain->data.size();
  if (size > 0 && plain->data.data() + size == frame.data() + frame.size()) {
    // The bytes come last (as every encoder writes them): slide them to the
    // front and keep the frame's storage as the piece's.
    std::memmove(frame.data(), plain->data.data(), size);
    frame.resize(size);
    plain->piece.data = std::move(frame);
  } else {
    plain->piece.data.assign(plain->data.begin(), plain->data.end());
  }
  frame.clear();
  return std::move(plain->piece);
}

}  // namespace corvane
