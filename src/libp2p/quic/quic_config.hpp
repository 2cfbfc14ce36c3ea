#pragma once
// Settings of the QUIC transport. The defaults are the values libp2p peers
// use (the same as rust-libp2p's QUIC transport), so our parameters match
// theirs on the wire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "libp2p/tls/tls_certificate.hpp"

namespace p2p {

struct QuicConfig {
  // A dial or an inbound handshake that has not completed by then fails.
  std::chrono::milliseconds handshake_timeout{5000};
  // Our max_idle_timeout transport parameter; the connection closes when
  // nothing arrives for this long (the smaller of both sides' values).
  std::chrono::milliseconds idle_timeout{10000};
  // A PING goes out after this much quiet, so idle connections stay open
  // (0: no keep-alive).
  std::chrono::milliseconds keep_alive_interval{5000};
  // Bidirectional streams the remote may have open at once (no unidirectional).
  std::uint64_t max_concurrent_streams = 256;
  // Receive windows: how much the remote may send ahead of what we consumed.
  std::uint64_t stream_receive_window = 10'000'000;
  std::uint64_t connection_receive_window = 15'000'000;
  // Largest UDP payload we send or accept (path MTU discovery probes up to it).
  std::size_t max_udp_payload_size = 1452;
  // Largest UDP payload on connections to a loopback address. That path is
  // the loopback interface alone, whose MTU is known (64 KiB on Linux), so no
  // discovery is needed; the payload is capped by that MTU and by what the
  // remote accepts. Per-packet work dominates the cost of bulk transfer:
  // 1452-byte packets carry about a quarter of what 32 KiB ones do for the
  // same CPU. A value not above max_udp_payload_size turns this off.
  std::size_t max_loopback_udp_payload_size = 65000;
  // The RTT assumed before the first sample. The pacer spreads the first
  // flights by it, so a large value slows loopback and LAN handshakes.
  std::chrono::microseconds initial_rtt{10000};
  // Inbound handshakes in progress at once; further Initial packets are
  // dropped (each costs a TLS session) until some finish.
  std::size_t max_inbound_handshakes = 1024;
  // With this many inbound handshakes pending, a new client is first sent a
  // Retry and gets connection state only once it answers from the same
  // address (one round trip more). A flood of Initials that never finish
  // then costs no state; clients that do finish connect as before.
  // 0: every client is validated first.
  std::size_t retry_above_pending_handshakes = 64;
  // Bytes a stream keeps buffered for sending (unacknowledged included)
  // before write() waits.
  std::size_t stream_send_buffer = 512 * 1024;
  CertificateKeyType certificate_key = CertificateKeyType::EcdsaP256;
  // A certificate to present instead of one made from the identity key, for
  // tools and tests that must show a particular certificate.
  std::optional<TlsCredentials> certificate;
};

}  // namespace p2p
