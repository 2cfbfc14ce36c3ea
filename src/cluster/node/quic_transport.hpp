#pragma once
// The transports of the cluster's nodes, built from a node's key pair, and the
// text forms of their default listen addresses.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libp2p/core/async.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/relay/relay_client.hpp"

namespace corvane {

enum class TransportType { Quic, Tcp, Dual };

// Reads "quic"/"quic-only", "tcp"/"tcp-only", "dual"/"dual-stack"/"both",
// in any case, with nothing trimmed.
std::variant<TransportType, std::string> parse_transport_type(std::string_view text);

struct TransportError {
  enum class Kind { QuicConfig, TcpConfig, NoiseConfig };
  Kind kind;
  std::string message;

  std::string to_string() const;  // the display form
};

using TransportResult = std::variant<p2p::TransportPtr, TransportError>;

// `strand` is the executor every object of the node's libp2p layer runs on.
TransportResult create_quic_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair);
// TCP with every connection upgraded by multistream-select, Noise and Yamux.
// Fails with NoiseConfig when no Noise configuration can be made from the key.
TransportResult create_tcp_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair);
// QUIC and TCP joined: an address ending in /quic-v1 goes to QUIC, one with
// a /tcp/ part to TCP; inbound connections and listener events of both are
// merged into one stream.
TransportResult create_dual_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair);
TransportResult create_transport(const p2p::Executor& strand, const p2p::KeyPair& keypair, TransportType type);

// `base` joined with the relay client's transport half, so that the node
// also dials "/p2p-circuit" addresses and can listen on a relay. An error in
// `base` is passed on.
TransportResult with_relay_client(const p2p::Executor& strand, const p2p::KeyPair& keypair, TransportResult base,
                                  p2p::relay::Client& client);

std::string get_listen_address(TransportType type, std::uint16_t port);
std::array<std::string, 2> get_dual_listen_addresses(std::uint16_t port);

}  // namespace corvane
