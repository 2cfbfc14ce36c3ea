/*
 * Builds a shard node's state and fills its seeding catalogue from disk. create() makes the
 * announcement first, as that is the step whose failure it returns, then the discovery table, and
 * runs the directory scan on the finished object. The scan tries the four primary names, then
 * walks the directory for other .gguf files, and turns each into an entry through
 * create_torrent_file_info(). Entries are keyed by info hash, which is also what the duplicate
 * check goes by.
 */
#include "cluster/shard/shard_node_state.hpp"

#include <system_error>

#include "cluster/common/console.hpp"
#include "cluster/common/file_checks.hpp"
#include "cluster/shard/shard_hashing.hpp"
#include "cluster/common/utf8.hpp"

namespace corvane {

namespace {

void say(const std::string& line) { write_console_line(ConsoleStream::Out, line); }

// The name a path ends in, the way a path's last component is understood:
// a trailing separator or "." does not count, ".." and a bare root have none.
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  // A trailing separator leaves filename() empty, so the name comes from the parent: "dir/a.gguf/"
  // gives "a.gguf". For "a/../" the same step gives "..", which is refused below.
  if (name.empty() || name == ".") name = path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Compares whole generated names, so "shard-3.gguf" matches, while "shard-4.gguf" and
// "shard-03.gguf" do not and count as additional files.
bool is_primary_shard_name(const std::string& name) {
  for (std::uint32_t i = 0; i < ShardNodeState::kPrimaryShardCount; ++i) {
    if (name == shard_file_name(i)) return true;
  }
  return false;
}

// The character takes several bytes in UTF-8, so the rule is appended piece by piece; a
// std::string filled with a repeated char could not hold it.
const std::string kRule = [] {
  std::string rule = "[TORRENT] ";
  for (int i = 0; i < 75; ++i) rule += "\u2550";
  return rule;
}();

}  // namespace

std::string shard_file_name(std::uint32_t shard_id) {
  return "shard-" + std::to_string(shard_id) + ".gguf";
}

// The parameters hide the members of the same name, so each std::move takes from the parameter.
// The maps and counters keep the defaults given in the class.
ShardNodeState::ShardNodeState(ShardAnnouncement announcement, KademliaShardDiscovery discovery,
                               std::filesystem::path shards_dir, p2p::PeerId peer_id,
                               std::uint32_t shard_id)
    : announcement(std::move(announcement)),
      discovery(std::move(discovery)),
      shards_dir(std::move(shards_dir)),
      peer_id(std::move(peer_id)),
      shard_id(shard_id) {}

p2p::Result<ShardNodeState> ShardNodeState::create(const p2p::PeerId& peer_id,
                                                   std::uint32_t shard_id,
                                                   std::uint32_t total_shards,
                                                   std::uint32_t total_layers,
                                                   std::string_view model_name,
                                                   std::string_view cluster,
                                                   std::filesystem::path shards_dir,
                                                   const Clock& clock) {
  auto announcement = ShardAnnouncement::create(peer_id.to_base58(), shard_id, total_shards,
                                                total_layers, "", model_name, clock);
  if (!announcement) return announcement.error();
  ShardNodeState state(std::move(*announcement),
                       KademliaShardDiscovery::with_expected_shards(std::string(cluster),
                                                                    total_shards, clock),
                       std::move(shards_dir), peer_id, shard_id);
  // The scan needs shards_dir in place and adds to this object's torrent_files, so it follows
  // construction. It returns no result, so create() succeeds even when the directory is missing.
  state.scan_shards_dir();
  return state;
}

std::optional<TorrentFileInfo> ShardNodeState::create_torrent_file_info(
    const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a file that vanishes or cannot be examined yield no entry
  // instead of an exception. Symbolic links are followed, so a link to a regular file is accepted.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  // Only a regular file has contents that can be served piece by piece.
  if (!std::filesystem::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const std::optional<std::filesystem::path> name = last_component(path);
  if (!name) return std::nullopt;

  TorrentFileInfo info;
  info.filename = decode_utf8_lossy(name->string());
  info.size = static_cast<std::uint64_t>(size);
  // Hashes the decoded name, the same text the entry carries, together with the size. The contents
  // play no part: an edit that keeps name and size keeps the hash.
  info.info_hash = catalogue_info_hash(info.filename, info.size);
  return info;
}

// The pointers lead into torrent_files. Inserting other entries leaves them valid, as a std::map
// does not move its nodes, but they dangle once their entry is erased or the state is destroyed.
std::vector<const TorrentFileInfo*> ShardNodeState::get_torrent_file_list() const {
  std::vector<const TorrentFileInfo*> list;
  list.reserve(torrent_files.size());
  for (const auto& [hash, info] : torrent_files) list.push_back(&info);
  return list;
}

void ShardNodeState::scan_shards_dir() {
  if (!has_readable_metadata(shards_dir)) {
    say("[TORRENT] Shards directory does not exist: " + shards_dir.string());
    return;
  }

  std::uint32_t primary = 0;
  for (std::uint32_t i = 0; i < kPrimaryShardCount; ++i) {
    const std::filesystem::path path = shards_dir / shard_file_name(i);
    if (!has_readable_metadata(path)) {
      say("[TORRENT] \u26a0\ufe0f  Primary shard file not found: " + path.string());
      continue;
    }
    std::optional<TorrentFileInfo> info = create_torrent_file_info(path);
    // Something that exists but is not a regular file, such as a directory named "shard-0.gguf",
    // is passed over without a console line and is not counted.
    if (!info) continue;
    say("[TORRENT] \u2713 Seeding primary shard: " + info->filename + " (hash: " +
        std::string(short_hash(info->info_hash)) + ")");
    // The key is copied out because the same call moves the whole entry, its hash included, into
    // the map.
    std::string key = info->info_hash;
    torrent_files.insert_or_assign(std::move(key), std::move(*info));
    ++primary;
  }

  std::error_code ec;
  std::filesystem::directory_iterator entries(shards_dir, ec);
  // Primary files catalogued above stay in place when the directory cannot be listed; only the
  // second pass and the summary are skipped.
  if (ec) {
    write_console_line(ConsoleStream::Err,
                       "[TORRENT] Failed to scan shards directory: " + ec.message());
    return;
  }
  std::uint32_t additional = 0;
  // increment(ec) is used because ++ would throw on a read error. A failure part-way ends the
  // walk, and the files found so far are kept and summarised.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = entries->path();
    std::error_code file_ec;
    if (!std::filesystem::is_regular_file(path, file_ec)) continue;
    if (path.extension() != ".gguf") continue;
    // The first pass has dealt with these names, so a primary file it could not catalogue is not
    // tried again or counted as additional.
    if (is_primary_shard_name(path.filename().string())) continue;
    std::optional<TorrentFileInfo> info = create_torrent_file_info(path);
    // A file whose hash is already catalogued is neither reported nor counted, so `additional`
    // equals the number of entries this loop adds.
    if (!info || torrent_files.count(info->info_hash)) continue;
    say("[TORRENT] Found additional GGUF file to seed: " + info->filename + " (hash: " +
        std::string(short_hash(info->info_hash)) + ")");
    std::string key = info->info_hash;
    torrent_files.emplace(std::move(key), std::move(*info));
    ++additional;
  }

  say(kRule);
  say("[TORRENT] Torrent seeding complete:");
  say("[TORRENT]   Primary shards (0-3): " + std::to_string(primary) + "/4 seeded");
  say("[TORRENT]   Additional files: " + std::to_string(additional) + " seeded");
  // The total is the map's size, not a sum of the counters. With shards 0 and 2 and one other
  // file, each under its own hash, the three lines show 2/4, 1 and 3.
  say("[TORRENT]   Total files available for seeding: " + std::to_string(torrent_files.size()));
  say(kRule);
}

}  // namespace corvane
