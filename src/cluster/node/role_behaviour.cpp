#include "cluster/node/role_behaviour.hpp"

namespace corvane {

using namespace std::chrono_literals;

p2p::kad::KademliaConfig role_kademlia_config() {
  p2p::kad::KademliaConfig config;
  config.query_timeout = 120s;
  return config;
}

p2p::identify::Config role_identify_config(std::string protocol_version) {
  p2p::identify::Config config;
  config.protocol_version = std::move(protocol_version);
  // A relayed address that appears once the node found it is behind a NAT
  // must reach the peers it is connected to (the bootstrap nodes among them,
  // which hand it on in the DHT).
  config.push_listen_addr_updates = true;
  return config;
}

p2p::ping::Config role_ping_config() {
  p2p::ping::Config config;
  config.timeout = 10s;
  config.interval = 25s;
  return config;
}

p2p::autonat::Config role_autonat_config() {
  p2p::autonat::Config config;
  config.boot_delay = std::chrono::seconds(5);
  return config;
}

std::string hole_punch_line(std::string_view tag, const p2p::dcutr::Event& event) {
  const std::string prefix(tag);
  if (const auto* ok = std::get_if<p2p::dcutr::event::UpgradeSucceeded>(&event)) {
    return prefix + " ✓ Direct connection to " + ok->peer.to_base58() + " (hole punched; the relayed one stays as " +
           "the fallback)";
  }
  const auto& failed = std::get<p2p::dcutr::event::UpgradeFailed>(event);
  return prefix + " ✗ No direct connection to " + failed.peer.to_base58() + " after " +
         std::to_string(failed.attempts) + " attempt(s): " + failed.error + "; staying on the relayed one";
}

}  // namespace corvane
