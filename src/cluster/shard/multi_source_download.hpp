#pragma once
// Fetches "shard-{id}.gguf" from every holder at once, without any network
// code: each source is asked for its file list and the file's metadata, the
// first metadata that arrives opens the partial file (resuming one a
// previous download left), and pieces are then spread over the sources that
// offer the same file. Each source has a window of pieces in flight that
// grows while it keeps answering and halves when it is slow; one that stops
// answering loses its pieces to the others, and one that sends a piece
// failing its hash is dropped for this file. The node's event loop carries
// the requests and answers, and calls tick() now and then for time-outs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/shard/partial_file.hpp"
#include "cluster/shard/shard_node_state.hpp"
#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

class MultiSourceDownload {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::size_t initial_window = 4;   // pieces in flight per source at first
    std::size_t max_window = 32;      // per source
    std::size_t max_in_flight = 48;   // over all sources: bounds the memory pieces take
    // A source with a piece out this long is taken as stalled.
    std::chrono::milliseconds piece_timeout{std::chrono::seconds(20)};
    // Requests that fail in a row before a source is given up.
    std::size_t max_failures = 3;
  };

  struct Request {
    p2p::PeerId to;
    TorrentMessage message;
  };
  // What happened to a source, for its reputation.
  struct Verdict {
    p2p::PeerId source;
    bool good = false;
    std::string reason;  // why it was dropped (empty for a good source)
  };
  struct Step {
    std::vector<Request> requests;
    std::optional<std::filesystem::path> written;  // set once the file is whole and in place
  };

  MultiSourceDownload(std::uint32_t shard_id, Settings settings);
  MultiSourceDownload(std::uint32_t shard_id) : MultiSourceDownload(shard_id, Settings{}) {}

  // Opens the node's download record (start_download) and asks `sources`.
  p2p::Result<Step> begin(ShardNodeState& state, const std::vector<p2p::PeerId>& sources, Clock::time_point now);
  // A holder found later joins.
  Step add_source(const p2p::PeerId& source, Clock::time_point now);

  // An answer, or a request that failed, from `from`. A failure of the
  // whole download (no source left, the disk) is an error; the partial file
  // stays when it can be resumed.
  p2p::Result<Step> on_response(ShardNodeState& state, const p2p::PeerId& from, TorrentMessage response,
                                Clock::time_point now);
  p2p::Result<Step> on_failure(ShardNodeState& state, const p2p::PeerId& from, const TorrentMessage& request,
                               const std::string& error, Clock::time_point now);
  // Takes pieces back from stalled sources and hands them to the others.
  p2p::Result<Step> tick(ShardNodeState& state, Clock::time_point now);

  // Gives up: the record goes, the partial file stays for a later resume.
  void abandon(ShardNodeState& state);

  // What the calls since the last take found out about sources, and the
  // console lines worth printing; taken after every call, failed or not.
  std::vector<Verdict> take_verdicts() { return std::exchange(verdicts_, {}); }
  std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

  const std::string& local_info_hash() const { return local_hash_; }
  std::uint32_t shard_id() const { return shard_id_; }
  bool has_source(const p2p::PeerId& peer) const { return sources_.contains(peer.to_base58()); }
  std::vector<p2p::PeerId> sources() const;
  std::size_t active_sources() const;
  std::uint64_t pieces_total() const;
  std::uint64_t pieces_present() const;
  // Pieces received from the network in this download (not those an old
  // partial file already held).
  std::uint64_t pieces_fetched() const { return fetched_; }
  std::uint64_t bytes_fetched() const { return bytes_fetched_; }

 private:
  enum class Phase { Listing, Metadata, Ready, Dropped };
  struct Source {
    explicit Source(p2p::PeerId id) : peer(std::move(id)) {}
    p2p::PeerId peer;
    Phase phase = Phase::Listing;
    std::size_t window = 0;
    std::map<std::uint64_t, Clock::time_point> outstanding;  // piece -> when asked
    std::size_t failures = 0;  // in a row
    std::size_t window_growth = 0;
    std::uint64_t received = 0;
  };

  Step ask(Source& source, Clock::time_point now);
  void fill(Step& step, Clock::time_point now);
  void take_back(Source& source);
  void drop(Source& source, const std::string& reason);
  p2p::Result<Step> adopt_metadata(ShardNodeState& state, Source& source, TorrentMetadata metadata,
                                   Clock::time_point now);
  p2p::Result<Step> on_piece(ShardNodeState& state, Source& source, torrent::PieceData piece, Clock::time_point now);
  p2p::Result<Step> finish_or_fill(ShardNodeState& state, Step step, Clock::time_point now);
  DownloadState* record(ShardNodeState& state);
  std::optional<std::uint64_t> next_piece();

  std::uint32_t shard_id_;
  Settings settings_;
  std::string local_hash_;
  std::string remote_hash_;  // the holders' name for the file
  std::shared_ptr<PartialShardFile> partial_;
  std::map<std::string, Source> sources_;  // by peer id text
  std::deque<std::uint64_t> retry_;        // pieces taken back, asked again first
  std::uint64_t cursor_ = 0;               // pieces below it were asked once
  std::set<std::uint64_t> in_flight_;
  std::uint64_t fetched_ = 0;
  std::uint64_t bytes_fetched_ = 0;
  std::vector<Verdict> verdicts_;
  std::vector<std::string> notes_;
};

}  // namespace corvane
