/*
 * Checks two decisions about relays without any network: which connected peers to reserve a relay
 * slot on, and which listening address to announce. The first test fills a fake host with
 * connections and identify data, then compares the chosen circuit addresses as text. The second
 * runs a table of listening addresses and reachability through the announcing function. Peer ids
 * are generated anew on each run, so expectations are built from the ids at hand and not from
 * literals.
 */
#include "cluster/node/relay_fallback.hpp"

#include <gtest/gtest.h>

#include <map>

#include "libp2p/relay/relay_messages.hpp"

namespace corvane {
namespace {

// Throws on text that does not parse, so a mistyped literal ends the test at once instead of
// passing on an empty result.
p2p::Multiaddr addr(std::string_view text) {
  auto a = p2p::Multiaddr::parse(text);
  if (!a) throw std::invalid_argument(a.error_message());
  return *a;
}

p2p::PeerId new_peer() { return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()); }

// Just what the choice of relays reads: connections and what identify told.
class PeersHost final : public p2p::Host {
 public:
  // May be called again for the same peer: that adds a second connection under a new id, while the
  // peer keeps its place in the order and the latest `runs_relay` replaces what identify told
  // before.
  void connect(const p2p::PeerId& peer, std::string_view remote, bool runs_relay, bool relayed = false) {
    connections_[peer].push_back(
        p2p::ConnectionInfo{next_id_++, peer, p2p::Direction::Outbound, addr(remote), {}, relayed});
    if (std::find(order_.begin(), order_.end(), peer) == order_.end()) order_.push_back(peer);
    p2p::PeerInfo info{peer, {"/ipfs/id/1.0.0"}, {}};
    if (runs_relay) info.protocols.push_back(std::string(p2p::relay::kHopProtocol));
    infos_.insert_or_assign(peer, info);
  }

  // Throws because there is no executor to hand out; a caller that came to need one would fail
  // visibly.
  p2p::Executor executor() const override { throw std::logic_error("unused"); }
  // The task is dropped without being run.
  void spawn(p2p::Task<void>) override {}
  const p2p::PeerId& local_peer_id() const override { return self_; }
  const p2p::KeyPair& local_key() const override { return key_; }
  std::vector<p2p::Multiaddr> listen_addresses() const override { return {}; }
  std::vector<p2p::Multiaddr> external_addresses() const override { return {}; }
  std::vector<std::string> supported_protocols() const override { return {}; }
  bool is_connected(const p2p::PeerId& peer) const override { return connections_.count(peer) != 0; }
  std::vector<p2p::ConnectionInfo> connections_to(const p2p::PeerId& peer) const override {
    auto it = connections_.find(peer);
    return it == connections_.end() ? std::vector<p2p::ConnectionInfo>{} : it->second;
  }
  // First-connected order, not the order of the map, which follows random ids and would change
  // from run to run.
  std::vector<p2p::PeerId> connected_peers() const override { return order_; }
  p2p::Task<p2p::Result<p2p::StreamPtr>> open_stream(const p2p::PeerId&, std::vector<std::string>,
                                                     std::vector<p2p::Multiaddr>) override {
    co_return p2p::Error{"unused"};
  }
  p2p::Task<p2p::Result<p2p::StreamPtr>> open_stream_on(p2p::ConnectionId, std::vector<std::string>) override {
    co_return p2p::Error{"unused"};
  }
  p2p::Task<p2p::Result<p2p::PeerId>> dial(const p2p::Multiaddr&) override { co_return p2p::Error{"unused"}; }
  void report_peer_info(const p2p::PeerInfo&) override {}
  std::optional<p2p::PeerInfo> peer_info(const p2p::PeerId& peer) const override {
    auto it = infos_.find(peer);
    return it == infos_.end() ? std::nullopt : std::optional<p2p::PeerInfo>(it->second);
  }
  void report_observed_address(const p2p::Multiaddr&) override {}
  void add_external_address(const p2p::Multiaddr&) override {}

 private:
  // Must stay declared before `self_`, whose initializer reads it: members are initialized in
  // declaration order.
  p2p::KeyPair key_ = p2p::KeyPair::generate_ed25519();
  p2p::PeerId self_ = p2p::PeerId::from_public_key(key_.public_key());
  std::map<p2p::PeerId, std::vector<p2p::ConnectionInfo>> connections_;
  std::map<p2p::PeerId, p2p::PeerInfo> infos_;
  std::vector<p2p::PeerId> order_;
  p2p::ConnectionId next_id_ = 1;
};

std::string circuit(std::string_view remote, const p2p::PeerId& relay) {
  return std::string(remote) + "/p2p/" + relay.to_base58() + "/p2p-circuit";
}

TEST(RelayFallbackTest, ReservesOnDirectlyConnectedRelaysBootstrapNodesFirst) {
  PeersHost host;
  const p2p::PeerId plain = new_peer(), relay = new_peer(), bootstrap = new_peer(), through = new_peer(),
                    taken = new_peer();
  host.connect(plain, "/ip4/10.0.0.5/udp/4001/quic-v1", /*runs_relay=*/false);
  host.connect(relay, "/ip4/10.0.0.6/udp/4001/quic-v1", true);
  // Connected after `relay` but expected ahead of it, so connection order alone cannot give the
  // right answer.
  host.connect(bootstrap, "/ip4/10.0.0.1/udp/51820/quic-v1", true);
  // Identify says this peer does run a relay, so it has to be left out because of how it is
  // reached.
  host.connect(through, "/ip4/10.0.0.9/udp/1/quic-v1/p2p/" + relay.to_base58() + "/p2p-circuit", true,
               /*relayed=*/true);
  host.connect(taken, "/ip4/10.0.0.7/udp/4001/quic-v1", true);
  const std::vector<p2p::Multiaddr> bootstrap_list{addr("/ip4/10.0.0.1/udp/51820/quic-v1")};

  // The limit of 3 exceeds the two peers that qualify, so the others are missing because they were
  // filtered out, not because room ran out.
  auto chosen = relay_listen_addresses(host, bootstrap_list, {taken}, 3);
  std::vector<std::string> texts;
  for (const auto& a : chosen) texts.push_back(a.to_string());
  // Not the peer without a relay, nor the one reached through a relay, nor
  // the one already reserved on; the bootstrap node first.
  EXPECT_EQ(texts, (std::vector<std::string>{circuit("/ip4/10.0.0.1/udp/51820/quic-v1", bootstrap),
                                             circuit("/ip4/10.0.0.6/udp/4001/quic-v1", relay)}));
  // Two peers qualify here, so a single result shows the limit at work.
  EXPECT_EQ(relay_listen_addresses(host, bootstrap_list, {taken}, 1).size(), 1u);
  ASSERT_TRUE(relay_of(chosen[0]));
  EXPECT_EQ(*relay_of(chosen[0]), bootstrap);
  EXPECT_FALSE(relay_of(addr("/ip4/10.0.0.1/udp/51820/quic-v1")));
}

TEST(RelayFallbackTest, AnnouncesTheRelayedAddressOnlyWhileNotReachable) {
  const p2p::PeerId self = new_peer(), relay = new_peer();
  const std::string direct = "/ip4/192.168.1.2/udp/4001/quic-v1";
  const std::string relayed = circuit("/ip4/10.0.0.1/udp/51820/quic-v1", relay);
  struct Case {
    std::vector<std::string> listening;
    bool reachable;
    // Empty when nothing is to be announced.
    std::optional<std::string> announced;
  };
  // The second and third rows hold the same addresses in opposite order: position in the list must
  // not decide. A relayed address is announced with our own id after the circuit part, a direct
  // one as it stands.
  const std::vector<Case> cases{
      {{direct, relayed}, false, relayed + "/p2p/" + self.to_base58()},
      {{direct, relayed}, true, direct},
      {{relayed, direct}, true, direct},
      {{direct}, false, direct},  // no reservation yet: the own address still
      {{relayed}, true, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<p2p::Multiaddr> listening;
    for (const auto& text : c.listening) listening.push_back(addr(text));
    auto chosen = announced_address(listening, self, c.reachable);
    // Compared as optional text, so "nothing announced" matches an empty expectation and a failure
    // prints readable addresses.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->to_string()) : std::nullopt, c.announced)
        << "reachable " << c.reachable << ", " << c.listening.size() << " addresses";
  }
}

}  // namespace
}  // namespace corvane
