#pragma once
// The bootstrap nodes a node role dials when its command line names none, and
// the help texts of the --bootstrap option that the roles share.

#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kBootstrapHelp = "Bootstrap node address (Multiaddr format)";
inline constexpr std::string_view kBootstrapLongHelp =
    "Bootstrap node address (Multiaddr format)\n\n"
    "You can pass multiple bootstrap addrs as a comma-separated list.";

// The IPv4 address of the public bootstrap node, fixed when the library is
// built (CORVANE_PUBLIC_BOOTSTRAP_IP; loopback unless a deployment sets it).
std::string_view public_bootstrap_ip();

// One text: the bootstrap node on this machine, a comma, the public one, both
// QUIC on UDP port 51820. Roles split it at commas when they dial.
std::string default_bootstrap_list();

}  // namespace corvane
