// Periodic work: pending routing-table entries, record expiry, and sending
// records and provider entries again before they expire elsewhere.
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/kad/query_state.hpp"

namespace p2p::kad {

namespace {
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kExpirySweep = std::chrono::seconds(60);
}  // namespace

Task<void> Kademlia::maintenance_loop(std::weak_ptr<int> alive) {
  // The loop holds its own reference to the timer, so the wait does not depend on the behaviour's
  // member outliving it.
  auto timer = tick_timer_;
  while (true) {
    timer->expires_after(kTick);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Expiry is tested first because shut_down_ is a member and can be read only while the
    // behaviour exists. The error code goes unread: a cancelled wait ends up at this same test.
    if (alive.expired() || shut_down_) co_return;
    poll_maintenance();
  }
}

void Kademlia::shutdown() {
  // The flag goes up before the cancel, so the loop woken by it finds the flag set and ends.
  shut_down_ = true;
  if (tick_timer_) tick_timer_->cancel();
}

void Kademlia::poll_maintenance() {
  Instant t = now();
  for (auto& applied : table_.apply_pending(t)) {
    std::optional<PeerId> old_peer;
    if (applied.evicted) old_peer = applied.evicted->peer;
    emit(RoutingUpdated{applied.inserted.peer, true, applied.inserted.addresses, applied.bucket, std::move(old_peer)});
  }
  if (t >= next_expiry_sweep_) {
    store_.remove_expired(t);
    // Publication times go with their records, so this runs after the expired ones were removed.
    std::erase_if(published_at_, [&](const auto& kv) { return store_.get(kv.first, t) == nullptr; });
    next_expiry_sweep_ = t + kExpirySweep;
  }
  // Due times stay untouched while a run is active, so a job that falls due meanwhile starts on
  // the first tick after it.
  if (!host_ || jobs_running_ || shut_down_) return;
  bool records_due = next_record_job_ && t >= *next_record_job_;
  bool providers_due = next_provider_job_ && t >= *next_provider_job_;
  if (!records_due && !providers_due) return;
  if (records_due) next_record_job_ = t + *config_.record_replication_interval;
  if (providers_due) next_provider_job_ = t + *config_.provider_publication_interval;
  jobs_running_ = true;
  host_->spawn(run_jobs(alive_, records_due, providers_due));
}

Task<void> Kademlia::run_jobs(std::weak_ptr<int> alive, bool records_due, bool providers_due) {
  // One query at a time: the jobs must not crowd out the node's own work.
  if (records_due) {
    for (auto& record : store_.records()) {
      Instant t = now();
      if (record.is_expired(t)) continue;
      bool ours = record.publisher && *record.publisher == local_;
      // Records of other publishers are replicated in server mode only; our own are sent in either
      // mode.
      if (!ours && mode_ != Mode::Server) continue;
      if (ours && config_.record_publication_interval) {
        auto it = published_at_.find(record.key);
        // With a 24 h interval and a publication 23 h ago, the record is still sent below but
        // keeps its old expiry.
        if (it == published_at_.end() || t - it->second >= *config_.record_publication_interval) {
          // Published anew: it lives another full lifetime.
          record.expires = config_.record_ttl ? std::optional<Instant>(t + *config_.record_ttl) : std::nullopt;
          if (!store_.put(record, t)) continue;
          published_at_[record.key] = t;
        }
      }
      auto q = new_query(QueryKind::PutRecord, record.key);
      q->record = std::move(record);
      (void)co_await launch_and_wait(q);
      if (alive.expired()) co_return;
    }
  }
  if (providers_due) {
    for (auto& provided : store_.provided()) {
      // Preparing adds our provider entry to the store again, which renews its expiry before the
      // peers are told.
      auto q = prepare_start_providing(provided.key);
      if (!q) continue;
      (void)co_await launch_and_wait(*q);
      if (alive.expired()) co_return;
    }
  }
  jobs_running_ = false;
}

}  // namespace p2p::kad
