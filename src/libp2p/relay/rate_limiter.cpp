/*
 * Checks a request against the peer's bucket and then, if the address has an IP component, against
 * that IP's bucket.
 */
#include "libp2p/relay/rate_limiter.hpp"

#include <string_view>

namespace p2p::relay {

std::size_t BytesHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool RateLimiter::try_next(const PeerId& peer, const Multiaddr& remote_addr, Clock::time_point now) {
  // The peer's token stays spent even if the IP bucket then refuses.
  if (!peers_.try_take(peer, now)) return false;
  if (auto ip = ip_of(remote_addr)) return ips_.try_take(*ip, now);
  return true;
}

std::optional<Bytes> ip_of(const Multiaddr& addr) {
  // The first IP component in address order is the one used.
  for (const MultiaddrComponent& c : addr.components()) {
    if (c.protocol == Protocol::Ip4 || c.protocol == Protocol::Ip6) return c.value;
  }
  return std::nullopt;
}

}  // namespace p2p::relay
