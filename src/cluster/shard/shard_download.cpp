// Fetching a shard file: opening a download record and, once every piece is
// in, verifying, assembling and writing the file.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include "cluster/common/console.hpp"
#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_node_state.hpp"

namespace corvane {

namespace {

constexpr const char* kCorruptedPieces =
    "Piece verification failed during assembly - corrupted pieces detected";

void say(const std::string& line) { write_console_line(ConsoleStream::Out, line); }
void complain(const std::string& line) { write_console_line(ConsoleStream::Err, line); }

std::string source_text(const std::optional<p2p::PeerId>& peer) {
  return peer ? "Some(PeerId(\"" + peer->to_base58() + "\"))" : "None";
}

// The shard id N of a file named "shard-{N}.gguf", N an unsigned 32-bit
// decimal number with an optional leading "+".
std::optional<std::uint32_t> shard_id_of_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "shard-";
  constexpr std::string_view kSuffix = ".gguf";
  if (name.size() < 11 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Writes the assembled pieces into a file beside `target` that then replaces
// it, so that a failed write never leaves a half-written shard under the
// shard's name.
p2p::Result<void> write_assembled(const std::filesystem::path& target,
                                  const std::vector<p2p::ByteView>& parts) {
  std::filesystem::path partial = target;
  partial += ".part";
  auto failed = [&](const std::string& error) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return p2p::make_error("Failed to write file: " + error);
  };
  auto system_error = [] { return std::error_code(errno, std::generic_category()).message(); };

  std::unique_ptr<std::FILE, FileClose> file(std::fopen(partial.c_str(), "wb"));
  if (!file) return failed(system_error());
  for (const p2p::ByteView& part : parts) {
    if (!part.empty() && std::fwrite(part.data(), 1, part.size(), file.get()) != part.size()) {
      return failed(system_error());
    }
  }
  if (std::fflush(file.get()) != 0) return failed(system_error());
  if (std::fclose(file.release()) != 0) return failed(system_error());
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return failed(ec.message());
  return p2p::ok_result();
}

}  // namespace

bool DownloadState::store_piece(std::uint64_t piece_index, PieceBytes data) {
  if (metadata && piece_index >= metadata->pieces.size()) return false;
  const bool inserted = piece_data.try_emplace(piece_index, std::move(data)).second;
  if (inserted) ++received_count;
  return inserted;
}

p2p::Result<std::string> ShardNodeState::start_download(std::uint32_t shard_id,
                                                         const p2p::PeerId& source_peer) {
  const std::string filename = shard_file_name(shard_id);
  const std::filesystem::path target_path = shards_dir / filename;

  std::optional<std::string> info_hash;
  for (const auto& [hash, info] : torrent_files) {
    if (info.filename == filename) {
      info_hash = info.info_hash;
      break;
    }
  }
  if (!info_hash) info_hash = sha256_hex(std::string_view(filename));

  if (downloads.count(*info_hash)) return *info_hash;

  DownloadState download;
  download.source_peer = source_peer;
  download.info_hash = *info_hash;
  download.filename = filename;
  download.target_path = target_path;
  downloads.emplace(*info_hash, std::move(download));

  say("[TORRENT] \U0001F4E5 Started download for shard " + std::to_string(shard_id) +
      " (info_hash: " + std::string(short_hash(*info_hash)) + ")");
  say("[TORRENT]   Target: " + target_path.string());
  say("[TORRENT]   Status: Requesting metadata from peer...");
  return *info_hash;
}

namespace {

std::string identity_line(const std::string& local, const DownloadState& download, const std::string& info_hash) {
  return "[TORRENT]   Local Peer ID: " + local + " | Source Peer ID: " + source_text(download.source_peer) +
         " | Info Hash: " + std::string(short_hash(info_hash));
}

// "Assembly progress" after positions 0, n/10, 2n/10, ... of n pieces, when
// there are more than ten.
void report_assembly(std::size_t n, std::size_t position) {
  if (n <= 10 || position % (n / 10) != 0) return;
  const std::size_t done = position + 1;
  say("[TORRENT]   Assembly progress: " + std::to_string(done * 100 / n) + "% (" + std::to_string(done) + "/" +
      std::to_string(n) + ")");
}

}  // namespace

p2p::Result<std::optional<std::filesystem::path>> ShardNodeState::check_download_complete(
    const std::string& info_hash) {
  using Outcome = std::optional<std::filesystem::path>;
  const auto found = downloads.find(info_hash);
  if (found == downloads.end()) return p2p::make_error("Download not found: " + info_hash);
  DownloadState& download = found->second;
  if (!download.metadata || download.received_count < download.metadata->pieces.size()) {
    return Outcome{};
  }
  if (download.partial && !download.partial->complete()) return Outcome{};
  const TorrentMetadata& metadata = *download.metadata;
  const std::size_t piece_count = metadata.pieces.size();

  const std::string identity = identity_line(peer_id.to_base58(), download, info_hash);
  say("[TORRENT] \u2713\u2713\u2713 All pieces downloaded, verifying hashes before assembly "
      "\u2713\u2713\u2713");
  say(identity);
  say("[TORRENT]   File: " + download.filename + " | Pieces: " +
      std::to_string(download.received_count) + "/" + std::to_string(piece_count));

  if (download.partial) {
    // Every piece was checked against its hash before it was written (or,
    // for a resumed download, when the partial file was looked through), and
    // each sits at its place: what is left is to make the file durable and
    // give it its name.
    say("[TORRENT] \u2713 All pieces verified, assembling file: " + download.filename);
    say(identity);
    say("[TORRENT]   File size: " + size_text(metadata.file_size) + " | Pieces: " + std::to_string(piece_count) +
        " pieces");
    say("[TORRENT]   Status: Sorting and concatenating pieces...");
    for (std::size_t position = 0; position < piece_count; ++position) report_assembly(piece_count, position);
    say("[TORRENT]   Status: Writing file to disk...");
    if (auto committed = download.partial->commit(download.target_path); !committed) return committed.error();
    download.partial.reset();
    return finish_download(found, identity);
  }

  // Hash every piece first, on all processors, then check them in order.
  std::vector<p2p::ByteView> views;
  views.reserve(download.piece_data.size());
  for (const auto& [index, data] : download.piece_data) views.emplace_back(data.data(), data.size());
  const std::vector<std::string> hashes = sha256_hex_all(views);

  std::uint64_t stored_bytes = 0;
  std::size_t hashed = 0;
  for (const auto& [index, data] : download.piece_data) {
    if (index >= piece_count) {
      complain("[TORRENT] \u2717 Invalid piece_index " + std::to_string(index) + " in download");
      return p2p::make_error(kCorruptedPieces);
    }
    const std::string& actual = hashes[hashed++];
    const std::string& expected = metadata.pieces[static_cast<std::size_t>(index)];
    if (actual != expected) {
      complain("[TORRENT] \u2717 Piece " + std::to_string(index) +
               " hash mismatch during assembly! Expected: " + std::string(short_hash(expected)) +
               ", Got: " + std::string(short_hash(actual)));
      return p2p::make_error(kCorruptedPieces);
    }
    stored_bytes += data.size();
  }
  // Pieces that all check out but add up to less than the file would make a
  // truncated shard; refuse it like a corrupted piece and keep the record.
  if (stored_bytes < metadata.file_size) {
    const std::string error = "Assembled pieces hold " + std::to_string(stored_bytes) +
                              " bytes, fewer than the file size of " +
                              std::to_string(metadata.file_size) + " bytes";
    complain("[TORRENT] \u2717 " + error);
    return p2p::make_error(error);
  }

  say("[TORRENT] \u2713 All pieces verified, assembling file: " + download.filename);
  say(identity);
  say("[TORRENT]   File size: " + size_text(metadata.file_size) +
      " | Pieces: " + std::to_string(download.piece_data.size()) + " pieces");
  say("[TORRENT]   Status: Sorting and concatenating pieces...");

  // The file is the pieces in index order, cut to the file size. It is
  // assembled as a list of views into the stored pieces and written from
  // there, so the node never holds a second copy of the whole file.
  std::vector<p2p::ByteView> parts;
  parts.reserve(download.piece_data.size());
  const std::size_t n = download.piece_data.size();
  std::uint64_t remaining = metadata.file_size;
  std::size_t position = 0;
  for (const auto& [index, data] : download.piece_data) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remaining));
    parts.emplace_back(data.data(), take);
    remaining -= take;
    report_assembly(n, position++);
  }

  say("[TORRENT]   Status: Writing file to disk...");
  std::error_code ec;
  const std::filesystem::path parent = download.target_path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return p2p::make_error("Failed to create directory: " + ec.message());
  }
  auto written = write_assembled(download.target_path, parts);
  if (!written) return written.error();
  parts.clear();
  return finish_download(found, identity);
}

p2p::Result<std::optional<std::filesystem::path>> ShardNodeState::finish_download(
    std::map<std::string, DownloadState>::iterator found, const std::string& identity) {
  DownloadState& download = found->second;
  const std::filesystem::path target_path = download.target_path;
  say("[TORRENT] \u2713\u2713\u2713 File saved successfully: " + target_path.string() +
      " \u2713\u2713\u2713");
  say(identity);

  if (const std::optional<std::uint32_t> shard = shard_id_of_file_name(download.filename)) {
    tensor_files.insert_or_assign(*shard, target_path);
    say("[TORRENT] \u2713 Tensor file registered for shard " + std::to_string(*shard) + ": " +
        target_path.string());
    say("[TORRENT]   Local Peer ID: " + peer_id.to_base58() + " | Shard ID: " +
        std::to_string(*shard) + " | Ready for parallel inference");
  }
  downloads.erase(found);
  return std::optional<std::filesystem::path>{target_path};
}

}  // namespace corvane
