#pragma once
// The seeding end of shard file transfers over torrent messages, without any
// network code: the seeder answers requests from the node's catalogue,
// reading pieces from disk as they are asked for (the fetching end is
// MultiSourceDownload). The node's event loop carries the messages.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/shard/shard_node_state.hpp"
#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

class ShardSeeder {
 public:
  // What the seeder offers: the catalogue's files and the directory they
  // are in. A copy, so that pieces can be read away from the event loop
  // while the node's records change.
  struct Catalogue {
    std::filesystem::path dir;
    std::map<std::string, TorrentFileInfo> files;  // by info hash
    static Catalogue of(const ShardNodeState& state) { return {state.shards_dir, state.torrent_files}; }
  };

  static constexpr std::uint64_t kDefaultPieceSize = 1024 * 1024;
  // Pieces are kept well inside what one message may carry.
  static constexpr std::uint64_t kMaxPieceSize = 8 * 1024 * 1024;

  // `piece_size` is clamped to 1 .. kMaxPieceSize.
  explicit ShardSeeder(std::uint64_t piece_size = kDefaultPieceSize);

  // The answer to a request, or nothing when it names a file or piece this
  // node does not offer (or is not a request at all); the caller then
  // leaves the request unanswered.
  // Safe to call from several threads at once.
  std::optional<TorrentMessage> answer(const Catalogue& catalogue, const TorrentMessage& request);
  std::optional<TorrentMessage> answer(const ShardNodeState& state, const TorrentMessage& request) {
    return answer(Catalogue::of(state), request);
  }

  // The metadata of a catalogued file: its pieces are hashed once, reading
  // the file a piece at a time, and remembered. A file is hashed by one
  // caller at a time; the others wait for its result.
  p2p::Result<TorrentMetadata> metadata_for(const Catalogue& catalogue, const std::string& info_hash);
  p2p::Result<TorrentMetadata> metadata_for(const ShardNodeState& state, const std::string& info_hash) {
    return metadata_for(Catalogue::of(state), info_hash);
  }

  std::uint64_t piece_size() const { return piece_size_; }

 private:
  std::optional<PieceBytes> read_piece(const Catalogue& catalogue,
                                                      const std::string& info_hash,
                                                      std::uint64_t piece_index);

  std::uint64_t piece_size_;
  std::mutex hashing_;  // held while a file is hashed
  std::mutex cache_;    // guards metadata_
  std::map<std::string, TorrentMetadata> metadata_;
};

}  // namespace corvane
