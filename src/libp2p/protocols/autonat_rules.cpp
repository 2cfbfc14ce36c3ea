#include "libp2p/protocols/autonat_rules.hpp"

#include <algorithm>

namespace p2p::autonat {
namespace {

bool private_ip4(const Bytes& ip) {
  if (ip.size() != 4) return true;
  const auto a = ip[0], b = ip[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
         (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64);
}

bool private_ip6(const Bytes& ip) {
  if (ip.size() != 16) return true;
  const bool zero_prefix = std::all_of(ip.begin(), ip.begin() + 15, [](auto x) { return x == 0; });
  if (zero_prefix && (ip[15] == 0 || ip[15] == 1)) return true;  // :: and ::1
  if ((ip[0] & 0xfe) == 0xfc) return true;                         // fc00::/7
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;        // fe80::/10
  // An IPv4 address mapped into IPv6 is judged as IPv4.
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto x) { return x == 0; }) && ip[10] == 0xff &&
                      ip[11] == 0xff;
  if (mapped) return private_ip4(Bytes(ip.begin() + 12, ip.end()));
  return false;
}

// The leading IP component of an address, if it starts with one.
const MultiaddrComponent* leading_ip(const Multiaddr& address) {
  if (address.components().empty()) return nullptr;
  const MultiaddrComponent& first = address.components().front();
  if (first.protocol != Protocol::Ip4 && first.protocol != Protocol::Ip6) return nullptr;
  return &first;
}

DialResponse refuse(ResponseStatus status, std::string text) { return DialResponse{status, std::move(text), {}}; }

}  // namespace

bool is_private_address(const Multiaddr& address) {
  const MultiaddrComponent* ip = leading_ip(address);
  if (!ip) return false;
  return ip->protocol == Protocol::Ip4 ? private_ip4(ip->value) : private_ip6(ip->value);
}

DialBackPlan plan_dial_back(const DialRequest& request, const ConnectionInfo& connection,
                            const DialBackRules& rules, const std::function<bool(const Multiaddr&)>& dialable) {
  DialBackPlan plan;
  if (connection.relayed || connection.remote_addr.has(Protocol::P2pCircuit)) {
    plan.refusal = refuse(ResponseStatus::DialRefused, "dial requests over a relayed connection are refused");
    return plan;
  }
  if (request.peer != connection.peer) {
    plan.refusal = refuse(ResponseStatus::BadRequest, "the request names another peer than the connection's");
    return plan;
  }
  const MultiaddrComponent* observed = leading_ip(connection.remote_addr);
  if (!observed) {
    plan.refusal = refuse(ResponseStatus::DialRefused, "the connection shows no IP address");
    return plan;
  }
  for (const Multiaddr& addr : request.addrs) {
    if (plan.addrs.size() >= rules.max_addresses) break;
    const MultiaddrComponent* ip = leading_ip(addr);
    if (!ip || *ip != *observed) continue;
    if (addr.has(Protocol::P2pCircuit)) continue;
    if (auto id = addr.peer_id(); id && *id != request.peer) continue;
    if (!rules.allow_private_addresses && is_private_address(addr)) continue;
    Multiaddr target = addr.peer_id() ? addr : addr.with_p2p(request.peer);
    if (!dialable(target)) continue;
    if (std::find(plan.addrs.begin(), plan.addrs.end(), target) != plan.addrs.end()) continue;
    plan.addrs.push_back(std::move(target));
  }
  if (plan.addrs.empty()) {
    plan.refusal = refuse(ResponseStatus::DialRefused, "no address to dial back");
  }
  return plan;
}

std::string to_debug_string(const NatStatus& status) {
  switch (status.kind) {
    case NatStatus::Kind::Unknown: return "Unknown";
    case NatStatus::Kind::Private: return "Private";
    case NatStatus::Kind::Public: return "Public(" + (status.address ? status.address->to_string() : "") + ")";
  }
  return "Unknown";
}

bool StatusTracker::observe(const NatStatus& reported) {
  if (reported == status_) {
    confidence_ = std::min(confidence_ + 1, max_confidence_);
    return false;
  }
  if (confidence_ > 0) {
    --confidence_;
    return false;
  }
  status_ = reported;
  return true;
}

}  // namespace p2p::autonat
