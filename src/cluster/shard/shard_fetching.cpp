#include "cluster/shard/shard_fetching.hpp"

#include <algorithm>
#include <ostream>

#include "cluster/node/role_process.hpp"

namespace corvane::shard_listener {

namespace rr = p2p::request_response;

namespace {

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
  want.lasting = want.lasting || lasting;
  if (done) {
    if (want.waiters.size() >= kMaxWaitersPerShard) return false;
    want.waiters.push_back(std::move(done));
  }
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
    if (want.holders.size() >= kMaxHoldersPerShard) break;
    if (std::find(want.holders.begin(), want.holders.end(), holder) == want.holders.end()) {
      want.holders.push_back(holder);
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
  if (untried) return start_next(shard_id, want);
  // The next round may find the same holders working again.
  const bool none_found = want.holders.empty();
  want.tried.clear();
  want.holders.clear();
  fail_waiters(shard_id, none_found ? "No holder of shard " + std::to_string(shard_id) + " was found in the cluster"
                                    : "Every holder of shard " + std::to_string(shard_id) + " failed to send it");
}

void ShardFetching::fail_waiters(std::uint32_t shard_id, const std::string& reason) {
  auto it = wants_.find(shard_id);
  if (it == wants_.end()) return;
  if (it->second.lasting) {
    // Nobody is told; the node keeps looking in later rounds.
    std::vector<Done> waiters = std::move(it->second.waiters);
    it->second.waiters.clear();
    if (!waiters.empty()) print_line(err_, "[TORRENT] ✗ " + reason);
    for (Done& done : waiters) done(p2p::make_error(reason));
    return;
  }
  Want want = std::move(it->second);
  wants_.erase(it);
  print_line(err_, "[TORRENT] ✗ " + reason);
  for (Done& done : want.waiters) done(p2p::make_error(reason));
}

void ShardFetching::start_next(std::uint32_t shard_id, Want& want) {
  auto holder = std::find_if(want.holders.begin(), want.holders.end(),
                             [&](const p2p::PeerId& h) { return !want.tried.contains(h.to_base58()); });
  if (holder == want.holders.end()) return;
  Transfer transfer{ShardFetcher(shard_id, *holder), *holder, std::chrono::steady_clock::now(), {}, 0};
  auto first = transfer.fetcher.begin(state_);
  if (!first) {
    want.tried.insert(holder->to_base58());
    print_line(err_, "[TORRENT] ✗ Cannot start the download of shard " + std::to_string(shard_id) + ": " +
                         first.error_message());
    return;
  }
  print_line(out_, "[TORRENT] Fetching shard " + std::to_string(shard_id) + " from holder " + holder->to_base58());
  want.transfer.emplace(std::move(transfer));
  send_all(shard_id, *want.transfer, {std::move(*first)});
}

void ShardFetching::send_all(std::uint32_t shard_id, Transfer& transfer, std::vector<TorrentMessage> requests) {
  for (TorrentMessage& request : requests) {
    rr::RequestId id = send_(transfer.holder, std::move(request));
    transfer.outstanding.insert(id);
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
  requests_.erase(id);
  auto it = wants_.find(*shard);
  if (it == wants_.end() || !it->second.transfer || !it->second.transfer->outstanding.erase(id)) return true;
  Transfer& transfer = *it->second.transfer;
  auto step = transfer.fetcher.on_response(state_, std::move(response));
  if (!step) {
    fail_transfer(*shard, step.error_message());
    return true;
  }
  if (step->written) {
    finish(*shard, *step->written);
    return true;
  }
  report_progress(*shard, transfer);
  send_all(*shard, transfer, std::move(step->requests));
  return true;
}

bool ShardFetching::on_failure(rr::RequestId id, const std::string& error) {
  std::optional<std::uint32_t> shard = shard_of(id);
  if (!shard) return false;
  requests_.erase(id);
  auto it = wants_.find(*shard);
  if (it != wants_.end() && it->second.transfer && it->second.transfer->outstanding.contains(id)) {
    fail_transfer(*shard, error);
  }
  return true;
}

void ShardFetching::report_progress(std::uint32_t shard_id, Transfer& transfer) {
  auto download = state_.downloads.find(transfer.fetcher.local_info_hash());
  if (download == state_.downloads.end() || !download->second.metadata) return;
  const std::uint64_t total = download->second.metadata->pieces.size();
  const std::uint64_t received = download->second.received_count;
  if (total == 0) return;
  const std::uint64_t tenth = received * 10 / total;
  if (tenth <= transfer.last_reported_tenth) return;
  transfer.last_reported_tenth = tenth;
  print_line(out_, "[TORRENT] Download of shard " + std::to_string(shard_id) + ": " + std::to_string(tenth * 10) +
                       "% (" + std::to_string(received) + "/" + std::to_string(total) + " pieces) from " +
                       transfer.holder.to_base58());
}

void ShardFetching::fail_transfer(std::uint32_t shard_id, const std::string& error) {
  Want& want = wants_.at(shard_id);
  Transfer& transfer = *want.transfer;
  print_line(err_, "[TORRENT] ✗ Download of shard " + std::to_string(shard_id) + " from " +
                       transfer.holder.to_base58() + " failed: " + error);
  if (rate_) rate_(transfer.holder, false, elapsed_ms_since(transfer.started));
  for (rr::RequestId id : transfer.outstanding) requests_.erase(id);
  // The next holder starts from a fresh record.
  state_.downloads.erase(transfer.fetcher.local_info_hash());
  want.tried.insert(transfer.holder.to_base58());
  want.transfer.reset();
  start_next(shard_id, want);
  if (!want.transfer) fail_waiters(shard_id, "Could not fetch shard " + std::to_string(shard_id) + ": " + error);
}

void ShardFetching::finish(std::uint32_t shard_id, const std::filesystem::path& written) {
  auto it = wants_.find(shard_id);
  Want want = std::move(it->second);
  wants_.erase(it);
  if (want.transfer) {
    for (rr::RequestId id : want.transfer->outstanding) requests_.erase(id);
    if (rate_) rate_(want.transfer->holder, true, elapsed_ms_since(want.transfer->started));
  }
  if (fetched_) fetched_(shard_id, written);
  for (Done& done : want.waiters) done(written);
}

void ShardFetching::stop(const std::string& reason) {
  auto wants = std::move(wants_);
  wants_.clear();
  requests_.clear();
  for (auto& [shard, want] : wants) {
    if (want.transfer) state_.downloads.erase(want.transfer->fetcher.local_info_hash());
    for (Done& done : want.waiters) done(p2p::make_error(reason));
  }
}

}  // namespace corvane::shard_listener
