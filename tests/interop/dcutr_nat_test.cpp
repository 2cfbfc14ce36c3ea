// QUIC hole punching through real NATs: two of our nodes, each behind a NAT
// router of its own (network namespaces; the routers masquerade and let in
// only what answers their hosts' own traffic), meet through a relay of ours
// on the bridge and upgrade the relayed connection with DCUtR. With
// endpoint-independent (port-preserving) mapping the hole punch gets A's
// dial in; with a symmetric NAT nothing can and both ends give up, the
// relayed connection still open.
//
// Each node runs on a thread of its own that enters its host's namespace
// before the node makes any socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/protocols/dcutr.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/relay/circuit_address.hpp"
#include "libp2p/relay/relay_client.hpp"
#include "libp2p/relay/relay_server.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "network_namespaces.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NetworkNamespaces::NatMapping;

// Every node has the same parts; the relay on the bridge uses its relay
// server, the two behind NATs their relay client and DCUtR.
struct NatNode {
  using Event = std::variant<p2p::identify::Event, p2p::relay::Event, p2p::relay::ClientEvent, p2p::dcutr::Event>;
  explicit NatNode(p2p::dcutr::Config config) : dcutr(config) {}
  p2p::identify::Behaviour identify{p2p::identify::Config{"dcutr-nat/1.0.0"}};
  p2p::relay::Behaviour relay_server;
  p2p::relay::Client relay_client;
  p2p::dcutr::Behaviour dcutr;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &relay_server, &relay_client, &dcutr}; }
  void set_event_sink(p2p::EventSink<Event> sink) {
    p2p::forward_sub_events(sink, identify, relay_server, relay_client, dcutr);
  }
};
using NodeSwarm = p2p::ComposedSwarm<NatNode>;

class NamespacedNode {
 public:
  NamespacedNode(const std::string& netns, const std::string& listen_ip, p2p::dcutr::Config config) {
    // Shared: the thread may still be inside set_value when we return.
    auto started = std::make_shared<std::promise<std::string>>();
    auto made = started->get_future();
    thread_ = std::thread([this, started, netns, listen_ip, config] {
      if (auto refused = enter(netns); !refused.empty()) {
        started->set_value(refused);
        return;
      }
      p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
      auto behaviour = std::make_unique<NatNode>(config);
      auto quic = p2p::QuicTransport::create(ex_, key);
      auto circuits = behaviour->relay_client.make_transport(ex_, key);
      if (!quic || !circuits) {
        started->set_value("cannot make the transports");
        return;
      }
      auto transport = std::make_unique<p2p::DualTransport>(ex_, std::move(*quic), std::move(*circuits));
      node_ = std::make_unique<NodeSwarm>(ex_, std::move(transport), key, std::move(behaviour));
      node_->behaviour().relay_client.set_event_sink([this](p2p::relay::ClientEvent e) {
        std::lock_guard lock(mutex_);
        relay_events_.push_back(std::move(e));
      });
      node_->behaviour().dcutr.set_event_sink([this](p2p::dcutr::Event e) {
        std::lock_guard lock(mutex_);
        dcutr_events_.push_back(std::move(e));
      });
      auto listening = node_->listen_on(*p2p::Multiaddr::parse("/ip4/" + listen_ip + "/udp/0/quic-v1"));
      started->set_value(listening ? std::string() : listening.error_message());
      asio::co_spawn(ex_, [this]() -> p2p::Task<void> {
        while (!stopping_) {
          while (node_->try_next_event()) {
          }
          co_await p2p::sleep_for(20ms);
        }
      }, asio::detached);
      io_.run();
    });
    error_ = made.get();
  }
  ~NamespacedNode() {
    if (node_) {
      asio::post(ex_, [this] {
        stopping_ = true;
        node_->close();
      });
      std::this_thread::sleep_for(200ms);
    }
    io_.stop();
    thread_.join();
    // The node goes on the strand's own thread's terms: nothing runs now.
    node_.reset();
  }

  const std::string& error() const { return error_; }

  template <class T>
  T on_node(std::function<p2p::Task<T>(NodeSwarm&)> body) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(ex_, [&]() -> p2p::Task<void> { done.set_value(co_await body(*node_)); }, asio::detached);
    if (result.wait_for(40s) != std::future_status::ready) throw std::runtime_error("node did not answer");
    return result.get();
  }
  p2p::PeerId id() {
    return on_node<p2p::PeerId>([](NodeSwarm& n) -> p2p::Task<p2p::PeerId> { co_return n.swarm().local_peer_id(); });
  }
  std::vector<p2p::ConnectionInfo> connections_to(const p2p::PeerId& peer) {
    return on_node<std::vector<p2p::ConnectionInfo>>(
        [peer](NodeSwarm& n) -> p2p::Task<std::vector<p2p::ConnectionInfo>> { co_return n.swarm().connections_to(peer); });
  }
  // Polls `ready` on the node until it holds or `timeout` passes.
  bool wait_until(std::function<bool(NodeSwarm&)> ready, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (on_node<bool>([&](NodeSwarm& n) -> p2p::Task<bool> { co_return ready(n); })) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  template <class T>
  std::optional<T> wait_for_event(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_constructible_v<p2p::dcutr::Event, T>) {
          for (const auto& e : dcutr_events_) {
            if (auto* x = std::get_if<T>(&e)) return *x;
          }
        } else {
          for (const auto& e : relay_events_) {
            if (auto* x = std::get_if<T>(&e)) return *x;
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string dcutr_events() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : dcutr_events_) out += p2p::dcutr::to_debug_string(e) + "\n";
    return out;
  }

 private:
  static std::string enter(const std::string& netns) {
    const std::string path = "/run/netns/" + netns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "opening " + path + ": " + std::strerror(errno);
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    const int error = errno;
    ::close(fd);
    return entered ? std::string() : "entering " + netns + ": " + std::strerror(error);
  }

  asio::io_context io_;
  p2p::Executor ex_ = asio::make_strand(io_);
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<NodeSwarm> node_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<p2p::relay::ClientEvent> relay_events_;
  std::vector<p2p::dcutr::Event> dcutr_events_;
  std::string error_;
  bool stopping_ = false;
};

// The relay on the bridge, B behind one NAT holding a reservation on it and
// A behind another, connected to B through the relay.
struct Meeting {
  std::unique_ptr<NamespacedNode> relay, a, b;
  std::optional<p2p::PeerId> a_id, b_id;
  std::string b_router;  // the public address of B's NAT
};

class DcutrNatTest : public ::testing::Test {
 protected:
  // Builds the hosts and the meeting; sets `skip` when the hosts cannot be made.
  void meet(Nat mapping, p2p::dcutr::Config config) {
    auto made = NetworkNamespaces::create(1);
    if (auto* reason = std::get_if<std::string>(&made)) {
      skip = *reason;
      return;
    }
    net = std::move(std::get<std::unique_ptr<NetworkNamespaces>>(made));
    auto behind_b = net->add_host_behind_nat(mapping);
    auto behind_a = net->add_host_behind_nat(mapping);
    if (auto* reason = std::get_if<std::string>(&behind_b)) skip = *reason;
    if (auto* reason = std::get_if<std::string>(&behind_a)) skip = *reason;
    if (!skip.empty()) return;
    const auto nat_b = std::get<NetworkNamespaces::NatHost>(behind_b);
    const auto nat_a = std::get<NetworkNamespaces::NatHost>(behind_a);
    m.b_router = net->address(nat_b.router);
    m.relay = std::make_unique<NamespacedNode>(net->namespace_name(0), net->address(0), config);
    m.b = std::make_unique<NamespacedNode>(net->namespace_name(nat_b.host), net->address(nat_b.host), config);
    m.a = std::make_unique<NamespacedNode>(net->namespace_name(nat_a.host), net->address(nat_a.host), config);
    for (auto* n : {m.relay.get(), m.b.get(), m.a.get()}) ASSERT_EQ(n->error(), "");
    m.a_id = m.a->id();
    m.b_id = m.b->id();

    ASSERT_TRUE(m.relay->wait_until([](NodeSwarm& n) { return !n.swarm().listen_addresses().empty(); }, 5s));
    auto relay_addr = m.relay->on_node<p2p::Multiaddr>([](NodeSwarm& n) -> p2p::Task<p2p::Multiaddr> {
      co_return n.swarm().listen_addresses().front().with_p2p(n.swarm().local_peer_id());
    });

    // B reserves on the relay, which tells it (identify) where it sees it:
    // the NAT's public address.
    auto listening = m.b->on_node<std::string>([&](NodeSwarm& n) -> p2p::Task<std::string> {
      auto l = n.listen_on(p2p::relay::circuit_address(relay_addr));
      co_return l ? std::string() : l.error_message();
    });
    ASSERT_EQ(listening, "");
    ASSERT_TRUE(m.b->wait_for_event<p2p::relay::client_event::ReservationAccepted>(20s)) << "no reservation";
    auto observed = [](NodeSwarm& n) { return !n.swarm().observed_addresses().empty(); };
    ASSERT_TRUE(m.b->wait_until(observed, 10s));

    // A reaches the relay (and learns its own public address), then B through it.
    auto outcome = m.a->on_node<std::string>([&](NodeSwarm& n) -> p2p::Task<std::string> {
      auto to_relay = co_await n.swarm().dial(relay_addr);
      co_return to_relay ? std::string() : to_relay.error_message();
    });
    ASSERT_EQ(outcome, "");
    ASSERT_TRUE(m.a->wait_until(observed, 10s));
    outcome = m.a->on_node<std::string>([&](NodeSwarm& n) -> p2p::Task<std::string> {
      auto through = co_await n.swarm().dial(p2p::relay::circuit_address(relay_addr, *m.b_id));
      co_return through ? std::string() : through.error_message();
    });
    ASSERT_EQ(outcome, "");
  }

  std::unique_ptr<NetworkNamespaces> net;
  std::string skip;
  Meeting m;

  ~DcutrNatTest() override {
    // Nodes go before their namespaces.
    m.a.reset();
    m.b.reset();
    m.relay.reset();
  }
};

TEST_F(DcutrNatTest, HolePunchingGetsThroughPortPreservingNats) {
  meet(Nat::PortPreserving, p2p::dcutr::Config{});
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (HasFatalFailure()) return;

  auto b_done = m.b->wait_for_event<p2p::dcutr::event::UpgradeSucceeded>(30s);
  ASSERT_TRUE(b_done) << m.b->dcutr_events();
  auto a_done = m.a->wait_for_event<p2p::dcutr::event::UpgradeSucceeded>(10s);
  ASSERT_TRUE(a_done) << m.a->dcutr_events();
  EXPECT_EQ(b_done->peer, *m.a_id);
  EXPECT_EQ(a_done->peer, *m.b_id);

  // A's direct connection reached B at its NAT's public address: the hole.
  bool through_the_nat = false, relayed_kept = false;
  for (const auto& c : m.a->connections_to(*m.b_id)) {
    if (c.relayed) relayed_kept = true;
    if (!c.relayed && c.id == a_done->direct_connection)
      through_the_nat = c.remote_addr.to_string().rfind("/ip4/" + m.b_router + "/udp/", 0) == 0;
  }
  EXPECT_TRUE(through_the_nat);
  EXPECT_TRUE(relayed_kept);
}

TEST_F(DcutrNatTest, SymmetricNatsDefeatItAndTheRelayedConnectionStays) {
  p2p::dcutr::Config config;
  config.punch_timeout = 2s;
  meet(Nat::Random, config);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (HasFatalFailure()) return;

  auto b_failed = m.b->wait_for_event<p2p::dcutr::event::UpgradeFailed>(40s);
  ASSERT_TRUE(b_failed) << m.b->dcutr_events();
  EXPECT_EQ(b_failed->attempts, 3u);
  auto a_failed = m.a->wait_for_event<p2p::dcutr::event::UpgradeFailed>(10s);
  ASSERT_TRUE(a_failed) << m.a->dcutr_events();
  EXPECT_FALSE(m.a->wait_for_event<p2p::dcutr::event::UpgradeSucceeded>(0s));

  auto connections = m.a->connections_to(*m.b_id);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].relayed);
}

}  // namespace
}  // namespace corvane::testing
