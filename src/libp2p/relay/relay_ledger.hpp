#pragma once
// The relay's bookkeeping: which peers hold reservations (one per connection
// they reserved on), which circuits are open, and whether a new reservation
// or circuit fits the limits and rate limits. No I/O and no clock of its
// own, so every decision can be checked with chosen times.
//
// A reservation belongs to the connection it was asked on: asking again on
// that connection renews it (it does not count twice), asking on another
// connection of the same peer makes another one, up to the per-peer limit.
// It ends at its expiry or when that connection closes, since the relay can
// only reach the peer over a connection the peer keeps open.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libp2p/relay/rate_limiter.hpp"
#include "libp2p/relay/relay_config.hpp"
#include "libp2p/relay/relay_messages.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::relay {

using CircuitId = std::uint64_t;

// The peer asking, and the connection it asks on.
struct Requester {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_addr;
  bool relayed = false;
};

struct ReserveDecision {
  Status status = Status::Ok;  // anything else is the refusal to send
  bool renewed = false;
  Clock::time_point expires{};
};

struct CircuitDecision {
  Status status = Status::Ok;  // anything else is the refusal to send
  CircuitId id = 0;
  ConnectionId dst_connection = 0;  // the target's reserved connection
};

struct ReservationEnd {
  PeerId peer;
  ConnectionId connection;
};

class Ledger {
 public:
  explicit Ledger(const Config& config);

  // Grants, renews or refuses a reservation: PERMISSION_DENIED over a relayed
  // connection, RESERVATION_REFUSED when the relay or the peer holds as many
  // reservations as allowed or the peer or its IP asks too often. A renewal
  // is not refused for lack of room (it takes none), but is rate limited.
  ReserveDecision reserve(const Requester& requester, Clock::time_point now);
  // Ends the reservations whose time is up and returns them.
  std::vector<ReservationEnd> expire(Clock::time_point now);
  // Ends the reservation held on a connection that closed; true if there was one.
  bool drop_connection(const PeerId& peer, ConnectionId connection);
  // When the next reservation runs out, if any is held.
  std::optional<Clock::time_point> next_expiry() const;
  // The connection of `peer`'s reservation that lasts longest, if any is live.
  std::optional<ConnectionId> reservation_of(const PeerId& peer, Clock::time_point now) const;

  // Admits a circuit from the requester to `dst` or refuses it:
  // PERMISSION_DENIED over a relayed connection; RESOURCE_LIMIT_EXCEEDED
  // when the relay holds as many circuits as allowed, the source or the
  // target is in as many as allowed, or the source or its IP asks too often;
  // NO_RESERVATION when `dst` holds no live reservation.
  CircuitDecision admit_circuit(const Requester& src, const PeerId& dst, Clock::time_point now);
  void end_circuit(CircuitId id);

  std::size_t reservation_count() const { return reservation_count_; }
  std::size_t reservations_of(const PeerId& peer) const;
  std::size_t circuit_count() const { return circuits_.size(); }
  // Circuits that `peer` is the source or the target of.
  std::size_t circuits_of(const PeerId& peer) const;

 private:
  struct Slot {
    ConnectionId connection;
    Clock::time_point expires;
  };
  struct Circuit {
    PeerId src;
    PeerId dst;
  };

  Config config_;
  RateLimiter reservation_limiter_;
  RateLimiter circuit_limiter_;
  std::unordered_map<PeerId, std::vector<Slot>> reservations_;
  std::size_t reservation_count_ = 0;
  std::unordered_map<CircuitId, Circuit> circuits_;
  CircuitId next_circuit_id_ = 1;
};

}  // namespace p2p::relay
