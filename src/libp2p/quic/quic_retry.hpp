#pragma once
// Address validation with QUIC Retry (RFC 9000, 8.1.2). While many inbound
// handshakes are pending, a client's first Initial is answered with a Retry
// carrying a token sealed with a secret only this transport knows; only an
// Initial that brings the token back, from the address it was issued to,
// gets connection state. A flood of Initials from forged or unresponsive
// addresses then costs one stateless reply each.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace p2p {

class QuicRetry {
 public:
  // A fresh random secret: tokens do not outlive the transport.
  QuicRetry();

  // Writes a Retry packet answering `initial` (received from `client`) into
  // `out`; returns its length, or 0 when it could not be written.
  std::size_t write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial, const sockaddr_storage& client,
                          ngtcp2_tstamp now) const;

  enum class TokenCheck {
    None,     // no Retry token: the client's address is not validated yet
    Valid,    // a token we issued to this address, still fresh
    Invalid,  // a Retry token that is forged, stale or for another address
  };
  struct Validation {
    TokenCheck check = TokenCheck::None;
    // For a valid token: the connection ID of the client's very first
    // Initial, which the handshake must echo back in its transport parameters.
    ngtcp2_cid original_dcid{};
  };
  Validation check_token(const ngtcp2_pkt_hd& initial, const sockaddr_storage& client, ngtcp2_tstamp now) const;

  // Writes the CONNECTION_CLOSE (INVALID_TOKEN) that answers an Initial with
  // a bad Retry token; returns its length, or 0.
  static std::size_t write_invalid_token_close(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& initial);

  // How long a token is accepted after it was issued: a few round trips,
  // enough for any real client to come back at once.
  static constexpr std::chrono::seconds kTokenLifetime{10};

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace p2p
