/*
 * Builds the default bootstrap text from two multiaddrs, with the public node's address chosen by
 * a macro at compile time.
 */
#include "cluster/node/bootstrap_defaults.hpp"

#ifndef CORVANE_PUBLIC_BOOTSTRAP_IP
#define CORVANE_PUBLIC_BOOTSTRAP_IP "127.0.0.1"
#endif

namespace corvane {

std::string_view public_bootstrap_ip() { return CORVANE_PUBLIC_BOOTSTRAP_IP; }

std::string default_bootstrap_list() {
  return "/ip4/127.0.0.1/udp/51820/quic-v1,/ip4/" + std::string(public_bootstrap_ip()) +
         "/udp/51820/quic-v1";
}

}  // namespace corvane
