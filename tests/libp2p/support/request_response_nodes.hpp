#pragma once
// Nodes that carry one request-response behaviour over QUIC on loopback, for
// tests of the behaviour and of codecs: each node records its behaviour's
// events and may act on each one as it arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/request_response/behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace p2p::testing {

template <request_response::Codec C>
struct RequestResponseNode {
  using Behaviour = request_response::Behaviour<C>;
  using Event = typename Behaviour::Event;
  using Message = request_response::Message<typename C::Request, typename C::Response>;

  struct Composed {
    using Event = typename Behaviour::Event;
    Behaviour rr;
    Composed(C codec, typename Behaviour::Config config) : rr(std::move(codec), config) {}
    std::vector<NetworkBehaviour*> parts() { return {&rr}; }
    void set_event_sink(EventSink<Event> sink) { rr.set_event_sink(std::move(sink)); }
  };

  std::unique_ptr<ComposedSwarm<Composed>> swarm;
  std::vector<Event> events;
  std::function<void(Event&)> on_event;

  Behaviour& rr() { return swarm->behaviour().rr; }
  const PeerId& id() { return swarm->swarm().local_peer_id(); }

  // Answers every request with `answer(request)`.
  void answer_with(std::function<typename C::Response(const typename C::Request&)> answer) {
    on_event = [this, answer](Event& e) {
      auto* m = std::get_if<Message>(&e);
      if (!m) return;
      if (auto* r = std::get_if<typename Message::Request>(&m->message)) {
        EXPECT_TRUE(rr().send_response(r->channel, answer(r->request)));
      }
    };
  }

  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
    }
    return out;
  }
  std::vector<const typename Message::Request*> requests() const {
    std::vector<const typename Message::Request*> out;
    for (const auto* m : all<Message>()) {
      if (const auto* r = std::get_if<typename Message::Request>(&m->message)) out.push_back(r);
    }
    return out;
  }
  std::vector<const typename Message::Response*> responses() const {
    std::vector<const typename Message::Response*> out;
    for (const auto* m : all<Message>()) {
      if (const auto* r = std::get_if<typename Message::Response>(&m->message)) out.push_back(r);
    }
    return out;
  }
};

// Owns the io_context and the nodes; closes them at the end of the test.
template <request_response::Codec C>
class RequestResponseFixture : public ::testing::Test {
 protected:
  using Node = RequestResponseNode<C>;
  using Config = typename Node::Behaviour::Config;

  asio::io_context io;
  Executor ex = asio::make_strand(io);
  std::vector<std::unique_ptr<Node>> nodes;

  Node& make_node(Config config = {}, C codec = {}) {
    KeyPair key = KeyPair::generate_ed25519();
    auto transport = QuicTransport::create(ex, key);
    EXPECT_TRUE(transport);
    auto node = std::make_unique<Node>();
    node->swarm = std::make_unique<ComposedSwarm<typename Node::Composed>>(
        ex, std::move(*transport), key, std::make_unique<typename Node::Composed>(std::move(codec), config));
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  // Runs `body` on the strand and drives the io_context until it finishes.
  // (Assertions belong after run(): gtest's fatal ones do not work inside a
  // coroutine.)
  void run(std::function<Task<void>()> body) {
    bool finished = false;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await body();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    while (!finished && io.run_one_for(std::chrono::seconds(30))) {
    }
    ASSERT_TRUE(finished);
  }

  // Hands every node's behaviour events to its handler until `done` or the limit.
  Task<void> pump_until(std::function<bool()> done, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      bool any = false;
      for (auto& node : nodes) {
        while (auto e = node->swarm->try_next_event()) {
          any = true;
          if (auto* b = std::get_if<1>(&*e)) {
            if (node->on_event) node->on_event(*b);
            node->events.push_back(std::move(*b));
          }
        }
      }
      if (!any) co_await sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Listens on 127.0.0.1 with a system port; returns the address.
  Task<Multiaddr> listen(Node& node) {
    EXPECT_TRUE(node.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
    while (node.swarm->swarm().listen_addresses().empty()) {
      if (auto e = node.swarm->try_next_event()) continue;
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    co_return node.swarm->swarm().listen_addresses().front();
  }

  void TearDown() override {
    for (auto& node : nodes) node->swarm->close();
    io.run_for(std::chrono::milliseconds(200));
  }
};

}  // namespace p2p::testing
