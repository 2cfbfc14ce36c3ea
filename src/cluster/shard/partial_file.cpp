/*
 * Collects a download in a hidden file and turns that file into the shard at the end. open()
 * either rechecks what an earlier run left or clears it away and starts afresh;
 * write_checked_piece() then takes pieces in any order, and commit() goes ahead once none is
 * missing. present_ and present_count_ change together, because complete() compares the count with
 * the number of pieces. The metadata file decides whether old data is looked at, so it is written
 * after the data file is created and removed after the rename.
 */
#include "cluster/shard/partial_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cluster/shard/shard_hashing.hpp"

namespace corvane {

namespace {

// Pieces read and hashed together while an old partial file is checked.
constexpr std::size_t kCheckBatch = 8;
// Bytes written between two hand-overs to the disk.
constexpr std::uint64_t kWritebackEvery = 64 * 1024 * 1024;

// The file calls used here return errno values, with 0 for success.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The hash in the name keeps two files of the same name but different content apart. With a short
// hash of ab12, shard.bin becomes ".shard.bin.ab12.partial".
std::string hidden_base(const TorrentMetadata& metadata) {
  return "." + metadata.filename + "." + std::string(short_hash(metadata.info_hash)) + ".partial";
}

// Writes `text` to `path` through a temporary name, so that the file is
// either absent or whole.
p2p::Result<void> write_whole(const std::filesystem::path& path, const std::string& text) {
  // The temporary name lies in the same directory, so the rename stays within one file system and
  // replaces an older `path` in one step.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::error_code ec;
  platform::RandomAccessFile file;
  int error = file.create(temporary, 0);
  if (error == 0) error = file.write_at(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
  file.close();
  if (error == 0) std::filesystem::rename(temporary, path, ec);
  if (error != 0 || ec) {
    std::filesystem::remove(temporary, ec);
    return p2p::make_error(error != 0 ? errno_text(error) : ec.message());
  }
  return p2p::ok_result();
}

// An absent, unreadable or malformed file gives nothing instead of an error, and open() then
// starts afresh.
std::optional<TorrentMetadata> read_metadata_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The last argument turns off exceptions: bad JSON comes back as a discarded value, tested next.
  const nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto metadata = torrent_metadata_from_json_value(value);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

}  // namespace

// open() runs this before it touches the disk. The later arithmetic relies on it: piece_size is
// not zero, and every index below pieces.size() has its offset inside the file.
p2p::Result<void> PartialShardFile::check_layout(const TorrentMetadata& metadata) {
  // The name becomes part of a path: a plain file name only.
  const std::string& name = metadata.filename;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return p2p::make_error("\"" + name + "\" is not a plain file name");
  }
  if (metadata.piece_size == 0 || metadata.piece_size > kMaxPieceSize) {
    return p2p::make_error("piece size " + std::to_string(metadata.piece_size) + " is outside 1 .. " +
                           std::to_string(kMaxPieceSize));
  }
  // Rounds up by testing the remainder, since adding piece_size - 1 first could overflow for a
  // huge file_size. 10 bytes in pieces of 4 give 2 + 1 = 3 pieces; an empty file needs 0.
  const std::uint64_t needed =
      metadata.file_size / metadata.piece_size + (metadata.file_size % metadata.piece_size != 0 ? 1 : 0);
  if (metadata.pieces.size() != needed) {
    return p2p::make_error("a file of " + std::to_string(metadata.file_size) + " bytes in pieces of " +
                           std::to_string(metadata.piece_size) + " bytes has " + std::to_string(needed) +
                           " pieces, not " + std::to_string(metadata.pieces.size()));
  }
  return p2p::ok_result();
}

// Every piece has piece_size bytes except perhaps the last. For 10 bytes in pieces of 4, index 2
// starts at 8 and has 2 bytes; index 3 would start at 12, past the end, and gives 0.
std::uint64_t PartialShardFile::piece_length(const TorrentMetadata& metadata, std::uint64_t index) {
  const std::uint64_t offset = index * metadata.piece_size;
  if (offset >= metadata.file_size) return 0;
  return std::min(metadata.piece_size, metadata.file_size - offset);
}

std::filesystem::path PartialShardFile::data_path(const std::filesystem::path& dir, const TorrentMetadata& metadata) {
  return dir / hidden_base(metadata);
}

std::filesystem::path PartialShardFile::meta_path(const std::filesystem::path& dir, const TorrentMetadata& metadata) {
  return dir / (hidden_base(metadata) + ".meta");
}

// present_ is sized from the member metadata_, which is declared earlier and so already filled;
// the parameter has been moved from by then.
PartialShardFile::PartialShardFile(TorrentMetadata metadata, std::filesystem::path data, std::filesystem::path meta)
    : metadata_(std::move(metadata)),
      data_path_(std::move(data)),
      meta_path_(std::move(meta)),
      present_(metadata_.pieces.size(), false) {}

// Leaves both hidden files on disk unless commit() or discard() has dealt with them, which is what
// lets a later open() resume.
PartialShardFile::~PartialShardFile() = default;

p2p::Result<std::unique_ptr<PartialShardFile>> PartialShardFile::open(
    const std::filesystem::path& dir, const TorrentMetadata& metadata,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  if (auto layout = check_layout(metadata); !layout) return layout.error();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return p2p::make_error("Failed to create directory: " + ec.message());

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PartialShardFile> file(
      new PartialShardFile(metadata, data_path(dir, metadata), meta_path(dir, metadata)));
  const std::optional<TorrentMetadata> previous = read_metadata_file(file->meta_path_);
  // The whole metadata must match, not just the hash in the file name, before old bytes are
  // considered.
  if (previous && *previous == metadata) {
    if (auto checked = file->check_existing(progress)) {
      file->resumed_ = true;
      return file;
    }
  }
  // Reached when there is nothing to resume or the check failed. It also closes a data file that
  // check_existing() opened and then refused for its size.
  file->discard();
  if (auto fresh = file->create_fresh(); !fresh) return fresh.error();
  return file;
}

// Data file first, metadata second: a run that stops in between leaves data without metadata,
// which open() throws away. Either failure removes both files again.
p2p::Result<void> PartialShardFile::create_fresh() {
  if (const int error = file_.create(data_path_, metadata_.file_size)) {
    discard();
    // A full disk, a file size limit and a used-up quota all mean the space cannot be had, so they
    // share one message that names the size needed.
    if (error == ENOSPC || error == EFBIG || error == EDQUOT) {
      return p2p::make_error("Not enough disk space for " + metadata_.filename + " (" +
                             size_text(metadata_.file_size) + "): " + errno_text(error));
    }
    return p2p::make_error("Failed to create " + data_path_.string() + ": " + errno_text(error));
  }
  if (auto written = write_whole(meta_path_, to_json_value(metadata_).dump()); !written) {
    discard();
    return p2p::make_error("Failed to write " + meta_path_.string() + ": " + written.error_message());
  }
  std::fill(present_.begin(), present_.end(), false);
  present_count_ = 0;
  return p2p::ok_result();
}

// An error means the file cannot be used at all. Single pieces that are unreadable or wrong are no
// error: they stay unmarked in present_ and have to be downloaded again.
p2p::Result<void> PartialShardFile::check_existing(const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  if (const int error = file_.open_existing(data_path_)) return p2p::make_error(errno_text(error));
  // create_fresh() asks for the full size at once, so a good partial file has its final length
  // however few pieces it holds.
  if (file_.size() != static_cast<std::int64_t>(metadata_.file_size)) {
    return p2p::make_error("the partial file has another size");
  }
  const std::uint64_t total = metadata_.pieces.size();
  // The buffers are reused from batch to batch, so the check holds at most kCheckBatch pieces in
  // memory.
  std::vector<std::vector<std::uint8_t>> buffers(kCheckBatch);
  for (std::uint64_t first = 0; first < total; first += kCheckBatch) {
    const std::uint64_t end = std::min<std::uint64_t>(total, first + kCheckBatch);
    std::vector<p2p::ByteView> views;
    std::vector<std::uint64_t> indexes;
    for (std::uint64_t i = first; i < end; ++i) {
      auto& buffer = buffers[i - first];
      buffer.resize(piece_length(metadata_, i));
      // A skipped piece leaves a gap, so hashes[k] belongs to piece indexes[k] and not to first +
      // k.
      if (!file_.read_at(buffer, i * metadata_.piece_size)) continue;
      views.emplace_back(buffer.data(), buffer.size());
      indexes.push_back(i);
    }
    const std::vector<std::string> hashes = sha256_hex_all(views);
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      if (hashes[k] == metadata_.pieces[indexes[k]]) {
        present_[indexes[k]] = true;
        ++present_count_;
      }
    }
    // Counts pieces looked at, good or not. With 20 pieces the calls are (8, 20), (16, 20) and
    // (20, 20).
    if (progress) progress(end, total);
  }
  return p2p::ok_result();
}

std::optional<PartialShardFile::PieceError> PartialShardFile::write_piece(std::uint64_t index, p2p::ByteView data) {
  return write_checked_piece(index, data, sha256_hex(data));
}

std::optional<PartialShardFile::PieceError> PartialShardFile::write_checked_piece(std::uint64_t index,
                                                                                  p2p::ByteView data,
                                                                                  const std::string& hash) {
  // The index comes first because the hash lookup below uses it unchecked. These three refusals
  // set bad_piece; the later ones, about the file itself, do not.
  if (index >= present_.size()) {
    return PieceError{"piece " + std::to_string(index) + " is past the last piece", true};
  }
  if (data.size() != piece_length(metadata_, index)) {
    return PieceError{"piece " + std::to_string(index) + " holds " + std::to_string(data.size()) +
                          " bytes, not " + std::to_string(piece_length(metadata_, index)),
                      true};
  }
  if (hash != metadata_.pieces[index]) {
    return PieceError{"piece " + std::to_string(index) + " hash mismatch! Expected: " +
                          std::string(short_hash(metadata_.pieces[index])) + ", Got: " + std::string(short_hash(hash)),
                      true};
  }
  // A piece that arrives twice counts as success but is neither written nor counted again; a
  // second count would make complete() wrong. A bad second copy has already been refused above.
  if (present_[index]) return std::nullopt;
  if (!file_.is_open()) return PieceError{"the partial file is closed", false};
  if (const int error = file_.write_at(data, index * metadata_.piece_size)) {
    return PieceError{"Failed to write piece " + std::to_string(index) + " of " + metadata_.filename + ": " +
                          errno_text(error),
                      false};
  }
  // Marked only after the write succeeded, so a piece whose write failed can be offered again.
  present_[index] = true;
  ++present_count_;
  // The disk takes the data as it comes, rather than all of it at the end.
  unflushed_ += data.size();
  // With pieces of 16 MiB, every fourth one written reaches the 64 MiB and starts a hand-over.
  if (unflushed_ >= kWritebackEvery) {
    file_.start_writeback();
    unflushed_ = 0;
  }
  return std::nullopt;
}

// `target` must be on the same file system as the partial file, as a rename cannot cross over. If
// the rename fails, both hidden files stay and a later open() can take them up.
p2p::Result<void> PartialShardFile::commit(const std::filesystem::path& target) {
  // An empty file has no pieces and is complete from the start.
  if (!complete()) {
    return p2p::make_error("Failed to write file: " + std::to_string(present_.size() - present_count_) +
                           " pieces are still missing");
  }
  if (!file_.is_open()) return p2p::make_error("Failed to write file: the partial file is closed");
  // The data goes to disk before the rename; otherwise a crash could leave the shard's name on
  // bytes that were never stored.
  if (const int error = file_.sync_data()) return p2p::make_error("Failed to write file: " + errno_text(error));
  file_.close();
  std::error_code ec;
  std::filesystem::rename(data_path_, target, ec);
  if (ec) return p2p::make_error("Failed to write file: " + ec.message());
  // The rename itself reaches the disk with the directory.
  platform::RandomAccessFile::sync_directory(target.parent_path());
  // The shard is already in place, so a failure to remove the metadata is not reported.
  std::filesystem::remove(meta_path_, ec);
  return p2p::ok_result();
}

// Files that do not exist are no problem, as removal errors are ignored; open() relies on this on
// a first download. The piece records are cleared too, since they described the removed data.
void PartialShardFile::discard() {
  file_.close();
  std::error_code ec;
  std::filesystem::remove(data_path_, ec);
  std::filesystem::remove(meta_path_, ec);
  std::fill(present_.begin(), present_.end(), false);
  present_count_ = 0;
}

}  // namespace corvane
