#pragma once
// TCP multiaddrs ("/ip4|ip6/{ip}/tcp/{port}", optionally ending in
// /p2p/{id}) and the socket endpoints they stand for.

#include <asio/ip/tcp.hpp>

#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p {

// True for ip4|ip6 / tcp with an optional trailing /p2p.
bool is_tcp_address(const Multiaddr& addr);

Result<asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr);

// "/ip4/{ip}/tcp/{port}" (ip6 likewise); IPv4-mapped IPv6 addresses are
// shown as ip4.
Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace p2p
