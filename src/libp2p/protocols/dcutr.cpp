// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "libp2p/protocols/dcutr.hpp"

#include <algorithm>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace p2p::dcutr {
namespace {

using Clock = std::chrono::steady_clock;

// After our hole punch saw the peer's connection come in, the swarm takes it
// up a moment later; this bounds that wait.
constexpr std::chrono::seconds kArrivalGrace{1};

bool is_unspecified_ip(const Multiaddr& address) {
  for (Protocol p : {Protocol::Ip4, Protocol::Ip6}) {
    if (auto ip = address.value_of(p)) return std::all_of(ip->begin(), ip->end(), [](std::uint8_t b) { return b == 0; });
  }
  return false;
}

bool is_loopback_ip(const Multiaddr& address) {
  if (auto ip4 = address.value_of(Protocol::Ip4)) return ip4->size() == 4 && (*ip4)[0] == 127;
  if (auto ip6 = address.value_of(Protocol::Ip6)) {
    static const Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip6 == kLoopback6;
  }
  return false;
}

void add_once(std::vector<Multiaddr>& out, Multiaddr address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

std::string to_debug_string(const Event& event) {
  return std::visit(
      [](auto&& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        std::string common = "peer_id: " + e.peer.to_base58() +
                             ", relayed_connection: " + std::to_string(e.relayed_connection);
        if constexpr (std::is_same_v<T, event::UpgradeSucceeded>) {
          return "UpgradeSucceeded { " + common + ", direct_connection: " + std::to_string(e.direct_connection) +
                 ", attempts: " + std::to_string(e.attempts) + " }";
        } else {
          return "UpgradeFailed { " + common + ", error: " + debug_quoted(e.error) +
                 ", attempts: " + std::to_string(e.attempts) + " }";
        }
      },
      event);
}

std::vector<Multiaddr> candidate_addresses(const std::vector<Multiaddr>& observed,
                                           const std::vector<Multiaddr>& external,
                                           const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  for (const auto* list : {&observed, &external}) {
    for (const Multiaddr& a : *list) {
      if (a.has(Protocol::P2pCircuit) || is_unspecified_ip(a)) continue;
      add_once(out, a.without_p2p());
    }
  }
  for (const Multiaddr& a : listen) {
    if (a.has(Protocol::P2pCircuit) || is_unspecified_ip(a) || is_loopback_ip(a)) continue;
    add_once(out, a.without_p2p());
  }
  return out;
}

std::vector<Multiaddr> dial_targets(const std::vector<Multiaddr>& offered, const PeerId& peer, std::size_t limit) {
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : offered) {
    if (a.empty() || a.has(Protocol::P2pCircuit) || is_unspecified_ip(a)) continue;
    if (auto named = a.peer_id(); named && *named != peer) continue;
    add_once(out, a.without_p2p().with_p2p(peer));
  }
  // A peer on another host lists loopback addresses that lead nowhere (or
  // to someone else on ours), so they go last and are cut first.
  std::stable_partition(out.begin(), out.end(), [](const Multiaddr& a) { return !is_loopback_ip(a); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The dials or punches of one round, shared with the tasks that run them.
struct Behaviour::Round {
  Round(const Executor& ex, PeerId p) : peer(std::move(p)), changed(ex) {}
  PeerId peer;
  AsyncSignal changed;
  std::size_t running = 0;
  bool any_succeeded = false;
  std::string last_error;
};

Behaviour::Behaviour(Config config) : config_(config) {
  config_.max_attempts = std::max<std::uint32_t>(config_.max_attempts, 1);
  config_.max_targets = std::max<std::size_t>(config_.max_targets, 1);
}

Behaviour::~Behaviour() = default;

void Behaviour::attach(Host& host) {
  host_ = &host;
  stopping_ = std::make_unique<AsyncSignal>(host.executor());
}

void Behaviour::shutdown() {
  shut_down_ = true;
  if (stopping_) stopping_->notify();
  for (auto& [id, stream] : answering_) stream->reset();
  wake_rounds();
}

void Behaviour::wake_rounds() {
  std::erase_if(rounds_, [](const std::weak_ptr<Round>& w) { return w.expired(); });
  for (auto& w : rounds_) {
    if (auto r = w.lock()) r->changed.notify();
  }
}

std::optional<ConnectionId> Behaviour::direct_connection(const PeerId& peer) const {
  std::optional<ConnectionId> found;
  for (const ConnectionInfo& c : host_->connections_to(peer)) {
    if (!c.relayed) found = c.id;
  }
  return found;
}

std::vector<Multiaddr> Behaviour::our_candidates() const {
  return candidate_addresses(host_->observed_addresses(), host_->external_addresses(), host_->listen_addresses());
}

void Behaviour::on_connection_established(const ConnectionInfo& connection) {
  if (!connection.relayed) {
    wake_rounds();
    return;
  }
  if (shut_down_ || connection.direction != Direction::Inbound) return;
  if (direct_connection(connection.peer) || initiating_.contains(connection.peer)) return;
  initiating_.insert(connection.peer);
  host_->spawn(initiate(connection));
}

void Behaviour::on_connection_closed(const ConnectionInfo& connection, std::size_t) {
  // The stream's handler ends on the reset and takes its entry out.
  if (auto it = answering_.find(connection.id); it != answering_.end()) it->second->reset();
  rounds_answered_.erase(connection.id);
  wake_rounds();
}

// --- B: the peer that was dialled through the relay ---

Task<void> Behaviour::initiate(ConnectionInfo relayed) {
  std::uint32_t attempts = 0;
  auto direct = co_await run_initiator(relayed, attempts);
  initiating_.erase(relayed.peer);
  if (direct) {
    emit(event::UpgradeSucceeded{relayed.peer, relayed.id, *direct, attempts});
  } else {
    emit(event::UpgradeFailed{relayed.peer, relayed.id, direct.error_message(), attempts});
  }
}

Task<Result<ConnectionId>> Behaviour::run_initiator(const ConnectionInfo& relayed, std::uint32_t& attempts) {
  const std::vector<std::string> protocols{std::string(kProtocol)};
  StreamPtr stream;
  bool fresh_stream = false;
  std::string last_error = "no attempt was made";
  while (attempts < config_.max_attempts) {
    if (shut_down_) co_return Error{"shutting down"};
    if (auto direct = direct_connection(relayed.peer)) co_return *direct;
    std::vector<Multiaddr> ours = our_candidates();
    if (ours.empty()) co_return Error{"no address of ours to offer (none observed, external or listened on)"};
    if (!stream) {
      auto opened = co_await host_->open_stream_on(relayed.id, protocols);
      if (!opened) co_return Error{"opening a dcutr stream: " + opened.error_message()};
      stream = std::move(*opened);
      fresh_stream = true;
    }
    ++attempts;

    // (Messages are named locals: GCC 12 mishandles temporaries in co_await.)
    const HolePunch connect{HolePunch::Type::Connect, std::move(ours)};
    const auto sent_at = Clock::now();
    auto written = co_await with_timeout(write_message(*stream, connect), config_.message_timeout);
    Result<HolePunch> reply = written.error();
    if (written) reply = co_await with_timeout(read_message(*stream), config_.message_timeout);
    if (!reply) {
      stream->reset();
      stream.reset();
      last_error = "exchanging CONNECT: " + reply.error_message();
      // Some peers answer one round per stream: a stream they ended after an
      // earlier round gets one more try, on a new stream, in the same attempt.
      if (!fresh_stream) --attempts;
      if (!host_->is_connected(relayed.peer)) break;
      continue;
    }
    fresh_stream = false;
    const Clock::duration rtt = Clock::now() - sent_at;
    if (reply->type != HolePunch::Type::Connect) {
      stream->reset();
      co_return Error{"the peer answered CONNECT with " + std::string(type_name(reply->type))};
    }
    std::vector<Multiaddr> targets = dial_targets(reply->addrs, relayed.peer, config_.max_targets);
    if (targets.empty()) {
      (void)co_await stream->close_write();
      co_return Error{"the peer offered no address to reach it directly"};
    }
    const HolePunch sync{HolePunch::Type::Sync, {}};
    auto synced = co_await with_timeout(write_message(*stream, sync), config_.message_timeout);
    if (!synced) {
      stream->reset();
      stream.reset();
      last_error = "sending SYNC: " + synced.error_message();
      continue;
    }
    // A dials the moment SYNC arrives, half a round trip from now.
    co_await stopping_->wait_until(Clock::now() + rtt / 2);
    auto direct = co_await connect_directly(relayed.peer, std::move(targets), true);
    if (direct) {
      (void)co_await stream->close_write();
      co_return *direct;
    }
    last_error = direct.error_message();
  }
  if (stream) (void)co_await stream->close_write();
  co_return Error{last_error};
}

// --- A: the peer that dialled through the relay ---

void Behaviour::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  if (!connection.relayed || shut_down_) {
    // Over a direct connection there is nothing to upgrade.
    stream->reset();
    return;
  }
  if (auto it = rounds_answered_.find(connection.id);
      it != rounds_answered_.end() && it->second >= config_.max_rounds_per_connection) {
    stream->reset();  // the peer had its rounds
    return;
  }
  if (auto it = answering_.find(connection.id); it != answering_.end()) it->second->reset();
  answering_.insert_or_assign(connection.id, stream);
  host_->spawn(answer(std::move(stream), connection));
}

Task<void> Behaviour::answer(StreamPtr stream, ConnectionInfo relayed) {
  std::uint32_t rounds = 0;
  auto direct = co_await run_answerer(*stream, relayed, rounds);
  auto it = answering_.find(relayed.id);
  const bool current = it != answering_.end() && it->second == stream;
  if (current) answering_.erase(it);
  if (!current && !direct) co_return;  // the peer replaced it with a newer stream
  if (direct) {
    (void)co_await stream->close_write();
    emit(event::UpgradeSucceeded{relayed.peer, relayed.id, *direct, rounds});
  } else {
    stream->reset();
    emit(event::UpgradeFailed{relayed.peer, relayed.id, direct.error_message(), rounds});
  }
}

Task<Result<ConnectionId>> Behaviour::run_answerer(Stream& stream, const ConnectionInfo& relayed,
                                                   std::uint32_t& rounds) {
  std::string last_error;
  while (rounds < config_.max_attempts) {
    auto connect = co_await with_timeout(read_message(stream), config_.message_timeout);
    if (!connect) {
      // After a failed round the initiator ends the stream when it gives up.
      co_return Error{rounds > 0 ? last_error : "receiving CONNECT: " + connect.error_message()};
    }
    if (connect->type != HolePunch::Type::Connect) co_return Error{"expected CONNECT, received SYNC"};
    if (++rounds_answered_[relayed.id] > config_.max_rounds_per_connection)
      co_return Error{"the peer asked for more than " + std::to_string(config_.max_rounds_per_connection) + " rounds"};
    ++rounds;
    std::vector<Multiaddr> targets = dial_targets(connect->addrs, relayed.peer, config_.max_targets);
    if (targets.empty()) co_return Error{"the peer offered no address to reach it directly"};
    const HolePunch answer{HolePunch::Type::Connect, our_candidates()};
    auto written = co_await with_timeout(write_message(stream, answer), config_.message_timeout);
    if (!written) co_return Error{"answering CONNECT: " + written.error_message()};
    auto sync = co_await with_timeout(read_message(stream), config_.message_timeout);
    if (!sync) co_return Error{"receiving SYNC: " + sync.error_message()};
    if (sync->type != HolePunch::Type::Sync) co_return Error{"expected SYNC, received CONNECT"};
    auto direct = co_await connect_directly(relayed.peer, std::move(targets), false);
    if (direct) co_return *direct;
    last_error = direct.error_message();
  }
  co_return Error{last_error};
}

// --- both ---

Task<Result<ConnectionId>> Behaviour::connect_directly(PeerId peer, std::vector<Multiaddr> targets, bool punch) {
  if (auto direct = direct_connection(peer)) co_return *direct;
  auto round = std::make_shared<Round>(host_->executor(), peer);
  rounds_.push_back(round);
  const auto deadline = Clock::now() + config_.punch_timeout;
  for (Multiaddr& target : targets) {
    ++round->running;
    host_->spawn([](Host* host, std::shared_ptr<Round> round, Multiaddr target, bool punch,
                    Clock::duration timeout) -> Task<void> {
      Result<void> done = ok_result();
      if (punch && host->can_hole_punch(target)) {
        done = co_await host->hole_punch(target, round->peer, timeout);
      } else {
        // A transport without hole punching (TCP): a plain dial, which
        // succeeds where the other side is reachable.
        auto dialled = co_await host->dial(target);
        if (!dialled) done = dialled.error();
      }
      --round->running;
      if (done) {
        round->any_succeeded = true;
      } else {
        round->last_error = done.error_message();
      }
      round->changed.notify();
    }(host_, round, std::move(target), punch, config_.punch_timeout));
  }
  bool grace_given = false;
  auto until = deadline;
  while (true) {
    if (auto direct = direct_connection(peer)) co_return *direct;
    if (shut_down_) co_return Error{"shutting down"};
    if (round->running == 0 && !round->any_succeeded) co_return Error{round->last_error};
    if (round->any_succeeded && !grace_given) {
      // Our punch saw the peer's connection arrive: the swarm is about to take it.
      grace_given = true;
      until = std::max(until, Clock::now() + kArrivalGrace);
    }
    if (Clock::now() >= until) {
      co_return Error{"no direct connection within " + millis(config_.punch_timeout) +
                      (round->last_error.empty() ? "" : " (" + round->last_error + ")")};
    }
    co_await round->changed.wait_until(until);
  }
}

}  // namespace p2p::dcutr
