#pragma once
// Getting a shard file the node lacks from the nodes that hold it: the node
// says which shards it wants, discovery tells which peers hold them, and
// this runs one transfer per shard from all of them at once
// (MultiSourceDownload), holders found later joining it. A transfer whose
// every holder failed leaves its partial file to be resumed when the next
// lookup finds holders again. Whoever asked for the shard (the node's
// start-up, a LOAD_SHARD command) is told once the file is written and
// verified, or why it could not be fetched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/shard/shard_node_state.hpp"
#include "cluster/shard/multi_source_download.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane::shard_listener {

class ShardFetching {
 public:
  // Callers waiting for one shard; more are refused.
  static constexpr std::size_t kMaxWaitersPerShard = 64;
  // Holders remembered per shard.
  static constexpr std::size_t kMaxHoldersPerShard = 16;

  // Sends one torrent request to a holder (whose addresses are known).
  using Send = std::function<p2p::request_response::RequestId(const p2p::PeerId&, TorrentMessage)>;
  // Told the written file, or the reason the shard could not be fetched.
  using Done = std::function<void(const p2p::Result<std::filesystem::path>&)>;
  // Told how one holder did, for its reputation.
  using Rate = std::function<void(const p2p::PeerId&, bool succeeded, double elapsed_ms)>;
  // Told every file fetched, before the callers waiting for it.
  using Fetched = std::function<void(std::uint32_t shard_id, const std::filesystem::path&)>;

  ShardFetching(ShardNodeState& state, Send send, Rate rate, Fetched fetched, std::ostream& out, std::ostream& err);

  // Asks for the shard's file; `done` (may be empty) is told the outcome.
  // A lasting wish (the node's own shard) is kept through failures until
  // the file arrives; any other is given up once its callers were told that
  // it failed. False when too many callers already wait for it.
  bool want(std::uint32_t shard_id, Done done, bool lasting = false);
  bool wanted(std::uint32_t shard_id) const { return wants_.contains(shard_id); }
  std::vector<std::uint32_t> wanted_shards() const;
  bool fetching(std::uint32_t shard_id) const;

  // Holders of a shard that a lookup found (this node excluded by the
  // caller); starts a transfer when the shard is wanted and none runs.
  void offer_holders(std::uint32_t shard_id, const std::vector<p2p::PeerId>& holders);
  // A lookup for the shard ended. When no transfer runs and no untried
  // holder is left, the callers waiting for it are told that none was
  // found; the wish itself stays, for the next lookup round.
  void lookup_finished(std::uint32_t shard_id);

  // A torrent answer or failure; false when it is not one of ours.
  bool on_response(p2p::request_response::RequestId id, TorrentMessage response);
  bool on_failure(p2p::request_response::RequestId id, const std::string& error);

  // Time-outs of the transfers under way; called about once a second.
  void tick();

  // Fails every waiting caller with `reason` and forgets the transfers
  // (their partial files stay, to be resumed).
  void stop(const std::string& reason);

 private:
  struct Transfer {
    MultiSourceDownload download;
    std::chrono::steady_clock::time_point started;
    // Each request in flight: whom it went to and what it asked.
    std::map<p2p::request_response::RequestId, MultiSourceDownload::Request> outstanding;
    std::uint64_t last_reported_tenth = 0;
  };
  struct Want {
    bool lasting = false;
    std::vector<Done> waiters;
    std::vector<p2p::PeerId> holders;  // known, in the order found
    std::set<std::string> tried;       // dropped, or in a failed transfer, this lookup round
    std::optional<Transfer> transfer;
  };

  void start_next(std::uint32_t shard_id, Want& want);
  void send_all(std::uint32_t shard_id, Transfer& transfer, std::vector<MultiSourceDownload::Request> requests);
  // Follows up one call into a transfer: its verdicts and lines, then the
  // requests it wants sent, the file it wrote or the failure it met.
  void after(std::uint32_t shard_id, p2p::Result<MultiSourceDownload::Step> step);
  void fail_transfer(std::uint32_t shard_id, const std::string& error);
  void finish(std::uint32_t shard_id, const std::filesystem::path& written);
  // Tells the waiting callers that the shard could not be fetched, and
  // gives up a wish that is not lasting.
  void fail_waiters(std::uint32_t shard_id, const std::string& reason);
  void report_progress(std::uint32_t shard_id, Transfer& transfer);
  std::optional<std::uint32_t> shard_of(p2p::request_response::RequestId id) const;

  ShardNodeState& state_;
  Send send_;
  Rate rate_;
  Fetched fetched_;
  std::ostream& out_;
  std::ostream& err_;
  std::map<std::uint32_t, Want> wants_;
  std::map<p2p::request_response::RequestId, std::uint32_t> requests_;
};

}  // namespace corvane::shard_listener
