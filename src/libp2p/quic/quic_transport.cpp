/*
 * Wraps a shared QuicTransportCore in the Transport interface. create() obtains the certificate,
 * builds the TLS context from it and gives both the config and the context to a new core; the
 * remaining methods forward to that core or test an address.
 */
#include "libp2p/quic/quic_transport.hpp"

#include "libp2p/quic/quic_address.hpp"
#include "libp2p/quic/quic_transport_core.hpp"

namespace p2p {

Result<std::unique_ptr<QuicTransport>> QuicTransport::create(Executor strand, const KeyPair& identity,
                                                             QuicConfig config) {
  TlsCredentials credentials;
  if (config.certificate) {
    credentials = *config.certificate;
  } else {
    auto made = make_libp2p_certificate(identity, config.certificate_key);
    if (!made) return Error{"QUIC transport: " + made.error_message()};
    credentials = std::move(*made);
  }
  auto tls = QuicTlsContext::create(credentials);
  if (!tls) return Error{"QUIC transport: " + tls.error_message()};
  auto core = std::make_shared<QuicTransportCore>(std::move(strand), std::move(config), std::move(*tls));
  return std::unique_ptr<QuicTransport>(new QuicTransport(std::move(core)));
}

QuicTransport::QuicTransport(std::shared_ptr<QuicTransportCore> core) : core_(std::move(core)) {}

// The core can outlive this object, since its running dial() and next_event() coroutines hold a
// reference; closing here ends its work anyway. A second close() returns at once.
QuicTransport::~QuicTransport() { core_->close(); }

bool QuicTransport::supports(const Multiaddr& addr) const { return is_quic_v1_address(addr); }

Result<ListenerId> QuicTransport::listen(const Multiaddr& addr) { return core_->listen(addr); }

Task<Result<ConnectionPtr>> QuicTransport::dial(const Multiaddr& addr, std::optional<PeerId> expected) {
  // The core takes the address by value, so its coroutine owns a copy and the caller's `addr` need
  // not outlive this call.
  return core_->dial(addr, std::move(expected));
}

Task<std::optional<TransportEvent>> QuicTransport::next_event() { return core_->next_event(); }

void QuicTransport::close() { core_->close(); }

bool QuicTransport::supports_hole_punch(const Multiaddr& addr) const { return is_quic_v1_address(addr); }

Task<Result<void>> QuicTransport::hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) {
  return core_->hole_punch(std::move(addr), std::move(peer), timeout);
}

}  // namespace p2p
