#pragma once
// What the node roles' composed behaviours share: the settings of the four
// sub-behaviours every role carries (Kademlia, identify, ping, relay server)
// and the debug form of a composed event, "{Name}: " and the carried event's
// own debug form.

#include <string>
#include <string_view>
#include <variant>

#include "libp2p/kad/kademlia.hpp"
#include "libp2p/protocols/autonat.hpp"
#include "libp2p/protocols/dcutr.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/relay/relay_client.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/request_response/events.hpp"

namespace corvane {

// Stock settings but a 120 s query timeout; the mode follows the stack's
// automatic rule (a client until an external address is confirmed).
p2p::kad::KademliaConfig role_kademlia_config();
// Stock settings, but new listen addresses are pushed to connected peers.
p2p::identify::Config role_identify_config(std::string protocol_version);
// A 10 s timeout and a ping every 25 s.
p2p::ping::Config role_ping_config();
// Stock settings but the first probe 5 s after start rather than 15 s: a
// node that turns out not to be reachable takes to a relay that much sooner.
p2p::autonat::Config role_autonat_config();

inline std::string sub_event_debug(const p2p::kad::Event& e) { return p2p::kad::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::identify::Event& e) { return p2p::identify::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::ping::Event& e) { return p2p::ping::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::relay::Event& e) { return p2p::relay::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::relay::ClientEvent& e) { return p2p::relay::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::autonat::Event& e) { return p2p::autonat::to_debug_string(e); }
inline std::string sub_event_debug(const p2p::dcutr::Event& e) { return p2p::dcutr::to_debug_string(e); }

// The console line for a hole punch's outcome, "{tag} ✓ Direct connection
// to ..." or "{tag} ✗ No direct connection to ...".
std::string hole_punch_line(std::string_view tag, const p2p::dcutr::Event& event);
template <class Request, class Response>
std::string sub_event_debug(const p2p::request_response::Event<Request, Response>& e) {
  return p2p::request_response::to_debug_string(e);
}

template <class... Events>
std::string composed_event_debug(std::string_view name, const std::variant<Events...>& event) {
  return std::string(name) + ": " + std::visit([](const auto& e) { return sub_event_debug(e); }, event);
}

}  // namespace corvane
