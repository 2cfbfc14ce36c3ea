/*
 * Checks the table that collects shard announcements: which DHT records it accepts, which replica
 * it picks for a shard, when a pipeline counts as complete and how routing depth is worked out.
 * Announcements enter in two ways: process_shard_record parses and checks a serialized record,
 * while add_shard stores what it is given. The fixture's make builds an announcement of a chosen
 * age, and feed sends one through the checked way and hands back the printed text. The table asks
 * the fixture's test clock for the time on queries too, so entries go stale either by being
 * back-dated or by advancing that clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/discovery/kademlia_shard_discovery.hpp"

namespace corvane {
namespace {

// Start time of the test clock; ages passed to make are subtracted from it.
constexpr std::int64_t kNow = 1'700'000'000;

// Capabilities with a known base score of 0.725 under the default weights.
ShardCapabilities standard_capabilities() {
  ShardCapabilities c;
  c.cpu_cores = 16;
  c.memory_total_mb = 16384;
  c.memory_available_mb = 8192;
  c.reputation = 1.0;
  c.max_concurrent = 4;
  return c;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() { clock_.set_unix_seconds(kNow); }

  // An announcement of `shard` of a `total`-shard model, `age` seconds old.
  ShardAnnouncement make(const std::string& peer, std::uint32_t shard, std::uint32_t total = 4,
                         std::int64_t age = 0) {
    // The 32 is the layer count of the whole model, so with 4 shards each one gets 8 layers: shard
    // 1 covers 8-16 and shard 3 covers 24-32, as the printed lines below show.
    auto a = ShardAnnouncement::create(peer, shard, total, 32, "/ip4/127.0.0.1/tcp/4001",
                                       "llama-8b", clock_);
    EXPECT_TRUE(a.ok());
    // EXPECT_TRUE lets the function go on after a failure, so a failed result must not be
    // dereferenced; an empty announcement is returned instead.
    ShardAnnouncement out = a.ok() ? *a : ShardAnnouncement{};
    out.capabilities = standard_capabilities();
    // A negative age stamps the announcement in the future: -3600 gives kNow + 3600.
    out.timestamp = static_cast<std::uint64_t>(kNow - age);
    return out;
  }

  // The key is built from the cluster name "c" of table_, even when the record is then handed to
  // another table.
  DhtRecord record_of(const ShardAnnouncement& a) const {
    return table_.create_announcement_record(a);
  }

  // Feeds a record and returns what was printed.
  std::string feed(const ShardAnnouncement& a, bool expect_accepted) {
    ::testing::internal::CaptureStdout();
    // The capture has to be ended before the next one starts, since gtest allows one stdout
    // capturer at a time. Tests that capture by themselves therefore do not call feed in between.
    auto got = table_.process_shard_record(record_of(a));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.has_value(), expect_accepted);
    if (got) {
      // Serializing and parsing must give back an equal announcement, so each accepted record also
      // tests the round trip.
      EXPECT_EQ(*got, a);
    }
    return out;
  }

  // Declared before table_, which is constructed with it and keeps reading it: advancing clock_
  // later changes what table_ regards as stale. Swapping the two members would pass a clock that
  // is not yet constructed.
  TestClock clock_;
  KademliaShardDiscovery table_{"c", clock_};
};

// The limit is exclusive: an age of 299 seconds passes and 300 is refused. A refused record leaves
// no empty entry behind, so the pipeline at the end is 1 and 3 without 2.
TEST_F(DiscoveryTest, AcceptsRecordsYoungerThan300SecondsOnly) {
  EXPECT_EQ(feed(make("peerA", 1, 4, 299), true),
            "[DISCOVERY] Processed shard 1 from peerA (layers 8-16)\n");
  EXPECT_EQ(feed(make("peerB", 2, 4, 300), false),
            "[DISCOVERY] Ignoring stale announcement for shard 2 from peerB\n");
  EXPECT_EQ(table_.get_shard_replicas(2), nullptr);
  // Stamped in the future: age 0, accepted.
  EXPECT_EQ(feed(make("peerC", 3, 4, -3600), true),
            "[DISCOVERY] Processed shard 3 from peerC (layers 24-32)\n");
  EXPECT_EQ(table_.pipeline(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(table_.replica_count(), 2u);
}

TEST_F(DiscoveryTest, UnreadableRecordsAreDroppedSilently) {
  // An empty value, an object without members, text that is not JSON and an array of the wrong
  // shape must each yield nothing, print nothing and leave the expected count unset.
  for (std::string value : {"", "{}", "not json", "[1,2,3]"}) {
    DhtRecord record{p2p::to_bytes("/llama-cluster/c/shard/0"), p2p::to_bytes(value), {}, {}};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(table_.process_shard_record(record).has_value()) << value;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << value;
  }
  EXPECT_TRUE(table_.shards().empty());
  EXPECT_FALSE(table_.expected_shards().has_value());
}

TEST_F(DiscoveryTest, RecordKeyIsNotLookedAt) {
  DhtRecord record = record_of(make("peerA", 3));
  // The key now names another cluster and shard 0, while the value still says shard 3. The entry
  // must land under 3, because the shard id is taken from the value.
  record.key = p2p::to_bytes("/llama-cluster/other/shard/0");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(table_.process_shard_record(record).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(table_.get_shard_replicas(3), nullptr);
}

TEST_F(DiscoveryTest, SamePeerReplacesItsReplicaInPlace) {
  feed(make("peerA", 2), true);
  feed(make("peerB", 2), true);
  // Timestamps of the two announcements are not compared: whatever arrives last from a peer
  // replaces its entry, as long as it is itself fresh. The replica keeps its position, which
  // matters because position settles ties between equal scores.
  ShardAnnouncement again = make("peerA", 2, 4, 100);  // older than the stored one, still fresh
  again.multiaddr = "/ip4/127.0.0.1/tcp/5000";
  again.quantization = QuantizationType::Q2_K;
  feed(again, true);
  const auto* replicas = table_.get_shard_replicas(2);
  ASSERT_NE(replicas, nullptr);
  ASSERT_EQ(replicas->size(), 2u);
  EXPECT_EQ((*replicas)[0], again);
  EXPECT_EQ((*replicas)[1].peer_id, "peerB");
}

TEST_F(DiscoveryTest, FirstAcceptedRecordFixesTheExpectedCount) {
  // Refused for its age, so its total of 9 must not become the expected count.
  feed(make("stale", 0, 9, 400), false);
  EXPECT_FALSE(table_.expected_shards().has_value());
  feed(make("peerA", 0, 4), true);
  // Accepted although its total of 6 disagrees; the count stays at the 4 that came first.
  feed(make("peerB", 1, 6), true);
  EXPECT_EQ(table_.expected_shards(), 4u);

  // A count given at construction counts as already fixed, so the record's total of 4 does not
  // replace the 2.
  auto preset = KademliaShardDiscovery::with_expected_shards("c", 2, clock_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(preset.process_shard_record(record_of(make("peerA", 0, 4))).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(preset.expected_shards(), 2u);
}

TEST_F(DiscoveryTest, AbsurdShardCountsAreRefused) {
  ShardAnnouncement huge = make("peerA", 0, 4);
  // An accepted total becomes the expected count, and get_missing_shards lists every absent id
  // below it. A peer claiming about 4 billion shards would make that list enormous, so the record
  // is refused before the count is set.
  huge.total_shards = std::numeric_limits<std::uint32_t>::max();
  feed(huge, false);
  EXPECT_FALSE(table_.expected_shards().has_value());
  EXPECT_TRUE(table_.get_missing_shards().empty());
  // The maximum itself is still accepted. Shard 0 is then held, which leaves one less than the
  // maximum missing.
  huge.total_shards = KademliaShardDiscovery::kMaxTotalShards;
  feed(huge, true);
  EXPECT_EQ(table_.get_missing_shards().size(), KademliaShardDiscovery::kMaxTotalShards - 1);
}

// Only the printed text is escaped; feed also checks that the returned announcement still has the
// original peer id. The bytes c2 9b are the UTF-8 form of the control character U+009B, shown by
// its code point as \x9b.
TEST_F(DiscoveryTest, ControlCharactersInPeerIdsAreShownEscaped) {
  EXPECT_EQ(feed(make("evil\n[DISCOVERY] fake\x1b[2J\xc2\x9b", 0), true),
            "[DISCOVERY] Processed shard 0 from evil\\x0a[DISCOVERY] fake\\x1b[2J\\x9b "
            "(layers 0-8)\n");
}

// Unlike process_shard_record, add_shard prints nothing, ignores age and leaves the expected count
// alone. It records a routing depth for the peer only once a local peer id is set, so the first
// call adds none.
TEST_F(DiscoveryTest, AddShardStoresWithoutCheckingAndRecordsRoutingDepth) {
  ::testing::internal::CaptureStdout();
  table_.add_shard(make("peer-9", 1, 4, 1000));  // stale, still stored
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table_.replica_count(), 1u);
  EXPECT_FALSE(table_.expected_shards().has_value());
  EXPECT_TRUE(table_.routing_depths().empty());  // no local id yet

  table_.set_local_peer_id("12D3KooWLocal");
  table_.add_shard(make("peer-9", 2));
  // The hashes of the two ids share 4 leading bits, so the depth is 160 - 4 = 156. An explicit
  // update then overwrites the computed value.
  EXPECT_EQ(table_.routing_depths().at("peer-9"), 160u - 4u);
  table_.update_routing_depth("peer-9", 7);
  EXPECT_EQ(table_.routing_depths().at("peer-9"), 7u);
  EXPECT_EQ(table_.pipeline(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(DiscoveryTest, FreshnessIsJudgedWhenQueried) {
  table_.add_shard(make("peerA", 0));
  table_.add_shard(make("peerB", 1, 4, 200));
  table_.add_shard(make("peerC", 2));
  // Shard 1 was added 200 seconds old, so it reaches 299 here and 300 after the next step, while
  // the other two shards are only 100 seconds old by then.
  clock_.advance(std::chrono::seconds(99));  // shard 1 is now 299 seconds old
  EXPECT_EQ(table_.get_pipeline().size(), 3u);
  clock_.advance(std::chrono::seconds(1));  // 300: stale
  const auto chain = table_.get_pipeline();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].shard_id, 0u);
  EXPECT_EQ(chain[1].shard_id, 2u);
  EXPECT_FALSE(table_.get_best_node_for_shard(1).has_value());
  // Stale entries are still held and counted until cleaned up.
  EXPECT_EQ(table_.pipeline(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(table_.replica_count(), 3u);
  EXPECT_EQ(table_.status().discovered_shards, 3u);
  EXPECT_EQ(table_.get_shard_replicas(1)->size(), 1u);

  table_.update_routing_depth("peerB", 3);
  // Cleanup removes shard 1 altogether once its last replica is gone, so the lookup gives null and
  // not an empty list. Routing depths belong to peers and survive it.
  table_.cleanup_stale();
  EXPECT_EQ(table_.pipeline(), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(table_.get_shard_replicas(1), nullptr);
  EXPECT_EQ(table_.replica_count(), 2u);
  EXPECT_EQ(table_.routing_depths().at("peerB"), 3u);
}

TEST_F(DiscoveryTest, CleanupKeepsFreshReplicasInOrder) {
  table_.add_shard(make("a", 0));
  // The stale replica sits between two fresh ones, so this shows that removal closes the gap
  // without reordering the rest.
  table_.add_shard(make("b", 0, 4, 500));
  table_.add_shard(make("c", 0));
  table_.cleanup_stale();
  const auto* replicas = table_.get_shard_replicas(0);
  ASSERT_NE(replicas, nullptr);
  ASSERT_EQ(replicas->size(), 2u);
  EXPECT_EQ((*replicas)[0].peer_id, "a");
  EXPECT_EQ((*replicas)[1].peer_id, "c");
}

TEST_F(DiscoveryTest, PriorityScores) {
  ShardAnnouncement a = make("peerA", 0);
  a.quantization = QuantizationType::Q4_K_M;  // base score 0.725
  EXPECT_NEAR(table_.calculate_priority_score(a, OptimizationPriority::Balanced),
              0.4 * 0.725 + 0.15 + 0.288, 1e-6);
  EXPECT_NEAR(table_.calculate_priority_score(a, OptimizationPriority::Speed), 0.6125, 1e-6);
  EXPECT_NEAR(table_.calculate_priority_score(a, OptimizationPriority::Quality), 0.8425, 1e-6);
  EXPECT_NEAR(table_.calculate_priority_score(a, OptimizationPriority::MemoryEfficient), 0.7175,
              1e-6);
  // With a total of 0 the base drops from 0.725 to 0.65 and the free-memory part vanishes, leaving
  // 0.195 + 0.35 = 0.545.
  a.capabilities.memory_total_mb = 0;
  a.capabilities.memory_available_mb = 0;
  // Base loses its memory term; the free-memory share is 0, not a division by zero.
  EXPECT_NEAR(table_.calculate_priority_score(a, OptimizationPriority::MemoryEfficient),
              0.3 * 0.65 + 0.35, 1e-6);
}

TEST_F(DiscoveryTest, BestReplicaPrefersHigherScoresAndLaterOnTies) {
  ShardAnnouncement fp16 = make("fp16", 0);
  fp16.quantization = QuantizationType::FP16;
  ShardAnnouncement q4 = make("q4", 0);
  q4.quantization = QuantizationType::Q4_K_M;
  // The q4 replica goes in first, so its win under the default priority cannot come from the rule
  // that ties go to the later one.
  table_.add_shard(q4);
  table_.add_shard(fp16);
  EXPECT_EQ(table_.get_best_node_for_shard(0)->peer_id, "q4");  // earlier but better
  EXPECT_EQ(table_.get_best_node_for_shard_with_priority(0, OptimizationPriority::Quality)->peer_id,
            "fp16");
  table_.add_shard(make("twin", 0));  // equal to fp16 in every scored respect
  EXPECT_EQ(table_.get_best_node_for_shard_with_priority(0, OptimizationPriority::Quality)->peer_id,
            "twin");

  ShardAnnouncement binary = make("binary", 0, 4, 300);  // best for speed, but stale
  binary.quantization = QuantizationType::Binary;
  table_.add_shard(binary);
  EXPECT_EQ(table_.get_best_node_for_shard_with_priority(0, OptimizationPriority::Speed)->peer_id,
            "q4");
  EXPECT_FALSE(table_.get_best_node_for_shard(7).has_value());
}

// The replica that should win is added first, so a tie would go to "busy" and fail the test.
// "busy" has 4 active requests against a limit of 4, so it has no free slot.
TEST_F(DiscoveryTest, CapabilitiesDecideBetweenEqualQuantizations) {
  ShardAnnouncement busy = make("busy", 0);
  busy.capabilities.active_requests = 4;
  ShardAnnouncement loaded = make("loaded", 0);
  loaded.capabilities.shard_loaded = true;
  table_.add_shard(loaded);
  table_.add_shard(busy);
  EXPECT_EQ(table_.get_best_node_for_shard(0)->peer_id, "loaded");
}

TEST_F(DiscoveryTest, EntryAndExitNodes) {
  // The entry node is the best replica of shard 0, and only if it has the embeddings. While peerA
  // is the sole replica there is none.
  ShardAnnouncement not_entry = make("peerA", 0);
  not_entry.has_embeddings = false;
  table_.add_shard(not_entry);
  EXPECT_FALSE(table_.entry_node().has_value());
  table_.add_shard(make("peerB", 0));  // later and equal: now the best, and an entry
  EXPECT_EQ(table_.entry_node()->peer_id, "peerB");

  // Without a count: the highest fresh output holder, scores aside.
  ShardAnnouncement exit3 = make("exit3", 3, 4);
  ShardAnnouncement exit5 = make("exit5", 5, 6);
  ShardAnnouncement exit5_later = make("exit5b", 5, 6);
  exit5_later.capabilities.cpu_usage = 100;  // worse score, still wins by position
  // It holds the highest id of all but is exactly 300 seconds old, so the search passes over it
  // and ends at shard 5.
  ShardAnnouncement stale7 = make("exit7", 7, 8, 300);
  table_.add_shard(exit3);
  table_.add_shard(exit5);
  table_.add_shard(exit5_later);
  table_.add_shard(stale7);
  EXPECT_EQ(table_.exit_node()->peer_id, "exit5b");

  // With a count: only shard N−1's best replica, and only with the output stage.
  auto counted = KademliaShardDiscovery::with_expected_shards("c", 4, clock_);
  // The table expects 4 shards and so looks at shard 3 alone; an output holder at shard 5 does not
  // count.
  counted.add_shard(exit5);
  EXPECT_FALSE(counted.exit_node().has_value());
  // Shard 3 of 8 is not the last one, so it comes without the output stage: the right position
  // alone is not enough.
  ShardAnnouncement last_without_output = make("peerX", 3, 8);
  counted.add_shard(last_without_output);
  EXPECT_FALSE(counted.exit_node().has_value());
  counted.add_shard(exit3);
  EXPECT_EQ(counted.exit_node()->peer_id, "exit3");
}

// Neighbours are looked up by id plus or minus one and not by the next id held: shard 1 has no
// successor although shard 3 is known.
TEST_F(DiscoveryTest, NeighbouringShards) {
  table_.add_shard(make("s0", 0));
  table_.add_shard(make("s1", 1));
  table_.add_shard(make("s3", 3));
  EXPECT_FALSE(table_.previous_shard(0).has_value());
  EXPECT_EQ(table_.previous_shard(1)->peer_id, "s0");
  EXPECT_EQ(table_.next_shard(0)->peer_id, "s1");
  EXPECT_FALSE(table_.next_shard(1).has_value());  // shard 2 is unknown
  EXPECT_FALSE(table_.next_shard(3).has_value());
  // The highest id has no successor; it does not wrap round to shard 0.
  EXPECT_FALSE(table_.next_shard(std::numeric_limits<std::uint32_t>::max()).has_value());
}

TEST_F(DiscoveryTest, MissingShardsCompletenessAndStatus) {
  auto table = KademliaShardDiscovery::with_expected_shards("c", 4, clock_);
  table.add_shard(make("s0", 0));
  table.add_shard(make("s1", 1));
  table.add_shard(make("s3", 3));
  EXPECT_EQ(table.get_missing_shards(), (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(table.is_pipeline_complete());
  PipelineStatus s = table.status();
  EXPECT_EQ(s.to_string(),
            "Pipeline 'c': 3/4 shards, 3 replicas, complete: false, entry: true, exit: true");
  EXPECT_EQ(s.missing_shards, (std::vector<std::uint32_t>{2}));

  table.add_shard(make("s2", 2));
  table.add_shard(make("s2b", 2));
  EXPECT_TRUE(table.get_missing_shards().empty());
  EXPECT_TRUE(table.is_pipeline_complete());
  EXPECT_EQ(table.status().to_string(),
            "Pipeline 'c': 4/4 shards, 5 replicas, complete: true, entry: true, exit: true");

  // A shard whose only replica went stale is missing again.
  table.add_shard(make("s1", 1, 4, 300));
  EXPECT_EQ(table.get_missing_shards(), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(table.is_pipeline_complete());
  EXPECT_FALSE(table.status().is_complete);
}

// Having every expected shard is not enough: shard 0 must also carry the embeddings and the last
// shard the output stage. Here nothing is missing, yet the pipeline stays incomplete.
TEST_F(DiscoveryTest, CompletenessNeedsEntryAndExitStages) {
  auto table = KademliaShardDiscovery::with_expected_shards("c", 2, clock_);
  ShardAnnouncement first = make("s0", 0, 2);
  first.has_embeddings = false;
  table.add_shard(first);
  table.add_shard(make("s1", 1, 2));
  EXPECT_TRUE(table.get_missing_shards().empty());
  EXPECT_FALSE(table.is_pipeline_complete());
  EXPECT_EQ(table.status().to_string(),
            "Pipeline 'c': 2/2 shards, 2 replicas, complete: false, entry: false, exit: true");

  // A count of 0 asks for the exit at the highest id, which is unknown.
  auto empty = KademliaShardDiscovery::with_expected_shards("c", 0, clock_);
  empty.add_shard(make("s0", 0, 1));
  EXPECT_FALSE(empty.is_pipeline_complete());
  EXPECT_FALSE(empty.exit_node().has_value());
  EXPECT_TRUE(empty.get_missing_shards().empty());
}

// Without an expected count the number found also stands as the total, hence 2/2 for shards 0 and
// 5. Nothing can be reported missing then, and completeness stays false even with both an entry
// and an exit.
TEST_F(DiscoveryTest, StatusWithoutAnExpectedCount) {
  EXPECT_EQ(table_.status().to_string(),
            "Pipeline 'c': 0/0 shards, 0 replicas, complete: false, entry: false, exit: false");
  table_.add_shard(make("s0", 0, 1));
  table_.add_shard(make("s5", 5, 9));
  PipelineStatus s = table_.status();
  EXPECT_TRUE(s.missing_shards.empty());
  EXPECT_FALSE(s.is_complete);
  EXPECT_EQ(s.to_string(),
            "Pipeline 'c': 2/2 shards, 2 replicas, complete: false, entry: true, exit: true");

  auto round = PipelineStatus::from_json_value(s.to_json());
  ASSERT_TRUE(round.ok()) << round.error_message();
  EXPECT_EQ(*round, s);
}

// The result counts the leading bits on which two 64-bit hashes agree, so a larger number means
// closer: 3 means the top three bits match and the fourth differs. Equal ids match in all 64 bits,
// and swapping the arguments changes nothing.
TEST(XorDistanceTest, LeadingZeroBitsOfTheHashXor) {
  using D = KademliaShardDiscovery;
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "12D3KooWLocal"), 64u);
  EXPECT_EQ(D::xor_distance("", ""), 64u);
  // Hash values computed independently: SipHash-1-3, zero key, text + 0xFF.
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-1"), 0u);
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-0"), 1u);
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-23"), 3u);
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-149"), 7u);
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-366"), 16u);
  EXPECT_EQ(D::xor_distance("peer-366", "12D3KooWLocal"), 16u);
  EXPECT_EQ(D::xor_distance("12D3KooWLocal", "peer-10259"), 18u);
}

// With no local id the depth is 80. Otherwise it is 160 minus the shared leading bits: 160 - 3 =
// 157 for peer-23 and 160 - 64 = 96 for the local id itself. Setting the id again replaces the
// earlier one.
TEST_F(DiscoveryTest, RoutingDepth) {
  EXPECT_EQ(table_.calculate_routing_depth("peer-23"), 80u);
  table_.set_local_peer_id("someone-else");
  table_.set_local_peer_id("12D3KooWLocal");
  EXPECT_EQ(table_.calculate_routing_depth("peer-23"), 157u);
  EXPECT_EQ(table_.calculate_routing_depth("12D3KooWLocal"), 96u);
}

TEST_F(DiscoveryTest, AnnouncementRecords) {
  ShardAnnouncement a = make("peerA", 2);
  DhtRecord record = table_.create_announcement_record(a);
  EXPECT_EQ(p2p::to_string(record.key), "/llama-cluster/c/shard/2");
  EXPECT_EQ(record.value, *a.to_bytes());
  EXPECT_FALSE(record.publisher.has_value());
  EXPECT_FALSE(record.expires.has_value());
  EXPECT_EQ(p2p::to_string(table_.shard_record_key(12)), "/llama-cluster/c/shard/12");

  // The byte ff is not valid UTF-8, which the JSON library refuses to write. The record then has
  // its key but an empty value, and process_shard_record drops such a value on the receiving side.
  a.model_name = "\xff";  // cannot be written as JSON
  DhtRecord unwritable = table_.create_announcement_record(a);
  EXPECT_TRUE(unwritable.value.empty());
  EXPECT_EQ(p2p::to_string(unwritable.key), "/llama-cluster/c/shard/2");
}

TEST(DiscoveryDefaultsTest, NewTableStartsEmptyWithDefaultSettings) {
  KademliaShardDiscovery table("cluster-x");
  EXPECT_EQ(table.cluster_name(), "cluster-x");
  EXPECT_TRUE(table.shards().empty());
  EXPECT_TRUE(table.pipeline().empty());
  EXPECT_FALSE(table.expected_shards().has_value());
  EXPECT_FALSE(table.local_peer_id().has_value());
  EXPECT_FALSE(table.metadata().has_value());
  EXPECT_EQ(table.max_age_secs(), 300u);
  // The six weights add up to 1.0.
  EXPECT_EQ(table.weights(), (NodeWeights{0.15, 0.15, 0.05, 0.2, 0.2, 0.25}));
  EXPECT_FALSE(table.get_shard_replicas(0));
}

}  // namespace
}  // namespace corvane
