#pragma once
// Two transports joined as one: every operation goes to the first transport
// when it supports the address, else to the second; the inbound connections
// and listener events of both arrive merged in one stream. Listener ids are
// the joined transport's own, so the two sides' ids never collide.

#include <memory>

#include "libp2p/core/async.hpp"
#include "libp2p/net/transport.hpp"

namespace p2p {

class DualTransport final : public Transport {
 public:
  DualTransport(Executor strand, TransportPtr first, TransportPtr second);
  ~DualTransport() override;

  bool supports(const Multiaddr& addr) const override;
  Result<ListenerId> listen(const Multiaddr& addr) override;
  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) override;
  Task<std::optional<TransportEvent>> next_event() override;
  // Closes both sides; the merged stream ends once both have ended.
  void close() override;

  bool supports_hole_punch(const Multiaddr& addr) const override;
  Task<Result<void>> hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p
