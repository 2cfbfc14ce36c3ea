/*
 * Moves torrent messages over a stream as length-prefixed CBOR frames, with a shorter path for
 * piece data that builds no JSON document. The four public stream methods forward to read_message
 * and write_message, which treat requests and responses alike. An outgoing message that is not a
 * piece becomes a JSON value, has its texts checked and is then turned into CBOR and measured. An
 * incoming frame is first tried as a piece; failing that, BoundedCborReader builds a document
 * under the codec's limits and torrent_message_from_json_value gives it its type. No state is kept
 * between calls.
 */
#include "cluster/shard/torrent_codec.hpp"

#include <algorithm>
#include <array>

#include "cluster/protocol/codec_frames.hpp"
#include "cluster/shard/torrent_piece_cbor.hpp"
#include "libp2p/core/varint.hpp"
#include "cluster/common/utf8.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM reader, but stops at the first
// value past the depth or count bound, before the reader descends further.
class BoundedCborReader : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // The false turns off the base's throwing on parse errors, so malformed input ends the parse
  // with a false return instead. The base writes into `result` by reference, so the document must
  // outlive the reader.
  explicit BoundedCborReader(json& result) : Base(result, false) {}

  // In each of these callbacks the check runs before the base stores the value, and a false return
  // makes sax_parse stop there.
  bool null() { return count() && Base::null(); }
  bool boolean(bool v) { return count() && Base::boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && Base::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && Base::number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return count() && Base::number_float(v, s); }
  bool string(json::string_t& v) { return count() && text(v) && Base::string(v); }
  // A key is not counted as a value: each key is followed by a value that is, so the value bound
  // holds keys down too.
  bool key(json::string_t& v) { return text(v) && Base::key(v); }
  bool binary(json::binary_t& v) { return count() && Base::binary(v); }
  // A container counts as one value itself and also goes one level down. `n` is only the size the
  // input declares; the bounds go by what is really read.
  bool start_object(std::size_t n) { return open() && Base::start_object(n); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up in depth. The value
    // count never goes down.
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return open() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    // The first reason is kept, so a later report cannot replace it.
    if (error_.empty()) error_ = e.what();
    return Base::parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  // CBOR text strings are UTF-8; anything else is malformed input.
  bool text(const json::string_t& v) {
    if (is_valid_utf8(v)) return true;
    if (error_.empty()) error_ = "a text string that is not valid UTF-8";
    return false;
  }
  bool count() {
    // Counts first, then compares: exactly kMaxValues values pass and the next one stops the
    // parse.
    if (++values_ <= TorrentCodec::kMaxValues) return true;
    if (error_.empty()) error_ = "more than " + std::to_string(TorrentCodec::kMaxValues) + " values";
    return false;
  }
  bool open() {
    if (!count()) return false;
    // With kMaxDepth at 16, the sixteenth nested container is still accepted and the seventeenth
    // is refused.
    if (++depth_ <= TorrentCodec::kMaxDepth) return true;
    if (error_.empty()) error_ = "nesting deeper than " + std::to_string(TorrentCodec::kMaxDepth) + " levels";
    return false;
  }

  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

// A piece's bytes are read straight into the buffer the piece keeps: the
// start of the frame is read first, and when it shows a plain PieceData
// message (see torrent_piece_cbor.hpp) the rest goes into a buffer of the
// data's size. Other frames are read whole and decoded.
p2p::Task<p2p::Result<TorrentMessage>> read_message(p2p::Stream& stream, std::size_t max_bytes) {
  const std::string what = "torrent message";
  // The lower of the two limits applies, so a caller can tighten the codec's limit but not raise
  // it.
  auto length = co_await read_frame_length(stream, std::min(max_bytes, TorrentCodec::kMaxMessageBytes), what);
  if (!length) co_return length.error();
  std::array<std::uint8_t, 160> start{};
  // Never asks for more than the frame holds, which would eat into what follows: a 40-byte frame
  // gives 40, a 1 MiB frame gives 160.
  const std::size_t started = std::min(*length, start.size());
  if (auto r = co_await read_frame_body(stream, std::span(start.data(), started), what); !r) co_return r.error();
  const p2p::ByteView prefix(start.data(), started);

  if (auto head = read_piece_data_head(prefix, *length)) {
    PieceBytes data(head->data_size);
    // Piece bytes that came along with the prefix. With 160 bytes read and the data at offset 100,
    // 60 are copied and the rest is read in behind them. This relies on the data running exactly
    // to the end of the frame.
    const std::size_t in_prefix = started - head->data_offset;
    std::copy_n(start.data() + head->data_offset, in_prefix, data.data());
    if (auto r = co_await read_frame_body(stream, std::span(data.data() + in_prefix, data.size() - in_prefix), what);
        !r) {
      co_return r.error();
    }
    head->piece.data = std::move(data);
    co_return TorrentMessage(std::move(head->piece));
  }
  PieceBytes frame(*length);
  // The prefix has already left the stream, so it is put back at the front before the remainder is
  // read behind it. For a frame of 160 bytes or fewer that remainder is empty.
  std::copy_n(start.data(), started, frame.data());
  if (auto r = co_await read_frame_body(stream, std::span(frame.data() + started, frame.size() - started), what);
      !r) {
    co_return r.error();
  }
  // Catches pieces that the prefix alone did not settle. The frame must be left intact when this
  // returns nothing, because decode reads the same bytes next.
  if (auto piece = take_piece_data_cbor(frame)) co_return TorrentMessage(std::move(*piece));
  co_return TorrentCodec::decode(p2p::ByteView(frame.data(), frame.size()));
}

// A piece goes out as two writes, the frame header with the CBOR up to the
// piece bytes, then the piece bytes themselves: they are copied only by the
// stream.
p2p::Task<p2p::Result<void>> write_piece(p2p::Stream& stream, const torrent::PieceData& piece,
                                         std::size_t max_bytes) {
  // This path goes round texts_are_utf8, so it checks the one text a piece carries itself.
  if (!is_valid_utf8(piece.info_hash)) co_return p2p::make_error("torrent message: a text that is not valid UTF-8");
  const std::size_t size = piece_data_cbor_size(piece);
  // The codec's limit comes before the caller's, the same order other messages meet through encode
  // and then write_frame. Both checks run before a byte is written, so a refused piece leaves the
  // stream untouched.
  if (auto ok = check_frame_size(size, TorrentCodec::kMaxMessageBytes, "torrent message"); !ok) co_return ok.error();
  if (auto ok = check_frame_size(size, std::min(max_bytes, TorrentCodec::kMaxMessageBytes), "torrent message"); !ok) {
    co_return ok.error();
  }
  p2p::Bytes header;
  p2p::varint::append_length(header, size);
  // The head is built with room for the length at its front, so both go out in one write. A size
  // of 300 takes two varint bytes, so two are left free and filled in below.
  p2p::Bytes head = piece_data_cbor_head(piece, header.size());
  std::copy(header.begin(), header.end(), head.begin());
  // An empty piece is complete after this write. After a failed write the data is not sent.
  // Nothing else may write to the stream between the two writes, or the frame would be torn apart.
  if (auto r = co_await stream.write(head); !r || piece.data.empty()) co_return r;
  co_return co_await stream.write(piece.data);
}

p2p::Task<p2p::Result<void>> write_message(p2p::Stream& stream, const TorrentMessage& message,
                                           std::size_t max_bytes) {
  if (const auto* piece = std::get_if<torrent::PieceData>(&message)) {
    co_return co_await write_piece(stream, *piece, max_bytes);
  }
  auto bytes = TorrentCodec::encode(message);
  if (!bytes) co_return bytes.error();
  // The view points into `bytes`, which stays alive in the coroutine until the write has finished.
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  co_return co_await write_frame(stream, view, std::min(max_bytes, TorrentCodec::kMaxMessageBytes),
                                 "torrent message");
}

// True when every text (key or string) in `value` is valid UTF-8.
bool texts_are_utf8(const nlohmann::ordered_json& value) {
  // Binary values, numbers and null hold no text and pass. The check is needed because nlohmann's
  // CBOR writer does not validate strings, while the decoder here refuses bad ones.
  if (value.is_string()) return is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), [](const auto& item) { return texts_are_utf8(item); });
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!is_valid_utf8(it.key()) || !texts_are_utf8(it.value())) return false;
    }
  }
  return true;
}

}  // namespace

p2p::Result<p2p::Bytes> TorrentCodec::encode(const TorrentMessage& message) {
  if (const auto* piece = std::get_if<torrent::PieceData>(&message)) {
    if (!is_valid_utf8(piece->info_hash)) return p2p::make_error("torrent message: a text that is not valid UTF-8");
    p2p::Bytes bytes = encode_piece_data_cbor(*piece);
    if (auto size = check_frame_size(bytes.size(), kMaxMessageBytes, "torrent message"); !size) return size.error();
    return bytes;
  }
  nlohmann::ordered_json value = to_json_value(message);
  if (!texts_are_utf8(value)) return p2p::make_error("torrent message: a text that is not valid UTF-8");
  // The library reports its failures by throwing; they are turned into an error result here so
  // that callers have one way to handle them.
  try {
    p2p::Bytes bytes = nlohmann::ordered_json::to_cbor(value);
    if (auto size = check_frame_size(bytes.size(), kMaxMessageBytes, "torrent message"); !size) {
      return size.error();
    }
    return bytes;
  } catch (const std::exception& e) {
    return p2p::make_error(std::string("torrent message: ") + e.what());
  }
}

p2p::Result<TorrentMessage> TorrentCodec::decode(p2p::ByteView bytes) {
  if (auto size = check_frame_size(bytes.size(), kMaxMessageBytes, "torrent message"); !size) return size.error();
  if (auto piece = decode_piece_data_cbor(bytes)) return TorrentMessage(std::move(*piece));
  json document;
  BoundedCborReader reader(document);
  bool parsed = false;
  try {
    // The last argument makes the parse strict: bytes left over after the first complete value are
    // an error. The base reader can still throw, for example on an impossible declared container
    // size, hence the try.
    parsed = json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::cbor, true);
  } catch (const std::exception& e) {
    return p2p::make_error(std::string("torrent message: ") + e.what());
  }
  // A stopped parse leaves a half-built document behind, so this must come before any use of it.
  if (!parsed || document.is_discarded()) {
    return p2p::make_error("torrent message: not valid CBOR: " +
                           (reader.error().empty() ? std::string("malformed input") : reader.error()));
  }
  return torrent_message_from_json_value(document);
}

p2p::Task<p2p::Result<TorrentMessage>> TorrentCodec::read_request(const std::string&, p2p::Stream& stream,
                                                                  std::size_t max_bytes) {
  return read_message(stream, max_bytes);
}

p2p::Task<p2p::Result<TorrentMessage>> TorrentCodec::read_response(const std::string&, p2p::Stream& stream,
                                                                   std::size_t max_bytes) {
  return read_message(stream, max_bytes);
}

// The returned task refers to the stream and the message without copying them, so the caller must
// keep both alive until it finishes. The same goes for write_response.
p2p::Task<p2p::Result<void>> TorrentCodec::write_request(const std::string&, p2p::Stream& stream,
                                                         const TorrentMessage& request, std::size_t max_bytes) {
  return write_message(stream, request, max_bytes);
}

p2p::Task<p2p::Result<void>> TorrentCodec::write_response(const std::string&, p2p::Stream& stream,
                                                          const TorrentMessage& response, std::size_t max_bytes) {
  return write_message(stream, response, max_bytes);
}

}  // namespace corvane
