/*
 * Converts torrent messages to and from the JSON value that the codec carries as CBOR, and renders
 * them as text for diagnostics. A written message is an object with one member, named after the
 * variant and holding its fields; the variant without fields is just its name. Reading finds the
 * name, then uses its position in kVariantNames to choose which fields to read through
 * read_record, which also refuses unknown ones. Failures are noted in a JsonRecordReader and come
 * out of its finish() as the result. The name table, the message's alternatives and the switch
 * must therefore keep the same order.
 */
#include "cluster/shard/torrent_message.hpp"

#include <array>
#include <span>

#include "cluster/common/json_reading.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Joins several lambdas into one object with all their call operators, so that std::visit picks
// the one for the held type. An alternative that no lambda accepts is a compile error, which shows
// where a new message still needs handling.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Position matters: variant_name looks names up by the variant's index, and the reader's switch
// uses the same numbers. "PieceData" at position 1 belongs to the second alternative and to case
// 1.
constexpr std::array<std::string_view, 6> kVariantNames{"RequestPiece", "PieceData", "RequestMetadata",
                                                        "Metadata",     "ListFiles", "FileList"};

// These lists are what check_field_names accepts. A field added to a writer below must be added
// here as well, or the reader refuses messages this same code has written.
constexpr std::array<std::string_view, 2> kRequestPieceFields{"info_hash", "piece_index"};
constexpr std::array<std::string_view, 3> kPieceDataFields{"info_hash", "piece_index", "data"};
constexpr std::array<std::string_view, 1> kRequestMetadataFields{"info_hash"};
constexpr std::array<std::string_view, 1> kMetadataFields{"metadata"};
constexpr std::array<std::string_view, 1> kFileListFields{"files"};
constexpr std::array<std::string_view, 6> kTorrentMetadataFields{"info_hash", "filename", "file_size",
                                                                 "piece_size", "pieces",   "announce"};
// The file length is called "size" here but "file_size" in the metadata record, so the two lists
// cannot stand in for each other.
constexpr std::array<std::string_view, 3> kTorrentFileInfoFields{"info_hash", "filename", "size"};

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, so one name stands alone and two give
    // "info_hash, piece_index".
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// A field map names only known fields: a key we do not know is refused
// rather than silently dropped.
void check_field_names(JsonRecordReader& r, const json& value, std::string_view record,
                       std::span<const std::string_view> fields) {
  // An earlier failure is left as it stands, and a value that is not an object has no names to
  // check.
  if (!r.ok() || !value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (std::string_view f : fields) known |= (f == key);
    if (!known) {
      // Stops at the first unknown name; the message lists the accepted ones so that the sender's
      // mistake can be seen from the error alone.
      r.fail(std::string(record) + ": unknown field \"" + key + "\", expected field identifier (one of " +
             joined(fields) + ")");
      return;
    }
  }
}

// A sequence of texts, at most `limit` long.
std::vector<std::string> read_texts(JsonRecordReader& r, std::string_view name, std::size_t limit) {
  std::vector<std::string> out;
  json::array_t items = r.array(name);
  // Checked before the reserve and the copying, so an oversized list costs no second allocation.
  // Exactly `limit` entries are accepted.
  if (items.size() > limit) {
    r.fail(r.member_error(name, "holds " + std::to_string(items.size()) + " entries, more than the limit of " +
                                    std::to_string(limit)));
    return out;
  }
  out.reserve(items.size());
  for (const json& item : items) {
    if (!item.is_string()) {
      // One wrong entry fails the whole list. The empty return is only a filler: the failure
      // itself is recorded in the reader.
      r.fail(r.member_error(name, "must hold strings only, got " + json_type_phrase(item)));
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Piece bytes: a binary value (the wire form) or an array of byte values.
PieceBytes read_piece_bytes(JsonRecordReader& r, std::string_view name) {
  // After an earlier failure the record is lost anyway, so a large piece is not copied for
  // nothing.
  if (!r.ok()) return {};
  const json* v = r.find(name);
  if (v == nullptr) {
    r.fail(r.member_error(name, "is missing"));
    return {};
  }
  // Any other type counts as size 0 here, which passes the limit and is then refused below for its
  // type.
  std::size_t size = v->is_binary() ? v->get_binary().size() : v->is_array() ? v->size() : 0;
  // Runs ahead of both copies, so the limit holds for the binary form and for the array form
  // alike.
  if (size > kMaxTorrentPieceBytes) {
    r.fail(r.member_error(name, "holds " + std::to_string(size) + " bytes, more than the limit of " +
                                    std::to_string(kMaxTorrentPieceBytes)));
    return {};
  }
  if (v->is_binary()) return PieceBytes(v->get_binary().begin(), v->get_binary().end());
  if (!v->is_array()) {
    r.fail(r.member_error(name, "must be bytes, got " + json_type_phrase(*v)));
    return {};
  }
  PieceBytes out;
  out.reserve(v->size());
  for (const json& item : *v) {
    auto byte = json_to_u64(item);
    // Bounds the value before the cast: 255 is kept, while 256 would otherwise wrap round to 0.
    if (!byte || *byte > 255) {
      r.fail(r.member_error(name, "must hold byte values (0 to 255) only"));
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

// The reader of one field map: refuses unknown names, then reads with `read`.
template <class T, class Read>
p2p::Result<T> read_record(const json& value, std::string_view record, std::span<const std::string_view> fields,
                           Read read) {
  JsonRecordReader r(value, record, fields);
  // Runs before `read`, which is called even when a name was refused. A `read` function must
  // therefore cope with a reader that has already failed, and its output only counts if finish()
  // accepts it.
  check_field_names(r, value, record, fields);
  T out = read(r);
  return r.finish(std::move(out));
}

// Lifts the result for one variant's struct into a result for the whole message, passing an error
// through unchanged.
template <class T>
p2p::Result<TorrentMessage> as_message(p2p::Result<T> read) {
  if (!read) return read.error();
  return TorrentMessage(std::move(*read));
}

// Renders a list with each text quoted, such as ["a", "b"]; an empty list gives [].
std::string debug_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += p2p::debug_quoted(texts[i]);
  }
  return out + "]";
}

}  // namespace

// ---- Writing ---------------------------------------------------------------

ordered_json to_json_value(const TorrentMetadata& m) {
  // An ordered_json keeps its members in the order they are added, so the order of these
  // statements is the order of the fields on the wire.
  ordered_json out = ordered_json::object();
  out["info_hash"] = m.info_hash;
  out["filename"] = m.filename;
  out["file_size"] = m.file_size;
  out["piece_size"] = m.piece_size;
  out["pieces"] = m.pieces;
  out["announce"] = m.announce;
  return out;
}

ordered_json to_json_value(const TorrentFileInfo& f) {
  ordered_json out = ordered_json::object();
  out["info_hash"] = f.info_hash;
  out["filename"] = f.filename;
  out["size"] = f.size;
  return out;
}

// The message must hold a value: the index of a valueless variant is npos, which lies outside the
// table.
std::string_view variant_name(const TorrentMessage& message) { return kVariantNames[message.index()]; }

// Builds the fields first and then wraps them under the variant's name, as in {"RequestPiece":
// {"info_hash": "ab", "piece_index": 3}}.
ordered_json to_json_value(const TorrentMessage& message) {
  // The lambdas must share one return type, so the variant without fields yields a null value,
  // which is dropped further down.
  ordered_json body = std::visit(
      Overloaded{
          [](const torrent::RequestPiece& m) {
            ordered_json b = ordered_json::object();
            b["info_hash"] = m.info_hash;
            b["piece_index"] = m.piece_index;
            return b;
          },
          [](const torrent::PieceData& m) {
            ordered_json b = ordered_json::object();
            b["info_hash"] = m.info_hash;
            b["piece_index"] = m.piece_index;
            // Marked as binary so that CBOR carries it as a byte string; a plain vector would
            // become an array of numbers. TorrentCodec::encode handles pieces before it gets here
            // and so avoids this copy.
            b["data"] = ordered_json::binary(std::vector<std::uint8_t>(m.data.begin(), m.data.end()));
            return b;
          },
          [](const torrent::RequestMetadata& m) {
            ordered_json b = ordered_json::object();
            b["info_hash"] = m.info_hash;
            return b;
          },
          [](const torrent::Metadata& m) {
            ordered_json b = ordered_json::object();
            b["metadata"] = to_json_value(m.metadata);
            return b;
          },
          [](const torrent::ListFiles&) { return ordered_json(); },
          [](const torrent::FileList& m) {
            // Made an array explicitly, so that an empty list is written as [] and not as null.
            ordered_json files = ordered_json::array();
            for (const TorrentFileInfo& f : m.files) files.push_back(to_json_value(f));
            ordered_json b = ordered_json::object();
            b["files"] = std::move(files);
            return b;
          },
      },
      message);
  std::string name(variant_name(message));
  // Goes out as the bare string "ListFiles", a form the reader accepts for this variant alone.
  if (std::holds_alternative<torrent::ListFiles>(message)) return name;
  ordered_json out = ordered_json::object();
  out[name] = std::move(body);
  return out;
}

// ---- Reading ---------------------------------------------------------------

p2p::Result<TorrentFileInfo> torrent_file_info_from_json_value(const json& value) {
  // Also used for each entry of a FileList, where a failure is passed on with the outer record's
  // name in front.
  return read_record<TorrentFileInfo>(value, "struct TorrentFileInfo", kTorrentFileInfoFields,
                                      [](JsonRecordReader& r) {
                                        TorrentFileInfo f;
                                        f.info_hash = r.string("info_hash");
                                        f.filename = r.string("filename");
                                        f.size = r.u64("size");
                                        return f;
                                      });
}

// Caps both lists by their own limits. It does not compare file_size, piece_size and the number of
// pieces with one another.
p2p::Result<TorrentMetadata> torrent_metadata_from_json_value(const json& value) {
  return read_record<TorrentMetadata>(value, "struct TorrentMetadata", kTorrentMetadataFields,
                                      [](JsonRecordReader& r) {
                                        TorrentMetadata m;
                                        m.info_hash = r.string("info_hash");
                                        m.filename = r.string("filename");
                                        m.file_size = r.u64("file_size");
                                        m.piece_size = r.u64("piece_size");
                                        m.pieces = read_texts(r, "pieces", kMaxTorrentPieces);
                                        m.announce = read_texts(r, "announce", kMaxTorrentAnnounce);
                                        return m;
                                      });
}

p2p::Result<TorrentMessage> torrent_message_from_json_value(const json& value) {
  // The bare name form is only for the variant without fields.
  std::string name;
  // Stays null for the bare name form. Otherwise it points into `value`, so the fields are not
  // copied before they are read.
  const json* body = nullptr;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    // The object has exactly one member, so its first key is the variant name. An empty object, or
    // one with two names, does not say which variant is meant and is refused.
    name = value.begin().key();
    body = &value.begin().value();
  } else {
    return p2p::make_error("invalid type: " + json_type_phrase(value) + ", expected enum TorrentMessage");
  }

  // The table's size stands for "not found", since no real position can equal it.
  std::size_t index = kVariantNames.size();
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name) index = i;
  }
  if (index == kVariantNames.size()) {
    return p2p::make_error("unknown variant " + p2p::debug_quoted(name) + ", expected variant identifier (one of " +
                           joined(kVariantNames) + ")");
  }
  // Both "ListFiles" and {"ListFiles": null} are accepted; any other body, even an empty object,
  // is refused.
  if (name == "ListFiles") {
    if (body != nullptr && !body->is_null()) {
      return p2p::make_error("invalid type: " + json_type_phrase(*body) +
                             ", expected unit variant TorrentMessage::ListFiles");
    }
    return TorrentMessage(torrent::ListFiles{});
  }
  std::string record = "struct variant TorrentMessage::" + name;
  // A bare "RequestPiece" ends here, so `body` can be dereferenced in every case below.
  if (body == nullptr) return p2p::make_error("invalid type: unit variant, expected " + record);

  // The cases are positions in kVariantNames. Position 4, ListFiles, has returned already and
  // unknown names were refused, so the default only meets position 5, FileList.
  switch (index) {
    case 0:
      return as_message(read_record<torrent::RequestPiece>(*body, record, kRequestPieceFields, [](auto& r) {
        torrent::RequestPiece m;
        m.info_hash = r.string("info_hash");
        m.piece_index = r.u64("piece_index");
        return m;
      }));
    case 1:
      return as_message(read_record<torrent::PieceData>(*body, record, kPieceDataFields, [](auto& r) {
        torrent::PieceData m;
        m.info_hash = r.string("info_hash");
        m.piece_index = r.u64("piece_index");
        // The piece size limit is applied inside this call, before any bytes are copied.
        m.data = read_piece_bytes(r, "data");
        return m;
      }));
    case 2:
      return as_message(read_record<torrent::RequestMetadata>(*body, record, kRequestMetadataFields, [](auto& r) {
        torrent::RequestMetadata m;
        m.info_hash = r.string("info_hash");
        return m;
      }));
    case 3:
      return as_message(read_record<torrent::Metadata>(*body, record, kMetadataFields, [&record](auto& r) {
        torrent::Metadata m;
        // When an unknown field has been refused already, the nested record is not parsed.
        if (!r.ok()) return m;
        const json* inner = r.find("metadata");
        if (inner == nullptr) {
          r.fail(record + ": missing member \"metadata\"");
          return m;
        }
        // The nested record is read with a reader of its own, so its failure does not reach `r` by
        // itself. It has to be copied over below, or a bad record would pass as an empty one.
        auto metadata = torrent_metadata_from_json_value(*inner);
        if (metadata) {
          m.metadata = std::move(*metadata);
        } else {
          r.fail(record + ": " + metadata.error_message());
        }
        return m;
      }));
    default:
      return as_message(read_record<torrent::FileList>(*body, record, kFileListFields, [&record](auto& r) {
        torrent::FileList m;
        json::array_t files = r.array("files");
        // Checked ahead of the reserve, so the reserved space stays within kMaxTorrentFiles
        // entries.
        if (files.size() > kMaxTorrentFiles) {
          r.fail(r.member_error("files", "holds " + std::to_string(files.size()) +
                                             " entries, more than the limit of " + std::to_string(kMaxTorrentFiles)));
          return m;
        }
        m.files.reserve(files.size());
        for (const json& item : files) {
          auto info = torrent_file_info_from_json_value(item);
          if (!info) {
            // The first bad entry fails the whole message; the list is not delivered with that
            // entry left out.
            r.fail(record + ": " + info.error_message());
            return m;
          }
          m.files.push_back(std::move(*info));
        }
        return m;
      }));
  }
}

// ---- Diagnostic renderings -------------------------------------------------

// Piece hashes are listed by count: a large file has tens of thousands.
std::string to_debug_string(const TorrentMetadata& m) {
  return "TorrentMetadata { info_hash: " + p2p::debug_quoted(m.info_hash) +
         ", filename: " + p2p::debug_quoted(m.filename) + ", file_size: " + std::to_string(m.file_size) +
         ", piece_size: " + std::to_string(m.piece_size) + ", pieces: [" + std::to_string(m.pieces.size()) +
         " hashes], announce: " + debug_texts(m.announce) + " }";
}

// The name and hash come from other nodes, so they go through debug_quoted rather than straight
// into the text.
std::string to_debug_string(const TorrentFileInfo& f) {
  return "TorrentFileInfo { info_hash: " + p2p::debug_quoted(f.info_hash) +
         ", filename: " + p2p::debug_quoted(f.filename) + ", size: " + std::to_string(f.size) + " }";
}

namespace torrent {

// Piece bytes are shown by length only.
std::string to_debug_string(const TorrentMessage& message) {
  // Each lambda has to return std::string, as std::visit needs one common type; that is why the
  // plain "ListFiles" is wrapped.
  return std::visit(
      Overloaded{
          [](const RequestPiece& m) {
            return "RequestPiece { info_hash: " + p2p::debug_quoted(m.info_hash) +
                   ", piece_index: " + std::to_string(m.piece_index) + " }";
          },
          [](const PieceData& m) {
            return "PieceData { info_hash: " + p2p::debug_quoted(m.info_hash) +
                   ", piece_index: " + std::to_string(m.piece_index) + ", data: [" + std::to_string(m.data.size()) +
                   " bytes] }";
          },
          [](const RequestMetadata& m) {
            return "RequestMetadata { info_hash: " + p2p::debug_quoted(m.info_hash) + " }";
          },
          [](const Metadata& m) { return "Metadata { metadata: " + corvane::to_debug_string(m.metadata) + " }"; },
          [](const ListFiles&) { return std::string("ListFiles"); },
          [](const FileList& m) {
            // Each file is written out in full, unlike piece hashes, so the text grows with the
            // list. Without files the result is "FileList { files: [] }".
            std::string files = "[";
            for (std::size_t i = 0; i < m.files.size(); ++i) {
              if (i > 0) files += ", ";
              files += corvane::to_debug_string(m.files[i]);
            }
            return "FileList { files: " + files + "] }";
          },
      },
      message);
}

}  // namespace torrent
}  // namespace corvane
