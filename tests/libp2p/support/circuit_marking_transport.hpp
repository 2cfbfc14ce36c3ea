#pragma once
// Stands in for a relay in tests: a transport around a real one whose
// connections can be made to look relayed. Dialling
// "<real address>/p2p-circuit/p2p/<peer>" dials the real address and reports
// the circuit address as the connection's remote address; the next inbound
// connections, as many as mark_next_inbound says, get /p2p-circuit appended
// to theirs. Everything else, hole punching included, is the real transport's.

#include <memory>
#include <optional>
#include <utility>

#include "libp2p/net/transport.hpp"

namespace p2p::testing {

class RemoteAddressOverride final : public Connection {
 public:
  RemoteAddressOverride(ConnectionPtr inner, Multiaddr remote) : inner_(std::move(inner)), remote_(std::move(remote)) {}
  const PeerId& remote_peer() const override { return inner_->remote_peer(); }
  const PublicKey& remote_public_key() const override { return inner_->remote_public_key(); }
  const Multiaddr& remote_addr() const override { return remote_; }
  const Multiaddr& local_addr() const override { return inner_->local_addr(); }
  Direction direction() const override { return inner_->direction(); }
  Task<Result<StreamPtr>> open_stream() override { return inner_->open_stream(); }
  Task<Result<StreamPtr>> accept_stream() override { return inner_->accept_stream(); }
  void close() override { inner_->close(); }
  bool is_closed() const override { return inner_->is_closed(); }
  std::size_t open_stream_count() const override { return inner_->open_stream_count(); }

 private:
  ConnectionPtr inner_;
  Multiaddr remote_;
};

class CircuitMarkingTransport final : public Transport {
 public:
  explicit CircuitMarkingTransport(TransportPtr inner) : inner_(std::move(inner)) {}

  void mark_next_inbound(std::size_t count) { inbound_to_mark_ = count; }

  // The address a circuit address stands for: everything before /p2p-circuit.
  static Multiaddr real_address(const Multiaddr& addr) {
    std::vector<MultiaddrComponent> parts;
    for (const MultiaddrComponent& c : addr.components()) {
      if (c.protocol == Protocol::P2pCircuit) break;
      parts.push_back(c);
    }
    return Multiaddr::from_components(std::move(parts));
  }

  bool supports(const Multiaddr& addr) const override { return inner_->supports(real_address(addr)); }
  Result<ListenerId> listen(const Multiaddr& addr) override { return inner_->listen(addr); }
  Task<Result<ConnectionPtr>> dial(const Multiaddr& addr, std::optional<PeerId> expected) override {
    if (!addr.has(Protocol::P2pCircuit)) co_return co_await inner_->dial(addr, std::move(expected));
    auto connection = co_await inner_->dial(real_address(addr).without_p2p(), std::move(expected));
    if (!connection) co_return connection.error();
    co_return ConnectionPtr(std::make_shared<RemoteAddressOverride>(std::move(*connection), addr));
  }
  Task<std::optional<TransportEvent>> next_event() override {
    auto event = co_await inner_->next_event();
    if (!event || inbound_to_mark_ == 0) co_return event;
    if (auto* in = std::get_if<transport_event::Incoming>(&*event)) {
      --inbound_to_mark_;
      Multiaddr circuit = in->connection->remote_addr().with(Protocol::P2pCircuit);
      in->connection = std::make_shared<RemoteAddressOverride>(in->connection, std::move(circuit));
    }
    co_return event;
  }
  void close() override { inner_->close(); }
  bool supports_hole_punch(const Multiaddr& addr) const override { return inner_->supports_hole_punch(addr); }
  Task<Result<void>> hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout) override {
    return inner_->hole_punch(std::move(addr), std::move(peer), timeout);
  }

 private:
  TransportPtr inner_;
  std::size_t inbound_to_mark_ = 0;
};

}  // namespace p2p::testing
