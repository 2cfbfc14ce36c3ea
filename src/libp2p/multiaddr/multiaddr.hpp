#pragma once
// Multiaddrs in text ("/ip4/1.2.3.4/udp/4001/quic-v1") and binary form, for
// the protocols this stack uses: ip4, ip6, tcp, udp, quic, quic-v1, p2p (alias
// ipfs), p2p-circuit, dns, dns4, dns6, dnsaddr.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"

namespace p2p {

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  DnsAddr = 56,
  Ip6 = 41,
  Udp = 273,
  P2pCircuit = 290,
  P2p = 421,
  Quic = 460,
  QuicV1 = 461,
};

std::string_view protocol_name(Protocol p);

struct MultiaddrComponent {
  Protocol protocol;
  Bytes value;  // binary value (empty for protocols without one)

  // The value in text form ("127.0.0.1", "4001", a base58 peer id, ...).
  std::string value_text() const;
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;

  // Accepts "/ipfs" for "/p2p", any IPv6 text form and one trailing '/'.
  // Errors name the offending part, e.g. "invalid multiaddr /ip4/1.2.3/tcp/1:
  // bad ip4 address '1.2.3'".
  static Result<Multiaddr> parse(std::string_view text);
  // Refuses unknown protocol codes, truncated or oversized values, invalid
  // values (a malformed peer id, a DNS name that is not UTF-8) and empty input.
  static Result<Multiaddr> from_bytes(ByteView bytes);
  static Multiaddr from_components(std::vector<MultiaddrComponent> components);

  // IPv6 addresses are printed in the RFC 5952 form, peer ids in base58btc.
  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // Appends a component. Like from_components this does not check the value;
  // to_string shows a bad one as "<invalid:hex>".
  Multiaddr with(Protocol p, Bytes value = {}) const;
  Multiaddr with_p2p(const PeerId& id) const;          // appends /p2p/<id>
  // The peer id of a trailing /p2p component, if any. An address such as
  // /p2p/<relay>/p2p-circuit names no peer: the relay is not its target.
  std::optional<PeerId> peer_id() const;
  // The address without a trailing /p2p component.
  Multiaddr without_p2p() const;
  // The value of the first component of protocol `p`.
  std::optional<Bytes> value_of(Protocol p) const;
  bool has(Protocol p) const;

  bool operator==(const Multiaddr&) const = default;
  auto operator<=>(const Multiaddr& o) const { return to_bytes() <=> o.to_bytes(); }

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace p2p
