/*
 * Checks the building blocks around the pipeline coordinator: the request, error, state, strategy
 * and statistics records, the choice of a fallback node, the coordinator's own set-up and the
 * one-shot reply channel. The records are written as JSON text and read back, and malformed forms
 * must be refused. The coordinator tests run no request loop; they look at the parts it hands out,
 * each reached through a lock with read, write, lock or snapshot. A queued request carries the
 * sending half of a one-shot channel, and the last test follows an answer through it to the
 * waiting coroutine.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <set>
#include <thread>

#include "cluster/common/json_reading.hpp"
#include "cluster/discovery/pipeline_coordinator.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::TempDir;

// Sets only the values that the fallback choice looks at, memory and latency; the shard id,
// timestamp and the rest keep their defaults.
ShardAnnouncement node(std::string peer, std::uint64_t free_mb, double latency_ms) {
  ShardAnnouncement a;
  a.peer_id = std::move(peer);
  a.capabilities.memory_available_mb = free_mb;
  a.capabilities.latency_ms = latency_ms;
  return a;
}

TEST(InferenceRequestTest, GetsAFreshVersion4UuidAndDefaults) {
  TestClock clock;
  clock.set_unix_seconds(1'700'000'000);
  const InferenceRequest a = InferenceRequest::create("hello", clock);
  const InferenceRequest b = InferenceRequest::create("hello", clock);
  EXPECT_NE(a.request_id, b.request_id);
  for (const std::string& id : {a.request_id, b.request_id}) {
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all, in groups of 8,
    // 4, 4, 4 and 12. The hyphens therefore fall at 8, 13, 18 and 23, and the digits checked after
    // the loop open the third and fourth groups.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                               // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
  }
  EXPECT_EQ(a.prompt, "hello");
  EXPECT_EQ(a.created_at, 1'700'000'000u);
  EXPECT_EQ(a.max_tokens, 256u);
  EXPECT_EQ(a.temperature, 0.7f);
  EXPECT_EQ(a.top_p, 0.9f);
  EXPECT_EQ(a.preferred_nodes, std::nullopt);
  EXPECT_EQ(a.retry_count, 0u);

  TestClock before_epoch;
  before_epoch.set_unix_seconds(-5);
  // The creation time is unsigned, so a clock before 1970 is clamped to 0; a plain conversion of
  // -5 would wrap to a huge number.
  EXPECT_EQ(InferenceRequest::create("x", before_epoch).created_at, 0u);
}

TEST(PipelineErrorTest, DisplaysItsTexts) {
  using E = PipelineError;
  EXPECT_EQ((E{E::Timeout{30, {1, 3}}}.to_string()), "Timeout after 30s waiting for shards: [1, 3]");
  EXPECT_EQ((E{E::Timeout{0, {}}}.to_string()), "Timeout after 0s waiting for shards: []");
  EXPECT_EQ((E{E::Timeout{5, {7}}}.to_string()), "Timeout after 5s waiting for shards: [7]");
  EXPECT_EQ((E{E::NoFallback{"no node has 4096 MiB free"}}.to_string()),
            "No fallback available: no node has 4096 MiB free");
  EXPECT_EQ((E{E::ShardLoadFailed{2, "disk full"}}.to_string()), "Failed to load shard 2: disk full");
  EXPECT_EQ((E{E::InferenceFailed{1, "peer gone"}}.to_string()),
            "Inference failed at shard 1: peer gone");
  EXPECT_EQ((E{E::Cancelled{}}.to_string()), "Request cancelled");
  EXPECT_EQ((E{E::Internal{"queue closed"}}.to_string()), "Internal error: queue closed");
  // gtest prints the value through the same text, so a failed comparison shows a readable error
  // and not raw bytes.
  EXPECT_EQ(::testing::PrintToString(E{E::Cancelled{}}), "Request cancelled");
}

// The rating is free memory divided by latency plus one: 8192 / 101 is about 81.1 and 4096 / 1 is
// 4096. The added one keeps a latency of 0 from dividing by zero. The returned pointer refers to
// the caller's own candidate, and the choice is also remembered in selected_node.
TEST(SingleNodeFallbackTest, ChoosesTheBestMemoryPerLatency) {
  const ShardAnnouncement slow_big = node("slow-big", 8192, 100.0);  // about 81.1
  const ShardAnnouncement fast = node("fast", 4096, 0.0);            // 4096
  const std::vector<const ShardAnnouncement*> both{&slow_big, &fast};

  SingleNodeFallback fallback;
  // The minimum equals what "fast" has free, so it still qualifies. Raising it to 5000 below
  // leaves only the lower-rated node.
  EXPECT_EQ(fallback.find_capable_node(both, 4096), &fast);
  ASSERT_TRUE(fallback.selected_node.has_value());
  EXPECT_EQ(fallback.selected_node->peer_id, "fast");

  EXPECT_EQ(fallback.find_capable_node(both, 5000), &slow_big);
  EXPECT_EQ(fallback.selected_node->peer_id, "slow-big");

  // Nothing qualifies: nothing returned, the earlier choice stays.
  EXPECT_EQ(fallback.find_capable_node(both, 9000), nullptr);
  EXPECT_EQ(fallback.selected_node->peer_id, "slow-big");
  // An empty candidate list behaves like one in which nobody qualifies: null comes back and the
  // remembered choice is untouched.
  EXPECT_EQ(fallback.find_capable_node({}, 0), nullptr);
  EXPECT_EQ(fallback.selected_node->peer_id, "slow-big");
}

TEST(SingleNodeFallbackTest, EqualRatingsGoToTheLaterCandidate) {
  const ShardAnnouncement first = node("first", 2048, 1.0);   // 1024
  const ShardAnnouncement second = node("second", 1024, 0.0);  // 1024
  const ShardAnnouncement worse = node("worse", 1000, 0.0);
  SingleNodeFallback fallback;
  // Both orders are tried because 2048 / 2 and 1024 / 1 give the same 1024, so only the position
  // can decide. The lower-rated node at the end shows that being last is not enough.
  EXPECT_EQ(fallback.find_capable_node(std::vector{&first, &second, &worse}, 0), &second);
  EXPECT_EQ(fallback.find_capable_node(std::vector{&second, &first, &worse}, 0), &first);
  // The minimum is inclusive.
  EXPECT_EQ(fallback.find_capable_node(std::vector{&worse}, 1000), &worse);
}

TEST(PipelineStrategyTest, DefaultWaitsThenFallsBackOrLoads) {
  const PipelineStrategy strategy = PipelineStrategy::default_strategy();
  // get_if gives null when the strategy holds another alternative, and the assertion stops the
  // test before the pointer is used.
  const auto* adaptive = std::get_if<PipelineStrategy::Adaptive>(&strategy.value);
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->wait_timeout_secs, 30u);
  EXPECT_EQ(adaptive->fallback_min_memory_mb, 4096u);
  EXPECT_EQ(adaptive->load_memory_budget_mb, 16384u);
}

// Goes through text and the strict parser rather than handing the JSON value straight over, so
// number formatting is tested too. T needs to_json, from_json_value and equality. A failed ASSERT
// leaves only this helper; the calling test carries on with its next value.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = value.to_json().dump();
  auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed.ok()) << text;
  auto read = T::from_json_value(*parsed);
  ASSERT_TRUE(read.ok()) << text << ": " << read.error_message();
  EXPECT_TRUE(*read == value) << text;
}

TEST(PipelineRecordsTest, ReadBackWhatTheyWrite) {
  InferenceRequest request = InferenceRequest::create("prompt");
  expect_round_trip(request);
  request.preferred_nodes = std::vector<std::string>{"a", "b"};
  request.retry_count = 2;
  expect_round_trip(request);
  // The temperature is a float, and 0.7f widened to double prints as 0.69999998. The writer must
  // give the short form instead.
  EXPECT_EQ(request.to_json().dump().find("0.699"), std::string::npos) << request.to_json().dump();
  request.model_name = "llama-8b";
  request.model_path = "/models/llama-8b.gguf";
  request.fragments = 3;
  request.timeout_secs = 45;
  expect_round_trip(request);

  InferenceResponse response{"id", "out", "llama-8b", "peer-x", {{"p0", 0, 1.5}, {"p1", 1, 2.0}}, 7,
                             3.5};
  expect_round_trip(response);
  // The fallback node is optional, so the response has to survive the round trip with and without
  // it.
  response.fallback_node.reset();
  expect_round_trip(response);

  using E = PipelineError;
  for (const E& e : {E{E::Timeout{30, {1, 3}}}, E{E::NoFallback{"r"}}, E{E::ShardLoadFailed{1, "x"}},
                     E{E::InferenceFailed{2, "y"}}, E{E::Cancelled{}}, E{E::Internal{"m"}}}) {
    expect_round_trip(e);
  }
  using S = CoordinatorState;
  // The empty shard list is included because a list without elements must still read back as a
  // list.
  for (const S& s : {S{S::Ready{}}, S{S::WaitingForShards{{1, 2}}}, S{S::LoadingShards{{}}},
                     S{S::FallbackMode{"node x"}}, S::initializing()}) {
    expect_round_trip(s);
  }
  using P = PipelineStrategy;
  for (const P& p : {P{P::WaitAndRetry{}}, P{P::DynamicLoading{}}, P{P::SingleNodeFallback{}},
                     P::default_strategy(), P{P::SpawnNodes{3, 10}}}) {
    expect_round_trip(p);
  }
  CoordinatorStats stats;
  stats.total_requests = 5;
  stats.avg_latency_ms = 12.25;
  expect_round_trip(stats);
}

TEST(PipelineRecordsTest, RequestsOfTheFirstEightMembersStayReadable) {
  // The array form as it was written before the model, fragment and time
  // limit members existed, and the object form without them.
  const json array = json::array({"id-1", "hi", 1700000000, 64, 0.5, 0.9, nullptr, 1});
  const auto from_array = InferenceRequest::from_json_value(array);
  ASSERT_TRUE(from_array.ok()) << from_array.error_message();
  EXPECT_EQ(from_array->request_id, "id-1");
  EXPECT_EQ(from_array->retry_count, 1u);
  // A request without a fragment count is read as one fragment, and the missing model name becomes
  // an empty string.
  EXPECT_EQ(from_array->fragments, 1u);
  EXPECT_TRUE(from_array->model_name.empty());
  EXPECT_FALSE(from_array->model_path.has_value());

  json object = InferenceRequest::create("prompt").to_json();
  for (const char* name : {"model_name", "model_path", "fragments", "timeout_secs"}) {
    // Removing the newer members from a current object gives the older object form, which must
    // still be readable with the same defaults.
    object.erase(name);
  }
  const auto from_object = InferenceRequest::from_json_value(object);
  ASSERT_TRUE(from_object.ok()) << from_object.error_message();
  EXPECT_EQ(from_object->fragments, 1u);
  EXPECT_FALSE(from_object->timeout_secs.has_value());

  // Neither a ninth value nor a fragment count of the wrong type is taken.
  json nine = array;
  // The older array form ends at eight values. The ninth here must make the whole read fail and
  // not be ignored.
  nine.push_back("x");
  EXPECT_FALSE(InferenceRequest::from_json_value(nine).ok());
  object["fragments"] = "three";
  EXPECT_FALSE(InferenceRequest::from_json_value(object).ok());
}

TEST(PipelineRecordsTest, RefuseMalformedForms) {
  // A variant without fields is written as a bare string, and one with fields as an object whose
  // single key is the variant's name.
  EXPECT_EQ(PipelineError::from_json_value(json("Cancelled"))->to_string(), "Request cancelled");
  EXPECT_EQ(PipelineError::from_json_value(json{{"Timeout", {{"waited_secs", 3},
                                                             {"missing_shards", {2}}}}})
                ->to_string(),
            "Timeout after 3s waiting for shards: [2]");
  // The negative shard id must be refused because ids are unsigned and -1 would wrap. The last
  // three are an unknown name, an object naming two variants at once and a value that is neither
  // string nor object.
  const json bad[] = {
      json("Timeout"),                                          // fields missing
      json{{"Cancelled", json::object()}},                      // fields on a bare variant
      json{{"Timeout", {{"waited_secs", 3}}}},                  // member missing
      json{{"Timeout", {{"waited_secs", 3}, {"missing_shards", {-1}}}}},
      json("Exploded"),
      json{{"Cancelled", 1}, {"Internal", 2}},
      json(3),
  };
  for (const json& value : bad) EXPECT_FALSE(PipelineError::from_json_value(value).ok()) << value;
  EXPECT_FALSE(CoordinatorState::from_json_value(json("Busy")).ok());
  // Adaptive has three members and only one is given; the others are not filled in from defaults.
  EXPECT_FALSE(PipelineStrategy::from_json_value(json{{"Adaptive", {{"wait_timeout_secs", 1}}}}).ok());
}

PipelineCoordinator make_coordinator() {
  KademliaShardDiscovery table = KademliaShardDiscovery::with_expected_shards("test-cluster", 3);
  // The announcement has no timestamp set. That does not matter here, since add_shard stores
  // without checking age and replica_count also counts stale entries.
  table.add_shard(node("peer-0", 8192, 10));
  return PipelineCoordinator::create(std::move(table));
}

TEST(PipelineCoordinatorTest, StartsUnavailableWithEverythingEmpty) {
  const PipelineCoordinator coordinator = make_coordinator();
  EXPECT_EQ(coordinator.strategy(), PipelineStrategy::default_strategy());
  EXPECT_EQ(coordinator.state()->snapshot(), (CoordinatorState{CoordinatorState::Unavailable{"Initializing"}}));
  // The callback runs under the lock and returns a plain string, so no reference into the table
  // outlives the lock.
  EXPECT_EQ(coordinator.discovery()->read([](const KademliaShardDiscovery& d) {
    return d.cluster_name() + ":" + std::to_string(d.replica_count());
  }), "test-cluster:1");
  EXPECT_EQ(coordinator.request_queue()->lock([](auto& q) { return q.size(); }), 0u);
  EXPECT_EQ(coordinator.node_queue()->lock([](auto& q) { return q.size(); }), 0u);
  EXPECT_EQ(coordinator.fallback()->read([](const SingleNodeFallback& f) {
    return f.selected_node.has_value() || f.model_path.has_value();
  }), false);
  EXPECT_EQ(coordinator.stats()->snapshot(), CoordinatorStats{});
  EXPECT_FALSE(coordinator.shard_loader().has_value());
  EXPECT_FALSE(coordinator.node_spawner().has_value());
  EXPECT_TRUE(coordinator.active_requests()->snapshot().empty());
  EXPECT_FALSE(coordinator.processing_task().has_value());
  EXPECT_FALSE(coordinator.shutdown_signal().has_value());
}

TEST(PipelineCoordinatorTest, BuildersReplaceTheLoaderAndSpawner) {
  // Both managers keep their cache in this directory, so it is declared first and is removed only
  // after they are gone.
  TempDir dir;
  auto manager = [&](const char* host) {
    return LlamaModelManager::create(ScpConfig::with_ssh_key(host, "u", "/k").cache_dir(dir.path()));
  };
  // Each builder consumes the coordinator and returns it, which allows the chain. Both builders
  // are called twice with different values, so the checks below can tell that the later call
  // replaced the earlier one entirely.
  PipelineCoordinator coordinator = make_coordinator()
                                        .with_model_manager(manager("first"))
                                        .with_model_manager(manager("second"))
                                        .with_node_spawner(NodeSpawner::create(
                                            "shard-node", "shards", 9000, 4, "c", "/ip4/127.0.0.1/udp/1/quic-v1"))
                                        .with_node_spawner(NodeSpawner::create(
                                            "other", "s2", 9100, 2, "c2", "/ip4/127.0.0.1/udp/2/quic-v1"));
  ASSERT_TRUE(coordinator.shard_loader().has_value());
  const DynamicShardLoader& loader = *coordinator.shard_loader();
  EXPECT_EQ(loader.model_manager->read([](const LlamaModelManager& m) { return m.config().host(); }),
            "second");
  EXPECT_TRUE(loader.loading_shards->snapshot().empty());
  EXPECT_TRUE(loader.load_started_at->snapshot().empty());
  EXPECT_FALSE(loader.load_task.has_value());

  ASSERT_TRUE(coordinator.node_spawner().has_value());
  // The first dereference opens the optional and the second reaches the spawner held inside it.
  const NodeSpawner& spawner = **coordinator.node_spawner();
  EXPECT_EQ(spawner.program, "other");
  EXPECT_EQ(spawner.shards_dir, "s2");
  EXPECT_EQ(spawner.base_port, 9100u);
  EXPECT_EQ(spawner.max_nodes, 2u);
  EXPECT_EQ(spawner.cluster_name, "c2");
  EXPECT_EQ(spawner.bootstrap_addr, "/ip4/127.0.0.1/udp/2/quic-v1");
  EXPECT_TRUE(spawner.processes->snapshot().empty());

  coordinator.set_strategy(PipelineStrategy{PipelineStrategy::WaitAndRetry{10, 250}});
  EXPECT_EQ(coordinator.strategy(), (PipelineStrategy{PipelineStrategy::WaitAndRetry{10, 250}}));
}

TEST(PipelineCoordinatorTest, SharedPartsStayConsistentUnderConcurrentTasks) {
  PipelineCoordinator coordinator = make_coordinator();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // coordinator is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&coordinator, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The increment is a read followed by a write, so it has to happen inside one write call.
        // Taking a snapshot, adding one and storing it back could lose counts from other threads.
        coordinator.stats()->write([](CoordinatorStats& s) { ++s.total_requests; });
        coordinator.request_queue()->lock([&](std::deque<QueuedRequest>& q) {
          q.push_back(QueuedRequest{InferenceRequest::create("p" + std::to_string(t)), 0, 0, {}});
        });
        coordinator.state()->read([](const CoordinatorState& s) { return s.value.index(); });
      }
    });
  }
  // The totals are read only after the join, when no thread can still be adding to them: 4 threads
  // with 500 rounds each make 2000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(coordinator.stats()->snapshot().total_requests, std::uint64_t{kThreads * kPerThread});
  // A set drops duplicates, so reaching 2000 proves both that no queue entry was lost and that no
  // two requests share an id.
  std::set<std::string> ids;
  coordinator.request_queue()->lock([&](std::deque<QueuedRequest>& q) {
    for (const auto& queued : q) ids.insert(queued.request.request_id);
  });
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
}

TEST(OneShotTest, CarriesOneAnswerOrReportsADroppedSender) {
  // Nothing runs on this context until run is called below. Both coroutines are only queued at
  // first, so the answer is sent, and the other sender dropped, before either receiver begins to
  // wait. The channel must keep the outcome until it is asked for.
  asio::io_context io;
  std::optional<PipelineOutcome> answered;
  bool dropped_seen = false;
  {
    auto [sender, receiver] = make_one_shot<PipelineOutcome>(io.get_executor());
    QueuedRequest queued{InferenceRequest::create("p"), 0, 0, std::move(sender)};
    // The receiver moves into the lambda, which co_spawn keeps until the coroutine ends. The
    // variables captured by reference are declared outside the block because the coroutine writes
    // to them only during run.
    asio::co_spawn(io, [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
      answered = co_await r.receive();
    }, asio::detached);
    // Answered from another thread, as a processing task would.
    std::thread([&queued] {
      // The first send succeeds because the receiver still exists. The second reports false and
      // must not replace the answer, so "Request cancelled" is what arrives.
      EXPECT_TRUE(queued.reply->send(PipelineError{PipelineError::Cancelled{}}));
      EXPECT_FALSE(queued.reply->send(PipelineError{PipelineError::Internal{"twice"}}));
    }).join();
  }
  {
    auto [sender, receiver] = make_one_shot<std::monostate>(io.get_executor());
    asio::co_spawn(io, [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
      // A sender destroyed without sending wakes the receiver with an empty optional, so a caller
      // can tell a dropped request from an answered one.
      dropped_seen = !(co_await r.receive()).has_value();
    }, asio::detached);
    auto gone = std::move(sender);  // dropped below without sending
  }
  io.run();
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(std::holds_alternative<PipelineError>(*answered));
  EXPECT_EQ(std::get<PipelineError>(*answered).to_string(), "Request cancelled");
  EXPECT_TRUE(dropped_seen);

  // Nobody listens any more: sending fails.
  auto [sender, receiver] = make_one_shot<int>(io.get_executor());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace corvane
