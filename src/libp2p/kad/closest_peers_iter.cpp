/*
 * Keeps the candidates of one lookup sorted by distance to the target and moves each from
 * NotContacted to Waiting to Succeeded or Failed. next() takes a slot, on_success() and
 * on_failure() give it back, and the peers in an answer come in again through add_candidates().
 * in_flight_ equals the number of Waiting candidates, so state and counter must change together.
 */
#include "libp2p/kad/closest_peers_iter.hpp"

#include <algorithm>

namespace p2p::kad {

// Zero is raised to one: with a parallelism of 0, next() would hand out nobody.
ClosestPeersIter::ClosestPeersIter(KeyHash target, std::size_t num_results, std::size_t parallelism,
                                   std::optional<PeerId> local)
    : target_(target),
      num_results_(std::max<std::size_t>(num_results, 1)),
      parallelism_(std::max<std::size_t>(parallelism, 1)),
      local_(std::move(local)) {}

// The pointer holds only until candidates_ next gains or loses an element.
ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) {
  return const_cast<Candidate*>(std::as_const(*this).find(peer));
}

const ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) const {
  for (const auto& c : candidates_) {
    if (c.peer.id == peer) return &c;
  }
  return nullptr;
}

void ClosestPeersIter::add_candidates(const std::vector<PeerEntry>& peers) {
  for (const auto& p : peers) {
    if (local_ && p.id == *local_) continue;
    if (Candidate* known = find(p.id)) {
      // Learn addresses of peers not yet asked.
      if (known->state == PeerState::NotContacted) {
        for (const auto& a : p.addrs) {
          if (std::find(known->peer.addrs.begin(), known->peer.addrs.end(), a) == known->peer.addrs.end() &&
              known->peer.addrs.size() < 32) {
            known->peer.addrs.push_back(a);
          }
        }
      }
      continue;
    }
    Candidate c{Distance::between(sha256_key(p.id.bytes()), target_), p, PeerState::NotContacted};
    auto pos = std::upper_bound(candidates_.begin(), candidates_.end(), c.distance,
                                [](const Distance& d, const Candidate& other) { return d < other.distance; });
    candidates_.insert(pos, std::move(c));
  }
  trim();
}

void ClosestPeersIter::trim() {
  // Keep room for the nearest results plus plenty of fallbacks for peers that
  // fail; drop only far peers nobody has asked yet.
  const std::size_t bound = num_results_ * 8;
  // Going from the far end by index, an erase does not shift the positions still to visit. With
  // num_results_ 20 the bound is 160: of 163 candidates whose last is Waiting, the two before it
  // are erased and 161 remain.
  for (std::size_t i = candidates_.size(); i > bound; --i) {
    if (candidates_[i - 1].state == PeerState::NotContacted) {
      candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
}

bool ClosestPeersIter::finished() const {
  // An unsettled peer met before enough successes could still give a nearer result. For two
  // results, Succeeded, Failed, Succeeded, Waiting is finished, but Succeeded, Waiting, Succeeded
  // is not.
  std::size_t answered = 0;
  for (const auto& c : candidates_) {
    switch (c.state) {
      case PeerState::Succeeded:
        if (++answered >= num_results_) return true;
        break;
      case PeerState::Failed:
        break;
      case PeerState::NotContacted:
      case PeerState::Waiting:
        return false;
    }
  }
  // Everybody known has answered or failed.
  return true;
}

std::optional<PeerEntry> ClosestPeersIter::next() {
  if (in_flight_ >= parallelism_) return std::nullopt;
  std::size_t answered = 0;
  for (auto& c : candidates_) {
    if (c.state == PeerState::Succeeded && ++answered >= num_results_) return std::nullopt;
    if (c.state == PeerState::NotContacted) {
      c.state = PeerState::Waiting;
      ++in_flight_;
      return c.peer;
    }
  }
  return std::nullopt;
}

void ClosestPeersIter::on_success(const PeerId& peer, const std::vector<PeerEntry>& closer_peers) {
  Candidate* c = find(peer);
  // Late or repeated reports stop here; a second decrement could wrap the unsigned in_flight_.
  if (!c || c->state != PeerState::Waiting) return;
  c->state = PeerState::Succeeded;
  --in_flight_;
  // Comes last because inserting candidates may invalidate `c`.
  add_candidates(closer_peers);
}

void ClosestPeersIter::on_failure(const PeerId& peer) {
  Candidate* c = find(peer);
  if (!c || c->state != PeerState::Waiting) return;
  c->state = PeerState::Failed;
  --in_flight_;
}

std::vector<PeerEntry> ClosestPeersIter::succeeded() const {
  std::vector<PeerEntry> out;
  for (const auto& c : candidates_) {
    if (c.state != PeerState::Succeeded) continue;
    out.push_back(c.peer);
    if (out.size() >= num_results_) break;
  }
  return out;
}

std::optional<ClosestPeersIter::PeerState> ClosestPeersIter::state_of(const PeerId& peer) const {
  const Candidate* c = find(peer);
  if (!c) return std::nullopt;
  return c->state;
}

}  // namespace p2p::kad
