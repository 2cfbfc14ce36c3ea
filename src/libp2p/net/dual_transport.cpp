#include "libp2p/net/dual_transport.hpp"

#include <map>

namespace p2p {

struct DualTransport::State {
  State(Executor ex, TransportPtr a, TransportPtr b) : strand(std::move(ex)), events(strand) {
    sides[0] = std::move(a);
    sides[1] = std::move(b);
  }

  // The joined id of a side's listener, made on first sight.
  ListenerId joined_id(int side, ListenerId inner) {
    // The side is part of the key because both sides may hand out the same number: (0, 1) and (1,
    // 1) get different joined ids. listen and translate both come here, so whichever sees a
    // listener first fixes its id.
    auto key = std::make_pair(side, inner);
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    const ListenerId id = next_id++;
    ids.emplace(key, id);
    return id;
  }

  // The visitor is generic, so each alternative of TransportEvent must have a `listener` member
  // for this to compile.
  TransportEvent translate(int side, TransportEvent event) {
    std::visit([&](auto& e) { e.listener = joined_id(side, e.listener); }, event);
    return event;
  }

  Executor strand;
  TransportPtr sides[2];
  AsyncQueue<TransportEvent> events;
  std::map<std::pair<int, ListenerId>, ListenerId> ids;
  ListenerId next_id = 1;
  int running_pumps = 0;
  bool started = false;
  bool closed = false;
};

namespace {

// Moves one side's events into the merged queue until that side ends.
Task<void> pump(std::shared_ptr<DualTransport::State> state, int side) {
  while (auto event = co_await state->sides[side]->next_event()) state->events.push(state->translate(side, *event));
  // Only the last pump to finish closes the queue, so one side ending early does not cut off the
  // other's events.
  if (--state->running_pumps == 0) state->events.close();
}

}  // namespace

DualTransport::DualTransport(Executor strand, TransportPtr first, TransportPtr second)
    : state_(std::make_shared<State>(std::move(strand), std::move(first), std::move(second))) {}

DualTransport::~DualTransport() { close(); }

bool DualTransport::supports(const Multiaddr& addr) const {
  return state_->sides[0]->supports(addr) || state_->sides[1]->supports(addr);
}

Result<ListenerId> DualTransport::listen(const Multiaddr& addr) {
  for (int side = 0; side < 2; ++side) {
    if (!state_->sides[side]->supports(addr)) continue;
    auto inner = state_->sides[side]->listen(addr);
    // A failure of the first supporting side is final; the other side is not tried.
    if (!inner) return inner.error();
    return state_->joined_id(side, *inner);
  }
  return Error{"cannot listen on " + addr.to_string() + ": no transport supports this address"};
}

Task<Result<ConnectionPtr>> DualTransport::dial(const Multiaddr& addr, std::optional<PeerId> expected) {
  auto state = state_;
  for (int side = 0; side < 2; ++side) {
    // `expected` is moved at most once, since this branch leaves the loop.
    if (state->sides[side]->supports(addr)) co_return co_await state->sides[side]->dial(addr, std::move(expected));
  }
  co_return Error{"dial " + addr.to_string() + " failed: no transport supports this address"};
}

bool DualTransport::supports_hole_punch(const Multiaddr& addr) const {
  return state_->sides[0]->supports_hole_punch(addr) || state_->sides[1]->supports_hole_punch(addr);
}

Task<Result<void>> DualTransport::hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  for (int side = 0; side < 2; ++side) {
    if (state->sides[side]->supports_hole_punch(addr))
      co_return co_await state->sides[side]->hole_punch(std::move(addr), std::move(peer), timeout);
  }
  co_return Error{"hole punching is not supported for " + addr.to_string()};
}

Task<std::optional<TransportEvent>> DualTransport::next_event() {
  auto state = state_;
  if (!state->started) {
    // The pumps start with the first consumer, on the node's strand.
    state->started = true;
    // Set to the full count before either pump is spawned, so that a pump ending at once cannot
    // reach zero while the other has yet to start.
    state->running_pumps = 2;
    for (int side = 0; side < 2; ++side) asio::co_spawn(state->strand, pump(state, side), asio::detached);
  }
  co_return co_await state->events.pop();
}

void DualTransport::close() {
  if (state_->closed) return;
  state_->closed = true;
  state_->sides[0]->close();
  state_->sides[1]->close();
  // Without running pumps nobody else would end the merged stream.
  if (!state_->started) state_->events.close();
}

}  // namespace p2p
