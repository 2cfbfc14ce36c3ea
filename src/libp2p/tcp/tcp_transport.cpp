/*
 * A thin handle over a shared TcpTransportCore, which does the listening, dialling and event
 * delivery. The core's running coroutines hold references of their own, so it can outlive this
 * object; the destructor closes it so that they wind down.
 */
#include "libp2p/tcp/tcp_transport.hpp"

#include "libp2p/tcp/tcp_address.hpp"
#include "libp2p/tcp/tcp_transport_core.hpp"

namespace p2p {

std::unique_ptr<TcpTransport> TcpTransport::create(Executor strand, noise::NoiseConfig noise, TcpConfig config) {
  auto core = std::make_shared<TcpTransportCore>(std::move(strand), std::move(noise), std::move(config));
  return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(core)));
}

TcpTransport::TcpTransport(std::shared_ptr<TcpTransportCore> core) : core_(std::move(core)) {}

TcpTransport::~TcpTransport() { core_->close(); }

bool TcpTransport::supports(const Multiaddr& addr) const { return is_tcp_address(addr); }

Result<ListenerId> TcpTransport::listen(const Multiaddr& addr) { return core_->listen(addr); }

Task<Result<ConnectionPtr>> TcpTransport::dial(const Multiaddr& addr, std::optional<PeerId> expected) {
  // The core takes the address by value, so its coroutine does not depend on the caller's
  // reference.
  return core_->dial(addr, std::move(expected));
}

Task<std::optional<TransportEvent>> TcpTransport::next_event() { return core_->next_event(); }

void TcpTransport::close() { core_->close(); }

}  // namespace p2p
