#pragma once
// The messages shard nodes exchange to hand GGUF files to one another: list
// the files a peer offers, fetch one file's metadata, then fetch it piece by
// piece. Requests and answers pair up as ListFiles/FileList,
// RequestMetadata/Metadata and RequestPiece/PieceData.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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
  std::vector<std::uint8_t> data;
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
