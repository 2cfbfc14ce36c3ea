// The client side: iterative queries and their coroutine forms.
#include <algorithm>
#include <random>

#include "libp2p/kad/kademlia.hpp"
#include "libp2p/kad/query_state.hpp"
#include "libp2p/net/stream_io.hpp"

namespace p2p::kad {

namespace {

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

Message request_of(MessageType type, const Bytes& key) {
  Message m;
  m.type = type;
  m.key = key;
  return m;
}

std::vector<PeerId> ids_of(const std::vector<PeerEntry>& peers) {
  std::vector<PeerId> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(p.id);
  return out;
}

// One exchange on a fresh stream. `holder` keeps the stream so that the
// caller can reset it when the exchange is abandoned.
Task<Result<std::optional<Message>>> exchange(Host& host, PeerEntry peer, std::string protocol, Bytes body,
                                              MessageType type, bool expect_response, std::size_t max,
                                              std::shared_ptr<StreamPtr> holder) {
  // (Built outside the co_await: GCC 12 miscompiles an initializer list there.)
  std::vector<std::string> protocols{std::move(protocol)};
  auto opened = co_await host.open_stream(peer.id, std::move(protocols), peer.addrs);
  if (!opened) co_return opened.error();
  *holder = *opened;
  Stream& stream = **opened;
  auto written = co_await write_length_prefixed(stream, body);
  if (!written) co_return written.error();
  // A one-way request ends by closing our write side. The empty optional returned here means
  // success without an answer, which callers must tell apart from an error.
  if (!expect_response) {
    auto closed = co_await stream.close_write();
    if (!closed) co_return closed.error();
    co_return std::optional<Message>{};
  }
  auto frame = co_await read_length_prefixed(stream, max);
  if (!frame) co_return frame.error();
  // The frame reader can succeed and still hold nothing, when the stream ended before a frame
  // began. For a request that expects an answer this is a failure.
  if (!frame->has_value()) co_return make_error("stream ended before the response");
  auto response = decode_message(**frame, max);
  if (!response) co_return response.error();
  if (response->type != type) {
    co_return make_error("answer of type " + message_type_name(response->type) + " to a " + message_type_name(type) +
                         " request");
  }
  (void)co_await stream.close_write();
  co_return std::optional<Message>{std::move(*response)};
}

// A peer id whose key falls in bucket `index` of `local`, found by trying
// random ids; nullopt when that takes too many tries (the nearest buckets).
std::optional<PeerId> random_peer_in_bucket(const RoutingTable& table, std::size_t index) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The farthest bucket has depth 0 and takes about half of all random ids, the next one a
  // quarter, and so on. The number of attempts doubles with each level to match: 8 at depth 0, 32
  // at depth 2. On average four attempts would hit, so a miss is rare but possible.
  const std::size_t depth = kKeyBits - 1 - index;  // each level halves the odds
  // Depth 14 already allows 8 << 14 = 131072 hashes, all done without yielding. Nearer buckets
  // would double that at each level, so they are given up at once.
  if (depth > 14) return std::nullopt;
  const std::size_t attempts = std::size_t{8} << depth;
  Bytes id(34);
  id[0] = 0x12;  // sha2-256 multihash
  id[1] = 0x20;
  for (std::size_t i = 0; i < attempts; ++i) {
    // Each 64-bit draw fills eight bytes. Starting at 2, 10, 18 and 26, four draws cover the 32
    // digest bytes and leave the two prefix bytes alone.
    for (std::size_t j = 2; j < id.size(); j += 8) {
      std::uint64_t r = rng();
      for (std::size_t b = 0; b < 8 && j + b < id.size(); ++b) id[j + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    // Buckets go by the hash of the id, not by the id itself, so an id for a given bucket cannot
    // be built directly and has to be found by trial.
    if (table.bucket_index(sha256_key(id)) == index) {
      auto peer = PeerId::from_bytes(id);
      if (peer) return std::move(*peer);
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Query bookkeeping --------------------------------------------------------

Kademlia::QueryPtr Kademlia::new_query(QueryKind kind, Bytes key, Observer observer) {
  // The query only gets its id here. It is not in queries_ and has no deadline until launch()
  // takes it, so callers can still set the quorum, record or observer.
  auto q = std::make_shared<Query>();
  q->id = next_query_id_++;
  q->kind = kind;
  q->key = std::move(key);
  q->observer = std::move(observer);
  return q;
}

void Kademlia::launch(const QueryPtr& q) {
  // Registered before the host check, so a query waiting for the swarm already counts as active.
  queries_[q->id] = q;
  if (!host_) {
    waiting_for_attach_.push_back(q);
    return;
  }
  // The clock starts when the query really runs; time spent waiting for a host does not use up the
  // query timeout.
  q->started = steady_now();
  q->deadline = q->started + config_.query_timeout;
  host_->spawn(run_query(q));
}

void Kademlia::report(const QueryPtr& q, QueryResult result, bool last) {
  // Only the first final step counts. Whatever a straggling callback reports after it is dropped,
  // so observers never see a step beyond the last one.
  if (q->finished) return;
  ++q->steps;
  q->stats.duration = steady_now() - q->started;
  OutboundQueryProgressed event{q->id, std::move(result), q->stats, ProgressStep{q->steps, last}};
  // The query leaves the map before the observer and the sink run, so a callback that counts
  // active queries or starts another one finds this one gone.
  if (last) {
    q->finished = true;
    queries_.erase(q->id);
  }
  // The observer goes first because emitting moves the event away.
  if (q->observer) q->observer(event);
  emit(std::move(event));
}

// The query is taken by value: the final report erases it from queries_, and this reference keeps
// it valid until the coroutine returns.
Task<void> Kademlia::run_query(QueryPtr q) {
  switch (q->kind) {
    case QueryKind::Bootstrap:
      co_await run_bootstrap(q);
      break;
    case QueryKind::GetClosestPeers:
      co_await run_get_closest_peers(q);
      break;
    case QueryKind::GetRecord:
      co_await run_get_record(q);
      break;
    case QueryKind::PutRecord:
      co_await run_put_record(q);
      break;
    case QueryKind::StartProviding:
      co_await run_start_providing(q);
      break;
    case QueryKind::GetProviders:
      co_await run_get_providers(q);
      break;
  }
}

// ---- Requests -------------------------------------------------------------------

Task<Result<std::optional<Message>>> Kademlia::send_request(PeerEntry peer, Message request, bool expect_response) {
  // The behaviour may be destroyed during the await below. What is needed right after it is held
  // in locals, and members are touched again only once this reference proves still valid.
  std::weak_ptr<int> alive = alive_;
  Host& host = *host_;
  auto holder = std::make_shared<StreamPtr>();
  MessageType type = request.type;
  auto result = co_await with_timeout(exchange(host, peer, config_.protocol_name, encode_message(request), type,
                                               expect_response, config_.max_packet_size, holder),
                                      config_.request_timeout);
  // A timeout abandons the exchange with its stream possibly still open, so the stream is reset
  // through the holder. The holder is empty when opening never succeeded. Only locals are used,
  // which is why this can come before the check for a destroyed behaviour.
  if (!result && *holder) (*holder)->reset();
  if (alive.expired()) co_return result;
  // A one-way request that went through proves only that the bytes were written, so it changes
  // nothing in the routing table. Any failure, be it opening, timeout or a wrong answer, marks the
  // peer disconnected.
  if (result && expect_response) {
    // It answered on the protocol, so it runs the DHT in server mode.
    peer_confirmed(peer.id, peer.addrs);
  } else if (!result) {
    table_.set_status(peer.id, NodeStatus::Disconnected);
  }
  co_return result;
}

Task<void> Kademlia::lookup_request(std::weak_ptr<int> alive, std::shared_ptr<Lookup> state, QueryPtr q,
                                    PeerEntry peer, Message request) {
  auto result = co_await send_request(peer, std::move(request), true);
  // Once the lookup is done its answer handler must not run: the handlers of the record and
  // provider queries refer to locals of coroutines that may have returned by now. A late answer is
  // therefore dropped here and not counted in the statistics.
  if (alive.expired() || state->done) co_return;
  if (result && result->has_value()) {
    ++q->stats.success;
    const Message& response = **result;
    // The closer peers are handed to the iterator before the handler decides, so an answer that
    // does not end the lookup still widens it.
    state->iter.on_success(peer.id, response.closer_peers);
    if (state->on_answer && state->on_answer(peer, response)) state->stop = true;
  } else {
    ++q->stats.failure;
    state->iter.on_failure(peer.id);
  }
  // The flag records the change even if the lookup is not waiting at this moment; the notification
  // alone could be missed.
  state->dirty = true;
  state->wake.notify();
}

Task<Kademlia::LookupOutcome> Kademlia::lookup(QueryPtr q, Bytes key, Message request, AnswerHandler on_answer) {
  std::weak_ptr<int> alive = alive_;
  KeyHash target = sha256_key(key);
  // The state is shared because requests still in flight may outlive the lookup that started them.
  auto state = std::make_shared<Lookup>(
      ClosestPeersIter(target, config_.replication_factor, config_.parallelism, local_), host_->executor());
  state->on_answer = std::move(on_answer);
  std::vector<PeerEntry> seeds;
  // The search starts from the peers we already know. With an empty table no request is sent, and
  // the lookup ends without a timeout and with no closest peers; a record query then reports
  // NotFound.
  for (const Node* n : table_.closest(target, config_.replication_factor)) {
    seeds.push_back(PeerEntry{n->peer, n->addresses, ConnectionType::NotConnected});
  }
  state->iter.add_candidates(seeds);

  LookupOutcome out;
  while (!state->stop && !state->iter.finished()) {
    // Checked before new requests go out, so none starts past the deadline. A shutdown takes the
    // same path and is reported to the caller as a timeout.
    if (steady_now() >= q->deadline || shut_down_) {
      out.timed_out = true;
      break;
    }
    // Takes every peer the iterator is willing to give now. The iterator was built with the
    // configured parallelism, so this loop needs no limit of its own.
    while (auto peer = state->iter.next()) {
      ++q->stats.requests;
      host_->spawn(lookup_request(alive, state, q, std::move(*peer), request));
    }
    // No peer left to ask and none still to answer means nothing would wake us, and waiting would
    // only burn time until the deadline.
    if (state->iter.in_flight() == 0) break;
    // An answer that arrived since the last check may have opened new candidates, so go round
    // again instead of waiting for a notification already given.
    if (state->dirty) {
      state->dirty = false;
      continue;
    }
    co_await state->wake.wait_until(q->deadline);
    // The behaviour is gone, so no member may be used from here on. The outcome says so, and each
    // caller has to test alive before it reports or reads anything of its own.
    if (alive.expired()) {
      state->done = true;
      out.alive = false;
      co_return out;
    }
    state->dirty = false;
  }
  // Also set when the lookup stops early. Requests still running finish in the background and may
  // update the routing table, but no longer this query.
  state->done = true;
  // Only peers that answered are returned, so the store and provider requests that follow go to
  // peers just seen working.
  out.closest = state->iter.succeeded();
  co_return out;
}

Task<void> Kademlia::fan_out_request(std::weak_ptr<int> alive, std::shared_ptr<FanOut> state, QueryPtr q,
                                     PeerEntry peer, Message request, bool expect_response) {
  auto result = co_await send_request(peer, request, expect_response);
  if (alive.expired()) co_return;
  // Without an expected response, acceptance means that the request was written and the write side
  // closed; the peer confirms nothing.
  bool accepted = static_cast<bool>(result);
  if (accepted && expect_response) {
    // A stored record is acknowledged by echoing it.
    const std::optional<Message>& response = *result;
    // Both key and value must come back unchanged. A peer that answers with a different value
    // under the same key counts as a failure.
    accepted = response && response->record && request.record && response->record->key == request.record->key &&
               response->record->value == request.record->value;
  }
  if (accepted) {
    ++q->stats.success;
    state->accepted.push_back(peer.id);
  } else {
    ++q->stats.failure;
  }
  // Lowered on success and failure alike; otherwise one failed peer would hold fan_out until the
  // deadline.
  --state->pending;
  state->dirty = true;
  state->wake.notify();
}

Task<std::vector<PeerId>> Kademlia::fan_out(QueryPtr q, std::vector<PeerEntry> peers, Message request,
                                            bool expect_response) {
  std::weak_ptr<int> alive = alive_;
  auto state = std::make_shared<FanOut>(host_->executor());
  // The full count is set before the first request is spawned, so that one finishing early cannot
  // make the work look complete. With no peers it is zero, the wait is skipped and the result is
  // empty.
  state->pending = peers.size();
  for (auto& peer : peers) {
    ++q->stats.requests;
    host_->spawn(fan_out_request(alive, state, q, std::move(peer), request, expect_response));
  }
  while (state->pending > 0 && steady_now() < q->deadline && !shut_down_) {
    if (state->dirty) {
      state->dirty = false;
      continue;
    }
    co_await state->wake.wait_until(q->deadline);
    if (alive.expired()) co_return std::vector<PeerId>{};
  }
  // Returns a copy, as requests that outlast the deadline still append to the shared list. Their
  // acceptance comes too late to count.
  co_return state->accepted;
}

Task<void> Kademlia::cache_record(std::weak_ptr<int> alive, PeerEntry peer, Message request) {
  // This runs detached from the query, so the behaviour may be gone before it starts; sending
  // reads members at once.
  if (alive.expired()) co_return;
  (void)co_await send_request(std::move(peer), std::move(request), true);
}

// ---- The queries ----------------------------------------------------------------

QueryId Kademlia::get_closest_peers(Bytes key) {
  auto q = new_query(QueryKind::GetClosestPeers, std::move(key));
  launch(q);
  return q->id;
}

Task<void> Kademlia::run_get_closest_peers(QueryPtr q) {
  auto out = co_await lookup(q, q->key, request_of(MessageType::FindNode, q->key), {});
  if (!out.alive) co_return;
  if (out.timed_out) {
    report(q, GetClosestPeersResult{{QueryError{QueryError::Kind::Timeout, q->key, ids_of(out.closest)}}}, true);
  } else {
    report(q, GetClosestPeersResult{{GetClosestPeersOk{q->key, std::move(out.closest)}}}, true);
  }
}

Result<Kademlia::QueryPtr> Kademlia::prepare_bootstrap() {
  if (table_.size() == 0) return make_error("no known peers to bootstrap from");
  // The query key is our own id, which is also what a timeout of the first lookup reports.
  return new_query(QueryKind::Bootstrap, local_.bytes());
}

Result<QueryId> Kademlia::bootstrap() {
  auto q = prepare_bootstrap();
  if (!q) return q.error();
  launch(*q);
  return (*q)->id;
}

Task<void> Kademlia::run_bootstrap(QueryPtr q) {
  // First our own id: that fills the nearest buckets.
  auto out = co_await lookup(q, local_.bytes(), request_of(MessageType::FindNode, local_.bytes()), {});
  if (!out.alive) co_return;
  if (out.timed_out) {
    report(q, BootstrapResult{{QueryError{QueryError::Kind::Timeout, q->key, ids_of(out.closest)}}}, true);
    co_return;
  }
  // Then a random key in every bucket from the nearest non-empty one up
  // (those nearer than that are what the first lookup covered).
  std::vector<std::size_t> buckets;
  // Looked up only after the first lookup, because the peers that answered it may have filled
  // nearer buckets.
  std::optional<std::size_t> lowest;
  for (std::size_t i = 0; i < kNumBuckets; ++i) {
    if (!table_.bucket(i).nodes().empty()) {
      lowest = i;
      break;
    }
  }
  if (lowest) {
    // Counts down from the farthest bucket and includes the lowest: with 8 buckets and the lowest
    // non-empty one at 5, the order is 7, 6, 5.
    for (std::size_t i = kNumBuckets; i-- > *lowest;) buckets.push_back(i);
  }
  std::vector<PeerId> targets;
  for (std::size_t index : buckets) {
    // All targets are chosen before the first is searched, so the remaining count in each step is
    // exact. Buckets for which no id was found are left out.
    if (auto id = random_peer_in_bucket(table_, index)) targets.push_back(std::move(*id));
  }
  // Reports the lookup of our own id. With three targets the steps carry 3, 2, 1 and 0 remaining,
  // and the one with 0 is the last; with no targets this step is already final.
  report(q, BootstrapResult{{BootstrapOk{local_, targets.size()}}}, targets.empty());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Bytes& key = targets[i].bytes();
    // Every lookup of the bootstrap shares the deadline set at launch, so a slow one leaves less
    // time for those after it.
    auto step = co_await lookup(q, key, request_of(MessageType::FindNode, key), {});
    if (!step.alive) co_return;
    if (step.timed_out) {
      report(q, BootstrapResult{{QueryError{QueryError::Kind::Timeout, key, ids_of(step.closest)}}}, true);
      co_return;
    }
    std::size_t remaining = targets.size() - i - 1;
    report(q, BootstrapResult{{BootstrapOk{targets[i], remaining}}}, remaining == 0);
  }
}

QueryId Kademlia::get_record(Bytes key, std::size_t quorum) {
  auto q = new_query(QueryKind::GetRecord, std::move(key));
  // A quorum of 0 is treated as 1, since a query has to find at least one record to succeed.
  q->quorum = std::max<std::size_t>(quorum, 1);
  launch(q);
  return q->id;
}

Task<void> Kademlia::run_get_record(QueryPtr q) {
  std::size_t found = 0;
  // Our own copy counts towards the quorum. With a quorum of 1 the query ends here without asking
  // anyone; with 3, two more copies must come from peers.
  if (const Record* local = store_.get(q->key, now())) {
    report(q, GetRecordResult{{FoundRecord{PeerRecord{std::nullopt, *local}}}}, false);
    found = 1;
    if (found >= q->quorum) {
      report(q, GetRecordResult{{FinishedWithNoAdditionalRecord{}}}, true);
      co_return;
    }
  }

  std::optional<Record> best;
  std::vector<std::pair<Distance, PeerEntry>> lacking;
  KeyHash target = sha256_key(q->key);
  // Returning true ends the lookup. With a quorum of 2 and no local copy, the first matching
  // record returns false and the second true. An answer without a record, or with one under
  // another key, puts the peer on the lacking list.
  AnswerHandler on_answer = [this, q, &found, &best, &lacking, target](const PeerEntry& from, const Message& m) {
    if (m.record && m.record->key == q->key) {
      Record record{m.record->key, m.record->value, std::nullopt, std::nullopt};
      // The first record received from a peer is the one cached later; values are not compared.
      // The local copy does not set it.
      if (!best) best = record;
      ++found;
      report(q, GetRecordResult{{FoundRecord{PeerRecord{from.id, std::move(record)}}}}, false);
      return found >= q->quorum;
    }
    lacking.emplace_back(Distance::between(sha256_key(from.id.bytes()), target), from);
    return false;
  };
  auto out = co_await lookup(q, q->key, request_of(MessageType::GetValue, q->key), std::move(on_answer));
  if (!out.alive) co_return;

  // A timeout is an error only if nothing was found. With at least one record the query still
  // finishes normally, even below its quorum.
  if (found == 0) {
    auto kind = out.timed_out ? QueryError::Kind::Timeout : QueryError::Kind::NotFound;
    report(q, GetRecordResult{{QueryError{kind, q->key, ids_of(out.closest)}}}, true);
    co_return;
  }
  // Cache the record at the nearest peer that lacked it, so that the next
  // lookup stops sooner.
  std::sort(lacking.begin(), lacking.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> candidates;
  // Nothing is cached if the only copy was our own, because best is then empty. The store runs on
  // its own, so the candidate is reported before it is known whether it took the record.
  if (!lacking.empty() && best) {
    candidates.push_back(lacking.front().second.id);
    Message put = request_of(MessageType::PutValue, q->key);
    put.record = WireRecord{best->key, best->value, {}};
    host_->spawn(cache_record(alive_, lacking.front().second, std::move(put)));
  }
  report(q, GetRecordResult{{FinishedWithNoAdditionalRecord{std::move(candidates)}}}, true);
}

Result<Kademlia::QueryPtr> Kademlia::prepare_put_record(Record record, std::size_t quorum) {
  if (record.key.empty()) return make_error("a record needs a key");
  Message put = request_of(MessageType::PutValue, record.key);
  put.record = WireRecord{record.key, record.value, {}};
  // Measured on the complete encoded message, not just the value, and before the store is touched:
  // a record too large to send leaves no local trace.
  std::size_t size = encode_message(put).size();
  if (size > config_.max_packet_size) {
    return make_error("record does not fit in a message (" + std::to_string(size) + " bytes, limit " +
                      std::to_string(config_.max_packet_size) + ")");
  }
  Instant t = now();
  // Whatever publisher the caller set is replaced by us, which is how the periodic job later
  // recognises the record as ours. An expiry set by the caller is kept.
  record.publisher = local_;
  if (!record.expires && config_.record_ttl) record.expires = t + *config_.record_ttl;
  auto stored = store_.put(record, t);
  if (!stored) return stored.error();
  published_at_[record.key] = t;
  auto q = new_query(QueryKind::PutRecord, record.key);
  q->quorum = std::max<std::size_t>(quorum, 1);
  q->record = std::move(record);
  return q;
}

Result<QueryId> Kademlia::put_record(Record record, std::size_t quorum) {
  auto q = prepare_put_record(std::move(record), quorum);
  if (!q) return q.error();
  launch(*q);
  return (*q)->id;
}

Task<void> Kademlia::run_put_record(QueryPtr q) {
  auto out = co_await lookup(q, q->key, request_of(MessageType::FindNode, q->key), {});
  if (!out.alive) co_return;
  if (out.timed_out) {
    report(q, PutRecordResult{{QueryError{QueryError::Kind::Timeout, q->key, {}, q->quorum}}}, true);
    co_return;
  }
  Message put = request_of(MessageType::PutValue, q->key);
  put.record = WireRecord{q->record->key, q->record->value, {}};
  auto accepted = co_await fan_out(q, std::move(out.closest), std::move(put), true);
  if (q->finished) co_return;
  // Only acknowledgements from peers count here; the copy stored locally does not help to reach
  // the quorum.
  if (accepted.size() >= q->quorum) {
    report(q, PutRecordResult{{PutRecordOk{q->key}}}, true);
  } else {
    // Too few acceptances before the deadline mean that the peers refused or failed; past it, that
    // time ran out.
    auto kind = steady_now() >= q->deadline ? QueryError::Kind::Timeout : QueryError::Kind::QuorumFailed;
    report(q, PutRecordResult{{QueryError{kind, q->key, std::move(accepted), q->quorum}}}, true);
  }
}

Result<Kademlia::QueryPtr> Kademlia::prepare_start_providing(Bytes key) {
  if (key.empty()) return make_error("a provider key cannot be empty");
  if (key.size() > RequestHandler::kMaxKeyBytes) {
    return make_error("provider key of " + std::to_string(key.size()) + " bytes exceeds the limit of " +
                      std::to_string(RequestHandler::kMaxKeyBytes));
  }
  Instant t = now();
  // The addresses are left empty on purpose of freshness: the code that sends or reports our entry
  // fills in the current ones.
  ProviderRecord record{key, local_, {}, std::nullopt};
  if (config_.provider_record_ttl) record.expires = t + *config_.provider_record_ttl;
  // The entry is stored before any peer is asked and stays there even if the query fails later.
  auto added = store_.add_provider(std::move(record), t);
  if (!added) return added.error();
  return new_query(QueryKind::StartProviding, std::move(key));
}

Result<QueryId> Kademlia::start_providing(Bytes key) {
  auto q = prepare_start_providing(std::move(key));
  if (!q) return q.error();
  launch(*q);
  return (*q)->id;
}

// Removes only our local entry; no message goes out to the peers that were told earlier.
void Kademlia::stop_providing(ByteView key) { store_.remove_provider(key, local_); }

Task<void> Kademlia::run_start_providing(QueryPtr q) {
  auto out = co_await lookup(q, q->key, request_of(MessageType::FindNode, q->key), {});
  if (!out.alive) co_return;
  if (out.timed_out) {
    report(q, StartProvidingResult{{QueryError{QueryError::Kind::Timeout, q->key, {}, 1}}}, true);
    co_return;
  }
  Message add = request_of(MessageType::AddProvider, q->key);
  add.provider_peers.push_back(PeerEntry{local_, local_addresses(), ConnectionType::Connected});
  // This request has no answer, so a peer counts as soon as the message was written to it, and one
  // such peer is enough for success.
  auto accepted = co_await fan_out(q, std::move(out.closest), std::move(add), false);
  if (q->finished) co_return;
  if (!accepted.empty()) {
    report(q, StartProvidingResult{{AddProviderOk{q->key}}}, true);
  } else {
    report(q, StartProvidingResult{{QueryError{QueryError::Kind::QuorumFailed, q->key, {}, 1}}}, true);
  }
}

QueryId Kademlia::get_providers(Bytes key) {
  auto q = new_query(QueryKind::GetProviders, std::move(key));
  launch(q);
  return q->id;
}

Task<void> Kademlia::run_get_providers(QueryPtr q) {
  std::unordered_set<PeerId> seen;
  std::vector<PeerEntry> local;
  for (auto& p : store_.providers(q->key, now())) {
    // Providers known locally are marked first, so peers naming them again do not cause a second
    // report.
    seen.insert(p.provider);
    auto addrs = p.provider == local_ ? local_addresses() : p.addresses;
    local.push_back(PeerEntry{p.provider, std::move(addrs), ConnectionType::NotConnected});
  }
  if (!local.empty()) report(q, GetProvidersResult{{FoundProviders{q->key, std::move(local)}}}, false);

  AnswerHandler on_answer = [this, q, &seen](const PeerEntry&, const Message& m) {
    std::vector<PeerEntry> fresh;
    for (const auto& p : m.provider_peers) {
      // Local providers count towards the limit too. With 1020 seen, a message naming ten new ones
      // adds four and the rest are ignored.
      if (seen.size() >= 1024) break;  // bound what a lookup collects
      if (seen.insert(p.id).second) fresh.push_back(p);
    }
    if (!fresh.empty()) report(q, GetProvidersResult{{FoundProviders{q->key, std::move(fresh)}}}, false);
    // Never ends the lookup early, since each further peer may know other providers.
    return false;
  };
  auto out = co_await lookup(q, q->key, request_of(MessageType::GetProviders, q->key), std::move(on_answer));
  if (!out.alive) co_return;
  if (out.timed_out) {
    report(q, GetProvidersResult{{QueryError{QueryError::Kind::Timeout, q->key, ids_of(out.closest)}}}, true);
  } else {
    report(q, GetProvidersResult{{FinishedWithNoAdditionalProviders{ids_of(out.closest)}}}, true);
  }
}

// ---- Coroutine forms --------------------------------------------------------------

namespace {

// Shared by a waiting coroutine and the observer of its query. The waiter loops on done, not on
// the signal, because intermediate steps raise the signal as well.
struct Waiter {
  explicit Waiter(const Executor& ex) : signal(ex) {}
  AsyncSignal signal;
  std::vector<OutboundQueryProgressed> steps;
  bool done = false;
};

template <class R>
const R& final_result(const std::vector<OutboundQueryProgressed>& steps) {
  // There is at least one step, as launch_and_wait returns only after the final one was stored. R
  // must be the result type of the query's kind, or std::get throws. The reference points into
  // steps, which must outlive it.
  return std::get<R>(steps.back().result);
}

}  // namespace

Task<std::vector<OutboundQueryProgressed>> Kademlia::launch_and_wait(QueryPtr q) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // Installed before the launch so that no step is missed. It owns the waiter but not the query,
  // which avoids a reference cycle.
  q->observer = [waiter](const OutboundQueryProgressed& step) {
    waiter->steps.push_back(step);
    if (step.step.last) waiter->done = true;
    waiter->signal.notify();
  };
  launch(q);
  while (!waiter->done) co_await waiter->signal.wait();
  co_return std::move(waiter->steps);
}

Task<Result<void>> Kademlia::bootstrap_async() {
  auto q = prepare_bootstrap();
  if (!q) co_return q.error();
  auto steps = co_await launch_and_wait(*q);
  const auto& last = final_result<BootstrapResult>(steps);
  if (!last.ok()) co_return make_error(to_debug_string(last.error()));
  co_return ok_result();
}

Task<Result<std::vector<PeerEntry>>> Kademlia::get_closest_peers_async(Bytes key) {
  auto steps = co_await launch_and_wait(new_query(QueryKind::GetClosestPeers, std::move(key)));
  const auto& last = final_result<GetClosestPeersResult>(steps);
  if (!last.ok()) co_return make_error(to_debug_string(last.error()));
  co_return last.get().peers;
}

Task<Result<PeerRecord>> Kademlia::get_record_async(Bytes key, std::size_t quorum) {
  auto q = new_query(QueryKind::GetRecord, std::move(key));
  q->quorum = std::max<std::size_t>(quorum, 1);
  auto steps = co_await launch_and_wait(q);
  for (const auto& step : steps) {
    const auto& r = std::get<GetRecordResult>(step.result);
    if (r.ok()) {
      // The first record found is returned, the local one if there is any. A larger quorum makes
      // the query wait for more copies but does not change which is chosen.
      if (const auto* found = std::get_if<FoundRecord>(&r.get())) co_return found->record;
    } else {
      co_return make_error(to_debug_string(r.error()));
    }
  }
  co_return make_error("no record found");
}

Task<Result<void>> Kademlia::put_record_async(Record record, std::size_t quorum) {
  auto q = prepare_put_record(std::move(record), quorum);
  if (!q) co_return q.error();
  auto steps = co_await launch_and_wait(*q);
  const auto& last = final_result<PutRecordResult>(steps);
  if (!last.ok()) co_return make_error(to_debug_string(last.error()));
  co_return ok_result();
}

Task<Result<void>> Kademlia::start_providing_async(Bytes key) {
  auto q = prepare_start_providing(std::move(key));
  if (!q) co_return q.error();
  auto steps = co_await launch_and_wait(*q);
  const auto& last = final_result<StartProvidingResult>(steps);
  if (!last.ok()) co_return make_error(to_debug_string(last.error()));
  co_return ok_result();
}

Task<Result<std::vector<PeerEntry>>> Kademlia::get_providers_async(Bytes key) {
  auto steps = co_await launch_and_wait(new_query(QueryKind::GetProviders, std::move(key)));
  std::vector<PeerEntry> providers;
  for (const auto& step : steps) {
    const auto& r = std::get<GetProvidersResult>(step.result);
    // A timeout discards the providers gathered up to then; only the event form delivers them as
    // they arrive.
    if (!r.ok()) co_return make_error(to_debug_string(r.error()));
    if (const auto* found = std::get_if<FoundProviders>(&r.get())) {
      providers.insert(providers.end(), found->providers.begin(), found->providers.end());
    }
  }
  co_return providers;
}

}  // namespace p2p::kad
