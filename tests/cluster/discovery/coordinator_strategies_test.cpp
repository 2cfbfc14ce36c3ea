// The coordinator's loop while the pipeline lacks a shard: each strategy,
// with the state it shows and the errors it ends in.

#include "coordinator_test_fixture.hpp"

namespace corvane::coordinator_test {
namespace {

using Behaviour = FakeNode::Behaviour;
using S = PipelineStrategy;

// States compare together with their contents, so a test that waits for this value also checks
// exactly which shards are reported missing.
CoordinatorState waiting_for(std::vector<std::uint32_t> shards) {
  return CoordinatorState{CoordinatorState::WaitingForShards{std::move(shards)}};
}

// The memory of "s0" can be chosen because it decides the path taken: 8192 MiB is enough for a
// fallback that asks for 4096, while 2048 or 3000 is not.
class CoordinatorStrategyTest : public LoopHarness {
 protected:
  // A two-shard model of which only shard 0 is announced, by "s0".
  KademliaShardDiscovery shard_one_missing(std::uint64_t s0_free_mb = 8192) {
    KademliaShardDiscovery discovery = table(2);
    discovery.add_shard(announce("s0", 0, 2, 20, s0_free_mb, clock));
    return discovery;
  }
};

TEST_F(CoordinatorStrategyTest, WaitAndRetryServesOnceTheShardAppears) {
  start(shard_one_missing(), S{S::WaitAndRetry{30, 5}});
  // Returns before there is an answer. The test then has to run the loop itself, which lets it
  // look at the states in between.
  auto answer = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return state() == waiting_for({1}); }));
  // Waiting looks again several times without sending anything.
  const int looks_before = 5;
  // Each call runs at most one handler. The test clock stands still meanwhile, so the 30 s wait
  // cannot end however often the loop looks.
  for (int i = 0; i < looks_before; ++i) io.run_one_for(10ms);
  EXPECT_FALSE(answer->arrived);
  EXPECT_TRUE(client.node("s0").received.empty());

  // Completes the pipeline while the request is still waiting. With latency 5 against 20, the new
  // node ranks ahead of "s0" and gets the request.
  add_node(announce("s1", 1, 2, 5, 8192, clock));
  ASSERT_TRUE(run_until([&] { return answer->arrived; }));
  ASSERT_NE(answer->response(), nullptr) << describe(*answer);
  EXPECT_EQ(answer->response()->output, "s1:q");  // the better of the two nodes
  EXPECT_EQ(state(), ready());
}

TEST_F(CoordinatorStrategyTest, WaitAndRetryTimesOutWithTheMissingShards) {
  start(shard_one_missing(), S{S::WaitAndRetry{30, 5}});
  auto answer = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return state() == waiting_for({1}); }));
  // The wait ends at exactly 30 s: at 29 s the request is still held, and one more second ends it.
  clock.advance(29s);
  for (int i = 0; i < 5; ++i) io.run_one_for(10ms);
  EXPECT_FALSE(answer->arrived);
  clock.advance(1s);
  ASSERT_TRUE(run_until([&] { return answer->arrived; }));
  ASSERT_NE(answer->error(), nullptr) << describe(*answer);
  EXPECT_EQ(*answer->error(), (PipelineError{PipelineError::Timeout{30, {1}}}));
  EXPECT_EQ(answer->error()->to_string(), "Timeout after 30s waiting for shards: [1]");
  EXPECT_EQ(state(),
            (CoordinatorState{CoordinatorState::Unavailable{answer->error()->to_string()}}));
  // A request that times out is counted twice, once as timed out and once as failed, so the two
  // figures must not be added together.
  const CoordinatorStats s = stats();
  EXPECT_EQ(s.timed_out_requests, 1u);
  EXPECT_EQ(s.failed_requests, 1u);
  EXPECT_TRUE(client.node("s0").received.empty());
}

TEST_F(CoordinatorStrategyTest, SingleNodeFallbackSendsTheWholeRequestToTheCapableNode) {
  KademliaShardDiscovery discovery = shard_one_missing(2048);
  // Memory per millisecond of latency: "big" 8192/101, "quick" 6000/1.
  discovery.add_shard(announce("big", 0, 2, 100, 8192, clock));
  discovery.add_shard(announce("quick", 0, 2, 0, 6000, clock));
  client.node("quick").behaviour = Behaviour::Fail;
  start(std::move(discovery), S{S::SingleNodeFallback{4096}});

  InferenceRequest request = InferenceRequest::create("q", clock);
  request.model_path = "models_cache/whole.gguf";
  const Answer answer = ask(request);
  // "quick" is chosen first, fails, and the next choice serves it.
  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  EXPECT_EQ(answer.response()->output, "big:q");
  EXPECT_EQ(answer.response()->fallback_node, "big");
  EXPECT_EQ(client.node("quick").received.size(), 1u);
  EXPECT_TRUE(client.node("s0").received.empty());  // too little memory
  // Two nodes were tried but the count is 1, because it counts requests served by fallback and not
  // attempts.
  EXPECT_EQ(stats().fallback_requests, 1u);
  EXPECT_EQ(state(), (CoordinatorState{CoordinatorState::FallbackMode{
                         "node big serves requests alone while shards [1] are missing"}}));
  // The record names the node that served the request in the end, not the first one chosen, along
  // with the model path from the request.
  const SingleNodeFallback fallback = coordinator->fallback()->snapshot();
  ASSERT_TRUE(fallback.selected_node.has_value());
  EXPECT_EQ(fallback.selected_node->peer_id, "big");
  EXPECT_EQ(fallback.model_path, "models_cache/whole.gguf");

  // The strategy can be changed while the loop runs and applies to the next request. The largest
  // node has 8192 MiB, so asking for 9000 leaves no candidate.
  coordinator->set_strategy(S{S::SingleNodeFallback{9000}});
  const Answer refused = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(refused.error(), nullptr) << describe(refused);
  EXPECT_EQ(refused.error()->to_string(),
            "No fallback available: no node has 9000 MiB free, and shards [1] are missing");
}

TEST_F(CoordinatorStrategyTest, SingleNodeFallbackReportsTheFailureOfTheLastCapableNode) {
  // The one node there is fails: its failure is the answer, not the lack of
  // another node.
  client.node("s0").behaviour = Behaviour::Fail;
  // A minimum of 0 lets "s0" qualify, so the error has to come from its failure and not from a
  // lack of memory.
  start(shard_one_missing(), S{S::SingleNodeFallback{0}});
  const Answer answer = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(answer.error(), nullptr) << describe(answer);
  EXPECT_TRUE(std::holds_alternative<PipelineError::InferenceFailed>(answer.error()->value))
      << answer.error()->to_string();
  EXPECT_EQ(client.node("s0").received.size(), 1u);
}

TEST_F(CoordinatorStrategyTest, DynamicLoadingAsksAnOfferedNodeToLoadTheShard) {
  start(shard_one_missing(), S{S::DynamicLoading{16384, 2}});
  // Both offers have more room than the 6676 MiB a shard is estimated to take. "other-shard" has
  // far more but offers shard 0, so the offer is matched by shard and not by memory alone.
  coordinator->node_queue()->lock([](std::vector<QueuedNode>& queue) {
    queue.push_back(QueuedNode{"spare", 1, 12000, 0});
    queue.push_back(QueuedNode{"other-shard", 0, 64000, 0});
  });

  std::vector<CoordinatorState> seen;
  // Reads the state while the load command is being handled. Once ask returns, the state is ready
  // again and the loading state could no longer be seen.
  client.node("spare").on_command = [&](const Command&) { seen.push_back(state()); };
  const Answer answer = ask(InferenceRequest::create("q", clock));

  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  // "spare" is never announced in the table, so the request goes to "s0". The loaded shard only
  // makes the pipeline count as complete.
  EXPECT_EQ(answer.response()->output, "s0:q");
  ASSERT_EQ(client.node("spare").received.size(), 1u);
  const Command& load = client.node("spare").received[0];
  EXPECT_EQ(load.command, "LOAD_SHARD");
  EXPECT_EQ(load.from, "me");
  EXPECT_EQ(json(load.params), (json{{"shard_id", 1}}));
  EXPECT_EQ(
      seen,
      (std::vector<CoordinatorState>{CoordinatorState{CoordinatorState::LoadingShards{{1}}}}));
  EXPECT_EQ(stats().shards_loaded, 1u);
  EXPECT_EQ(state(), ready());
  // The offer was taken; the other stays.
  EXPECT_EQ(coordinator->node_queue()->lock([](auto& q) { return q.size(); }), 1u);

  // The loaded shard keeps counting: the next request loads nothing.
  ASSERT_NE(ask(InferenceRequest::create("r", clock)).response(), nullptr);
  EXPECT_EQ(client.node("spare").received.size(), 1u);
}

TEST_F(CoordinatorStrategyTest, DynamicLoadingReportsTheShardItCouldNotLoad) {
  // No offers: the table's nodes with room are asked in rank order, and all
  // refuse.
  KademliaShardDiscovery discovery = shard_one_missing();
  // With latency 30 this node ranks after "s0", so it is asked last and its refusal is the one in
  // the final error. "small" has the best latency, but its 1024 MiB cannot hold a shard of about
  // 6676 MiB.
  discovery.add_shard(announce("s0b", 0, 2, 30, 8192, clock));
  discovery.add_shard(announce("small", 0, 2, 1, 1024, clock));  // too little memory
  for (const char* peer : {"s0", "s0b", "small"})
    client.node(peer).behaviour = Behaviour::ErrorAnswer;
  start(std::move(discovery), S{S::DynamicLoading{16384, 2}});

  const Answer answer = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(answer.error(), nullptr) << describe(answer);
  EXPECT_EQ(answer.error()->to_string(),
            "Failed to load shard 1: s0b: Model file not found for tiny");
  EXPECT_EQ(client.node("s0").received.size(), 1u);
  EXPECT_EQ(client.node("s0b").received.size(), 1u);
  EXPECT_TRUE(client.node("small").received.empty());
  EXPECT_EQ(stats().shards_loaded, 0u);

  // A budget below the estimated size of a shard (7 B parameters at FP16 in
  // two shards: about 6676 MiB each) sends nothing.
  coordinator->set_strategy(S{S::DynamicLoading{4096, 2}});
  const Answer over = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(over.error(), nullptr) << describe(over);
  EXPECT_EQ(over.error()->to_string(),
            "Failed to load shard 1: loading shards [1] takes about 6676 MiB each, over the "
            "budget of 4096 MiB");
  // Still the one command from the first request: the budget is checked before any node is asked.
  EXPECT_EQ(client.node("s0").received.size(), 1u);
}

TEST_F(CoordinatorStrategyTest, AdaptiveWaitsItsTimeThenFallsBack) {
  // The built-in strategy: wait 30 s, then a node with 4096 MiB free.
  start(shard_one_missing(), PipelineStrategy::default_strategy());
  auto first = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return state() == waiting_for({1}); }));
  // The fallback step must not start early. At 29 s the request is still held although "s0" has
  // had enough memory for it from the start.
  clock.advance(29s);
  for (int i = 0; i < 5; ++i) io.run_one_for(10ms);
  EXPECT_FALSE(first->arrived);
  clock.advance(1s);
  ASSERT_TRUE(run_until([&] { return first->arrived; }));
  ASSERT_NE(first->response(), nullptr) << describe(*first);
  EXPECT_EQ(first->response()->fallback_node, "s0");

  // The pipeline has been incomplete for 30 s already: the next request
  // does not wait again.
  const Answer second = ask(InferenceRequest::create("r", clock));
  ASSERT_NE(second.response(), nullptr) << describe(second);
  EXPECT_EQ(second.response()->fallback_node, "s0");
  EXPECT_EQ(stats().fallback_requests, 2u);
}

TEST_F(CoordinatorStrategyTest, AdaptiveLoadsWhenNoNodeCanServeAlone) {
  // 3000 MiB is below the 4096 the fallback step needs, so after the wait that step finds no node
  // and the strategy goes on to load the shard.
  start(shard_one_missing(3000), PipelineStrategy::default_strategy());
  coordinator->node_queue()->lock([](std::vector<QueuedNode>& queue) {
    queue.push_back(QueuedNode{"spare", 1, 12000, 0});
  });
  auto answer = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return state() == waiting_for({1}); }));
  clock.advance(30s);
  ASSERT_TRUE(run_until([&] { return answer->arrived; }));
  ASSERT_NE(answer->response(), nullptr) << describe(*answer);
  EXPECT_EQ(answer->response()->output, "s0:q");
  // With the shard loaded, "s0" serves as part of a complete pipeline, so no fallback node is
  // named even though the same node could have been one.
  EXPECT_EQ(answer->response()->fallback_node, std::nullopt);
  ASSERT_EQ(client.node("spare").received.size(), 1u);
  EXPECT_EQ(client.node("spare").received[0].command, "LOAD_SHARD");
}

TEST_F(CoordinatorStrategyTest, SpawnNodesStartsANodeAndServesOnceItIsAnnounced) {
  NodeSpawner spawner = NodeSpawner::create("shard_listener", "shards", 9000, 4, "test",
                                            "/ip4/127.0.0.1/udp/1/quic-v1");
  // The spawner is moved into the coordinator, so from here on the test reaches it through
  // node_spawner().
  start(shard_one_missing(), S{S::SpawnNodes{2, 60}}, std::nullopt, std::move(spawner));

  auto answer = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return launcher.starts.size() == 1; }));
  EXPECT_EQ(launcher.starts[0].shard_id, 1u);
  EXPECT_EQ(launcher.starts[0].port, 9000u);
  // A started process is not enough to serve. The state stays at loading until a node is announced
  // for the shard.
  EXPECT_EQ(state(), (CoordinatorState{CoordinatorState::LoadingShards{{1}}}));
  EXPECT_EQ(stats().nodes_spawned, 1u);
  const auto processes = (*coordinator->node_spawner())->processes->snapshot();
  ASSERT_EQ(processes.count(1), 1u);
  EXPECT_EQ(processes.at(1).process_id, 100);

  // Still waiting: nothing is started twice for the same shard.
  for (int i = 0; i < 5; ++i) io.run_one_for(10ms);
  EXPECT_EQ(launcher.starts.size(), 1u);

  // The node comes up and is announced.
  add_node(announce("spawned", 1, 2, 1, 8192, clock));
  // The new node has latency 1 against 20 for "s0", so it also ranks first and answers the request
  // itself.
  ASSERT_TRUE(run_until([&] { return answer->arrived; }));
  ASSERT_NE(answer->response(), nullptr) << describe(*answer);
  EXPECT_EQ(answer->response()->output, "spawned:q");

  // Stopping the coordinator stops the nodes it started.
  coordinator->shutdown();
  // The processes are stopped as part of the loop's own ending, so the loop has to run to its end
  // before the launcher is checked.
  ASSERT_TRUE(run_until([&] { return loop_ended; }));
  EXPECT_EQ(launcher.stopped, (std::vector<std::int64_t>{100}));
  EXPECT_TRUE((*coordinator->node_spawner())->processes->snapshot().empty());
}

TEST_F(CoordinatorStrategyTest, SpawnNodesReapsEndedNodesAndTimesOut) {
  NodeSpawner spawner = NodeSpawner::create("shard_listener", "shards", 9000, 4, "test", "");
  start(shard_one_missing(), S{S::SpawnNodes{2, 60}}, std::nullopt, std::move(spawner));
  auto answer = submit(InferenceRequest::create("q", clock));
  ASSERT_TRUE(run_until([&] { return launcher.starts.size() == 1; }));
  // The node dies before it is announced: it is reaped and started again,
  // on the port it left free.
  launcher.exited.insert(launcher.starts[0].process_id);
  ASSERT_TRUE(run_until([&] { return launcher.starts.size() == 2; }));
  EXPECT_EQ(launcher.starts[1].port, 9000u);
  // Restarts count too: this is the number of starts, not of nodes running now.
  EXPECT_EQ(stats().nodes_spawned, 2u);

  // The clock has stood still until here, so this one step covers the whole 60 s. The second
  // process is running but was never announced, so shard 1 is still reported missing.
  clock.advance(60s);
  ASSERT_TRUE(run_until([&] { return answer->arrived; }));
  ASSERT_NE(answer->error(), nullptr) << describe(*answer);
  EXPECT_EQ(answer->error()->to_string(), "Timeout after 60s waiting for shards: [1]");
}

TEST_F(CoordinatorStrategyTest, SpawnNodesRefusesBeyondItsLimitOrWithoutASpawner) {
  KademliaShardDiscovery discovery = table(3);
  discovery.add_shard(announce("s0", 0, 3, 20, 8192, clock));
  NodeSpawner spawner = NodeSpawner::create("shard_listener", "shards", 9000, 4, "test", "");
  // Shards 1 and 2 are missing but the strategy allows one node, fewer than the spawner's 4. Shard
  // 1 takes the only slot, and shard 2 ends the request at once instead of after 60 s.
  start(std::move(discovery), S{S::SpawnNodes{1, 60}}, std::nullopt, std::move(spawner));
  const Answer limited = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(limited.error(), nullptr) << describe(limited);
  EXPECT_EQ(limited.error()->to_string(),
            "No fallback available: shard 2 is missing and 1 local shard nodes run already");
  EXPECT_EQ(launcher.starts.size(), 1u);

  launcher.refuse = true;
  // The ended process frees the slot, so the next request tries to start shard 1 again and meets
  // the refusal. If it were still running, shard 2 would hit the limit as before.
  launcher.exited.insert(launcher.starts[0].process_id);
  const Answer refused = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(refused.error(), nullptr) << describe(refused);
  EXPECT_EQ(refused.error()->to_string(),
            "Failed to load shard 1: could not start a shard node: program not found: "
            "shard_listener");
}

TEST_F(CoordinatorStrategyTest, SpawnNodesWithoutASpawnerHasNoFallback) {
  // No spawner is passed, so the request fails straight away. The clock is never advanced, which
  // shows that the 60 s are not waited out first.
  start(shard_one_missing(), S{S::SpawnNodes{2, 60}});
  const Answer answer = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(answer.error(), nullptr) << describe(answer);
  EXPECT_EQ(answer.error()->to_string(), "No fallback available: no node spawner is configured");
}

}  // namespace
}  // namespace corvane::coordinator_test
