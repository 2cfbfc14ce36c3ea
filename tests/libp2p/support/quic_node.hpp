/*
 * Builds a swarm with a fresh random identity, giving the same key to the QUIC transport and the
 * swarm. The identify and ping behaviours report through a single sink, as alternatives of one
 * event variant. The transport is created first because the swarm takes it over, and the caller
 * owns the finished node.
 */
#pragma once
// A small libp2p node for loopback tests: a QUIC transport, a swarm and the
// identify and ping behaviours, listening on 127.0.0.1 with a system port.

#include <memory>
#include <variant>
#include <vector>

#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace p2p::testing {

struct TestBehaviour {
  using Event = std::variant<identify::Event, ping::Event>;
  identify::Behaviour identify;
  ping::Behaviour ping;

  TestBehaviour(identify::Config ic, ping::Config pc) : identify(std::move(ic)), ping(pc) {}
  std::vector<NetworkBehaviour*> parts() { return {&identify, &ping}; }
  void set_event_sink(EventSink<Event> sink) {
    // The indexes must follow the order of Event's alternatives; each callback keeps its own copy
    // of the sink.
    identify.set_event_sink([sink](identify::Event e) { sink(Event(std::in_place_index<0>, std::move(e))); });
    ping.set_event_sink([sink](ping::Event e) { sink(Event(std::in_place_index<1>, std::move(e))); });
  }
};

using TestSwarm = ComposedSwarm<TestBehaviour>;

struct NodeOptions {
  std::string protocol_version = "test/1.0.0";
  ping::Config ping{};
  SwarmConfig swarm{};
};

inline std::unique_ptr<TestSwarm> make_quic_node(const Executor& ex, NodeOptions options = {}) {
  KeyPair key = KeyPair::generate_ed25519();
  auto transport = QuicTransport::create(ex, key);
  // A failed transport yields nullptr, so callers must test the result before use.
  if (!transport) return nullptr;
  identify::Config ic;
  ic.protocol_version = options.protocol_version;
  return std::make_unique<TestSwarm>(ex, std::move(*transport), key,
                                     std::make_unique<TestBehaviour>(ic, options.ping), options.swarm);
}

}  // namespace p2p::testing
