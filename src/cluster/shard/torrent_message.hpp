#pragma once
// The messages shard nodes exchange to hand GGUF files to one another: list
// the files a peer offers, fetch one file's metadata, then fetch it piece by
// piece. Requests and answers pair up as ListFiles/FileList,
// RequestMetadata/Metadata and RequestPiece/PieceData.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/shard/piece_bytes.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

// What a downloader needs to fetch and check one file.
struct TorrentMetadata {
  std::string info_hash;            // 64 lower-case hex characters
  std::string filename;             // last path component only
  std::uint64_t file_size = 0;      // exact length in bytes
  std::uint64_t piece_size = 0;     // the pieces' size; assembly does not rely on it
  std::vector<std::string> pieces;  // SHA-256 hex of piece i at index i
  std::vector<std::string> announce;

  friend bool operator==(const TorrentMetadata&, const TorrentMetadata&) = default;
};

// One entry of a node's seeding catalogue.
struct TorrentFileInfo {
  std::string info_hash;
  std::string filename;
  std::uint64_t size = 0;

  friend bool operator==(const TorrentFileInfo&, const TorrentFileInfo&) = default;
};

namespace torrent {

struct RequestPiece {
  std::string info_hash;
  std::uint64_t piece_index = 0;
  friend bool operator==(const RequestPiece&, const RequestPiece&) = default;
};
struct PieceData {
  std::string info_hash;
  std::uint64_t piece_index = 0;
  PieceBytes data;
  friend bool operator==(const PieceData&, const PieceData&) = default;
};
struct RequestMetadata {
  std::string info_hash;
  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};
struct Metadata {
  TorrentMetadata metadata;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
struct ListFiles {
  friend bool operator==(const ListFiles&, const ListFiles&) = default;
};
struct FileList {
  std::vector<TorrentFileInfo> files;
  friend bool operator==(const FileList&, const FileList&) = default;
};

}  // namespace torrent

// The variants in their wire order.
using TorrentMessage = std::variant<torrent::RequestPiece, torrent::PieceData, torrent::RequestMetadata,
                                    torrent::Metadata, torrent::ListFiles, torrent::FileList>;

}  // namespace corvane

// ---- Serialized form, limits and diagnostic renderings -------------------
//
// A record is a map from field name to value; a message is a map with one
// entry, the variant name, whose value is the variant's field map, except
// ListFiles, which is the bare text "ListFiles". Piece bytes are a binary
// value, so that a binary encoding carries them as a byte string.

namespace corvane {

// Bounds on what a peer may make us hold; readers refuse more.
inline constexpr std::size_t kMaxTorrentPieceBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxTorrentPieces = 256 * 1024;
inline constexpr std::size_t kMaxTorrentFiles = 64 * 1024;
inline constexpr std::size_t kMaxTorrentAnnounce = 1024;

nlohmann::ordered_json to_json_value(const TorrentMessage& message);
nlohmann::ordered_json to_json_value(const TorrentMetadata& metadata);
nlohmann::ordered_json to_json_value(const TorrentFileInfo& info);

// Piece data is read from a binary value or, in JSON text, from an array of
// byte values. Unknown variants and unknown field names are refused.
p2p::Result<TorrentMessage> torrent_message_from_json_value(const nlohmann::json& value);
p2p::Result<TorrentMetadata> torrent_metadata_from_json_value(const nlohmann::json& value);
p2p::Result<TorrentFileInfo> torrent_file_info_from_json_value(const nlohmann::json& value);

// The variant name ("RequestPiece", ...).
std::string_view variant_name(const TorrentMessage& message);

std::string to_debug_string(const TorrentMetadata& metadata);
std::string to_debug_string(const TorrentFileInfo& info);

namespace torrent {
// Declared here so that generic code finds it by argument-dependent lookup.
std::string to_debug_string(const TorrentMessage& message);
}  // namespace torrent
using torrent::to_debug_string;

}  // namespace corvane
