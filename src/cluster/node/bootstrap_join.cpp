/*
 * Turns the bootstrap text into a checked address list and drives the coroutine that joins the
 * network through it. The run loop alternates between attempt, which dials all addresses in
 * parallel and gathers the outcomes through a queue, and a timed wait. The BootstrapJoin object,
 * the loop and every dial share one State through shared_ptr, so destroying the object leaves
 * suspended coroutines with valid data. stop sets the flag before it cancels the timer and closes
 * the queue, so whichever await is pending wakes up and finds the flag set.
 */
#include "cluster/node/bootstrap_join.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace corvane {

namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

p2p::Result<BootstrapList> parse_bootstrap_list(std::string_view text) {
  BootstrapList list;
  std::size_t start = 0;
  // The last item has no comma, so it ends at the text's size and start moves one past it, which
  // ends the loop. For "a," the pass at start 2 still runs, finds an empty item and skips it.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_blanks(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    auto address = p2p::Multiaddr::parse(item);
    if (!address) {
      list.skipped.push_back("invalid bootstrap address \"" + std::string(item) + "\": " + address.error_message());
      continue;
    }
    // Repeats are compared as parsed addresses, and the linear search keeps the order given.
    if (std::find(list.addresses.begin(), list.addresses.end(), *address) == list.addresses.end()) {
      list.addresses.push_back(std::move(*address));
    }
  }
  if (list.addresses.empty()) {
    return p2p::Error{"no usable bootstrap address in \"" + std::string(text) + "\""};
  }
  return list;
}

// With 1 s and a limit of 30 s the delays are 1, 2, 4, 8, 16, 30, 30. The second min matters when
// the initial delay is already above the limit.
JoinBackoff::Duration JoinBackoff::next() {
  Duration now = next_;
  next_ = std::min(next_ * 2, limit_);
  return std::min(now, limit_);
}

struct BootstrapJoin::State {
  State(p2p::Host& h, p2p::kad::Kademlia& k, std::vector<p2p::Multiaddr> a, JoinObserver o, Settings s)
      : host(h), kademlia(k), addresses(std::move(a)), observer(std::move(o)), settings(s), timer(h.executor()) {}

  p2p::Host& host;
  p2p::kad::Kademlia& kademlia;
  std::vector<p2p::Multiaddr> addresses;
  JoinObserver observer;
  Settings settings;
  asio::steady_timer timer;
  bool started = false;
  bool stopped = false;
  std::size_t attempts = 0;
  // Bootstrap nodes that answered at least once, by the id they proved.
  std::set<p2p::PeerId> peers;

  struct DialOutcome {
    std::size_t index;
    p2p::Result<p2p::PeerId> peer;
  };
  // The queue of the attempt in progress, kept here so that stop can close it and wake attempt.
  std::shared_ptr<p2p::AsyncQueue<DialOutcome>> dials;

  // Ids stay in the set after a disconnect, so the host is asked for the present state of each.
  bool connected() const {
    return std::any_of(peers.begin(), peers.end(), [&](const p2p::PeerId& p) { return host.is_connected(p); });
  }

  // Waits `delay` unless stop() comes first; false once stopped.
  p2p::Task<bool> wait(std::chrono::steady_clock::duration delay) {
    // Cancelling a timer affects only waits already pending; a wait begun after stop would
    // otherwise last its full delay.
    if (stopped) co_return false;
    timer.expires_after(delay);
    // Cancellation arrives as an error code here instead of an exception; the flag, not the code,
    // decides the result.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !stopped;
  }
};

BootstrapJoin::BootstrapJoin(p2p::Host& host, p2p::kad::Kademlia& kademlia, std::vector<p2p::Multiaddr> addresses,
                             JoinObserver observer, Settings settings)
    : state_(std::make_shared<State>(host, kademlia, std::move(addresses), std::move(observer), settings)) {}

BootstrapJoin::~BootstrapJoin() { stop(); }

void BootstrapJoin::start() {
  if (state_->started) return;
  state_->started = true;
  state_->host.spawn(run(state_));
}

void BootstrapJoin::stop() {
  state_->stopped = true;
  state_->timer.cancel();
  if (state_->dials) state_->dials->close();
}

bool BootstrapJoin::joined() const { return state_->connected(); }
std::size_t BootstrapJoin::attempts() const { return state_->attempts; }

p2p::Task<bool> BootstrapJoin::attempt(std::shared_ptr<State> state) {
  ++state->attempts;
  // Every address at once: a dead one must not hold up a live one for the
  // length of a handshake time-out.
  auto dials = std::make_shared<p2p::AsyncQueue<State::DialOutcome>>(state->host.executor());
  state->dials = dials;
  for (std::size_t i = 0; i < state->addresses.size(); ++i) {
    // The lambda captures nothing: parameters are copied into the coroutine frame, whereas
    // captures would die with the temporary closure.
    state->host.spawn([](std::shared_ptr<State> s, std::shared_ptr<p2p::AsyncQueue<State::DialOutcome>> q,
                         std::size_t index) -> p2p::Task<void> {
      auto peer = co_await s->host.dial(s->addresses[index]);
      if (!q->closed()) q->push(State::DialOutcome{index, std::move(peer)});
    }(state, dials, i));
  }
  std::size_t answered = 0;
  // Outcomes arrive in the order dials finish, so each carries the index of its address.
  for (std::size_t received = 0; received < state->addresses.size(); ++received) {
    auto outcome = co_await dials->pop();
    if (!outcome || state->stopped) co_return false;
    const p2p::Multiaddr& address = state->addresses[outcome->index];
    if (!outcome->peer) {
      if (state->observer.unreachable) state->observer.unreachable(address, outcome->peer.error_message());
      continue;
    }
    const p2p::PeerId& peer = *outcome->peer;
    ++answered;
    state->peers.insert(peer);
    // The routing table wants the address without our own /p2p suffix.
    (void)state->kademlia.add_address(peer, address.without_p2p());
    if (state->observer.answered) state->observer.answered(address, peer);
  }
  state->dials.reset();
  // An empty address list also ends here, as a failed attempt.
  if (answered == 0) co_return false;
  auto bootstrap = state->kademlia.bootstrap();
  if (state->observer.joined) state->observer.joined(answered, bootstrap);
  co_return true;
}

p2p::Task<void> BootstrapJoin::run(std::shared_ptr<State> state) {
  JoinBackoff backoff = state->settings.backoff;
  while (!state->stopped) {
    if (state->connected()) {
      if (!co_await state->wait(state->settings.watch_interval)) co_return;
      continue;
    }
    if (co_await attempt(state)) {
      // The next outage starts again from the initial delay.
      backoff.reset();
      if (!co_await state->wait(state->settings.watch_interval)) co_return;
      continue;
    }
    // attempt also returns false when stopped; leaving here keeps the retrying hook from running
    // after stop.
    if (state->stopped) co_return;
    auto delay = backoff.next();
    if (state->observer.retrying) state->observer.retrying(delay);
    if (!co_await state->wait(delay)) co_return;
  }
}

}  // namespace corvane
