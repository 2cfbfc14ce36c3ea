#pragma once
// A shard file while it downloads: every verified piece is written at its
// place in a hidden file beside the shard ("." + name + "." + short hash +
// ".partial"), with the metadata it is checked against in a second hidden
// file (".partial.meta"). Memory stays bounded by the pieces in flight,
// whatever the file's size. Once every piece is in, the data is flushed to
// disk and the partial file becomes the shard by one atomic rename, so the
// shard's name only ever shows a whole, verified file.
//
// A download that starts again for the same file finds the partial file,
// checks the pieces it holds against the metadata and keeps the good ones;
// a partial file whose metadata differs is discarded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "platform/random_access_file.hpp"

namespace corvane {

class PartialShardFile {
 public:
  // The largest piece a metadata may ask for (a bound on what one piece
  // costs in memory).
  static constexpr std::uint64_t kMaxPieceSize = 64 * 1024 * 1024;

  // Whether `metadata` describes a file that can be received piece by piece
  // at fixed places: a plain file name, a piece size of 1 .. kMaxPieceSize and exactly as many
  // pieces as the file size needs. An error text when not.
  static p2p::Result<void> check_layout(const TorrentMetadata& metadata);

  // The size piece `index` must have.
  static std::uint64_t piece_length(const TorrentMetadata& metadata, std::uint64_t index);

  // The two hidden names for `filename` with `info_hash` in `dir`.
  static std::filesystem::path data_path(const std::filesystem::path& dir, const TorrentMetadata& metadata);
  static std::filesystem::path meta_path(const std::filesystem::path& dir, const TorrentMetadata& metadata);

  // Opens the partial file of `metadata.filename` in `dir`: the one a
  // previous download left when its metadata is the same (resumed() is then
  // true and present() says which pieces it holds, after checking them),
  // else a new one, its space reserved on disk up front so that a disk too
  // small fails now and clearly. `progress` (may be empty) is told how many
  // pieces have been checked while an old file is looked through.
  static p2p::Result<std::unique_ptr<PartialShardFile>> open(
      const std::filesystem::path& dir, const TorrentMetadata& metadata,
      const std::function<void(std::uint64_t checked, std::uint64_t total)>& progress = {});

  ~PartialShardFile();
  PartialShardFile(const PartialShardFile&) = delete;
  PartialShardFile& operator=(const PartialShardFile&) = delete;

  const TorrentMetadata& metadata() const { return metadata_; }
  bool resumed() const { return resumed_; }
  // Which pieces are on disk and verified.
  const std::vector<bool>& present() const { return present_; }
  std::uint64_t present_count() const { return present_count_; }
  bool complete() const { return present_count_ == present_.size(); }

  // Checks piece `index` against its hash and length and writes it at its
  // place. An error says what was wrong: a bad piece (the sender's fault,
  // `bad_piece` set) or a write that failed (the disk's).
  struct PieceError {
    std::string message;
    bool bad_piece = false;
  };
  std::optional<PieceError> write_piece(std::uint64_t index, p2p::ByteView data);
  // The same for a piece whose hash the caller has already computed.
  std::optional<PieceError> write_checked_piece(std::uint64_t index, p2p::ByteView data, const std::string& hash);

  // Flushes the data to disk and renames the partial file to `target`,
  // replacing what was there; the metadata file goes. Only once complete.
  p2p::Result<void> commit(const std::filesystem::path& target);

  // Removes both hidden files (a download that cannot be resumed).
  void discard();

  const std::filesystem::path& path() const { return data_path_; }

 private:
  PartialShardFile(TorrentMetadata metadata, std::filesystem::path data, std::filesystem::path meta);
  p2p::Result<void> create_fresh();
  p2p::Result<void> check_existing(const std::function<void(std::uint64_t, std::uint64_t)>& progress);

  TorrentMetadata metadata_;
  std::filesystem::path data_path_;
  std::filesystem::path meta_path_;
  platform::RandomAccessFile file_;
  std::uint64_t unflushed_ = 0;
  std::vector<bool> present_;
  std::uint64_t present_count_ = 0;
  bool resumed_ = false;
};

}  // namespace corvane
