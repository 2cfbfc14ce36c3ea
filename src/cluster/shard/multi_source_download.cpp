/*
 * Runs the download as a state machine: calls return a Step holding the requests to send. A source
 * moves from Listing to Metadata to Ready, or to Dropped, which is final. on_response, on_failure
 * and tick update the sources and then go through finish_or_fill, which ends the download or hands
 * out more pieces. A piece goes from cursor_ or retry_ into a source's outstanding map, and from
 * there into the partial file or back to retry_. begin must come first, because it sets the key of
 * the node's download record.
 */
#include "cluster/shard/multi_source_download.hpp"

#include <algorithm>

#include "cluster/shard/shard_hashing.hpp"

namespace corvane {

MultiSourceDownload::MultiSourceDownload(std::uint32_t shard_id, Settings settings)
    : shard_id_(shard_id), settings_(settings) {
  // A window or total of zero would keep fill() from asking for anything. The initial window is
  // raised first because the maximum is then raised to it: initial 40 with maximum 32 gives 40 for
  // both.
  settings_.initial_window = std::max<std::size_t>(settings_.initial_window, 1);
  settings_.max_window = std::max(settings_.max_window, settings_.initial_window);
  settings_.max_in_flight = std::max<std::size_t>(settings_.max_in_flight, 1);
  settings_.max_failures = std::max<std::size_t>(settings_.max_failures, 1);
}

// Looked up afresh on each call; null once the record is gone, which the callers take as the end
// of the download.
DownloadState* MultiSourceDownload::record(ShardNodeState& state) {
  auto it = state.downloads.find(local_hash_);
  return it == state.downloads.end() ? nullptr : &it->second;
}

std::size_t MultiSourceDownload::active_sources() const {
  return static_cast<std::size_t>(std::count_if(sources_.begin(), sources_.end(),
                                                [](const auto& s) { return s.second.phase == Phase::Ready; }));
}

// Includes dropped sources, since they stay in the map; active_sources() counts only the ready
// ones.
std::vector<p2p::PeerId> MultiSourceDownload::sources() const {
  std::vector<p2p::PeerId> out;
  for (const auto& [id, source] : sources_) out.push_back(source.peer);
  return out;
}

// Zero until the first metadata has opened the partial file, and again after abandon().
std::uint64_t MultiSourceDownload::pieces_total() const { return partial_ ? partial_->present().size() : 0; }
std::uint64_t MultiSourceDownload::pieces_present() const { return partial_ ? partial_->present_count() : 0; }

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::begin(ShardNodeState& state,
                                                                   const std::vector<p2p::PeerId>& sources,
                                                                   Clock::time_point now) {
  if (sources.empty()) return p2p::make_error("No holder to fetch shard " + std::to_string(shard_id_) + " from");
  // The record is opened under the first source only; the others are known to this class alone.
  auto hash = state.start_download(shard_id_, sources.front());
  if (!hash) return hash.error();
  local_hash_ = *hash;
  Step step;
  for (const p2p::PeerId& source : sources) {
    Step more = add_source(source, now);
    for (Request& r : more.requests) step.requests.push_back(std::move(r));
  }
  return step;
}

MultiSourceDownload::Step MultiSourceDownload::add_source(const p2p::PeerId& peer, Clock::time_point now) {
  auto [it, fresh] = sources_.try_emplace(peer.to_base58(), peer);
  // A source already known gets no second question, so duplicates in the list are harmless and a
  // dropped source cannot rejoin.
  if (!fresh) return {};
  return ask(it->second, now);
}

// The first question to a new source: its file list, or, once the holders'
// name for the file is known, the file's metadata straight away.
MultiSourceDownload::Step MultiSourceDownload::ask(Source& source, Clock::time_point) {
  Step step;
  if (remote_hash_.empty()) {
    source.phase = Phase::Listing;
    step.requests.push_back({source.peer, TorrentMessage(torrent::ListFiles{})});
  } else {
    source.phase = Phase::Metadata;
    step.requests.push_back({source.peer, TorrentMessage(torrent::RequestMetadata{remote_hash_})});
  }
  return step;
}

// Picks the next piece to ask for, retries before new ones. The caller must have checked partial_
// and must enter the piece in an outstanding map, or it is lost to later calls.
std::optional<std::uint64_t> MultiSourceDownload::next_piece() {
  const std::vector<bool>& present = partial_->present();
  auto outstanding_anywhere = [&](std::uint64_t piece) {
    return std::any_of(sources_.begin(), sources_.end(),
                       [&](const auto& s) { return s.second.outstanding.contains(piece); });
  };
  while (!retry_.empty()) {
    const std::uint64_t piece = retry_.front();
    retry_.pop_front();
    // A queued piece may have arrived late from its first source, or be out with another one
    // already; such entries are simply discarded.
    if (!present[piece] && !outstanding_anywhere(piece)) return piece;
  }
  while (cursor_ < present.size()) {
    const std::uint64_t piece = cursor_++;
    // Steps over pieces a resumed file already holds: with 0 and 1 present, the first call returns
    // 2 and leaves the cursor at 3.
    if (!present[piece]) return piece;
  }
  return std::nullopt;
}

// Hands out pieces one at a time to the ready sources in turn, while a
// source has room in its window and the total stays under its bound.
void MultiSourceDownload::fill(Step& step, Clock::time_point now) {
  if (!partial_) return;
  std::size_t in_flight = 0;
  for (const auto& [id, s] : sources_) in_flight += s.outstanding.size();
  // Ends when a whole round hands out nothing. Two ready sources with windows of 32 and a total
  // bound of 48 get 24 pieces each.
  for (bool progress = true; progress && in_flight < settings_.max_in_flight;) {
    progress = false;
    for (auto& [id, source] : sources_) {
      if (source.phase != Phase::Ready || source.outstanding.size() >= source.window) continue;
      if (in_flight >= settings_.max_in_flight) break;
      const std::optional<std::uint64_t> piece = next_piece();
      // No piece for this source means none for the others either, so the round need not go on.
      if (!piece) return;
      source.outstanding.emplace(*piece, now);
      step.requests.push_back({source.peer, TorrentMessage(torrent::RequestPiece{remote_hash_, *piece})});
      ++in_flight;
      progress = true;
    }
  }
}

void MultiSourceDownload::take_back(Source& source) {
  // Only the bookkeeping changes: an answer still on its way is accepted by on_piece() if the
  // source stays ready, and next_piece() then skips the queued copy.
  for (const auto& [piece, asked] : source.outstanding) retry_.push_back(piece);
  source.outstanding.clear();
}

// For a source at fault: it leaves a bad verdict. Holders that merely lack the file are set to
// Dropped directly, without one. The entry stays in sources_, so callers may drop while iterating
// or holding a reference.
void MultiSourceDownload::drop(Source& source, const std::string& reason) {
  if (source.phase == Phase::Dropped) return;
  take_back(source);
  source.phase = Phase::Dropped;
  verdicts_.push_back({source.peer, false, reason});
  notes_.push_back("[TORRENT] ✗ Source " + source.peer.to_base58() + " dropped for " +
                       shard_file_name(shard_id_) + ": " + reason);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::on_response(ShardNodeState& state,
                                                                         const p2p::PeerId& from,
                                                                         TorrentMessage response,
                                                                         Clock::time_point now) {
  auto it = sources_.find(from.to_base58());
  if (it == sources_.end() || it->second.phase == Phase::Dropped || !record(state)) return Step{};
  Source& source = it->second;
  // Any answer ends the row of failures, so only failures with no answer between them add up.
  source.failures = 0;
  const std::string filename = shard_file_name(shard_id_);

  if (auto* list = std::get_if<torrent::FileList>(&response)) {
    // A second or late list is ignored without blame.
    if (source.phase != Phase::Listing) return Step{};
    Step step;
    auto offered = std::find_if(list->files.begin(), list->files.end(),
                                [&](const TorrentFileInfo& f) { return f.filename == filename; });
    if (offered == list->files.end()) {
      source.phase = Phase::Dropped;
      notes_.push_back("[TORRENT] Holder " + from.to_base58() + " does not offer " + filename);
    } else if (!remote_hash_.empty() && offered->info_hash != remote_hash_) {
      source.phase = Phase::Dropped;
      notes_.push_back("[TORRENT] Holder " + from.to_base58() + " offers another " + filename);
    } else {
      // The first holder that offers the file fixes the hash; later lists must match it, and
      // sources added from now on skip the listing.
      remote_hash_ = offered->info_hash;
      source.phase = Phase::Metadata;
      step.requests.push_back({source.peer, TorrentMessage(torrent::RequestMetadata{remote_hash_})});
    }
    return finish_or_fill(state, std::move(step), now);
  }
  if (auto* answer = std::get_if<torrent::Metadata>(&response)) {
    if (source.phase != Phase::Metadata) return Step{};
    if (answer->metadata.info_hash != remote_hash_ || answer->metadata.filename != filename) {
      Step step;
      drop(source, "metadata for another file (" + answer->metadata.filename + ")");
      return finish_or_fill(state, std::move(step), now);
    }
    return adopt_metadata(state, source, std::move(answer->metadata), now);
  }
  if (auto* piece = std::get_if<torrent::PieceData>(&response)) {
    return on_piece(state, source, std::move(*piece), now);
  }
  Step step;
  drop(source, "an answer of the wrong kind");
  return finish_or_fill(state, std::move(step), now);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::adopt_metadata(ShardNodeState& state, Source& source,
                                                                            TorrentMetadata metadata,
                                                                            Clock::time_point now) {
  Step step;
  // Checked before anything is opened, so a malformed layout costs one source and not the
  // download.
  if (auto layout = PartialShardFile::check_layout(metadata); !layout) {
    drop(source, "metadata that does not add up: " + layout.error_message());
    return finish_or_fill(state, std::move(step), now);
  }
  if (!partial_) {
    auto opened = PartialShardFile::open(state.shards_dir, metadata);
    // Failing to open the local file is no source's fault, so it ends the whole download.
    if (!opened) return opened.error();
    partial_ = std::move(*opened);
    DownloadState& download = *record(state);
    download.metadata = metadata;
    // The record and this object share one partial file; abandon() has to release both.
    download.partial = partial_;
    download.received_count = partial_->present_count();
    if (partial_->resumed()) {
      notes_.push_back("[TORRENT] Resuming " + metadata.filename + ": " +
                           std::to_string(partial_->present_count()) + "/" +
                           std::to_string(metadata.pieces.size()) + " pieces already on disk and verified");
    }
  } else if (metadata != partial_->metadata()) {
    // Same name and size, other content: not this download's file.
    source.phase = Phase::Dropped;
    notes_.push_back("[TORRENT] Holder " + source.peer.to_base58() + " offers other content as " +
                         metadata.filename);
    return finish_or_fill(state, std::move(step), now);
  }
  source.phase = Phase::Ready;
  source.window = settings_.initial_window;
  // A resumed file may be complete already, in which case this finishes without asking for a
  // piece.
  return finish_or_fill(state, std::move(step), now);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::on_piece(ShardNodeState& state, Source& source,
                                                                      torrent::PieceData piece,
                                                                      Clock::time_point now) {
  Step step;
  if (source.phase != Phase::Ready || !partial_ || piece.info_hash != remote_hash_) {
    drop(source, "a piece that was not asked for");
    return finish_or_fill(state, std::move(step), now);
  }
  // Erased before the write, so that a bad piece is not queued a second time when drop() takes
  // back the rest. False for a late piece that was already taken back; it is still written.
  const bool asked = source.outstanding.erase(piece.piece_index) > 0;
  const p2p::ByteView data(piece.data.data(), piece.data.size());
  if (auto error = partial_->write_piece(piece.piece_index, data)) {
    // An error that is not about the piece's content concerns the local file, and another source
    // would not help.
    if (!error->bad_piece) return p2p::make_error(error->message);
    // The index comes from the peer, and next_piece() indexes the present list with it unchecked.
    if (piece.piece_index < partial_->present().size()) retry_.push_back(piece.piece_index);
    drop(source, "it sent a bad piece: " + error->message);
    return finish_or_fill(state, std::move(step), now);
  }
  if (asked) {
    ++source.received;
    // The window grows by one after a full window of asked pieces: from 4 it takes 4 pieces to
    // reach 5, then 5 more to reach 6.
    if (++source.window_growth >= source.window) {
      source.window = std::min(settings_.max_window, source.window + 1);
      source.window_growth = 0;
    }
  }
  ++fetched_;
  bytes_fetched_ += data.size();
  record(state)->received_count = partial_->present_count();
  return finish_or_fill(state, std::move(step), now);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::on_failure(ShardNodeState& state,
                                                                        const p2p::PeerId& from,
                                                                        const TorrentMessage& request,
                                                                        const std::string& error,
                                                                        Clock::time_point now) {
  auto it = sources_.find(from.to_base58());
  if (it == sources_.end() || it->second.phase == Phase::Dropped || !record(state)) return Step{};
  Source& source = it->second;
  Step step;
  if (const auto* asked = std::get_if<torrent::RequestPiece>(&request)) {
    // tick() may have taken the piece back before the failure arrived; then it is queued already.
    if (source.outstanding.erase(asked->piece_index) > 0) retry_.push_back(asked->piece_index);
    // Halves with a floor of one, so 4 goes to 2, then 1, and the source can still prove itself.
    source.window = std::max<std::size_t>(1, source.window / 2);
    if (++source.failures >= settings_.max_failures) drop(source, "it stopped answering (" + error + ")");
  } else {
    // No file list or metadata: this source cannot serve the file.
    drop(source, "no answer about the file (" + error + ")");
  }
  return finish_or_fill(state, std::move(step), now);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::tick(ShardNodeState& state, Clock::time_point now) {
  if (!record(state)) return Step{};
  Step step;
  for (auto& [id, source] : sources_) {
    if (source.phase != Phase::Ready || source.outstanding.empty()) continue;
    // One overdue piece is enough to take back all of them: with a 20 s time-out, pieces asked at
    // 0 s and 19 s both go at 20 s.
    const bool stalled = std::any_of(source.outstanding.begin(), source.outstanding.end(),
                                     [&](const auto& o) { return now - o.second >= settings_.piece_timeout; });
    if (!stalled) continue;
    if (++source.failures >= settings_.max_failures) {
      drop(source, "it stopped answering");
      continue;
    }
    // Must come before take_back(), which empties the map being counted.
    notes_.push_back("[TORRENT] Source " + source.peer.to_base58() + " is slow: its " +
                         std::to_string(source.outstanding.size()) + " pieces go to the others");
    take_back(source);
    // The source stays ready with room for one piece; each further stall without an answer counts
    // towards max_failures.
    source.window = 1;
  }
  return finish_or_fill(state, std::move(step), now);
}

p2p::Result<MultiSourceDownload::Step> MultiSourceDownload::finish_or_fill(ShardNodeState& state, Step step,
                                                                            Clock::time_point now) {
  // Completion is tested before the sources, so a download whose last source was just dropped
  // still succeeds if the file is whole.
  if (partial_ && partial_->complete()) {
    auto checked = state.check_download_complete(local_hash_);
    if (!checked) return checked.error();
    if (*checked) {
      step.written = std::move(**checked);
      for (auto& [id, source] : sources_) {
        // Credit goes only to sources that delivered a piece they were asked for.
        if (source.phase != Phase::Dropped && source.received > 0) verdicts_.push_back({source.peer, true, {}});
      }
      return step;
    }
  }
  fill(step, now);
  // Sources still listing or sending metadata count as left, so the download waits for them even
  // when no piece can be asked.
  const bool anyone_left = std::any_of(sources_.begin(), sources_.end(),
                                       [](const auto& s) { return s.second.phase != Phase::Dropped; });
  if (!anyone_left) {
    std::string last;
    // Stays empty when no verdict is waiting, for instance when the holders just did not offer the
    // file.
    for (const Verdict& v : verdicts_) last = v.reason;
    return p2p::make_error("No holder can send " + shard_file_name(shard_id_) + " any more" +
                           (last.empty() ? std::string() : " (last: " + last + ")"));
  }
  return step;
}

void MultiSourceDownload::abandon(ShardNodeState& state) {
  // Both references to the partial file are let go. With the record erased, late answers, failures
  // and ticks return an empty Step.
  if (DownloadState* download = record(state)) download->partial.reset();
  state.downloads.erase(local_hash_);
  partial_.reset();
}

}  // namespace corvane
