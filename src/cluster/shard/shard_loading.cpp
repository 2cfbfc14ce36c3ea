// The shard node's tensor files, its listen addresses and announcement, and
// its request counts.

#include <algorithm>
#include <system_error>

#include "cluster/common/console.hpp"
#include "cluster/common/file_checks.hpp"
#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_node_state.hpp"

namespace corvane {

namespace {

void say(const std::string& line) { write_console_line(ConsoleStream::Out, line); }

}  // namespace

// Looks at the table in memory and not at the disk: a file lying in shards_dir counts only once
// load_shard_file() has entered it.
bool ShardNodeState::is_shard_loaded(std::uint32_t shard) const {
  return tensor_files.count(shard) != 0;
}

// Reports what load_shard_file() entered earlier and loads nothing itself, so the answer can be
// empty although the file is already on disk.
std::optional<std::filesystem::path> ShardNodeState::query_completed_tensor_file(
    std::uint32_t shard) const {
  const std::string id = std::to_string(shard);
  const std::string identity =
      "[TORRENT_QUERY]   Local Peer ID: " + peer_id.to_base58() + " | Shard ID: " + id;
  const auto found = tensor_files.find(shard);
  if (found != tensor_files.end()) {
    say("[TORRENT_QUERY] \u2713 Querying completed tensor files for shard " + id + "...");
    say(identity);
    say("[TORRENT_QUERY]   \u2713 Found completed tensor file: " + found->second.string());
    say("[TORRENT_QUERY]   Status: Ready for parallel inference processing");
    return found->second;
  }
  say("[TORRENT_QUERY] \u26a0\ufe0f  Querying completed tensor files for shard " + id + "...");
  say(identity);
  say("[TORRENT_QUERY]   \u2717 No completed tensor file found for shard " + id);
  say("[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded");
  return std::nullopt;
}

// Loading means entering the path in tensor_files; the contents are not read here. A repeated call
// returns the entered path without looking at the disk again, and a failure leaves the table as it
// was.
p2p::Result<std::filesystem::path> ShardNodeState::load_shard_file(std::uint32_t shard) {
  const std::string id = std::to_string(shard);
  const std::string local = peer_id.to_base58();
  const auto found = tensor_files.find(shard);
  if (found != tensor_files.end()) {
    const std::string path = found->second.string();
    say("[TENSOR_LOAD] \u2713 Shard " + id + " already loaded from: " + path);
    say("[TENSOR_LOAD]   Local Peer ID: " + local + " | Shard ID: " + id + " | Path: " + path);
    say("[TENSOR_LOAD]   Status: Ready for parallel inference processing");
    return found->second;
  }

  const std::filesystem::path path = shards_dir / shard_file_name(shard);
  if (!has_readable_metadata(path)) {
    return p2p::make_error("Shard file not found: " + path.string());
  }
  // Anything but a regular file (or a size that cannot be read) counts as 0.
  std::error_code ec;
  std::uint64_t size = 0;
  if (std::filesystem::is_regular_file(path, ec)) {
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    // When file_size fails it returns the largest possible value, so the number is taken over only
    // while the error code is clear.
    if (!ec) size = static_cast<std::uint64_t>(bytes);
  }

  say("[TENSOR_LOAD] \U0001F4E6 Loading tensor file for shard " + id +
      " (next in queue for parallel inference)...");
  say("[TENSOR_LOAD]   Local Peer ID: " + local + " | Shard ID: " + id + " | Path: " +
      path.string());
  // A size of 0 stands for an empty file as well as for an unknown size, and neither gets a size
  // line.
  if (size != 0) say("[TENSOR_LOAD]   File size: " + size_text(size));
  say("[TENSOR_LOAD]   Status: Reading tensor file metadata...");
  say("[TENSOR_LOAD]   Progress: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588] 100%");
  say("[TENSOR_LOAD]   \u2713 Tensor file loaded successfully for shard " + id);
  say("[TENSOR_LOAD]   Local Peer ID: " + local + " | Shard ID: " + id +
      " | Ready for parallel inference");
  // From here on is_shard_loaded() is true for this shard, which is what the node's announce()
  // waits for.
  tensor_files.insert_or_assign(shard, path);
  return path;
}

// The first address reported stays the announced one. Reports of A, B and A again leave the list
// at A, B and the announcement at A. The list cannot be empty at front(), because a missing
// address has just been added.
void ShardNodeState::update_listen_addr(const p2p::Multiaddr& addr) {
  if (std::find(listen_addrs.begin(), listen_addrs.end(), addr) == listen_addrs.end()) {
    listen_addrs.push_back(addr);
  }
  announcement.multiaddr = listen_addrs.front().to_string();
}

DhtRecord ShardNodeState::create_announcement_record() const {
  return discovery.create_announcement_record(announcement);
}

void ShardNodeState::complete_request(bool success) {
  // The test keeps the unpaired call from taking the count below zero.
  if (active_requests > 0) --active_requests;
  if (success) ++successful_requests;
  // The announcement holds its own copy of the count, which would go on showing the old load
  // without this line.
  announcement.capabilities.active_requests = active_requests;
}

// Shard 1 with 2 requests running of 4 allowed, and 7 successes among 9 arrivals, reads "Shard 1
// (layers 8-15) | Requests: 2/4 active, 7/9 total" if its layers are 8 to 15.
std::string ShardNodeState::get_status_string() const {
  return "Shard " + std::to_string(shard_id) + " (layers " +
         std::to_string(announcement.layer_start) + "-" + std::to_string(announcement.layer_end) +
         ") | Requests: " + std::to_string(active_requests) + "/" +
         std::to_string(announcement.capabilities.max_concurrent) + " active, " +
         std::to_string(successful_requests) + "/" + std::to_string(total_requests) + " total";
}

}  // namespace corvane
