// Iterative lookups: the lookup state machine alone, then whole queries
// among nodes that talk over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <random>

#include "kad_test_support.hpp"
#include "libp2p/kad/closest_peers_iter.hpp"
#include "libp2p/kad/kademlia.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHost;
using testing::LoopbackNet;
using testing::maddr;
using testing::random_peer;
using testing::run_for;
using testing::run_until;
using testing::run_task;

// ---- The lookup state machine ---------------------------------------------------

class ClosestPeersIterTest : public ::testing::Test {
 protected:
  // After the sort, an index into peers_ is the peer's rank by distance to the target, so
  // peers_[3] is the fourth nearest. Ids are hashed with SHA-256 before they are compared, as the
  // target was.
  ClosestPeersIterTest() : rng_(53), target_(sha256_key(as_bytes("target"))) {
    for (int i = 0; i < 40; ++i) peers_.push_back(PeerEntry{random_peer(rng_), {}, ConnectionType::NotConnected});
    std::sort(peers_.begin(), peers_.end(), [&](const PeerEntry& a, const PeerEntry& b) {
      return Distance::between(sha256_key(a.id.bytes()), target_) < Distance::between(sha256_key(b.id.bytes()), target_);
    });
  }
  // Takes ranks from `from` up to but not including `to`. Nothing checks the bounds, so `to` must
  // not exceed 40.
  std::vector<PeerEntry> slice(std::size_t from, std::size_t to) {
    return std::vector<PeerEntry>(peers_.begin() + from, peers_.begin() + to);
  }
  std::mt19937_64 rng_;
  KeyHash target_;
  std::vector<PeerEntry> peers_;  // nearest first
};

TEST_F(ClosestPeersIterTest, AsksAtMostAlphaPeersNearestFirst) {
  // The two numbers are how many answers the lookup wants and how many requests may be open at
  // once.
  ClosestPeersIter iter(target_, 5, 3);
  auto seeds = slice(0, 10);
  std::reverse(seeds.begin(), seeds.end());  // order given does not matter
  iter.add_candidates(seeds);
  // Each peer handed out by next() occupies a slot until on_success or on_failure is called for
  // it.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(iter.next()->id, peers_[i].id);
  EXPECT_FALSE(iter.next());  // three in flight
  // A failure frees its slot. Ranks 0 to 2 have been handed out already, so rank 3 is next and
  // three are in flight again.
  iter.on_failure(peers_[1].id);
  EXPECT_EQ(iter.next()->id, peers_[3].id);
  EXPECT_EQ(iter.in_flight(), 3u);
}

TEST_F(ClosestPeersIterTest, FinishesOnceTheKNearestLivePeersAnswered) {
  ClosestPeersIter iter(target_, 3, 3);
  // Starts from ranks 20 to 29, far from the target, so the lookup has to move to nearer peers
  // that it learns of from answers.
  iter.add_candidates(slice(20, 30));
  // The first round points to nearer peers, which then answer one by one.
  std::vector<PeerEntry> first;
  // Dereferencing is fine here because ten candidates wait and three slots are free.
  for (int i = 0; i < 3; ++i) first.push_back(*iter.next());
  EXPECT_EQ(first[0].id, peers_[20].id);
  EXPECT_EQ(first[2].id, peers_[22].id);
  // All three answers name the same five peers. The count of four asked peers below also shows
  // that repeats are not asked again.
  for (auto& p : first) iter.on_success(p.id, slice(0, 5));
  // Three peers have answered and three were wanted, yet nearer candidates are known and not
  // asked, so the lookup has to go on.
  EXPECT_FALSE(iter.finished());
  std::vector<PeerId> asked;
  // Asks and settles one peer per round: 0 answers, 1 fails, 2 and 3 answer, and the lookup ends.
  // The assertion on p stops the loop should the iterator offer nobody without being finished.
  while (!iter.finished()) {
    auto p = iter.next();
    ASSERT_TRUE(p);
    asked.push_back(p->id);
    if (p->id == peers_[1].id) {
      iter.on_failure(p->id);  // a dead one among the nearest
    } else {
      iter.on_success(p->id, {});
    }
  }
  // Peers 0, 2, 3 are the three nearest that answered; 4 was needed only
  // because 1 failed, and nobody farther was asked.
  auto best = iter.succeeded();
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].id, peers_[0].id);
  EXPECT_EQ(best[1].id, peers_[2].id);
  EXPECT_EQ(best[2].id, peers_[3].id);
  EXPECT_EQ(asked.size(), 4u);
  // Peer 4 was learned of from the first answers, so it has a state, but it was not handed out.
  EXPECT_EQ(iter.state_of(peers_[4].id), ClosestPeersIter::PeerState::NotContacted);
}

TEST_F(ClosestPeersIterTest, FinishesWhenNobodyIsLeftAndNeverAsksItself) {
  PeerId local = peers_[0].id;
  // The optional last argument is our own id, here the nearest peer of all, so it would be asked
  // first if it were not filtered out.
  ClosestPeersIter iter(target_, 20, 3, local);
  iter.add_candidates(slice(0, 3));  // includes ourselves
  // An empty state means that the id was not taken in as a candidate at all.
  EXPECT_FALSE(iter.state_of(local));
  std::vector<PeerId> asked;
  while (auto p = iter.next()) asked.push_back(p->id);
  // Two is below the three slots, so next() ran dry for lack of candidates and not because of the
  // limit.
  EXPECT_EQ(asked.size(), 2u);
  for (auto& id : asked) iter.on_failure(id);
  // Twenty answers were wanted and none came; running out of candidates ends the lookup as well.
  EXPECT_TRUE(iter.finished());
  EXPECT_TRUE(iter.succeeded().empty());
}

// ---- Whole queries ---------------------------------------------------------------

struct DhtNode {
  // Declared before kad and so destroyed after it. The host is given only a raw pointer to the
  // Kademlia object, which this struct owns.
  std::unique_ptr<LoopbackHost> host;
  std::unique_ptr<Kademlia> kad;
  // Filled by the sink that make_node installs, in the order the events arrive.
  std::vector<Event> events;
  const PeerId& id() const { return host->local_peer_id(); }
};

// 25 DHT servers; each learns of the first and bootstraps.
class KademliaNetworkTest : public ::testing::Test {
 protected:
  // More than the 20 nodes that store a record: without the publisher 24 remain, so 4 nodes hold
  // no copy and can serve as outsiders.
  static constexpr std::size_t kNodes = 25;

  // Bootstraps run one after another, so node i joins a network of the i nodes before it. A failed
  // assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    for (std::size_t i = 0; i < kNodes; ++i) nodes_.push_back(make_node(Mode::Server));
    for (std::size_t i = 1; i < kNodes; ++i) {
      nodes_[i]->kad->add_address(nodes_[0]->id(), nodes_[0]->host->address());
      auto r = run_task(io_, nodes_[i]->kad->bootstrap_async());
      ASSERT_TRUE(r) << "node " << i << ": " << r.error_message();
    }
  }

  // Builds a host and a Kademlia behaviour and joins them. The mode argument overwrites
  // config.mode, so setting the mode in the config passed in has no effect.
  std::unique_ptr<DhtNode> make_node(std::optional<Mode> mode, KademliaConfig config = {}) {
    auto node = std::make_unique<DhtNode>();
    node->host = std::make_unique<LoopbackHost>(io_, net_);
    config.mode = mode;
    node->kad = std::make_unique<Kademlia>(node->id(), MemoryStore(node->id()), config);
    // The sink keeps a raw pointer to the node. It stays valid when the unique_ptr is moved into
    // nodes_, since the DhtNode itself does not move, but the node must outlive its Kademlia
    // object's use of the sink.
    node->kad->set_event_sink([n = node.get()](Event e) { n->events.push_back(std::move(e)); });
    node->host->set_behaviour(node->kad.get());
    return node;
  }

  // The k nodes nearest to `key`, leaving out `self`.
  std::vector<PeerId> nearest(ByteView key, const PeerId& self, std::size_t k = 20) {
    // Finds the expected answer by brute force, sorting all nodes by distance without using any
    // routing table, so it can serve as a check on the lookups. With fewer than k nodes it returns
    // them all.
    std::vector<PeerId> all;
    for (auto& n : nodes_) {
      if (n->id() != self) all.push_back(n->id());
    }
    KeyHash target = sha256_key(key);
    std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
      return Distance::between(sha256_key(a.bytes()), target) < Distance::between(sha256_key(b.bytes()), target);
    });
    if (all.size() > k) all.erase(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return all;
  }

  // The context and the network are declared before nodes_, so they are destroyed after the hosts
  // that refer to them.
  asio::io_context io_;
  LoopbackNet net_;
  std::mt19937_64 rng_{61};
  std::vector<std::unique_ptr<DhtNode>> nodes_;
};

TEST_F(KademliaNetworkTest, BootstrapFillsTheRoutingTables) {
  // At most 24 entries are possible. The bound is loose because the exact number depends on who
  // met whom during the bootstraps.
  for (auto& n : nodes_) {
    // Everybody is known to somebody beyond the first node.
    EXPECT_GE(n->kad->routing_table().size(), 10u) << n->id().to_base58();
  }
  // SetUp started only a bootstrap on node 7, so its progress events should all carry a
  // BootstrapResult; std::get below throws if one of those read holds another kind.
  auto steps = std::vector<OutboundQueryProgressed>{};
  for (auto& e : nodes_[7]->events) {
    if (auto* p = std::get_if<OutboundQueryProgressed>(&e)) steps.push_back(*p);
  }
  ASSERT_FALSE(steps.empty());
  // First step: our own id; the last one says so.
  const auto& first = std::get<BootstrapResult>(steps.front().result);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.get().peer, nodes_[7]->id());
  EXPECT_EQ(steps.front().step.count, 1u);
  EXPECT_TRUE(steps.back().step.last);
  EXPECT_EQ(std::get<BootstrapResult>(steps.back().result).get().num_remaining, 0u);
}

TEST_F(KademliaNetworkTest, ClosestPeersAreTheTrueNearestNodes) {
  for (std::string key : {"/some/key", "another", "a third one"}) {
    auto& asker = *nodes_[kNodes - 1];
    auto peers = run_task(io_, asker.kad->get_closest_peers_async(to_bytes(key)));
    ASSERT_TRUE(peers) << peers.error_message();
    std::vector<PeerId> got;
    for (auto& p : *peers) {
      got.push_back(p.id);
      EXPECT_FALSE(p.addrs.empty());
    }
    // Compares vectors, so the order counts too: nearest first. With 24 other nodes and a limit of
    // 20, the four farthest must be missing.
    EXPECT_EQ(got, nearest(as_bytes(key), asker.id())) << key;
  }
}

TEST_F(KademliaNetworkTest, APutRecordIsStoredAtTheNearestNodesAndFoundElsewhere) {
  // Publisher and expiry are left empty; the check of the publisher's own copy below shows that
  // its id is filled in by the put.
  Record record{to_bytes("/llama-cluster/c/shard/0"), to_bytes("{\"shard_id\":0}"), std::nullopt, std::nullopt};
  // The 3 is the quorum, the number of stores needed for success. It does not limit how many nodes
  // get the record, since 20 are expected to hold it below.
  auto put = run_task(io_, nodes_[3]->kad->put_record_async(record, 3));
  ASSERT_TRUE(put) << put.error_message();
  // Held by the publisher and the 20 nodes nearest to the key.
  auto holders = nearest(record.key, nodes_[3]->id());
  Instant now = std::chrono::steady_clock::now();
  for (auto& n : nodes_) {
    // The publisher keeps a copy whatever its own distance to the key, and nearest() leaves it
    // out, so it is added by hand.
    bool should_hold = n->id() == nodes_[3]->id() || std::count(holders.begin(), holders.end(), n->id());
    EXPECT_EQ(n->kad->store().get(record.key, now) != nullptr, should_hold);
  }
  const Record* own = nodes_[3]->kad->store().get(record.key, now);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->publisher, nodes_[3]->id());

  // A node that does not hold it finds it on the network.
  DhtNode* outsider = nullptr;
  // Four nodes qualify and the last one found is used.
  for (auto& n : nodes_) {
    if (!n->kad->store().get(record.key, now)) outsider = n.get();
  }
  ASSERT_TRUE(outsider);
  auto got = run_task(io_, outsider->kad->get_record_async(record.key));
  ASSERT_TRUE(got) << got.error_message();
  EXPECT_EQ(got->record.value, record.value);
  // A peer is set when the record came over the network; the lookup at the publisher below leaves
  // it empty because its own store answered.
  ASSERT_TRUE(got->peer);
  // It came from a node that holds it (one of the nearest, or the publisher).
  auto answered = std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n->id() == *got->peer; });
  ASSERT_NE(answered, nodes_.end());
  EXPECT_TRUE((*answered)->kad->store().get(record.key, now));

  // The holder answers from its own store.
  auto local = run_task(io_, nodes_[3]->kad->get_record_async(record.key));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->peer);
}

TEST_F(KademliaNetworkTest, AMissingRecordIsReportedNotFound) {
  auto& asker = *nodes_[5];
  // Starts the same lookup in its event form, which returns an id at once and reports through the
  // sink. The awaited form follows, so both ways of reporting a failure are compared.
  auto id = asker.kad->get_record(to_bytes("/nobody/has/this"));
  run_for(io_, 10ms);
  auto got = run_task(io_, asker.kad->get_record_async(to_bytes("/nobody/has/this")));
  ASSERT_FALSE(got);
  // rfind with position 0 is a prefix test. The list of closest peers is left open because it
  // depends on the random ids.
  EXPECT_EQ(got.error_message().rfind("NotFound { key: Key(\"/nobody/has/this\"), closest_peers: [", 0), 0u)
      << got.error_message();
  // The event form of the first query tells the same.
  ASSERT_TRUE(run_until(io_, [&] { return asker.kad->active_queries() == 0; }));
  bool seen = false;
  for (auto& e : asker.events) {
    auto* p = std::get_if<OutboundQueryProgressed>(&e);
    // The node has events of its bootstrap, and possibly of the second lookup, so only those with
    // the id of the first are judged.
    if (!p || p->id != id) continue;
    seen = true;
    // Checked for each event of this query, so a lookup that finds nothing must not report
    // intermediate steps.
    EXPECT_TRUE(p->step.last);
    EXPECT_EQ(to_debug_string(e).rfind("OutboundQueryProgressed { id: QueryId(" + std::to_string(id) +
                                           "), result: GetRecord(Err(NotFound { key: Key(\"/nobody/has/this\")",
                                       0),
              0u)
        << to_debug_string(e);
  }
  // Without this the loop would also pass if no event matched.
  EXPECT_TRUE(seen);
}

TEST_F(KademliaNetworkTest, ProvidersAreAnnouncedAndFound) {
  Bytes key = to_bytes("/llama-cluster/c/model");
  ASSERT_TRUE(run_task(io_, nodes_[2]->kad->start_providing_async(key)));
  ASSERT_TRUE(run_task(io_, nodes_[11]->kad->start_providing_async(key)));
  auto found = run_task(io_, nodes_[20]->kad->get_providers_async(key));
  ASSERT_TRUE(found) << found.error_message();
  // A set, because the order in which providers are found is not part of the contract tested here.
  std::set<PeerId> providers;
  for (auto& p : *found) {
    providers.insert(p.id);
    // They are reachable at what they announced.
    auto it = net_.hosts.find(p.id);
    ASSERT_NE(it, net_.hosts.end());
    EXPECT_EQ(p.addrs, std::vector<Multiaddr>{it->second->address()});
  }
  EXPECT_EQ(providers, (std::set<PeerId>{nodes_[2]->id(), nodes_[11]->id()}));
  // Looks only at node 2's own list right after the call; it says nothing about the entries that
  // other nodes were sent.
  nodes_[2]->kad->stop_providing(key);
  EXPECT_TRUE(nodes_[2]->kad->store().provided().empty());
}

// ---- Failures ----------------------------------------------------------------------

class KademliaFailureTest : public KademliaNetworkTest {
 protected:
  // Skips the 25-node network of the base class; these tests build the one or two nodes they need.
  void SetUp() override {}
};

TEST_F(KademliaFailureTest, UnreachablePeersAreSkippedAndMarkedDisconnected) {
  auto node = make_node(Mode::Server);
  PeerId ghost = random_peer(rng_);
  // Nothing in the test listens at this address, so the dial to the ghost cannot bring an answer.
  node->kad->add_address(ghost, maddr("/ip4/127.0.0.1/tcp/9"));
  auto peers = run_task(io_, node->kad->get_closest_peers_async(to_bytes("k")));
  // A lookup whose candidates all fail still succeeds, with an empty list.
  ASSERT_TRUE(peers) << peers.error_message();
  EXPECT_TRUE(peers->empty());
  // The failed peer stays in the routing table and only its status changes, so the pointer
  // returned by find() is expected to be set.
  EXPECT_EQ(node->kad->routing_table().find(ghost)->status, NodeStatus::Disconnected);

  // Nobody to store a record at: the quorum fails, yet our copy is kept.
  auto put = run_task(io_, node->kad->put_record_async(Record{to_bytes("/r"), to_bytes("v"), {}, {}}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error_message(), "QuorumFailed { key: Key(\"/r\"), success: [], quorum: 1 }");
  EXPECT_TRUE(node->kad->store().get(as_bytes("/r"), std::chrono::steady_clock::now()));
}

// Accepts the protocol and never answers.
class SilentBehaviour : public NetworkBehaviour {
 public:
  void attach(Host&) override {}
  std::vector<std::string> inbound_protocols() const override { return {kProtocolName}; }
  // Storing the pointer keeps the stream alive. If it were let go, the requester could see a
  // closed stream and fail early instead of waiting for the deadline.
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo&) override { held.push_back(stream); }
  std::vector<StreamPtr> held;
};

TEST_F(KademliaFailureTest, AQueryEndsAtItsTimeout) {
  KademliaConfig config;
  // The query limit is well below the request limit, so the time taken tells which of the two
  // ended the lookup.
  config.query_timeout = 1s;
  config.request_timeout = 5s;
  auto node = make_node(Mode::Client, config);
  LoopbackHost silent_host(io_, net_);
  SilentBehaviour silent;
  silent_host.set_behaviour(&silent);
  node->kad->add_address(silent_host.local_peer_id(), silent_host.address());

  auto started = std::chrono::steady_clock::now();
  auto peers = run_task(io_, node->kad->get_closest_peers_async(to_bytes("k")));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error_message(), "Timeout { key: Key(\"k\"), peers: [] }");
  // 4 s lies between the two limits of 1 s and 5 s and leaves 3 s of slack for a slow machine.
  EXPECT_LT(took, 4s);  // the query deadline, not the request's
  // One held stream proves that a request stream reached the silent host, so the timeout did not
  // come from a failed dial.
  EXPECT_EQ(silent.held.size(), 1u);
  EXPECT_EQ(node->kad->active_queries(), 0u);
}

TEST_F(KademliaFailureTest, QueriesStartedBeforeTheSwarmTakesTheBehaviourRunAfterwards) {
  KademliaConfig config;
  config.mode = Mode::Server;
  // Built by hand because make_node would attach the behaviour to the host at once.
  auto host = std::make_unique<LoopbackHost>(io_, net_);
  Kademlia kad(host->local_peer_id(), MemoryStore(host->local_peer_id()), config);
  std::vector<Event> events;
  kad.set_event_sink([&](Event e) { events.push_back(std::move(e)); });
  // An id is returned before there is a host; the query waits, and its one event later carries the
  // same id.
  auto id = kad.get_closest_peers(to_bytes("early"));
  run_for(io_, 50ms);
  EXPECT_TRUE(events.empty());
  host->set_behaviour(&kad);
  ASSERT_TRUE(run_until(io_, [&] { return !events.empty(); }));
  ASSERT_EQ(events.size(), 1u);
  auto& progressed = std::get<OutboundQueryProgressed>(events[0]);
  EXPECT_EQ(progressed.id, id);
  EXPECT_TRUE(progressed.step.last);
  // No address was added, so the routing table is empty; a lookup with nobody to ask still counts
  // as a success.
  EXPECT_TRUE(std::get<GetClosestPeersResult>(progressed.result).ok());
}

}  // namespace
}  // namespace p2p::kad

namespace p2p::kad {
namespace {

// Records and provider entries we publish are sent again before they expire.
class KademliaJobsTest : public KademliaNetworkTest {
 protected:
  void SetUp() override {}
};

TEST_F(KademliaJobsTest, OwnRecordsAndProviderEntriesAreRepublishedWithAFreshLifetime) {
  Instant fake_now = std::chrono::steady_clock::now();
  const Instant t0 = fake_now;
  KademliaConfig config;
  // The clock reads the local variable by reference, so assigning fake_now moves the publisher's
  // time. The peer has no such clock, which is why its store is queried with the real time
  // throughout.
  config.clock = [&fake_now] { return fake_now; };
  auto publisher = make_node(Mode::Server, config);
  auto peer = make_node(Mode::Server);
  publisher->kad->add_address(peer->id(), peer->host->address());

  Record record{to_bytes("/r"), to_bytes("v"), std::nullopt, std::nullopt};
  ASSERT_TRUE(run_task(io_, publisher->kad->put_record_async(record)));
  ASSERT_TRUE(run_task(io_, publisher->kad->start_providing_async(to_bytes("/p"))));
  // 129600 s is 36 h, the lifetime given to a record that was put without an expiry.
  EXPECT_EQ(publisher->kad->store().get(record.key, fake_now)->expires, t0 + std::chrono::seconds(129600));
  // The peer got both.
  ASSERT_NE(peer->kad->store().get(record.key, std::chrono::steady_clock::now()), nullptr);
  // Removes the peer's copy so that finding one later can only mean that it was sent again.
  peer->kad->store().remove(record.key);

  // Counts the successful put results among all events so far. The total is never reset, so each
  // republication raises it by one: 1, 2, 3, 4.
  auto put_steps = [&] {
    std::size_t n = 0;
    for (auto& e : publisher->events) {
      auto* p = std::get_if<OutboundQueryProgressed>(&e);
      if (p && std::holds_alternative<PutRecordResult>(p->result) && std::get<PutRecordResult>(p->result).ok()) ++n;
    }
    return n;
  };
  ASSERT_EQ(put_steps(), 1u);

  // After the replication interval the record is sent again, with its
  // lifetime unchanged (not a day old yet).
  fake_now = t0 + std::chrono::seconds(3600);
  // Moving the fake time does not send anything by itself; this call runs the jobs that have
  // become due.
  publisher->kad->poll_maintenance();
  EXPECT_TRUE(run_until(io_, [&] { return put_steps() == 2; }));
  EXPECT_NE(peer->kad->store().get(record.key, std::chrono::steady_clock::now()), nullptr);
  EXPECT_EQ(publisher->kad->store().get(record.key, fake_now)->expires, t0 + std::chrono::seconds(129600));

  // Every 12 h the provider entry is announced again and lives 24 h from then
  // (the hourly replication of the record runs with it).
  fake_now = t0 + std::chrono::seconds(43200);
  publisher->kad->poll_maintenance();
  EXPECT_TRUE(run_until(io_, [&] {
    return put_steps() == 3 && publisher->kad->active_queries() == 0 &&
           peer->kad->store().providers(as_bytes("/p"), std::chrono::steady_clock::now()).size() == 1;
  }));
  auto provided = publisher->kad->store().provided();
  ASSERT_EQ(provided.size(), 1u);
  // The expiry counts from the new announcement: 12 h + 24 h puts it at t0 + 36 h.
  EXPECT_EQ(provided[0].expires, fake_now + std::chrono::seconds(86400));
  EXPECT_EQ(peer->kad->store().providers(as_bytes("/p"), std::chrono::steady_clock::now()).size(), 1u);

  // A day after publishing, the record is published anew and lives 36 h from then.
  fake_now = t0 + std::chrono::seconds(86400);
  publisher->kad->poll_maintenance();
  EXPECT_TRUE(run_until(io_, [&] { return put_steps() == 4; }));
  // The expiry moves from t0 + 36 h to t0 + 60 h (24 h + 36 h), unlike after the hourly
  // replication, which left it alone.
  EXPECT_EQ(publisher->kad->store().get(record.key, fake_now)->expires, fake_now + std::chrono::seconds(129600));
  EXPECT_EQ(publisher->kad->store().provided().size(), 1u);
}

}  // namespace
}  // namespace p2p::kad
