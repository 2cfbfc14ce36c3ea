#pragma once
// The decisions of AutoNAT without I/O: which of the addresses in a DIAL the
// server may dial back, and the client's reachability status with its
// confidence. Both are tested directly.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/protocols/autonat_messages.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::autonat {

// Whether the address starts with an IP that is not reachable from the
// internet at large: loopback, private (RFC 1918, unique local), link-local,
// shared (100.64/10) or unspecified.
bool is_private_address(const Multiaddr& address);

struct DialBackRules {
  // Dial back private and loopback addresses too (LANs, tests). Either way an
  // address must carry the IP the request came from.
  bool allow_private_addresses = true;
  // Addresses of one request that are dialled back, at most.
  std::size_t max_addresses = 4;
};

// What the server does with a request: refuse it with `refusal`, or dial
// `addrs` (each ending in /p2p/<the requesting peer>) in order.
struct DialBackPlan {
  std::optional<DialResponse> refusal;
  std::vector<Multiaddr> addrs;
};

// Only addresses whose IP is the one the connection's remote address shows
// are dialled (so nobody can aim our dials at a third party), never for a
// request that came over a relay (whose IP we cannot see), and only those
// `dialable` accepts (a transport we have). The request must name the peer
// the connection authenticated.
DialBackPlan plan_dial_back(const DialRequest& request, const ConnectionInfo& connection,
                            const DialBackRules& rules, const std::function<bool(const Multiaddr&)>& dialable);

// Our reachability as the probes tell it.
struct NatStatus {
  enum class Kind { Unknown, Public, Private };
  Kind kind = Kind::Unknown;
  std::optional<Multiaddr> address;  // the address reached, when Public

  static NatStatus unknown() { return {}; }
  static NatStatus public_at(Multiaddr address) { return {Kind::Public, std::move(address)}; }
  static NatStatus private_() { return {Kind::Private, std::nullopt}; }
  bool is_public() const { return kind == Kind::Public; }
  bool operator==(const NatStatus&) const = default;
};

// Unknown / Public(/ip4/...) / Private
std::string to_debug_string(const NatStatus& status);

// The status with a confidence, as the common implementations keep it: an
// answer that agrees with the status raises the confidence (up to
// `max_confidence`), one that disagrees lowers it, and only one that
// disagrees while the confidence is 0 changes the status. So the first
// answer decides from Unknown, and once `max_confidence` answers agreed,
// that many plus one must disagree before the status flips.
class StatusTracker {
 public:
  explicit StatusTracker(std::size_t max_confidence) : max_confidence_(max_confidence) {}

  // Takes one answer (Public at an address, or Private); true when the
  // status changed.
  bool observe(const NatStatus& reported);
  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }

 private:
  std::size_t max_confidence_;
  NatStatus status_;
  std::size_t confidence_ = 0;
};

}  // namespace p2p::autonat
