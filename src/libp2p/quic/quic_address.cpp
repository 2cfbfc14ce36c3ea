/*
 * Converts between QUIC multiaddrs and socket address structures, and offers small helpers on the
 * latter. Multiaddr values hold the IP and port as raw bytes in network order, so the conversions
 * copy the IP unchanged and rebuild only the port. The helpers choose the structure to read by
 * `ss_family`, and most have a neutral answer for a family that is neither IPv4 nor IPv6.
 */
#include "libp2p/quic/quic_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace p2p {

bool is_quic_v1_address(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  // A trailing peer ID is left out of the count, so exactly three components must remain. Only the
  // protocols are checked here; value lengths are left to `quic_socket_address`.
  if (n > 0 && c.back().protocol == Protocol::P2p) --n;
  if (n != 3) return false;
  return (c[0].protocol == Protocol::Ip4 || c[0].protocol == Protocol::Ip6) && c[1].protocol == Protocol::Udp &&
         c[2].protocol == Protocol::QuicV1;
}

Result<sockaddr_storage> quic_socket_address(const Multiaddr& addr) {
  // Passing this check is what makes indexing components 0 and 1 valid below.
  if (!is_quic_v1_address(addr))
    return Error{"not a QUIC v1 address (expected /ip4|ip6/{ip}/udp/{port}/quic-v1): " + addr.to_string()};
  const auto& c = addr.components();
  if (c[1].value.size() != 2) return Error{"bad UDP port in " + addr.to_string()};
  // High byte first: 0x0f, 0xa1 gives 15 * 256 + 161 = 4001.
  std::uint16_t port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  // Zeroed, so fields not set below, such as the IPv6 scope ID and flow label, are 0.
  sockaddr_storage s{};
  if (c[0].protocol == Protocol::Ip4) {
    if (c[0].value.size() != 4) return Error{"bad ip4 address in " + addr.to_string()};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, c[0].value.data(), 4);
    a->sin_port = htons(port);
  } else {
    if (c[0].value.size() != 16) return Error{"bad ip6 address in " + addr.to_string()};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, c[0].value.data(), 16);
    a->sin6_port = htons(port);
  }
  return s;
}

Multiaddr quic_multiaddr(const sockaddr_storage& addr) {
  std::vector<MultiaddrComponent> parts;
  std::uint16_t port = socket_port(addr);
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    parts.push_back({Protocol::Ip4, Bytes(b, b + 4)});
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    parts.push_back({Protocol::Ip6, Bytes(b, b + 16)});
  }
  // The port is split high byte first, the reverse of `quic_socket_address`: 4001 becomes 0x0f,
  // 0xa1.
  parts.push_back({Protocol::Udp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}});
  parts.push_back({Protocol::QuicV1, {}});
  return Multiaddr::from_components(std::move(parts));
}

std::string socket_address_text(const sockaddr_storage& addr) {
  // Sized for the longest IPv6 text, which also leaves room for IPv4.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(socket_port(addr));
  }
  if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof(buf));
    // The brackets keep the colon before the port apart from those within the address.
    return "[" + std::string(buf) + "]:" + std::to_string(socket_port(addr));
  }
  return "?";
}

bool is_unspecified(const sockaddr_storage& addr) {
  // No byte order conversion is needed, as the IPv4 wildcard is all zeros.
  if (addr.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr == INADDR_ANY;
  if (addr.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
  return false;
}

bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
  if (addr.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
  return false;
}

// Returns the port in host order, or 0 for another family, which a caller cannot tell from a port
// that is really 0.
std::uint16_t socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Takes the port in host order; an address of another family is left unchanged.
void set_socket_port(sockaddr_storage& addr, std::uint16_t port) {
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
}

// Compares field by field rather than the whole storage, so padding and the IPv6 flow label do not
// count. The scope ID does: the same IPv6 address and port on two scopes are different. Two
// addresses of another family are unequal even when their bytes match.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    // Both sides are in network order, so they can be compared without conversion.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  return false;
}

}  // namespace p2p
