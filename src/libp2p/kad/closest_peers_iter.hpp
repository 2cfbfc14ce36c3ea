#pragma once
// The iterative lookup towards a key, without any I/O: it hands out the next
// peers to ask (at most `parallelism` at a time, nearest first), takes their
// answers, and says when the lookup is done: when the `num_results` nearest
// peers that did not fail have all answered, or nobody is left to ask.

#include <cstddef>
#include <optional>
#include <vector>

#include "libp2p/kad/key.hpp"
#include "libp2p/kad/message.hpp"

namespace p2p::kad {

class ClosestPeersIter {
 public:
  enum class PeerState { NotContacted, Waiting, Succeeded, Failed };

  ClosestPeersIter(KeyHash target, std::size_t num_results, std::size_t parallelism,
                   std::optional<PeerId> local = std::nullopt);

  // Adds peers not seen before (the local peer is never added). Far
  // candidates beyond a bound are dropped: only the nearest can matter.
  void add_candidates(const std::vector<PeerEntry>& peers);

  // The next peer to ask, marked as waiting; nullopt when `parallelism`
  // requests are in flight, nobody is left, or the lookup is finished.
  std::optional<PeerEntry> next();
  void on_success(const PeerId& peer, const std::vector<PeerEntry>& closer_peers);
  void on_failure(const PeerId& peer);

  bool finished() const;
  std::size_t in_flight() const { return in_flight_; }
  // The nearest peers that answered, at most `num_results`, nearest first.
  std::vector<PeerEntry> succeeded() const;
  const KeyHash& target() const { return target_; }

  std::optional<PeerState> state_of(const PeerId& peer) const;

 private:
  struct Candidate {
    Distance distance;
    PeerEntry peer;
    PeerState state = PeerState::NotContacted;
  };
  Candidate* find(const PeerId& peer);
  const Candidate* find(const PeerId& peer) const;
  void trim();

  KeyHash target_;
  std::size_t num_results_;
  std::size_t parallelism_;
  std::optional<PeerId> local_;
  std::vector<Candidate> candidates_;  // sorted by distance
  std::size_t in_flight_ = 0;
};

}  // namespace p2p::kad
