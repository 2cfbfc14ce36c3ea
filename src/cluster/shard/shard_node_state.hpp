#pragma once
// Everything a shard node keeps while it runs: its announcement and view of
// the cluster, the GGUF files it offers to other shard nodes (the seeding
// catalogue), the shard files it is fetching from them, and the tensor files
// it has ready for inference. The node's event loop owns one ShardNodeState
// and serialises every call; the record takes no locks.
//
// Console lines go to standard output ("[TORRENT]", "[TORRENT_QUERY]",
// "[TENSOR_LOAD]"), failures of a transfer to standard error.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/common/clock.hpp"
#include "cluster/discovery/dht_record.hpp"
#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/shard/partial_file.hpp"
#include "cluster/shard/piece_bytes.hpp"
#include "cluster/discovery/shard_announcement.hpp"
#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace corvane {

// One shard file being fetched from a peer. The event loop fills `metadata`
// from the peer's Metadata answer and stores the PieceData answers: in
// `piece_data` until the file is assembled, or, with `partial` set, each
// verified piece at its place in a partial file on disk, so that memory
// stays bounded whatever the file's size.
struct DownloadState {
  std::optional<p2p::PeerId> source_peer;
  std::string info_hash;  // equal to its key in ShardNodeState::downloads
  std::string filename;   // "shard-{id}.gguf"
  std::filesystem::path target_path;
  std::optional<TorrentMetadata> metadata;
  std::map<std::uint64_t, PieceBytes> piece_data;
  std::uint64_t received_count = 0;  // distinct pieces in piece_data
  // Free for the event loop, e.g. to count the pieces it has asked for; the
  // state's own operations never touch it.
  std::uint64_t requested_count = 0;
  // The partial file the pieces go to, when the download writes as it goes;
  // `received_count` then follows its verified pieces.
  std::shared_ptr<PartialShardFile> partial;

  // Stores a received piece once: a repeated index or, once the metadata is
  // known, an index past its last piece is refused, so that a peer cannot
  // make the node hold more pieces than the file has. Returns whether the
  // piece was stored.
  bool store_piece(std::uint64_t piece_index, PieceBytes data);
};

class ShardNodeState {
 public:
  // Primary shard files are "shard-0.gguf" to "shard-3.gguf".
  static constexpr std::uint32_t kPrimaryShardCount = 4;

  // Builds the node's announcement (no multiaddr yet) and its discovery table
  // for `cluster`, then catalogues the GGUF files of `shards_dir`, reporting
  // what it finds. Problems with the directory only leave the catalogue
  // short. Fails only when `total_shards` is 0, which gives no layer split.
  static p2p::Result<ShardNodeState> create(const p2p::PeerId& peer_id, std::uint32_t shard_id,
                                            std::uint32_t total_shards,
                                            std::uint32_t total_layers,
                                            std::string_view model_name, std::string_view cluster,
                                            std::filesystem::path shards_dir,
                                            const Clock& clock = system_clock());

  // The catalogue entry of one file, built from its name and size without
  // opening it; nothing when the file cannot be looked at or has no name.
  static std::optional<TorrentFileInfo> create_torrent_file_info(
      const std::filesystem::path& path);

  // Every catalogue entry, in key order: the answer to a ListFiles request.
  std::vector<const TorrentFileInfo*> get_torrent_file_list() const;

  // Opens a download of "shard-{shard_id}.gguf" from `source_peer` and
  // returns its info hash: the catalogue's for that name, else the SHA-256 of
  // the name alone. A download already open under that hash is left as it is.
  p2p::Result<std::string> start_download(std::uint32_t shard_id, const p2p::PeerId& source_peer);

  // Nothing while the download still lacks its metadata or pieces; the
  // written path once every piece has been verified and the file written
  // (the record is then removed, and a "shard-{N}.gguf" file becomes shard
  // N's tensor file); an error text when the download is unknown, a piece is
  // bad, the pieces fall short of the file size or the file cannot be
  // written. A failed download keeps its record, and verification failures
  // write nothing.
  p2p::Result<std::optional<std::filesystem::path>> check_download_complete(
      const std::string& info_hash);

  bool is_shard_loaded(std::uint32_t shard_id) const;
  // The registered tensor file of a shard, reported on the console.
  std::optional<std::filesystem::path> query_completed_tensor_file(std::uint32_t shard_id) const;
  // Registers "shard-{shard_id}.gguf" of the shards directory as the shard's
  // tensor file (the file is not read); an already registered shard keeps
  // its path. Fails when the file does not exist.
  p2p::Result<std::filesystem::path> load_shard_file(std::uint32_t shard_id);

  // Records a listen address; the first one ever reported is announced.
  void update_listen_addr(const p2p::Multiaddr& addr);
  DhtRecord create_announcement_record() const;
  // Ends one request; the announcement then carries the new load.
  void complete_request(bool success);
  // "Shard 1 (layers 8-16) | Requests: 2/4 active, 5/7 total"
  std::string get_status_string() const;

  ShardAnnouncement announcement;
  KademliaShardDiscovery discovery;
  std::vector<p2p::Multiaddr> listen_addrs;
  std::filesystem::path shards_dir;
  std::map<std::string, TorrentFileInfo> torrent_files;  // by info hash
  std::map<std::uint32_t, std::filesystem::path> tensor_files;
  std::map<std::string, DownloadState> downloads;  // by info hash
  p2p::PeerId peer_id;
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint32_t shard_id = 0;
  std::uint32_t active_requests = 0;
  // Free for the event loop, e.g. whether the announcement has been
  // published; the state's own operations never touch it.
  bool announced = false;

 private:
  // The end of a completed download: the lines, the tensor file, the record gone.
  p2p::Result<std::optional<std::filesystem::path>> finish_download(
      std::map<std::string, DownloadState>::iterator found, const std::string& identity);

  ShardNodeState(ShardAnnouncement announcement, KademliaShardDiscovery discovery,
                 std::filesystem::path shards_dir, p2p::PeerId peer_id, std::uint32_t shard_id);

  // Fills the catalogue from the shards directory.
  void scan_shards_dir();
};

// "shard-{id}.gguf"
std::string shard_file_name(std::uint32_t shard_id);

}  // namespace corvane
