// The pieces the coordinator's loop is built from: what it remembers of
// each node, how it ranks nodes, the commands it sends and how it reads the
// answers, the bookkeeping of spawned nodes, and the request fields it reads.

#include "coordinator_test_fixture.hpp"

#include <limits>

#include "cluster/discovery/coordinator_commands.hpp"
#include "cluster/discovery/node_ranking.hpp"

namespace corvane::coordinator_test {
namespace {

// A node without a record counts as up with full reputation. The null from find after the two
// reads shows that asking about a node does not create a record for it.
TEST(CoordinatorNodeHealthTest, DownMarksLapseOrLiftAndReputationMoves) {
  TestClock clock;
  NodeHealth health(clock, 30s);
  EXPECT_EQ(health.reputation("a"), 1.0);
  EXPECT_FALSE(health.is_down("a"));
  EXPECT_EQ(health.find("a"), nullptr);

  // One mark costs 0.05 of reputation, so 1.0 becomes 0.95. The mark lasts the 30 s given to the
  // constructor: it holds at 29 s and has lapsed at exactly 30 s, with no call needed to lift it.
  health.mark_down("a");
  EXPECT_TRUE(health.is_down("a"));
  EXPECT_DOUBLE_EQ(health.reputation("a"), 0.95);
  clock.advance(29s);
  EXPECT_TRUE(health.is_down("a"));
  clock.advance(1s);
  EXPECT_FALSE(health.is_down("a"));

  // A success lifts the mark at once, without the clock moving. The first measured time becomes
  // the average as it is, so 12.0 is not blended with a starting zero.
  health.mark_down("b");
  health.record_success("b", 12.0);
  EXPECT_FALSE(health.is_down("b"));
  EXPECT_DOUBLE_EQ(health.reputation("b"), 0.97);  // 0.95 + 0.01 + 0.5 * 0.02
  EXPECT_DOUBLE_EQ(health.find("b")->avg_response_time, 12.0);

  // An error answer still proves that the node can be reached, so it counts as a failed request
  // but does not mark the node down.
  health.record_error_answer("c");
  EXPECT_FALSE(health.is_down("c"));
  EXPECT_EQ(health.find("c")->failed_requests, 1u);

  health.begin_request("d");
  health.begin_request("d");
  health.end_request("d");
  EXPECT_EQ(health.in_flight("d"), 1u);
  health.end_request("d");
  health.end_request("d");  // never below zero
  EXPECT_EQ(health.in_flight("d"), 0u);
}

// "busy" is entered first and then kMaxNodes + 10 other names follow, so the bound is passed by
// 11. A rule that went by age alone would drop "busy" before the rest.
TEST(CoordinatorNodeHealthTest, ForgetsIdleNodesBeyondItsBound) {
  TestClock clock;
  NodeHealth health(clock, 30s);
  health.begin_request("busy");
  for (std::size_t i = 0; i < NodeHealth::kMaxNodes + 10; ++i) {
    health.record_error_answer("n" + std::to_string(i));
  }
  EXPECT_LE(health.size(), NodeHealth::kMaxNodes);
  EXPECT_EQ(health.in_flight("busy"), 1u);  // a node with requests in hand is kept
}

// Ranks a table against node health and a clock that the tests control. The clock is declared
// before the health record because members are initialised in declaration order and the health
// record is built from it.
class CoordinatorRankingTest : public ::testing::Test {
 protected:
  CoordinatorRankingTest() { clock.set_unix_seconds(kStartSeconds); }

  // Flattens the ranking to "peer/shard" strings. The shard number shows which of a node's
  // announcements was kept when it holds several shards.
  std::vector<std::string> order(const KademliaShardDiscovery& table) const {
    std::vector<std::string> peers;
    for (const ShardAnnouncement& a :
         rank_nodes(table, health, OptimizationPriority::Balanced, clock.unix_seconds())) {
      peers.push_back(a.peer_id + "/" + std::to_string(a.shard_id));
    }
    return peers;
  }

  TestClock clock;
  NodeHealth health{clock, 30s};
};

TEST_F(CoordinatorRankingTest, OrdersFreshNodesOnceEachByTheTableScore) {
  // The expected order rests on three rules. "stale" has the best figures but is 300 s old, so it
  // is left out. "fast" is announced for two shards but appears once, with shard 0, where its
  // latency is 5 and not 50. "slow" follows with latency 90.
  KademliaShardDiscovery table = KademliaShardDiscovery::with_expected_shards("c", 2, clock);
  table.add_shard(announce("slow", 0, 2, 90, 8192, clock));
  table.add_shard(announce("fast", 0, 2, 5, 8192, clock));
  ShardAnnouncement stale = announce("stale", 1, 2, 0, 16384, clock);
  stale.timestamp -= 300;
  table.add_shard(stale);
  // "fast" holds shard 1 too, with figures that score lower there.
  table.add_shard(announce("fast", 1, 2, 50, 8192, clock));
  EXPECT_EQ(order(table), (std::vector<std::string>{"fast/0", "slow/0"}));

  // Requests in hand count as load: four of them (the node's whole capacity)
  // cost "fast" its lead.
  for (int i = 0; i < 4; ++i) health.begin_request("fast");
  EXPECT_EQ(order(table), (std::vector<std::string>{"slow/0", "fast/0"}));
  // The requests are ended before the node is marked down. Otherwise their load alone would keep
  // "fast" in second place and the last check would prove nothing about the down mark.
  for (int i = 0; i < 4; ++i) health.end_request("fast");

  // A node that is down goes last whatever its score.
  health.mark_down("fast");
  EXPECT_EQ(order(table), (std::vector<std::string>{"slow/0", "fast/0"}));
}

// The nodes differ by a single unit of latency, 10 against 11, so a small loss of reputation is
// enough to swap them. Error answers do not mark a node down, so the swap comes from the score and
// not from the rule that puts down nodes last.
TEST_F(CoordinatorRankingTest, ReputationWithUsLowersTheScore) {
  KademliaShardDiscovery table = KademliaShardDiscovery::with_expected_shards("c", 1, clock);
  table.add_shard(announce("a", 0, 1, 10, 8192, clock));
  table.add_shard(announce("b", 0, 1, 11, 8192, clock));
  EXPECT_EQ(order(table), (std::vector<std::string>{"a/0", "b/0"}));
  for (int i = 0; i < 3; ++i) health.record_error_answer("a");
  EXPECT_EQ(order(table), (std::vector<std::string>{"b/0", "a/0"}));
}

TEST_F(CoordinatorRankingTest, PreferredNodesMoveToTheFrontUnlessDown) {
  std::vector<ShardAnnouncement> ranked;
  for (const char* peer : {"a", "b", "c", "d"}) ranked.push_back(announce(peer, 0, 1, 1, 1, clock));
  health.mark_down("b");
  // The preferred names are taken in their own order: "c" and "d" move up, "missing" matches no
  // ranked node and is skipped, and "b" stays behind because it is down. The nodes that are not
  // moved, "a" and "b", keep their order.
  put_preferred_first(ranked, {"c", "missing", "b", "d"}, health);
  std::vector<std::string> peers;
  for (const auto& a : ranked) peers.push_back(a.peer_id);
  EXPECT_EQ(peers, (std::vector<std::string>{"c", "d", "a", "b"}));
}

TEST_F(CoordinatorRankingTest, EstimatesTheShareOfOneShard) {
  ShardAnnouncement a = announce("a", 0, 2, 1, 1, clock);  // 7 B at FP16, 2 shards
  // 7e9 parameters of 2 bytes are 14e9 bytes. Half of that is 7e9 bytes, or about 6675.7 MiB,
  // which is reported as 6676.
  EXPECT_EQ(estimate_shard_memory_mb(a), 6676u);
  // At FP16 a quarter of the model would still take about 3338 MiB, so a figure below 2000 shows
  // that the quantization is counted as well as the number of shards.
  a.quantization = QuantizationType::Q4_K_M;
  a.total_shards = 4;
  EXPECT_LT(estimate_shard_memory_mb(a), 2000u);
  // Input that gives no usable figure yields 0: no shards to divide by here, and an infinite
  // parameter count below.
  a.total_shards = 0;
  EXPECT_EQ(estimate_shard_memory_mb(a), 0u);
  a.total_shards = 1;
  a.model_params_billions = std::numeric_limits<float>::infinity();
  EXPECT_EQ(estimate_shard_memory_mb(a), 0u);
  // This is still a finite float, but the resulting size is far beyond a 64-bit integer. The
  // estimate is capped at 1e15 before such a value could be converted.
  a.model_params_billions = 3e38f;
  EXPECT_EQ(estimate_shard_memory_mb(a), 1'000'000'000'000'000u);
}

TEST(CoordinatorCommandsTest, ReadsOnlyASuccessToTheSameCommand) {
  TestClock clock;
  InferenceRequest request = InferenceRequest::create("p", clock);
  const Command command = inference_command(request, "tiny", "me", "node", clock);
  // Builds answers that carry the command's own name and request id, so each case below differs
  // from a good answer in just the part it changes.
  auto success = [&](json::object_t result) {
    return CommandResponse::success(command.command, command.request_id, "node", "me",
                                    std::move(result), clock);
  };
  struct Case {
    const char* name;
    CommandResponse response;
    std::string error;  // empty: read
  };
  // The command name stays the same and just the id differs, so the name alone cannot pass an
  // answer off as belonging to this command.
  CommandResponse other = success({{"output", "x"}});
  other.request_id = "req-other";
  const Case cases[] = {
      {"success", success({{"output", "x"}, {"tokens_used", 4}, {"model", "m"}}), ""},
      {"error",
       CommandResponse::failure(command.command, command.request_id, "node", "me", "Too many tasks",
                                clock),
       "Too many tasks"},
      {"timeout status",
       [&] {
         // Starts from an ordinary failure and changes the status. The expected text is the node's
         // own message, so a timeout is reported in the same way as an error.
         CommandResponse r = CommandResponse::failure(command.command, command.request_id, "node",
                                                      "me", "llama-cli timed out after 5 s", clock);
         r.status = ResponseStatus::Timeout;
         return r;
       }(),
       "llama-cli timed out after 5 s"},
      {"another command", other, "the node answered another command (EXECUTE_TASK req-other)"},
      {"no output", success({{"tokens_used", 4}}), "the node's answer has no output"},
  };
  for (const Case& c : cases) {
    const p2p::Result<InferenceAnswer> read = read_inference_answer(c.response, command);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, which keeps the lines below from dereferencing a result
      // that holds an error.
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error_message();
      EXPECT_EQ(read->output, "x");
      EXPECT_EQ(read->tokens_used, 4u);
      EXPECT_EQ(read->model, "m");
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error_message(), c.error) << c.name;
    }
  }
  // A non-text output is kept as its JSON; a missing model is the one asked for.
  const auto structured = read_inference_answer(success({{"output", json{{"a", 1}}}}), command);
  ASSERT_TRUE(structured.ok());
  EXPECT_EQ(structured->output, R"({"a":1})");
  EXPECT_EQ(structured->model, "tiny");
}

TEST(CoordinatorCommandsTest, FragmentAnswersMustBeForTheirFragment) {
  TestClock clock;
  InferenceRequest request = InferenceRequest::create("abcdef", clock);
  request.timeout_secs = 9;
  const Command whole = inference_command(request, "tiny", "me", "me", clock);
  // Splitting "abcdef" in two gives "abc" and "def", so the second fragment, at index 1, carries
  // "def".
  p2p::Result<LlamaJob> job = LlamaJob::from_request(whole, 2, clock);
  ASSERT_TRUE(job.ok());
  // This refers into the job and is used to the end of the test, so the job has to stay alive and
  // unchanged until then.
  const LlamaFragment& fragment = job->fragments[1];
  const Command command = fragment_command(fragment, request, "node", clock);
  // The sender is "coordinator", although the whole command came from "me". The timeout of 9 is
  // taken from the request.
  EXPECT_EQ(command.from, "coordinator");
  EXPECT_EQ(command.params.at("timeout_seconds"), 9);
  EXPECT_EQ(command.params.at("input_data"), "def");

  // The job id and request id are right in every answer, so the index alone decides. Index 1 is
  // accepted, while index 0 names the other half of the same job and is refused.
  auto answer = [&](std::uint64_t index) {
    return CommandResponse::success(command.command, command.request_id, "node", "coordinator",
                                    {{"job_id", fragment.job_id},
                                     {"fragment_index", index},
                                     {"output", "DEF"},
                                     {"tokens_generated", 2}},
                                    clock);
  };
  const auto read = read_fragment_answer(answer(1), command, fragment, "node");
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(read->output, "DEF");
  EXPECT_EQ(read->node_id, "node");
  const auto wrong = read_fragment_answer(answer(0), command, fragment, "node");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error_message(), "the node answered for fragment 0 of job " + fragment.job_id +
                                       ", not " + fragment.fragment_id);
}

TEST(CoordinatorCommandsTest, LoadShardNeedsALoadedShard) {
  TestClock clock;
  const Command command = load_shard_command(3, "me", "node", clock);
  EXPECT_EQ(command.command, "LOAD_SHARD");
  EXPECT_EQ(command.params.at("shard_id"), 3);
  // Takes json and not bool so that a value of the wrong type can be sent too. The status is a
  // success each time: only a true "loaded" is accepted, and the string "yes" does not count as
  // true.
  auto answer = [&](json loaded) {
    return CommandResponse::success(command.command, command.request_id, "node", "me",
                                    {{"shard_id", 3}, {"loaded", loaded}}, clock);
  };
  EXPECT_TRUE(read_load_shard_answer(answer(true), command).ok());
  EXPECT_EQ(read_load_shard_answer(answer(false), command).error_message(),
            "the node did not report the shard loaded");
  EXPECT_FALSE(read_load_shard_answer(answer("yes"), command).ok());
}

TEST(CoordinatorSpawningTest, StartsWithinTheLimitOnFreePortsAndStopsAll) {
  TestClock clock;
  FakeLauncher launcher;
  // The first port is 9000 and the spawner's own limit is 3. The fourth argument of the calls
  // below is the strategy's limit, and the lower of the two applies.
  NodeSpawner spawner = NodeSpawner::create("shard_listener", "shards", 9000, 3, "c", "");
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 1, 5, clock), SpawnOutcome::Started);
  // A shard that already has a node is answered before a slot or a port is used, so shard 2 can
  // still get port 9001.
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 1, 5, clock), SpawnOutcome::AlreadyRunning);
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 2, 5, clock), SpawnOutcome::Started);
  // The strategy's limit and the spawner's own both bound it.
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 3, 2, clock), SpawnOutcome::LimitReached);
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 3, 5, clock), SpawnOutcome::Started);
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 4, 5, clock), SpawnOutcome::LimitReached);
  ASSERT_EQ(launcher.starts.size(), 3u);
  // Shards 1, 2 and 3 got 9000, 9001 and 9002. The calls that were turned down in between used up
  // no port.
  EXPECT_EQ(launcher.starts[2].port, 9002u);

  // Makes the launcher report the process as ended. Reaping then frees both its slot and its port:
  // shard 4, refused a moment ago, now starts on 9000 and not on 9003.
  launcher.exited.insert(launcher.starts[0].process_id);  // shard 1, port 9000
  EXPECT_EQ(reap_spawned_nodes(spawner, launcher), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(*spawn_node_for_shard(spawner, launcher, 4, 5, clock), SpawnOutcome::Started);
  EXPECT_EQ(launcher.starts.back().port, 9000u);

  // Stops the nodes of shards 2, 3 and 4. The reaped node of shard 1 is no longer tracked, so it
  // is not stopped or counted.
  EXPECT_EQ(stop_spawned_nodes(spawner, launcher), 3u);
  EXPECT_EQ(launcher.stopped.size(), 3u);
  EXPECT_TRUE(spawner.processes->snapshot().empty());

  // 65535 is the highest port number there is. Shard 1 takes it, and shard 2 gets an error
  // although both limits still leave room, because the search must not wrap round to low ports.
  NodeSpawner high = NodeSpawner::create("p", "s", 65535, 3, "c", "");
  EXPECT_TRUE(spawn_node_for_shard(high, launcher, 1, 5, clock).ok());
  const auto none_left = spawn_node_for_shard(high, launcher, 2, 5, clock);
  ASSERT_FALSE(none_left.ok());
  EXPECT_EQ(none_left.error_message(), "no port is left from 65535");
}

TEST(CoordinatorRecordsTest, RequestFieldsTheLoopReadsSurviveJson) {
  InferenceRequest request = InferenceRequest::create("p");
  EXPECT_EQ(request.model_name, "");
  EXPECT_EQ(request.model_path, std::nullopt);
  EXPECT_EQ(request.fragments, 1u);
  EXPECT_EQ(request.timeout_secs, std::nullopt);
  request.model_name = "m";
  request.model_path = "models_cache/m.gguf";
  request.fragments = 3;
  request.timeout_secs = 45;
  // Goes through text and back, so the comparison covers what would be sent and not just the JSON
  // object in memory.
  auto read = InferenceRequest::from_json_value(json::parse(request.to_json().dump()));
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(*read, request);

  // The positional form holds the members in the same order.
  json positional = json::array();
  // ordered_json keeps the order in which members were written. Plain json sorts its keys, which
  // would put the values in the wrong positions.
  const nlohmann::ordered_json written = request.to_json();
  for (const auto& member : written.items()) {
    positional.push_back(json::parse(member.value().dump()));
  }
  auto read_positional = InferenceRequest::from_json_value(positional);
  ASSERT_TRUE(read_positional.ok()) << read_positional.error_message();
  EXPECT_EQ(*read_positional, request);

  // An object without these members reads with the defaults.
  json older = json::parse(InferenceRequest::create("p").to_json().dump());
  for (const char* name : {"model_name", "model_path", "fragments", "timeout_secs"})
    older.erase(name);
  auto old_read = InferenceRequest::from_json_value(older);
  ASSERT_TRUE(old_read.ok()) << old_read.error_message();
  EXPECT_EQ(old_read->fragments, 1u);
  EXPECT_EQ(old_read->model_name, "");

  json too_long = json::parse(request.to_json().dump());
  // This is 2^32, one more than a 32-bit unsigned value can hold. It must be refused, since
  // cutting it down to 32 bits would turn it into a timeout of 0.
  too_long["timeout_secs"] = 4294967296ull;
  EXPECT_FALSE(InferenceRequest::from_json_value(too_long).ok());
  // A number written as a string is refused, not converted.
  too_long["timeout_secs"] = "45";
  EXPECT_FALSE(InferenceRequest::from_json_value(too_long).ok());
}

}  // namespace
}  // namespace corvane::coordinator_test
