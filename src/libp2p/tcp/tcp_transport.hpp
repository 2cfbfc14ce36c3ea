#pragma once
// libp2p over TCP: "/ip4|ip6/{ip}/tcp/{port}" addresses, each connection
// upgraded with multistream-select, Noise and Yamux (see tcp_upgrade.hpp).
// Runs entirely on the strand it is given.

#include <memory>

#include "libp2p/core/async.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/yamux/yamux.hpp"

namespace p2p {

class TcpTransportCore;

struct TcpConfig {
  int listen_backlog = 1024;
  // Connect plus upgrade of one connection.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // Inbound connections still in their upgrade; more are closed at once.
  std::size_t max_inbound_upgrades = 256;
  yamux::Config yamux;
};

class TcpTransport final : public Transport {
 public:
  // `noise` holds the identity and the static key every handshake uses.
  static std::unique_ptr<TcpTransport> create(Executor strand, noise::NoiseConfig noise, TcpConfig config = {});
  ~TcpTransport() override;

  bool supports(const Multiaddr& addr) const override;
  // Binds and listens ("/tcp/0" lets the system choose the port) and reports
  // each reachable address as a NewAddress event: one per interface address
  // of the family for 0.0.0.0 or ::, else the bound address.
  Result<ListenerId> listen(const Multiaddr& addr) override;
  // Connects from an ephemeral port and upgrades; succeeds once the Yamux
  // session is up with the authenticated (and, if named, expected) peer.
  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) override;
  Task<std::optional<TransportEvent>> next_event() override;
  void close() override;

 private:
  explicit TcpTransport(std::shared_ptr<TcpTransportCore> core);
  std::shared_ptr<TcpTransportCore> core_;
};

}  // namespace p2p
