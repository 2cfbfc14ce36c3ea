#include <gtest/gtest.h>

#include "libp2p/relay/relay_ledger.hpp"
#include "support/test_values.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1000h;

using testing::addr;
using testing::new_peer;

// A peer reaching the relay over one connection; each peer gets its own IP
// so that the per-IP limits stay out of the way unless a test shares one.
struct Client {
  Requester on(ConnectionId connection) const { return {peer, connection, address, false}; }
  PeerId peer = new_peer();
  Multiaddr address;
};

Client client(int n) {
  Client c;
  c.address = addr("/ip4/10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "/udp/4001/quic-v1");
  return c;
}

TEST(RelayLedgerTest, ReservationsRenewPerConnectionAndAreLimitedPerPeer) {
  Ledger ledger{Config{}};
  Client a = client(1);

  auto first = ledger.reserve(a.on(1), t0);
  EXPECT_EQ(first.status, Status::Ok);
  EXPECT_FALSE(first.renewed);
  EXPECT_EQ(first.expires, t0 + 3600s);

  // Asking again on the same connection moves the expiry, takes no room.
  auto renewal = ledger.reserve(a.on(1), t0 + 100s);
  EXPECT_EQ(renewal.status, Status::Ok);
  EXPECT_TRUE(renewal.renewed);
  EXPECT_EQ(renewal.expires, t0 + 3700s);
  EXPECT_EQ(ledger.reservation_count(), 1u);

  // Three more connections make four reservations; the fifth is refused.
  for (ConnectionId c = 2; c <= 4; ++c) EXPECT_EQ(ledger.reserve(a.on(c), t0 + 1s).status, Status::Ok);
  EXPECT_EQ(ledger.reservations_of(a.peer), 4u);
  EXPECT_EQ(ledger.reserve(a.on(5), t0 + 2s).status, Status::ReservationRefused);
  EXPECT_EQ(ledger.reservations_of(a.peer), 4u);
  // Renewals still pass when the peer is at its limit.
  EXPECT_TRUE(ledger.reserve(a.on(3), t0 + 3s).renewed);
  // Another peer is not affected.
  EXPECT_EQ(ledger.reserve(client(2).on(9), t0 + 3s).status, Status::Ok);
}

TEST(RelayLedgerTest, RelayWideReservationLimitLeavesRoomForRenewals) {
  Ledger ledger{Config{}};
  std::vector<Client> clients;
  for (int i = 0; i < 128; ++i) {
    clients.push_back(client(i));
    ASSERT_EQ(ledger.reserve(clients.back().on(i + 1), t0).status, Status::Ok) << i;
  }
  EXPECT_EQ(ledger.reservation_count(), 128u);
  EXPECT_EQ(ledger.reserve(client(500).on(1000), t0).status, Status::ReservationRefused);
  EXPECT_EQ(ledger.reserve(clients[7].on(2000), t0).status, Status::ReservationRefused);
  EXPECT_TRUE(ledger.reserve(clients[7].on(8), t0 + 1s).renewed);
  // A connection that closes frees its slot.
  EXPECT_TRUE(ledger.drop_connection(clients[0].peer, 1));
  EXPECT_FALSE(ledger.drop_connection(clients[0].peer, 1));
  EXPECT_EQ(ledger.reserve(client(500).on(1000), t0).status, Status::Ok);
}

TEST(RelayLedgerTest, ReservationsAreRefusedOverRelayedConnectionsAndWhenAskedTooOften) {
  Ledger ledger{Config{}};
  Client a = client(1);
  Requester relayed = a.on(1);
  relayed.relayed = true;
  EXPECT_EQ(ledger.reserve(relayed, t0).status, Status::PermissionDenied);
  EXPECT_EQ(ledger.reservation_count(), 0u);

  // 30 requests per peer, renewals included; one more every 120 s.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(ledger.reserve(a.on(2), t0).status, Status::Ok) << i;
  EXPECT_EQ(ledger.reserve(a.on(2), t0 + 119s).status, Status::ReservationRefused);
  EXPECT_EQ(ledger.reserve(a.on(2), t0 + 120s).status, Status::Ok);
  // A refused renewal leaves the reservation as it was.
  EXPECT_EQ(ledger.reservations_of(a.peer), 1u);
  EXPECT_EQ(ledger.reservation_of(a.peer, t0 + 120s), ConnectionId{2});

  // 60 per IP: 60 peers behind one address exhaust it.
  Ledger shared_ip{Config{}};
  Multiaddr nat = addr("/ip4/192.0.2.7/udp/4001/quic-v1");
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(shared_ip.reserve(Requester{new_peer(), ConnectionId(i + 1), nat, false}, t0).status, Status::Ok);
  }
  EXPECT_EQ(shared_ip.reserve(Requester{new_peer(), 100, nat, false}, t0).status, Status::ReservationRefused);
  EXPECT_EQ(shared_ip.reserve(Requester{new_peer(), 101, nat, false}, t0 + 60s).status, Status::Ok);
}

TEST(RelayLedgerTest, ReservationsExpireAtTheirTime) {
  Config config;
  config.reservation_duration = 100s;
  Ledger ledger{config};
  Client a = client(1), b = client(2);
  ASSERT_EQ(ledger.reserve(a.on(1), t0).status, Status::Ok);
  ASSERT_EQ(ledger.reserve(b.on(2), t0 + 50s).status, Status::Ok);
  EXPECT_EQ(ledger.next_expiry(), t0 + 100s);

  EXPECT_TRUE(ledger.expire(t0 + 99s).empty());
  EXPECT_EQ(ledger.reservation_of(a.peer, t0 + 99s), ConnectionId{1});
  // Past its time a reservation is unusable even before the sweep.
  EXPECT_FALSE(ledger.reservation_of(a.peer, t0 + 100s));

  auto ended = ledger.expire(t0 + 100s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].peer, a.peer);
  EXPECT_EQ(ended[0].connection, 1u);
  EXPECT_EQ(ledger.reservation_count(), 1u);
  EXPECT_EQ(ledger.next_expiry(), t0 + 150s);
  EXPECT_EQ(ledger.expire(t0 + 200s).size(), 1u);
  EXPECT_FALSE(ledger.next_expiry());
}

TEST(RelayLedgerTest, CircuitTargetsTheReservationThatLastsLongest) {
  Ledger ledger{Config{}};
  Client src = client(1), dst = client(2);
  EXPECT_EQ(ledger.admit_circuit(src.on(1), dst.peer, t0).status, Status::NoReservation);

  ASSERT_EQ(ledger.reserve(dst.on(7), t0).status, Status::Ok);
  ASSERT_EQ(ledger.reserve(dst.on(8), t0 + 10s).status, Status::Ok);
  auto admitted = ledger.admit_circuit(src.on(1), dst.peer, t0 + 20s);
  EXPECT_EQ(admitted.status, Status::Ok);
  EXPECT_EQ(admitted.dst_connection, 8u);
  EXPECT_EQ(ledger.circuit_count(), 1u);
  EXPECT_EQ(ledger.circuits_of(src.peer), 1u);
  EXPECT_EQ(ledger.circuits_of(dst.peer), 1u);
  ledger.end_circuit(admitted.id);
  EXPECT_EQ(ledger.circuit_count(), 0u);

  Requester relayed = src.on(1);
  relayed.relayed = true;
  EXPECT_EQ(ledger.admit_circuit(relayed, dst.peer, t0 + 20s).status, Status::PermissionDenied);
  // An expired reservation does not count.
  EXPECT_EQ(ledger.admit_circuit(src.on(1), dst.peer, t0 + 3610s).status, Status::NoReservation);
}

TEST(RelayLedgerTest, StockCircuitLimitsSixteenInAllFourPerPeer) {
  Ledger ledger{Config{}};
  // Four sources each open one circuit to each of four targets: every peer
  // is in four circuits and the relay holds sixteen.
  std::vector<Client> sources, targets;
  for (int i = 0; i < 5; ++i) {
    sources.push_back(client(i));
    targets.push_back(client(100 + i));
    ASSERT_EQ(ledger.reserve(targets.back().on(100 + i), t0).status, Status::Ok);
  }
  std::vector<CircuitId> open;
  for (int s = 0; s < 4; ++s) {
    for (int d = 0; d < 4; ++d) {
      auto c = ledger.admit_circuit(sources[s].on(s + 1), targets[d].peer, t0);
      ASSERT_EQ(c.status, Status::Ok) << s << "->" << d;
      open.push_back(c.id);
    }
  }
  EXPECT_EQ(ledger.circuit_count(), 16u);
  // A seventeenth between two peers that are in no circuit yet.
  EXPECT_EQ(ledger.admit_circuit(sources[4].on(5), targets[4].peer, t0).status, Status::ResourceLimitExceeded);

  // Room again: the per-peer limits now decide, for the source and the target.
  ledger.end_circuit(open[0]);  // sources[0] -> targets[0]
  EXPECT_EQ(ledger.admit_circuit(sources[1].on(2), targets[4].peer, t0).status, Status::ResourceLimitExceeded);
  EXPECT_EQ(ledger.admit_circuit(sources[4].on(5), targets[1].peer, t0).status, Status::ResourceLimitExceeded);
  EXPECT_EQ(ledger.admit_circuit(sources[4].on(5), targets[4].peer, t0).status, Status::Ok);
}

TEST(RelayLedgerTest, CircuitRequestsAreRateLimitedBySource) {
  Config config;
  config.max_circuits = 1000;
  config.max_circuits_per_peer = 1000;
  Ledger ledger{config};
  Client src = client(1), dst = client(2);
  ASSERT_EQ(ledger.reserve(dst.on(1), t0).status, Status::Ok);
  // Requests for a peer without a reservation spend tokens as well.
  PeerId nobody = new_peer();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ledger.admit_circuit(src.on(2), nobody, t0).status, Status::NoReservation);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ledger.admit_circuit(src.on(2), dst.peer, t0).status, Status::Ok) << i;
  EXPECT_EQ(ledger.admit_circuit(src.on(2), dst.peer, t0).status, Status::ResourceLimitExceeded);
  EXPECT_EQ(ledger.admit_circuit(src.on(2), dst.peer, t0 + 120s).status, Status::Ok);
  // The target's own requests are counted apart from the source's.
  EXPECT_EQ(ledger.admit_circuit(dst.on(1), dst.peer, t0).status, Status::Ok);
}

}  // namespace
}  // namespace p2p::relay
