#include "cluster/shard/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string hidden_base(const TorrentMetadata& metadata) {
  return "." + metadata.filename + "." + std::string(short_hash(metadata.info_hash)) + ".partial";
}

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes all of `data` at `offset`; the error number on failure.
int write_at(int fd, p2p::ByteView data, std::uint64_t offset) {
  const std::uint8_t* from = data.data();
  std::size_t length = data.size();
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, from, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    from += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Writes `text` to `path` through a temporary name, so that the file is
// either absent or whole.
p2p::Result<void> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return p2p::make_error(errno_text(errno));
  if (const int error = write_at(fd.get(), p2p::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0)) {
    ::unlink(temporary.c_str());
    return p2p::make_error(errno_text(error));
  }
  fd.reset();
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    ::unlink(temporary.c_str());
    return p2p::make_error(ec.message());
  }
  return p2p::ok_result();
}

std::optional<TorrentMetadata> read_metadata_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto metadata = torrent_metadata_from_json_value(value);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

}  // namespace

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
  const std::uint64_t needed =
      metadata.file_size / metadata.piece_size + (metadata.file_size % metadata.piece_size != 0 ? 1 : 0);
  if (metadata.pieces.size() != needed) {
    return p2p::make_error("a file of " + std::to_string(metadata.file_size) + " bytes in pieces of " +
                           std::to_string(metadata.piece_size) + " bytes has " + std::to_string(needed) +
                           " pieces, not " + std::to_string(metadata.pieces.size()));
  }
  return p2p::ok_result();
}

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

PartialShardFile::PartialShardFile(TorrentMetadata metadata, std::filesystem::path data, std::filesystem::path meta)
    : metadata_(std::move(metadata)),
      data_path_(std::move(data)),
      meta_path_(std::move(meta)),
      present_(metadata_.pieces.size(), false) {}

PartialShardFile::~PartialShardFile() = default;

p2p::Result<std::unique_ptr<PartialShardFile>> PartialShardFile::open(
    const std::filesystem::path& dir, const TorrentMetadata& metadata,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  if (auto layout = check_layout(metadata); !layout) return layout.error();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return p2p::make_error("Failed to create directory: " + ec.message());

  std::unique_ptr<PartialShardFile> file(
      new PartialShardFile(metadata, data_path(dir, metadata), meta_path(dir, metadata)));
  const std::optional<TorrentMetadata> previous = read_metadata_file(file->meta_path_);
  if (previous && *previous == metadata) {
    if (auto checked = file->check_existing(progress)) {
      file->resumed_ = true;
      return file;
    }
  }
  file->discard();
  if (auto fresh = file->create_fresh(); !fresh) return fresh.error();
  return file;
}

p2p::Result<void> PartialShardFile::create_fresh() {
  fd_.reset(::open(data_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd_.get() < 0) return p2p::make_error("Failed to create " + data_path_.string() + ": " + errno_text(errno));
  if (metadata_.file_size > 0) {
    int error = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(metadata_.file_size));
    // File systems without reservations still take a plain length.
    if (error == EOPNOTSUPP || error == EINVAL) {
      error = ::ftruncate(fd_.get(), static_cast<off_t>(metadata_.file_size)) == 0 ? 0 : errno;
    }
    if (error != 0) {
      discard();
      return p2p::make_error("Not enough disk space for " + metadata_.filename + " (" +
                             size_text(metadata_.file_size) + "): " + errno_text(error));
    }
  }
  if (auto written = write_whole(meta_path_, to_json_value(metadata_).dump()); !written) {
    discard();
    return p2p::make_error("Failed to write " + meta_path_.string() + ": " + written.error_message());
  }
  std::fill(present_.begin(), present_.end(), false);
  present_count_ = 0;
  return p2p::ok_result();
}

p2p::Result<void> PartialShardFile::check_existing(const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  fd_.reset(::open(data_path_.c_str(), O_RDWR | O_CLOEXEC));
  if (fd_.get() < 0) return p2p::make_error(errno_text(errno));
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != metadata_.file_size) {
    return p2p::make_error("the partial file has another size");
  }
  const std::uint64_t total = metadata_.pieces.size();
  std::vector<std::vector<std::uint8_t>> buffers(kCheckBatch);
  for (std::uint64_t first = 0; first < total; first += kCheckBatch) {
    const std::uint64_t end = std::min<std::uint64_t>(total, first + kCheckBatch);
    std::vector<p2p::ByteView> views;
    std::vector<std::uint64_t> indexes;
    for (std::uint64_t i = first; i < end; ++i) {
      auto& buffer = buffers[i - first];
      buffer.resize(piece_length(metadata_, i));
      if (!read_at(fd_.get(), buffer.data(), buffer.size(), i * metadata_.piece_size)) continue;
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
  if (present_[index]) return std::nullopt;
  if (fd_.get() < 0) return PieceError{"the partial file is closed", false};
  if (const int error = write_at(fd_.get(), data, index * metadata_.piece_size)) {
    return PieceError{"Failed to write piece " + std::to_string(index) + " of " + metadata_.filename + ": " +
                          errno_text(error),
                      false};
  }
  present_[index] = true;
  ++present_count_;
  return std::nullopt;
}

p2p::Result<void> PartialShardFile::commit(const std::filesystem::path& target) {
  if (!complete()) {
    return p2p::make_error("Failed to write file: " + std::to_string(present_.size() - present_count_) +
                           " pieces are still missing");
  }
  if (fd_.get() < 0) return p2p::make_error("Failed to write file: the partial file is closed");
  if (::fdatasync(fd_.get()) != 0) return p2p::make_error("Failed to write file: " + errno_text(errno));
  fd_.reset();
  std::error_code ec;
  std::filesystem::rename(data_path_, target, ec);
  if (ec) return p2p::make_error("Failed to write file: " + ec.message());
  committed_ = true;
  // The rename itself reaches the disk with the directory.
  platform::FileDescriptor dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  std::filesystem::remove(meta_path_, ec);
  return p2p::ok_result();
}

void PartialShardFile::discard() {
  fd_.reset();
  std::error_code ec;
  std::filesystem::remove(data_path_, ec);
  std::filesystem::remove(meta_path_, ec);
  std::fill(present_.begin(), present_.end(), false);
  present_count_ = 0;
}

}  // namespace corvane
