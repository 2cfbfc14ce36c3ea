#pragma once
// Readable texts for why a QUIC connection closed: the remote's
// CONNECTION_CLOSE codes, TLS alerts, reason phrases.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

namespace p2p {

// "TLS alert 42 (Bad certificate)".
std::string tls_alert_text(std::uint8_t alert);

// The remote's close in words, "" for a clean close (no error).
std::string describe_close_error(const ngtcp2_connection_close_error& error);

}  // namespace p2p
