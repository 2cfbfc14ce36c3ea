#pragma once
// libp2p over QUIC v1: "/ip4|ip6/{ip}/udp/{port}/quic-v1" addresses, TLS 1.3
// with libp2p certificates on both sides (ALPN "libp2p"), and QUIC's own
// streams as the multiplexer. Runs entirely on the strand it is given.

#include <memory>

#include "libp2p/core/async.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/quic/quic_config.hpp"

namespace p2p {

class QuicTransportCore;

class QuicTransport final : public Transport {
 public:
  // Makes the certificate for `identity` (unless the config brings one).
  static Result<std::unique_ptr<QuicTransport>> create(Executor strand, const KeyPair& identity,
                                                       QuicConfig config = {});
  ~QuicTransport() override;

  bool supports(const Multiaddr& addr) const override;
  // Binds a UDP socket ("/udp/0" lets the system choose the port) and
  // reports each reachable address as a NewAddress event: one per interface
  // address of the family for 0.0.0.0 or ::, else the address itself.
  Result<ListenerId> listen(const Multiaddr& addr) override;
  // Dials from a listener's socket when one can reach the address (so the
  // remote sees our listen port), else from a shared ephemeral socket.
  // Succeeds once the remote has accepted our certificate too.
  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) override;
  Task<std::optional<TransportEvent>> next_event() override;
  void close() override;
  // Random datagrams from the listener socket of the address's family, at
  // short random intervals, until the peer's dial has come in.
  bool supports_hole_punch(const Multiaddr& addr) const override;
  Task<Result<void>> hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) override;

 private:
  explicit QuicTransport(std::shared_ptr<QuicTransportCore> core);
  std::shared_ptr<QuicTransportCore> core_;
};

}  // namespace p2p
