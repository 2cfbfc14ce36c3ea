/*
 * Decides on reservations and circuits from in-memory tables and the times passed in.
 * reservations_ maps a peer to its slots, one per connection, and reservation_count_ must stay
 * equal to the total number of slots, so code that adds or removes a slot adjusts both.
 * admit_circuit() relies on reservation_of() to find the target's connection, and the circuit it
 * records takes up room until end_circuit() is called with its id.
 */
#include "libp2p/relay/relay_ledger.hpp"

#include <algorithm>

namespace p2p::relay {

Ledger::Ledger(const Config& config)
    : config_(config),
      reservation_limiter_(config.reservation_rate_per_peer, config.reservation_rate_per_ip),
      circuit_limiter_(config.circuit_src_rate_per_peer, config.circuit_src_rate_per_ip) {}

ReserveDecision Ledger::reserve(const Requester& requester, Clock::time_point now) {
  if (requester.relayed) return {Status::PermissionDenied};
  // operator[] creates an empty entry for a new peer; refuse() removes it again so that refused
  // peers leave nothing in the map. The slots reference is dangling after that erase, so callers
  // return at once.
  std::vector<Slot>& slots = reservations_[requester.peer];
  auto existing = std::find_if(slots.begin(), slots.end(),
                               [&](const Slot& s) { return s.connection == requester.connection; });
  bool renewal = existing != slots.end();
  auto refuse = [&](Status status) {
    if (slots.empty()) reservations_.erase(requester.peer);
    return ReserveDecision{status};
  };
  // Room is checked before the rate limiter, so a refusal for lack of room costs no token. With a
  // per-peer limit of 4, a fifth connection is refused, while any of the four can still renew.
  // Reservations past their time count until expire() removes them.
  if (!renewal &&
      (reservation_count_ >= config_.max_reservations || slots.size() >= config_.max_reservations_per_peer)) {
    return refuse(Status::ReservationRefused);
  }
  if (!reservation_limiter_.try_next(requester.peer, requester.remote_addr, now)) {
    return refuse(Status::ReservationRefused);
  }
  Clock::time_point expires = now + config_.reservation_duration;
  if (renewal) {
    existing->expires = expires;
  } else {
    slots.push_back(Slot{requester.connection, expires});
    ++reservation_count_;
  }
  return ReserveDecision{Status::Ok, renewal, expires};
}

std::vector<ReservationEnd> Ledger::expire(Clock::time_point now) {
  std::vector<ReservationEnd> ended;
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    auto& slots = it->second;
    for (auto s = slots.begin(); s != slots.end();) {
      // A slot expiring exactly at now is ended, which agrees with reservation_of(), where it is
      // no longer live.
      if (s->expires <= now) {
        ended.push_back(ReservationEnd{it->first, s->connection});
        s = slots.erase(s);
        --reservation_count_;
      } else {
        ++s;
      }
    }
    // Peers left without slots are removed; erase() returns the next entry, so the walk goes on
    // without touching an invalid iterator.
    it = slots.empty() ? reservations_.erase(it) : std::next(it);
  }
  return ended;
}

bool Ledger::drop_connection(const PeerId& peer, ConnectionId connection) {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return false;
  auto& slots = it->second;
  auto s = std::find_if(slots.begin(), slots.end(), [&](const Slot& x) { return x.connection == connection; });
  if (s == slots.end()) return false;
  slots.erase(s);
  --reservation_count_;
  if (slots.empty()) reservations_.erase(it);
  return true;
}

std::optional<Clock::time_point> Ledger::next_expiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& [peer, slots] : reservations_) {
    for (const Slot& s : slots) {
      if (!next || s.expires < *next) next = s.expires;
    }
  }
  return next;
}

std::optional<ConnectionId> Ledger::reservation_of(const PeerId& peer, Clock::time_point now) const {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return std::nullopt;
  const Slot* best = nullptr;
  for (const Slot& s : it->second) {
    // Expiry is tested here as well, so the answer does not depend on expire() having run.
    if (s.expires > now && (!best || s.expires > best->expires)) best = &s;
  }
  if (!best) return std::nullopt;
  return best->connection;
}

std::size_t Ledger::reservations_of(const PeerId& peer) const {
  auto it = reservations_.find(peer);
  return it == reservations_.end() ? 0 : it->second.size();
}

std::size_t Ledger::circuits_of(const PeerId& peer) const {
  return static_cast<std::size_t>(std::count_if(circuits_.begin(), circuits_.end(), [&](const auto& entry) {
    // A circuit whose source and target are the same peer counts once.
    return entry.second.src == peer || entry.second.dst == peer;
  }));
}

CircuitDecision Ledger::admit_circuit(const Requester& src, const PeerId& dst, Clock::time_point now) {
  if (src.relayed) return {Status::PermissionDenied};
  // These limits come before the rate limiter, so a refusal here takes no token.
  if (circuits_.size() >= config_.max_circuits || circuits_of(src.peer) >= config_.max_circuits_per_peer ||
      circuits_of(dst) >= config_.max_circuits_per_peer) {
    return {Status::ResourceLimitExceeded};
  }
  // Asking for a peer without a reservation costs a token too, so that the
  // relay cannot be used to probe cheaply which peers hold one.
  if (!circuit_limiter_.try_next(src.peer, src.remote_addr, now)) return {Status::ResourceLimitExceeded};
  auto dst_connection = reservation_of(dst, now);
  if (!dst_connection) return {Status::NoReservation};
  // Ids start at 1, while refusals carry the default id 0.
  CircuitId id = next_circuit_id_++;
  circuits_.emplace(id, Circuit{src.peer, dst});
  return CircuitDecision{Status::Ok, id, *dst_connection};
}

// Ending an id that is not in the table does nothing.
void Ledger::end_circuit(CircuitId id) { circuits_.erase(id); }

}  // namespace p2p::relay
