#include "cluster/node/quic_transport.hpp"

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/tcp/tcp_transport.hpp"

namespace corvane {
namespace {

// Lower-cases text for comparison with the ASCII spellings. Under full Unicode
// case mapping only two non-ASCII characters touch ASCII: KELVIN SIGN becomes
// "k" and LATIN CAPITAL LETTER I WITH DOT ABOVE becomes "i" followed by a
// combining dot (so it never equals a plain "i"). Every other non-ASCII
// character maps to non-ASCII text and can never match, so it is kept as is.
std::string lowercase_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      // The sign takes three bytes: two are skipped here and one by the loop. Near the end substr
      // returns a shorter piece, so a cut-off sequence matches nothing and its bytes are copied.
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::variant<TransportType, std::string> parse_transport_type(std::string_view text) {
  std::string lower = lowercase_for_matching(text);
  if (lower == "quic" || lower == "quic-only") return TransportType::Quic;
  if (lower == "tcp" || lower == "tcp-only") return TransportType::Tcp;
  if (lower == "dual" || lower == "dual-stack" || lower == "both") return TransportType::Dual;
  // The message quotes the text as it was given, not the lower-cased copy: " tcp" keeps its blank,
  // matches nothing and ends up here.
  return "Unknown transport type: " + std::string(text) + ". Use 'quic', 'tcp', or 'dual'";
}

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::QuicConfig:
      return "QUIC config error: " + message;
    case Kind::TcpConfig:
      return "TCP config error: " + message;
    case Kind::NoiseConfig:
      return "Noise config error: " + message;
  }
  return message;
}

TransportResult create_quic_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair) {
  auto transport = p2p::QuicTransport::create(strand, keypair);
  if (!transport) return TransportError{TransportError::Kind::QuicConfig, transport.error_message()};
  return p2p::TransportPtr(std::move(*transport));
}

TransportResult create_tcp_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair) {
  auto noise = p2p::noise::NoiseConfig::create(keypair);
  if (!noise) return TransportError{TransportError::Kind::NoiseConfig, noise.error_message()};
  return p2p::TransportPtr(p2p::TcpTransport::create(strand, std::move(*noise)));
}

TransportResult create_dual_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair) {
  // QUIC goes first and its error is passed on unchanged, so Noise is not tried after a QUIC
  // failure. If Noise fails instead, the finished QUIC transport is destroyed on return.
  auto quic = create_quic_transport(strand, keypair);
  if (std::holds_alternative<TransportError>(quic)) return quic;
  auto noise = p2p::noise::NoiseConfig::create(keypair);
  if (!noise) return TransportError{TransportError::Kind::NoiseConfig, noise.error_message()};
  p2p::TransportPtr tcp = p2p::TcpTransport::create(strand, std::move(*noise));
  return p2p::TransportPtr(std::make_unique<p2p::DualTransport>(
      strand, std::move(std::get<p2p::TransportPtr>(quic)), std::move(tcp)));
}

TransportResult with_relay_client(const p2p::Executor& strand, const p2p::KeyPair& keypair, TransportResult base,
                                  p2p::relay::Client& client) {
  if (std::holds_alternative<TransportError>(base)) return base;
  auto circuits = client.make_transport(strand, keypair);
  if (!circuits) return TransportError{TransportError::Kind::NoiseConfig, circuits.error_message()};
  return p2p::TransportPtr(std::make_unique<p2p::DualTransport>(
      strand, std::move(std::get<p2p::TransportPtr>(base)), std::move(*circuits)));
}

TransportResult create_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair, TransportType type) {
  switch (type) {
    case TransportType::Quic:
      return create_quic_transport(strand, keypair);
    case TransportType::Tcp:
      return create_tcp_transport(strand, keypair);
    case TransportType::Dual:
      return create_dual_transport(strand, keypair);
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return TransportError{TransportError::Kind::TcpConfig, "unknown transport type"};
}

// Dual yields the QUIC address alone, so Dual with port 4001 ends in /udp/4001/quic-v1. Listening
// on both takes get_dual_listen_addresses, which puts QUIC at index 0 and TCP at index 1.
std::string get_listen_address(TransportType type, std::uint16_t port) {
  if (type == TransportType::Tcp) return "/ip4/0.0.0.0/tcp/" + std::to_string(port);
  return "/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1";
}

std::array<std::string, 2> get_dual_listen_addresses(std::uint16_t port) {
  return {"/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1", "/ip4/0.0.0.0/tcp/" + std::to_string(port)};
}

}  // namespace corvane
