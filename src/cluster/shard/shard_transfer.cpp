/*
 * Answers torrent requests from catalogued files on disk. answer() picks the case by message type;
 * a piece request goes through read_piece(), which first needs the file's metadata from
 * metadata_for(). The first metadata or piece request for a file therefore pays for hashing all of
 * it, and later ones use the cached result. Of the two mutexes, hashing_ is held for the whole
 * read and cache_ only for short map accesses, so files already cached can be answered while
 * another is being hashed.
 */
#include "cluster/shard/shard_transfer.hpp"

#include <algorithm>
#include <fstream>

#include "cluster/shard/shard_hashing.hpp"

static_assert(corvane::ShardSeeder::kMaxPieceSize <= corvane::kMaxTorrentPieceBytes,
              "a piece must fit in one torrent message");

namespace corvane {

namespace {

// Joins several lambdas into one callable for std::visit, where overload resolution picks the one
// that fits the message held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The pointer leads into the caller's catalogue and is valid only as long as that catalogue is.
const TorrentFileInfo* catalogued(const ShardSeeder::Catalogue& catalogue, const std::string& info_hash) {
  const auto found = catalogue.files.find(info_hash);
  return found == catalogue.files.end() ? nullptr : &found->second;
}

}  // namespace

// The lower bound matters: the hashing loop advances by piece_size_, and a step of 0 would never
// reach the end of a file.
ShardSeeder::ShardSeeder(std::uint64_t piece_size)
    : piece_size_(std::clamp<std::uint64_t>(piece_size, 1, kMaxPieceSize)) {}

p2p::Result<TorrentMetadata> ShardSeeder::metadata_for(const Catalogue& catalogue, const std::string& info_hash) {
  const TorrentFileInfo* info = catalogued(catalogue, info_hash);
  if (!info) return p2p::make_error("not offered: " + info_hash);
  // Hands out a copy made under the lock, so no caller holds a reference into the shared map after
  // releasing it.
  auto cached = [&]() -> std::optional<TorrentMetadata> {
    std::lock_guard lock(cache_);
    const auto found = metadata_.find(info_hash);
    if (found == metadata_.end()) return std::nullopt;
    return found->second;
  };
  if (auto known = cached()) return *known;
  // Downloaders that ask at once wait for one hashing of the file.
  std::lock_guard hashing(hashing_);
  // Looked up again because another caller may have stored the metadata while this one waited for
  // hashing_. Without this, each waiter would hash the file anew.
  if (auto known = cached()) return *known;
  const std::filesystem::path path = catalogue.dir / info->filename;
  std::ifstream in(path, std::ios::binary);
  if (!in) return p2p::make_error("cannot open " + path.string());

  TorrentMetadata metadata;
  metadata.info_hash = info->info_hash;
  metadata.filename = info->filename;
  metadata.file_size = info->size;
  metadata.piece_size = piece_size_;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(piece_size_, info->size)));
  // With pieces of 4 bytes and a file of 10, the offsets 0, 4 and 8 give lengths 4, 4 and 2. An
  // empty file gets no pieces, so read_piece() refuses every index for it.
  for (std::uint64_t offset = 0; offset < info->size; offset += piece_size_) {
    const auto length = static_cast<std::size_t>(std::min(piece_size_, info->size - offset));
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(length));
    // A file that changed length since it was catalogued would be served
    // under a wrong hash; refuse it.
    if (static_cast<std::size_t>(in.gcount()) != length) {
      return p2p::make_error(path.string() + " is shorter than catalogued");
    }
    metadata.pieces.push_back(sha256_hex(p2p::ByteView(buffer.data(), length)));
  }
  // The loop stops at the catalogued size, so a file that has grown shows only by a further byte
  // being there to peek at.
  if (in.peek() != std::ifstream::traits_type::eof()) {
    return p2p::make_error(path.string() + " is longer than catalogued");
  }
  // Reached only when the whole file was hashed; a failed attempt caches nothing, and the next
  // request tries again. hashing_ is still held here, so code that takes both locks must take
  // hashing_ first to avoid a deadlock.
  std::lock_guard lock(cache_);
  metadata_.emplace(info_hash, metadata);
  return metadata;
}

std::optional<PieceBytes> ShardSeeder::read_piece(const Catalogue& catalogue, const std::string& info_hash,
                                                  std::uint64_t piece_index) {
  auto metadata = metadata_for(catalogue, info_hash);
  // The index check also keeps the arithmetic below in range: an index under the piece count gives
  // an offset under the file size. For 10 bytes in pieces of 4, index 2 reads 2 bytes at offset 8,
  // and index 3 is refused.
  if (!metadata || piece_index >= metadata->pieces.size()) return std::nullopt;
  const std::uint64_t offset = piece_index * metadata->piece_size;
  const auto length =
      static_cast<std::size_t>(std::min(metadata->piece_size, metadata->file_size - offset));
  std::ifstream in(catalogue.dir / metadata->filename, std::ios::binary);
  // seekg() also fails on a stream that did not open, so this one test covers a missing file as
  // well.
  if (!in.seekg(static_cast<std::streamoff>(offset))) return std::nullopt;
  PieceBytes data(length);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
  if (static_cast<std::size_t>(in.gcount()) != length) return std::nullopt;
  return data;
}

std::optional<TorrentMessage> ShardSeeder::answer(const Catalogue& catalogue, const TorrentMessage& request) {
  // The last lambda is a template, so the exact overloads win over it and it takes the remaining
  // message types. A new request type without its own lambda would still compile and go
  // unanswered.
  return std::visit(
      Overloaded{
          [&](const torrent::ListFiles&) -> std::optional<TorrentMessage> {
            torrent::FileList list;
            for (const auto& [hash, info] : catalogue.files) list.files.push_back(info);
            return TorrentMessage(std::move(list));
          },
          [&](const torrent::RequestMetadata& r) -> std::optional<TorrentMessage> {
            auto metadata = metadata_for(catalogue, r.info_hash);
            if (!metadata) return std::nullopt;
            return TorrentMessage(torrent::Metadata{std::move(*metadata)});
          },
          [&](const torrent::RequestPiece& r) -> std::optional<TorrentMessage> {
            auto data = read_piece(catalogue, r.info_hash, r.piece_index);
            if (!data) return std::nullopt;
            return TorrentMessage(torrent::PieceData{r.info_hash, r.piece_index, std::move(*data)});
          },
          [](const auto&) -> std::optional<TorrentMessage> { return std::nullopt; },
      },
      request);
}

}  // namespace corvane
