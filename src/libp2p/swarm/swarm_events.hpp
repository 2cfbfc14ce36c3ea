#pragma once
// Events the swarm itself reports (behaviours report their own).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::swarm_event {

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Direction direction;
  Multiaddr remote_addr;
  std::uint32_t num_established;  // connections to this peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Direction direction;
  Multiaddr remote_addr;
  // Why it closed; nullopt when it ended without error (closed by us on
  // request, or cleanly by the remote).
  std::optional<std::string> cause;
  std::uint32_t num_established;  // connections to this peer still open
};

struct IncomingConnectionError {
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  std::string error;
};

struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
};

struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ListenerClosed {
  ListenerId listener;
  std::optional<std::string> error;
};

}  // namespace p2p::swarm_event

namespace p2p {

using SwarmEvent = std::variant<swarm_event::ConnectionEstablished, swarm_event::ConnectionClosed,
                                swarm_event::IncomingConnectionError, swarm_event::OutgoingConnectionError,
                                swarm_event::NewListenAddr, swarm_event::ExpiredListenAddr,
                                swarm_event::ListenerClosed>;

// Stable, readable renderings used in console lines.
std::string debug_peer(const std::optional<PeerId>& peer);  // Some(12D3...) / None
std::string debug_cause(const std::optional<std::string>& cause);  // Some("...") / None
std::string debug_error(const std::string& error);           // "..." with escapes
std::string debug_quoted(std::string_view text);             // "..." with escapes

}  // namespace p2p
