#pragma once
// QUIC multiaddrs ("/ip4/{ip}/udp/{port}/quic-v1", ip6 likewise, optionally
// ending in /p2p/{id}) and the socket addresses they stand for.

#include <sys/socket.h>

#include <string>

#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p {

// True for ip4|ip6 / udp / quic-v1 with an optional trailing /p2p.
bool is_quic_v1_address(const Multiaddr& addr);

// The socket address of a QUIC multiaddr; an error names what is wrong.
Result<sockaddr_storage> quic_socket_address(const Multiaddr& addr);

// "/ip4/{ip}/udp/{port}/quic-v1" for an IPv4 or IPv6 socket address.
Multiaddr quic_multiaddr(const sockaddr_storage& addr);

// "ip:port" ("[ip]:port" for IPv6), for messages.
std::string socket_address_text(const sockaddr_storage& addr);

bool is_unspecified(const sockaddr_storage& addr);
bool is_loopback(const sockaddr_storage& addr);
std::uint16_t socket_port(const sockaddr_storage& addr);
void set_socket_port(sockaddr_storage& addr, std::uint16_t port);
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace p2p
