#pragma once
// Settings of the relay server. The defaults are the stock values that
// libp2p relays use, which peers observe.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libp2p/relay/rate_limiter.hpp"

namespace p2p::relay {

struct Config {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{3600};
  RateLimit reservation_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit reservation_rate_per_ip{60, std::chrono::seconds(60)};

  // Circuits count while they are being set up too.
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{120};
  std::uint64_t max_circuit_bytes = 131072;  // per direction
  RateLimit circuit_src_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit circuit_src_rate_per_ip{60, std::chrono::seconds(60)};

  // A hop request must arrive, and the target must answer our stop request,
  // within this.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(60);
  // Largest relay message read from a peer.
  std::size_t max_message_size = 4096;
};

}  // namespace p2p::relay
