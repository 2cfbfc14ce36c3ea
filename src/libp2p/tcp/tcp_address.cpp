/*
 * Converts both ways between TCP multiaddrs and asio endpoints. Parsing accepts an address by its
 * component pattern, then checks the length of each binary value before copying it, so a malformed
 * value yields an Error. Formatting builds the components directly from the endpoint's bytes and
 * adds no peer id.
 */
#include "libp2p/tcp/tcp_address.hpp"

namespace p2p {

bool is_tcp_address(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c.back().protocol == Protocol::P2p) --n;
  if (n != 2) return false;
  return (c[0].protocol == Protocol::Ip4 || c[0].protocol == Protocol::Ip6) && c[1].protocol == Protocol::Tcp;
}

Result<asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& addr) {
  if (!is_tcp_address(addr))
    return Error{"not a TCP address (expected /ip4|ip6/{ip}/tcp/{port}): " + addr.to_string()};
  const auto& c = addr.components();
  if (c[1].value.size() != 2) return Error{"bad TCP port in " + addr.to_string()};
  // The port is stored high byte first: 0x0F, 0xA1 gives 15 * 256 + 161 = 4001.
  const auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].protocol == Protocol::Ip4) {
    if (c[0].value.size() != 4) return Error{"bad ip4 address in " + addr.to_string()};
    asio::ip::address_v4::bytes_type b;
    std::copy_n(c[0].value.begin(), 4, b.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].value.size() != 16) return Error{"bad ip6 address in " + addr.to_string()};
  asio::ip::address_v6::bytes_type b;
  std::copy_n(c[0].value.begin(), 16, b.begin());
  return asio::ip::tcp::endpoint(asio::ip::address_v6(b), port);
}

Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& endpoint) {
  std::vector<MultiaddrComponent> parts;
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    parts.push_back({Protocol::Ip4, Bytes(b.begin(), b.end())});
  } else {
    auto b = ip.to_v6().to_bytes();
    parts.push_back({Protocol::Ip6, Bytes(b.begin(), b.end())});
  }
  const std::uint16_t port = endpoint.port();
  parts.push_back({Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}});
  return Multiaddr::from_components(std::move(parts));
}

}  // namespace p2p
