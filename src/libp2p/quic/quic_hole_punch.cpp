// Hole punching for QUIC. The peer that dials sends its Initial packets to
// our address; our NAT drops them until we have sent something to the
// dialer's address from the same socket. So we send datagrams of random
// bytes from the listener's socket at short random intervals (what other
// libp2p implementations do) until the dialer's connection has come in.
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>

#include "libp2p/quic/quic_address.hpp"
#include "libp2p/quic/quic_transport_core.hpp"
#include "libp2p/quic/udp_endpoint.hpp"

namespace p2p {
namespace {

constexpr std::size_t kPunchDatagramSize = 64;
constexpr std::chrono::milliseconds kMinInterval{10};
constexpr std::chrono::milliseconds kMaxInterval{200};

}  // namespace

Task<Result<void>> QuicTransportCore::hole_punch(Multiaddr addr, PeerId peer,
                                                 std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  const std::string failed = "hole punch to " + addr.to_string() + " failed: ";
  if (closed_) co_return Error{failed + "the transport is closed"};
  auto remote = quic_socket_address(addr);
  if (!remote) co_return Error{failed + remote.error_message()};
  if (is_unspecified(*remote) || socket_port(*remote) == 0)
    co_return Error{failed + "cannot punch to an unspecified address or port 0"};

  // The remote dials our listen address, so the datagrams must leave from
  // that socket: only then does our NAT map the same port.
  std::shared_ptr<UdpEndpoint> endpoint;
  for (const auto& l : listeners_) {
    const sockaddr_storage& b = l.endpoint->bound_address();
    if (l.endpoint->closed() || b.ss_family != remote->ss_family) continue;
    if (is_unspecified(b) || is_loopback(b) == is_loopback(*remote)) {
      endpoint = l.endpoint;
      break;
    }
  }
  if (!endpoint) co_return Error{failed + "no QUIC listener that can reach it"};

  auto punch = std::make_shared<Punch>(executor_, std::move(peer));
  punches_.push_back(punch);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, kPunchDatagramSize + 2> random{};
  while (!punch->connected && !closed_ && !endpoint->closed() && std::chrono::steady_clock::now() < deadline) {
    gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
    // A short-header first byte: a receiver takes the datagram for a packet
    // of a connection it does not know and drops it.
    random[0] &= 0x7f;
    endpoint->send(*remote, random.data(), kPunchDatagramSize);
    const unsigned spread = static_cast<unsigned>((kMaxInterval - kMinInterval).count());
    const unsigned pick = (random[kPunchDatagramSize] << 8 | random[kPunchDatagramSize + 1]) % (spread + 1);
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kMinInterval + std::chrono::milliseconds(pick));
    co_await punch->done.wait_until(next);
  }
  punches_.erase(std::remove(punches_.begin(), punches_.end(), punch), punches_.end());
  if (punch->connected) co_return ok_result();
  if (closed_ || endpoint->closed()) co_return Error{failed + "the transport is closed"};
  co_return Error{failed + "no connection from " + punch->peer.to_base58() + " within the time-out"};
}

void QuicTransportCore::punch_connected(const PeerId& peer) {
  for (auto& punch : punches_) {
    if (punch->peer != peer) continue;
    punch->connected = true;
    punch->done.notify();
  }
}

}  // namespace p2p
