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

}  // namespace corvane
