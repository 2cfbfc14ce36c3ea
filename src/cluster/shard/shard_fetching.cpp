/*
 * Keeps one wish per shard in wants_, with at most one transfer each, and drives it by the
 * answers, failures and ticks handed in. A wish waits until offer_holders names peers; start_next
 * then opens a transfer from the untried ones and send_all sends its requests. Every later event
 * passes through after, which sends more requests or ends the transfer through finish or
 * fail_transfer. Each request in flight is recorded twice, in requests_ (id to shard) and in the
 * transfer's outstanding map (what was asked), and both entries must go together. Nothing here
 * locks, so calls must not overlap.
 */
#include "cluster/shard/shard_fetching.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "cluster/node/role_process.hpp"

namespace corvane::shard_listener {

namespace rr = p2p::request_response;

namespace {

// The steady clock keeps durations from going negative when the system time is changed.
double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ShardFetching::ShardFetching(ShardNodeState& state, Send send, Rate rate, Fetched fetched, std::ostream& out,
                             std::ostream& err)
    : state_(state), send_(std::move(send)), rate_(std::move(rate)), fetched_(std::move(fetched)), out_(out),
      err_(err) {}

bool ShardFetching::want(std::uint32_t shard_id, Done done, bool lasting) {
  Want& want = wants_[shard_id];
  // Once lasting, a wish stays lasting: a later call with the default false does not downgrade it.
  want.lasting = want.lasting || lasting;
  if (done) {
    if (want.waiters.size() >= kMaxWaitersPerShard) return false;
    want.waiters.push_back(std::move(done));
  }
  // A new wish has no holders yet, so this does nothing until offer_holders supplies some. If a
  // transfer already runs, the caller simply shares its outcome.
  if (!want.transfer) start_next(shard_id, want);
  return true;
}

std::vector<std::uint32_t> ShardFetching::wanted_shards() const {
  std::vector<std::uint32_t> shards;
  for (const auto& [shard, want] : wants_) shards.push_back(shard);
  return shards;
}

bool ShardFetching::fetching(std::uint32_t shard_id) const {
  auto it = wants_.find(shard_id);
  return it != wants_.end() && it->second.transfer.has_value();
}

void ShardFetching::offer_holders(std::uint32_t shard_id, const std::vector<p2p::PeerId>& holders) {
  auto it = wants_.find(shard_id);
  if (it == wants_.end()) return;
  Want& want = it->second;
  for (const p2p::PeerId& holder : holders) {
    // Checked before each addition, so the list stops at kMaxHoldersPerShard and the rest of the
    // offer is dropped.
    if (want.holders.size() >= kMaxHoldersPerShard) break;
    if (std::find(want.holders.begin(), want.holders.end(), holder) == want.holders.end()) {
      want.holders.push_back(holder);
      if (want.transfer && !want.tried.contains(holder.to_base58())) {
        // A holder found while the transfer runs joins it.
        auto joined = want.transfer->download.add_source(holder, std::chrono::steady_clock::now());
        send_all(shard_id, *want.transfer, std::move(joined.requests));
      }
    }
  }
  if (!want.transfer) start_next(shard_id, want);
}

void ShardFetching::lookup_finished(std::uint32_t shard_id) {
  auto it = wants_.find(shard_id);
  if (it == wants_.end()) return;
  Want& want = it->second;
  if (want.transfer) return;
  const bool untried = std::any_of(want.holders.begin(), want.holders.end(),
                                   [&](const p2p::PeerId& h) { return !want.tried.contains(h.to_base58()); });
  // Untried holders without a transfer can remain when an earlier begin failed; they get another
  // attempt before anyone is told of a failure.
  if (untried) return start_next(shard_id, want);
  // The next round may find the same holders working again.
  const bool none_found = want.holders.empty();
  // none_found had to be read before this point, since an emptied list would make every failure
  // read as "no holder found".
  want.tried.clear();
  want.holders.clear();
  fail_waiters(shard_id, none_found ? "No holder of shard " + std::to_string(shard_id) + " was found in the cluster"
                                    : "Every holder of shard " + std::to_string(shard_id) + " failed to send it");
}

// For a wish that is not lasting this erases the map entry, so a caller's Want reference is dead
// afterwards.
void ShardFetching::fail_waiters(std::uint32_t shard_id, const std::string& reason) {
  auto it = wants_.find(shard_id);
  if (it == wants_.end()) return;
  if (it->second.lasting) {
    // Nobody is told; the node keeps looking in later rounds.
    std::vector<Done> waiters = std::move(it->second.waiters);
    // The waiters are taken out before any is called, because a callback may call want() again and
    // add to this very list.
    it->second.waiters.clear();
    if (!waiters.empty()) print_line(err_, "[TORRENT] ✗ " + reason);
    for (Done& done : waiters) done(p2p::make_error(reason));
    return;
  }
  Want want = std::move(it->second);
  // Erased before the callbacks run, so one that asks for the shard again creates a fresh wish
  // instead of touching this one.
  wants_.erase(it);
  print_line(err_, "[TORRENT] ✗ " + reason);
  for (Done& done : want.waiters) done(p2p::make_error(reason));
}

// Leaves want.transfer empty when no untried holder is left or begin fails; fail_transfer relies
// on that to see that nothing took over.
void ShardFetching::start_next(std::uint32_t shard_id, Want& want) {
  std::vector<p2p::PeerId> holders;
  for (const p2p::PeerId& h : want.holders) {
    if (!want.tried.contains(h.to_base58())) holders.push_back(h);
  }
  if (holders.empty()) return;
  Transfer transfer{MultiSourceDownload(shard_id), std::chrono::steady_clock::now(), {}, 0};
  auto first = transfer.download.begin(state_, holders, transfer.started);
  if (!first) {
    print_line(err_, "[TORRENT] ✗ Cannot start the download of shard " + std::to_string(shard_id) + ": " +
                         first.error_message());
    return;
  }
  print_line(out_, "[TORRENT] Fetching shard " + std::to_string(shard_id) + " from " +
                       (holders.size() == 1 ? "holder " + holders.front().to_base58()
                                            : std::to_string(holders.size()) + " holders"));
  // Stored only after begin succeeded, so fetching() never reports a transfer that did not start.
  // The requests go out afterwards, because send_all records them in the stored transfer.
  want.transfer.emplace(std::move(transfer));
  send_all(shard_id, *want.transfer, std::move(first->requests));
}

void ShardFetching::send_all(std::uint32_t shard_id, Transfer& transfer,
                             std::vector<MultiSourceDownload::Request> requests) {
  for (MultiSourceDownload::Request& request : requests) {
    // The message is sent before the request moves into outstanding, where on_failure later needs
    // it to say what was asked.
    rr::RequestId id = send_(request.to, request.message);
    transfer.outstanding.emplace(id, std::move(request));
    requests_[id] = shard_id;
  }
}

std::optional<std::uint32_t> ShardFetching::shard_of(rr::RequestId id) const {
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

bool ShardFetching::on_response(rr::RequestId id, TorrentMessage response) {
  std::optional<std::uint32_t> shard = shard_of(id);
  if (!shard) return false;
  // The shard number was copied out by shard_of, so it outlives this entry. An id is used up by
  // its first answer or failure.
  requests_.erase(id);
  auto it = wants_.find(*shard);
  if (it == wants_.end() || !it->second.transfer) return true;
  Transfer& transfer = *it->second.transfer;
  auto asked = transfer.outstanding.find(id);
  if (asked == transfer.outstanding.end()) return true;
  // Copied because the erase below destroys the record. The sender is taken from what was asked,
  // not from the response.
  const p2p::PeerId from = asked->second.to;
  transfer.outstanding.erase(asked);
  after(*shard, transfer.download.on_response(state_, from, std::move(response), std::chrono::steady_clock::now()));
  return true;
}

bool ShardFetching::on_failure(rr::RequestId id, const std::string& error) {
  std::optional<std::uint32_t> shard = shard_of(id);
  if (!shard) return false;
  requests_.erase(id);
  auto it = wants_.find(*shard);
  if (it == wants_.end() || !it->second.transfer) return true;
  Transfer& transfer = *it->second.transfer;
  auto asked = transfer.outstanding.find(id);
  if (asked == transfer.outstanding.end()) return true;
  const MultiSourceDownload::Request request = std::move(asked->second);
  transfer.outstanding.erase(asked);
  after(*shard, transfer.download.on_failure(state_, request.to, request.message, error,
                                             std::chrono::steady_clock::now()));
  return true;
}

void ShardFetching::tick() {
  // The shard numbers are gathered first, since after may finish or fail a transfer and erase its
  // entry from wants_ during the walk.
  std::vector<std::uint32_t> running;
  for (const auto& [shard, want] : wants_) {
    if (want.transfer) running.push_back(shard);
  }
  for (std::uint32_t shard : running) {
    auto it = wants_.find(shard);
    if (it == wants_.end() || !it->second.transfer) continue;
    after(shard, it->second.transfer->download.tick(state_, std::chrono::steady_clock::now()));
  }
}

void ShardFetching::after(std::uint32_t shard_id, p2p::Result<MultiSourceDownload::Step> step) {
  auto it = wants_.find(shard_id);
  if (it == wants_.end() || !it->second.transfer) return;
  Want& want = it->second;
  Transfer& transfer = *want.transfer;
  const double elapsed = elapsed_ms_since(transfer.started);
  // Verdicts and notes are drained before the step is looked at, because finish and fail_transfer
  // destroy the transfer and would lose them.
  for (const MultiSourceDownload::Verdict& verdict : transfer.download.take_verdicts()) {
    if (!verdict.good) want.tried.insert(verdict.source.to_base58());
    // The time given is that of the whole transfer so far, not of one request.
    if (rate_) rate_(verdict.source, verdict.good, elapsed);
  }
  for (const std::string& line : transfer.download.take_notes()) {
    print_line(line.find("✗") != std::string::npos ? err_ : out_, line);
  }
  // Both endings must return at once: want and transfer may no longer exist after them.
  if (!step) return fail_transfer(shard_id, step.error_message());
  if (step->written) return finish(shard_id, *step->written);
  report_progress(shard_id, transfer);
  send_all(shard_id, transfer, std::move(step->requests));
}

void ShardFetching::report_progress(std::uint32_t shard_id, Transfer& transfer) {
  const std::uint64_t total = transfer.download.pieces_total();
  const std::uint64_t present = transfer.download.pieces_present();
  if (total == 0) return;
  // Integer division rounds down, so each tenth is reported at most once and jumps skip some: 37
  // of 120 pieces gives 370 / 120 = 3, printed as 30%, and a next call at 61 gives 5, printed as
  // 50%.
  const std::uint64_t tenth = present * 10 / total;
  if (tenth <= transfer.last_reported_tenth) return;
  transfer.last_reported_tenth = tenth;
  // The floor of one millisecond keeps the rate from dividing by zero. 52428800 bytes in 4 seconds
  // print as 50 / 4 = 12.5.
  const double seconds = std::max(elapsed_ms_since(transfer.started) / 1000.0, 0.001);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(transfer.download.bytes_fetched()) / 1048576.0 / seconds);
  const std::size_t sources = transfer.download.active_sources();
  print_line(out_, "[TORRENT] Download of shard " + std::to_string(shard_id) + ": " + std::to_string(tenth * 10) +
                       "% (" + std::to_string(present) + "/" + std::to_string(total) + " pieces) from " +
                       std::to_string(sources) + (sources == 1 ? " source" : " sources") + " at " + rate + " MB/s");
}

void ShardFetching::fail_transfer(std::uint32_t shard_id, const std::string& error) {
  Want& want = wants_.at(shard_id);
  Transfer& transfer = *want.transfer;
  print_line(err_, "[TORRENT] ✗ Download of shard " + std::to_string(shard_id) + " failed: " + error);
  // With the ids forgotten, a late answer makes on_response return false and cannot reach the
  // shard's next transfer.
  for (const auto& [id, request] : transfer.outstanding) requests_.erase(id);
  // Every holder of a failed transfer waits for the next lookup round, so
  // that holders which cannot send the file are not asked again at once.
  for (const p2p::PeerId& source : transfer.download.sources()) want.tried.insert(source.to_base58());
  // The partial file stays: the next transfer of this shard resumes it.
  transfer.download.abandon(state_);
  // Emptied before start_next, or the check after it would take the dead transfer for a running
  // one.
  want.transfer.reset();
  start_next(shard_id, want);
  if (!want.transfer) fail_waiters(shard_id, "Could not fetch shard " + std::to_string(shard_id) + ": " + error);
}

void ShardFetching::finish(std::uint32_t shard_id, const std::filesystem::path& written) {
  auto it = wants_.find(shard_id);
  Want want = std::move(it->second);
  // A fetched file ends even a lasting wish. The entry goes before the callbacks, which may ask
  // for the shard anew.
  wants_.erase(it);
  if (want.transfer) {
    for (const auto& [id, request] : want.transfer->outstanding) requests_.erase(id);
    const MultiSourceDownload& download = want.transfer->download;
    print_line(out_, "[TORRENT] Shard " + std::to_string(shard_id) + ": " + std::to_string(download.pieces_fetched()) +
                         " pieces fetched in " + std::to_string(static_cast<long long>(elapsed_ms_since(want.transfer->started))) +
                         " ms");
  }
  if (fetched_) fetched_(shard_id, written);
  for (Done& done : want.waiters) done(written);
}

void ShardFetching::stop(const std::string& reason) {
  // Moved out first, so a wish made by a callback lands in the emptied map and not in the one
  // being walked. Lasting wishes are dropped too.
  auto wants = std::move(wants_);
  wants_.clear();
  requests_.clear();
  for (auto& [shard, want] : wants) {
    if (want.transfer) want.transfer->download.abandon(state_);
    for (Done& done : want.waiters) done(p2p::make_error(reason));
  }
}

}  // namespace corvane::shard_listener
