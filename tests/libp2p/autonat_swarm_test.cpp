// AutoNAT between real swarms on 127.0.0.1: a server that dials back, and
// clients that learn from it whether they are reachable (and put Kademlia's
// automatic mode into server mode when they are, and back when they are not).
#include <gtest/gtest.h>

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "kad_test_support.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/net/dual_transport.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/protocols/autonat.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/tcp/tcp_transport.hpp"
#include "support/test_values.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using kad::testing::run_task;
using kad::testing::run_until;

using testing::addr;

// Stands for a NAT in front of the client: while `blocked`, the server's
// dial-backs get nowhere, as unsolicited packets would be dropped.
class GatedTransport final : public Transport {
 public:
  GatedTransport(TransportPtr inner, std::shared_ptr<bool> blocked)
      : inner_(std::move(inner)), blocked_(std::move(blocked)) {}
  bool supports(const Multiaddr& a) const override { return inner_->supports(a); }
  Result<ListenerId> listen(const Multiaddr& a) override { return inner_->listen(a); }
  Task<Result<ConnectionPtr>> dial(const Multiaddr& a, std::optional<PeerId> expected) override {
    if (*blocked_) co_return Error{"no answer (dropped in front of the peer)"};
    co_return co_await inner_->dial(a, expected);
  }
  Task<std::optional<TransportEvent>> next_event() override { return inner_->next_event(); }
  void close() override { inner_->close(); }

 private:
  TransportPtr inner_;
  std::shared_ptr<bool> blocked_;
};

Config client_config() {
  Config c;
  c.server = false;
  c.boot_delay = 50ms;
  c.retry_interval = 100ms;
  c.refresh_interval = 100ms;
  c.server_throttle = 0s;
  return c;
}

Config server_config() {
  Config c;
  c.client = false;
  c.dial_back_timeout = 3s;
  c.per_peer_limit = {1000, 1s};
  c.global_limit = {1000, 1s};
  return c;
}

enum class Transports { Quic, QuicAndTcp };

// A swarm with identify, AutoNAT and (for clients) Kademlia in automatic mode.
struct Node {
  Node(asio::io_context& io, Config config, Transports transports, bool with_kad)
      : key(KeyPair::generate_ed25519()), id(PeerId::from_public_key(key.public_key())) {
    auto strand = asio::make_strand(io);
    auto quic = QuicTransport::create(strand, key);
    if (!quic) throw std::runtime_error(quic.error_message());
    TransportPtr transport = std::move(*quic);
    if (transports == Transports::QuicAndTcp) {
      transport = std::make_unique<DualTransport>(
          strand, std::move(transport), TcpTransport::create(strand, *noise::NoiseConfig::create(key)));
    }
    swarm = std::make_unique<Swarm>(strand, std::move(transport), key);
    swarm->set_event_sink([this](SwarmEvent e) {
      if (auto* a = std::get_if<swarm_event::NewListenAddr>(&e)) address = a->address;
      if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e); c && c->direction == Direction::Inbound) {
        inbound_from.emplace_back(c->peer, c->remote_addr);
      }
    });
    identify = std::make_unique<identify::Behaviour>(identify::Config{"autonat-test/1.0.0"});
    autonat = std::make_unique<Behaviour>(std::move(config));
    autonat->set_event_sink([this](Event e) { events.push_back(std::move(e)); });
    swarm->add_behaviour(*identify);
    swarm->add_behaviour(*autonat);
    if (with_kad) {
      kad = std::make_unique<kad::Kademlia>(id, kad::MemoryStore(id), kad::KademliaConfig{});
      swarm->add_behaviour(*kad);
    }
  }
  ~Node() { swarm->close(); }

  void listen(std::string_view where) {
    auto l = swarm->listen_on(addr(where));
    if (!l) throw std::runtime_error(l.error_message());
  }

  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const Event& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  bool has_external(const Multiaddr& a) const {
    auto ext = swarm->external_addresses();
    return std::find(ext.begin(), ext.end(), a) != ext.end();
  }

  KeyPair key;
  PeerId id;
  std::unique_ptr<Swarm> swarm;
  std::unique_ptr<identify::Behaviour> identify;
  std::unique_ptr<Behaviour> autonat;
  std::unique_ptr<kad::Kademlia> kad;
  std::optional<Multiaddr> address;
  std::vector<std::pair<PeerId, Multiaddr>> inbound_from;
  std::vector<Event> events;
};

class AutonatSwarmTest : public ::testing::Test {
 protected:
  // Swarms and behaviours must outlive their tasks: close, let the tasks end,
  // then free.
  ~AutonatSwarmTest() override {
    for (auto& n : nodes_) n->swarm->close();
    run_until(io_, [&] {
      return std::all_of(nodes_.begin(), nodes_.end(), [](auto& n) { return n->swarm->running_tasks() == 0; });
    }, 10s);
    nodes_.clear();
  }
  Node& node(Config config, Transports transports = Transports::Quic, bool with_kad = false) {
    nodes_.push_back(std::make_unique<Node>(io_, std::move(config), transports, with_kad));
    return *nodes_.back();
  }
  Node& listening(Node& n, std::string_view where = "/ip4/127.0.0.1/udp/0/quic-v1") {
    n.listen(where);
    EXPECT_TRUE(run_until(io_, [&] { return n.address.has_value(); }));
    return n;
  }
  void connect(Node& from, Node& to) {
    auto dialled = run_task(io_, from.swarm->dial(to.address->with_p2p(to.id)));
    ASSERT_TRUE(dialled) << dialled.error_message();
  }
  asio::io_context io_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(AutonatSwarmTest, ReachableClientBecomesPublicAndKademliaAServer) {
  Node& server = listening(node(server_config()));
  Node& client = listening(node(client_config(), Transports::Quic, /*with_kad=*/true));
  ASSERT_EQ(client.kad->mode(), kad::Mode::Client);
  connect(client, server);

  ASSERT_TRUE(run_until(io_, [&] { return client.autonat->status().is_public(); }))
      << "status " << to_debug_string(client.autonat->status());
  EXPECT_EQ(client.autonat->status().address, *client.address);
  EXPECT_TRUE(client.has_external(*client.address));
  EXPECT_EQ(client.kad->mode(), kad::Mode::Server);
  auto changes = client.events_of<event::StatusChanged>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_status, NatStatus::unknown());
  EXPECT_EQ(to_debug_string(Event(changes[0])),
            "StatusChanged { old: Unknown, new: Public(" + client.address->to_string() + ") }");

  // The server dialled the client's listen address back and said so.
  auto probes = server.events_of<event::InboundProbe>();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].peer, client.id);
  EXPECT_EQ(probes[0].response.status, ResponseStatus::Ok) << to_debug_string(probes[0].response);
  EXPECT_EQ(probes[0].response.addr, *client.address);
  ASSERT_FALSE(probes[0].dialled.empty());
  EXPECT_EQ(probes[0].dialled[0], client.address->with_p2p(client.id));

  // The dial-back came from a socket other than the server's listening one
  // (which the client's NAT would let through), and not through the
  // server's swarm: that still holds the client's one connection only.
  std::vector<Multiaddr> from_server;
  for (auto& [peer, remote] : client.inbound_from) {
    if (peer == server.id) from_server.push_back(remote);
  }
  ASSERT_FALSE(from_server.empty()) << "no dial-back reached the client";
  for (const Multiaddr& remote : from_server) EXPECT_NE(remote, *server.address);
  EXPECT_EQ(server.swarm->connections_to(client.id).size(), 1u);
}

TEST_F(AutonatSwarmTest, AddressNobodyListensOnMakesTheClientPrivate) {
  // The client listens nowhere and reaches the server over TCP from an
  // ephemeral port: the address the server observed (and identify reported)
  // is all it can ask about, and nothing accepts connections there.
  Node& server = listening(node(server_config(), Transports::QuicAndTcp), "/ip4/127.0.0.1/tcp/0");
  Node& client = node(client_config(), Transports::QuicAndTcp, /*with_kad=*/true);
  connect(client, server);

  ASSERT_TRUE(run_until(io_, [&] { return client.autonat->status().kind == NatStatus::Kind::Private; }))
      << "status " << to_debug_string(client.autonat->status());
  auto answers = client.events_of<event::OutboundProbe>();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0].response.status, ResponseStatus::DialError) << to_debug_string(answers[0].response);
  ASSERT_EQ(answers[0].addrs.size(), 1u);
  EXPECT_TRUE(answers[0].addrs[0].has(Protocol::Tcp)) << answers[0].addrs[0].to_string();
  EXPECT_TRUE(client.swarm->external_addresses().empty());
  EXPECT_EQ(client.kad->mode(), kad::Mode::Client);
  auto probes = server.events_of<event::InboundProbe>();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].response.status, ResponseStatus::DialError);
  EXPECT_FALSE(probes[0].response.status_text.empty());
}

TEST_F(AutonatSwarmTest, PublicClientThatStopsBeingReachableBecomesPrivateAgain) {
  auto blocked = std::make_shared<bool>(false);
  Config sc = server_config();
  sc.dial_back_transport = [blocked](Executor ex, const KeyPair& key) -> Result<TransportPtr> {
    auto inner = make_dial_back_transport(ex, key);
    if (!inner) return inner.error();
    return TransportPtr(std::make_unique<GatedTransport>(std::move(*inner), blocked));
  };
  Node& server = listening(node(sc));
  Node& client = listening(node(client_config(), Transports::Quic, /*with_kad=*/true));
  connect(client, server);

  // Public, and as sure of it as the tracker gets.
  ASSERT_TRUE(run_until(io_, [&] {
    return client.autonat->status().is_public() && client.autonat->confidence() == client_config().max_confidence;
  }));
  ASSERT_EQ(client.kad->mode(), kad::Mode::Server);
  ASSERT_TRUE(client.has_external(*client.address));

  *blocked = true;
  const std::size_t answers_before = client.events_of<event::OutboundProbe>().size();
  ASSERT_TRUE(run_until(io_, [&] { return client.autonat->status().kind == NatStatus::Kind::Private; }));
  // Confidence 3 takes four disagreeing answers to flip.
  auto answers = client.events_of<event::OutboundProbe>();
  ASSERT_EQ(answers.size() - answers_before, client_config().max_confidence + 1);
  for (std::size_t i = answers_before; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].response.status, ResponseStatus::DialError);
  }
  // The confirmed address went away again, and with it Kademlia's server mode.
  EXPECT_FALSE(client.has_external(*client.address));
  EXPECT_EQ(client.kad->mode(), kad::Mode::Client);
  auto changes = client.events_of<event::StatusChanged>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].new_status, NatStatus::private_());
}

// DIALs written by hand on a stream of a plain node's swarm.
class AutonatServerRulesTest : public AutonatSwarmTest {
 protected:
  DialResponse ask(Node& from, Node& server, const Bytes& message) {
    const std::vector<std::string> protocols{std::string(kProtocol)};
    const std::vector<Multiaddr> addresses{*server.address};
    auto answer = run_task(io_, [&]() -> Task<Result<DialResponse>> {
      auto stream = co_await from.swarm->open_stream(server.id, protocols, addresses);
      if (!stream) co_return stream.error();
      auto written = co_await write_length_prefixed(**stream, message);
      if (!written) co_return written.error();
      auto frame = co_await read_frame(**stream);
      if (!frame) co_return frame.error();
      co_return decode_response(*frame);
    }());
    if (!answer) {
      ADD_FAILURE() << answer.error_message();
      return DialResponse{ResponseStatus::InternalError, "no answer", std::nullopt};
    }
    return *answer;
  }
  Config plain() {
    Config c;
    c.server = false;
    c.client = false;
    return c;
  }
};

TEST_F(AutonatServerRulesTest, RefusesForeignAddressesMalformedRequestsAndOtherPeers) {
  Node& server = listening(node(server_config()));
  Node& client = listening(node(plain()));
  connect(client, server);
  const Multiaddr port = *client.address;

  struct Case {
    const char* name;
    Bytes message;
    ResponseStatus status;
  };
  const Case cases[] = {
      {"another IP than observed",
       encode(DialRequest{client.id, {addr("/ip4/127.0.0.2/udp/4001/quic-v1"), addr("/ip4/192.0.2.7/tcp/1")}}),
       ResponseStatus::DialRefused},
      {"malformed", Bytes{0xff, 0xff, 0xff}, ResponseStatus::BadRequest},
      {"a response instead of a request", encode(DialResponse{}), ResponseStatus::BadRequest},
      {"another peer's id", encode(DialRequest{PeerId::from_public_key(KeyPair::generate_ed25519().public_key()), {port}}),
       ResponseStatus::BadRequest},
  };
  for (const Case& c : cases) {
    DialResponse answer = ask(client, server, c.message);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << to_debug_string(answer);
  }
  ASSERT_TRUE(run_until(io_, [&] { return server.events_of<event::InboundProbe>().size() == std::size(cases); }));
  for (const auto& probe : server.events_of<event::InboundProbe>()) EXPECT_TRUE(probe.dialled.empty());
  // Nothing was dialled for any of them: the client saw no dial-back.
  EXPECT_TRUE(client.inbound_from.empty());
  // The same client's own address is dialled.
  EXPECT_EQ(ask(client, server, encode(DialRequest{client.id, {port}})).status, ResponseStatus::Ok);
}

TEST_F(AutonatServerRulesTest, RateLimitsPerPeerAndInAll) {
  Config sc = server_config();
  sc.per_peer_limit = {2, 1h};
  sc.global_limit = {3, 1h};
  Node& server = listening(node(sc));
  Node& first = listening(node(plain()));
  Node& second = listening(node(plain()));
  connect(first, server);
  connect(second, server);
  auto request = [](Node& n) { return encode(DialRequest{n.id, {*n.address}}); };

  EXPECT_EQ(ask(first, server, request(first)).status, ResponseStatus::Ok);
  EXPECT_EQ(ask(first, server, request(first)).status, ResponseStatus::Ok);
  DialResponse third = ask(first, server, request(first));
  EXPECT_EQ(third.status, ResponseStatus::DialRefused);
  EXPECT_NE(third.status_text.find("from this peer"), std::string::npos) << third.status_text;
  // The second peer has its own share, but the global one has a token left.
  EXPECT_EQ(ask(second, server, request(second)).status, ResponseStatus::Ok);
  DialResponse over_all = ask(second, server, request(second));
  EXPECT_EQ(over_all.status, ResponseStatus::DialRefused);
  EXPECT_EQ(over_all.status_text, "too many dial requests");
  // A request refused for its addresses costs no token.
  Config fresh = server_config();
  fresh.per_peer_limit = {1, 1h};
  Node& other = listening(node(fresh));
  connect(first, other);
  EXPECT_EQ(ask(first, other, encode(DialRequest{first.id, {addr("/ip4/127.0.0.9/tcp/1")}})).status,
            ResponseStatus::DialRefused);
  EXPECT_EQ(ask(first, other, request(first)).status, ResponseStatus::Ok);
}

}  // namespace
}  // namespace p2p::autonat
