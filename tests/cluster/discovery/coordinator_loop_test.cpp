// The coordinator's loop over a complete pipeline: where a request goes,
// failover, the bound on retries, many requests with a node dying, fragment
// jobs, shutdown, and the state and statistics on the way.

#include "coordinator_test_fixture.hpp"

#include <algorithm>

namespace corvane::coordinator_test {
namespace {

using Behaviour = FakeNode::Behaviour;

// The fixture relies on the harness for the event loop, the manual clock, the fake client and the
// coordinator. The discovery table is moved into start(), so nodes present from the beginning must
// be added before that call.
class CoordinatorLoopTest : public LoopHarness {
 protected:
  // One-shard model held whole by each node; "fast" ranks first, then
  // "middle", then "slow".
  void start_three_nodes(std::optional<CoordinatorLoopSettings> settings = std::nullopt) {
    // The nodes are announced in the order slow, fast, middle, so a ranking that merely kept the
    // order of insertion would fail. The figures 90, 5 and 40 are what sets them apart, with the
    // lowest ranking first.
    KademliaShardDiscovery discovery = table(1);
    discovery.add_shard(announce("slow", 0, 1, 90, 8192, clock));
    discovery.add_shard(announce("fast", 0, 1, 5, 8192, clock));
    discovery.add_shard(announce("middle", 0, 1, 40, 8192, clock));
    start(std::move(discovery), PipelineStrategy::default_strategy(), std::move(settings));
  }
};

// Follows one request from submission through the command on the wire to the response and the
// counters. It then sends a second request with no options set, to show where the defaults come
// from.
TEST_F(CoordinatorLoopTest, SendsTheRequestToTheBestNodeAndAnswersOnce) {
  start_three_nodes();
  EXPECT_TRUE(run_until([&] { return state() == ready(); })) << "state after start";

  InferenceRequest request = InferenceRequest::create("hello", clock);
  request.model_name = "llama-8b";
  request.model_path = "models_cache/m.gguf";
  request.max_tokens = 32;
  request.temperature = 0.5f;
  request.timeout_secs = 20;
  const Answer answer = ask(request);

  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  const InferenceResponse& response = *answer.response();
  EXPECT_EQ(response.request_id, request.request_id);
  // The fake node answers with its own name, a colon and the prompt, so the output tells both who
  // served the request and what it was given.
  EXPECT_EQ(response.output, "fast:hello");
  EXPECT_EQ(response.model_name, "llama-8b");
  EXPECT_EQ(response.fallback_node, std::nullopt);
  EXPECT_EQ(response.tokens_generated, 3u);
  ASSERT_EQ(response.shard_latencies.size(), 1u);
  EXPECT_EQ(response.shard_latencies[0].peer_id, "fast");

  ASSERT_EQ(client.node("fast").received.size(), 1u);
  EXPECT_TRUE(client.node("middle").received.empty());
  EXPECT_TRUE(client.node("slow").received.empty());
  const Command& sent = client.node("fast").received[0];
  EXPECT_EQ(sent.command, "EXECUTE_TASK");
  EXPECT_EQ(sent.request_id, request.request_id);
  EXPECT_EQ(sent.from, "me");
  EXPECT_EQ(sent.to, "fast");
  const json params(sent.params);
  EXPECT_EQ(params["task_type"], "ai_inference");
  EXPECT_EQ(params["model_name"], "llama-8b");
  EXPECT_EQ(params["model_path"], "models_cache/m.gguf");
  EXPECT_EQ(params["input_data"], "hello");
  EXPECT_EQ(params["max_tokens"], 32);
  // 0.5 has an exact binary form, so this comparison would pass even if the float were simply
  // widened. The check on top_p is the one that tests the conversion.
  EXPECT_EQ(params["temperature"], 0.5);
  EXPECT_EQ(params["top_p"], 0.9);  // the float's own decimal, not 0.899999976
  EXPECT_EQ(params["timeout_seconds"], 20);
  // The request's own limit plus the margin for the way back.
  EXPECT_EQ(client.node("fast").timeouts[0], 20s + default_settings().timeout_margin);

  // Without a model of its own the request runs the model the node announces.
  ask(InferenceRequest::create("again", clock));
  EXPECT_EQ(json(client.node("fast").received.back().params)["model_name"], "tiny");
  EXPECT_FALSE(json(client.node("fast").received.back().params).contains("model_path"));
  // The margin is added to a limit that the request sets itself, while the default node timeout is
  // passed on as it is.
  EXPECT_EQ(client.node("fast").timeouts.back(), default_settings().node_timeout);

  const CoordinatorStats s = stats();
  EXPECT_EQ(s.total_requests, 2u);
  EXPECT_EQ(s.successful_requests, 2u);
  EXPECT_EQ(s.failed_requests, 0u);
  EXPECT_EQ(state(), ready());
  // An answered request must leave the active list, or the list would grow with the traffic.
  EXPECT_TRUE(coordinator->active_requests()->snapshot().empty());
}

// A preferred name that is not in the table is passed over without an error. "slow" ranks last by
// itself, so its answer shows that the preference outweighs the ranking.
TEST_F(CoordinatorLoopTest, PreferredNodesGoFirst) {
  start_three_nodes();
  InferenceRequest request = InferenceRequest::create("hi", clock);
  request.preferred_nodes = std::vector<std::string>{"unknown", "slow"};
  const Answer answer = ask(request);
  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  EXPECT_EQ(answer.response()->output, "slow:hi");
}

// The name becomes the suffix of the generated test, so it must be unique and made of characters
// that GoogleTest allows in test names.
struct FailoverCase {
  const char* name;
  Behaviour behaviour;
  bool marked_down;  // a node that did not answer is down; one that answered an error is not
};

// The fixture already derives from a GoogleTest fixture, so the parameter is mixed in through
// WithParamInterface instead of TestWithParam, which would bring in a second test base.
class CoordinatorFailoverTest : public CoordinatorLoopTest,
                                public ::testing::WithParamInterface<FailoverCase> {};

// The failure is charged to the node and not to the request: "fast" gets a failed request and a
// lower reputation, while the coordinator counts one success and no failure. The replay keeps the
// request id, and the search stops at the first good answer, so "slow" is not asked.
TEST_P(CoordinatorFailoverTest, ReplaysOnTheNextNodeOnce) {
  start_three_nodes();
  client.node("fast").behaviour = GetParam().behaviour;

  const InferenceRequest request = InferenceRequest::create("q", clock);
  const Answer answer = ask(request);

  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  EXPECT_EQ(answer.response()->output, "middle:q");
  EXPECT_EQ(client.node("fast").received.size(), 1u);
  EXPECT_EQ(client.node("middle").received.size(), 1u);
  EXPECT_EQ(client.node("middle").answered, 1);
  EXPECT_TRUE(client.node("slow").received.empty());
  EXPECT_EQ(client.node("middle").received[0].request_id, request.request_id);

  EXPECT_EQ(loop->node_health().is_down("fast"), GetParam().marked_down);
  ASSERT_NE(loop->node_health().find("fast"), nullptr);
  EXPECT_EQ(loop->node_health().find("fast")->failed_requests, 1u);
  EXPECT_LT(loop->node_health().reputation("fast"), 1.0);
  EXPECT_EQ(loop->node_health().find("middle")->successful_requests, 1u);
  EXPECT_EQ(stats().successful_requests, 1u);
  EXPECT_EQ(stats().failed_requests, 0u);

  // The next request starts at the node that answered when the failed one is
  // down, and tries the failed one first again when it only answered badly.
  const Answer next = ask(InferenceRequest::create("r", clock));
  // "fast" still misbehaves at this point, so even when it is tried again the answer has to come
  // from another node.
  ASSERT_NE(next.response(), nullptr) << describe(next);
  EXPECT_EQ(client.node("fast").received.size(), GetParam().marked_down ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, CoordinatorFailoverTest,
                         ::testing::Values(FailoverCase{"Disconnects", Behaviour::Fail, true},
                                           FailoverCase{"TimesOut", Behaviour::Hang, true},
                                           FailoverCase{"AnswersAnError", Behaviour::ErrorAnswer,
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound counts the first try as well: with 3 attempts and four failing nodes, a, b and c are
// asked once and d is left alone. The error returned is that of the last node tried.
TEST_F(CoordinatorLoopTest, GivesUpAfterTheBoundOnAttempts) {
  KademliaShardDiscovery discovery = table(1);
  for (const char* peer : {"a", "b", "c", "d"}) {
    // Gives a to d the figures 1.0 to 4.0, so they are tried in alphabetical order.
    discovery.add_shard(announce(peer, 0, 1, peer[0] - 'a' + 1.0, 8192, clock));
    client.node(peer).behaviour = Behaviour::Fail;
  }
  CoordinatorLoopSettings settings = default_settings();
  settings.max_attempts = 3;
  start(std::move(discovery), PipelineStrategy::default_strategy(), settings);

  const Answer answer = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(answer.error(), nullptr) << describe(answer);
  EXPECT_EQ(answer.error()->to_string(),
            "Inference failed at shard 0: c did not answer: connection reset by peer");
  EXPECT_EQ(client.node("a").received.size(), 1u);
  EXPECT_EQ(client.node("b").received.size(), 1u);
  EXPECT_EQ(client.node("c").received.size(), 1u);
  EXPECT_TRUE(client.node("d").received.empty());
  EXPECT_EQ(stats().failed_requests, 1u);
  EXPECT_EQ(stats().successful_requests, 0u);
}

// A producer coroutine keeps up to 32 requests open, and a further coroutine per request checks
// its answer. Since "middle" dies partway, some requests must move to another node without being
// lost, answered twice or mixed up with others.
TEST_F(CoordinatorLoopTest, AThousandRequestsWithANodeDyingAreEachAnsweredOnce) {
  start_three_nodes();
  // The delay makes the requests overlap, so that there is a load to spread and work in hand when
  // the node dies.
  for (const char* peer : {"fast", "middle", "slow"}) client.node(peer).delay = 1ms;
  client.node("middle").dies_after = 150;

  constexpr int kRequests = 1000;
  constexpr int kInFlight = 32;
  // These maps and counters are shared by all the coroutines without a lock, so the io context
  // must be run by a single thread.
  std::map<std::string, std::string> prompt_of;  // request id → prompt
  std::map<std::string, int> answers;            // request id → answers seen
  std::vector<std::string> wrong;
  int outstanding = 0;
  int submitted = 0;
  int most_outstanding = 0;
  auto room = std::make_shared<p2p::AsyncSignal>(io.get_executor());

  // The lambda is handed over uncalled, so that co_spawn keeps the closure and its captures alive
  // for as long as the coroutine runs. Calling it here would leave the coroutine with a destroyed
  // closure.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (submitted < kRequests) {
          while (outstanding >= kInFlight) co_await room->wait();
          InferenceRequest request =
              InferenceRequest::create("p" + std::to_string(submitted), clock);
          // The prompt is stored before the request is submitted, because submitting moves the
          // request away and the checker looks the prompt up by id.
          prompt_of[request.request_id] = request.prompt;
          ++outstanding;
          most_outstanding = std::max(most_outstanding, outstanding);
          ++submitted;
          // Captures are initialised in the order written, so id is copied before the request is
          // moved into submit(). Swapping the two would read the id from a moved-from object.
          asio::co_spawn(
              io,
              [&, id = request.request_id,
               receiver = loop->submit(std::move(request))]() mutable -> asio::awaitable<void> {
                // The result is an optional: an empty one means that no outcome arrived. It leaves
                // response null and is counted as wrong, like an error outcome.
                const std::optional<PipelineOutcome> outcome = co_await receiver.receive();
                ++answers[id];
                const auto* response =
                    outcome ? std::get_if<InferenceResponse>(&*outcome) : nullptr;
                const std::string prompt = prompt_of[id];
                // The prompt follows the first colon, as in "fast:p7". Comparing it with the
                // stored one catches answers that were delivered to the wrong request.
                if (response == nullptr || response->request_id != id ||
                    response->output.substr(response->output.find(':') + 1) != prompt) {
                  wrong.push_back(id);
                }
                // The count drops before the signal, so the producer finds room when it wakes and
                // tests its condition again.
                --outstanding;
                room->notify();
              },
              asio::detached);
        }
      },
      asio::detached);

  ASSERT_TRUE(run_until([&] { return submitted == kRequests && outstanding == 0; }))
      << submitted << " submitted, " << outstanding << " outstanding";

  // Equality checks two things: the limit of 32 was held, and it was actually reached, so the run
  // was as concurrent as intended.
  EXPECT_EQ(most_outstanding, kInFlight);
  EXPECT_EQ(answers.size(), std::size_t{kRequests});
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, e.g. " << wrong.front();
  // Every request was carried out by exactly one node's answer.
  EXPECT_EQ(client.total_answered(), kRequests);
  EXPECT_TRUE(client.node("middle").dead);
  EXPECT_EQ(client.node("middle").answered, 150);
  EXPECT_TRUE(loop->node_health().is_down("middle"));
  // The survivors shared the work: the ranking counts the requests in hand.
  EXPECT_GT(client.node("fast").answered, 100);
  // "middle" gives 150 answers, which leaves 850 for the other two. If the ranking looked at the
  // nodes' fixed figures alone, "slow" would get next to nothing.
  EXPECT_GT(client.node("slow").answered, 100);
  const CoordinatorStats s = stats();
  EXPECT_EQ(s.total_requests, std::uint64_t{kRequests});
  // A request that was moved after the node died still counts once, as a success, so the total
  // matches the number submitted.
  EXPECT_EQ(s.successful_requests, std::uint64_t{kRequests});
  EXPECT_EQ(s.failed_requests, 0u);
}

// Nine characters in 3 fragments give "abc", "def" and "ghi". Their answers arrive out of order
// and one comes from a substitute node, yet the output must read as the original prompt.
TEST_F(CoordinatorLoopTest, FragmentsAreSpreadResentAndMergedInOrder) {
  start_three_nodes();
  // Fragment 0 goes to "fast", 1 to "middle", 2 to "slow"; they finish in
  // reverse order, and "middle" fails, so fragment 1 goes on to "slow".
  client.node("fast").delay = 30ms;
  client.node("middle").behaviour = Behaviour::Fail;

  InferenceRequest request = InferenceRequest::create("abcdefghi", clock);
  request.fragments = 3;
  request.model_path = "models_cache/m.gguf";
  const Answer answer = ask(request);

  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  EXPECT_EQ(answer.response()->output, "abcdefghi");
  EXPECT_EQ(answer.response()->tokens_generated, 6u);
  std::vector<std::string> served_by;
  for (const ShardLatency& latency : answer.response()->shard_latencies) {
    served_by.push_back(latency.peer_id);
  }
  // The latencies are listed by fragment index and not by time of arrival, and each names the node
  // that finally answered. Fragment 1 therefore shows "slow", although "middle" was asked first.
  EXPECT_EQ(served_by, (std::vector<std::string>{"fast", "slow", "slow"}));

  auto fragments_of = [&](const char* peer) {
    std::vector<std::uint64_t> indexes;
    for (const Command& c : client.node(peer).received) {
      // Fragment commands carry "coordinator" as their sender, unlike whole requests, which carry
      // the node's own id "me".
      EXPECT_EQ(c.from, "coordinator");
      EXPECT_EQ(json(c.params)["task_type"], "llama_fragment");
      EXPECT_EQ(json(c.params)["model_path"], "models_cache/m.gguf");
      indexes.push_back(c.params.at("fragment_index").get<std::uint64_t>());
    }
    return indexes;
  };
  EXPECT_EQ(fragments_of("fast"), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(fragments_of("middle"), (std::vector<std::uint64_t>{1}));
  std::vector<std::uint64_t> on_slow = fragments_of("slow");
  // Whether the resent fragment 1 reaches "slow" before or after fragment 2 depends on timing, so
  // the indexes are sorted before they are compared.
  std::sort(on_slow.begin(), on_slow.end());
  EXPECT_EQ(on_slow, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(json(client.node("fast").received[0].params)["input_data"], "abc");
}

// Attempts are counted per fragment: 2 fragments on 3 nodes make 6 commands, 2 for each node. The
// error names the fragment and keeps the node's own message, so the caller can see why it failed.
TEST_F(CoordinatorLoopTest, AFragmentThatNoNodeServesFailsTheRequest) {
  start_three_nodes();
  for (const char* peer : {"fast", "middle", "slow"})
    client.node(peer).behaviour = Behaviour::ErrorAnswer;
  InferenceRequest request = InferenceRequest::create("abcdef", clock);
  request.fragments = 2;
  const Answer answer = ask(request);
  ASSERT_NE(answer.error(), nullptr) << describe(answer);
  EXPECT_NE(answer.error()->to_string().find("fragment 0 of 2: "), std::string::npos)
      << answer.error()->to_string();
  EXPECT_NE(answer.error()->to_string().find("Model file not found for tiny"), std::string::npos);
  // Each fragment was tried on every node once, no more.
  for (const char* peer : {"fast", "middle", "slow"}) {
    EXPECT_EQ(client.node(peer).received.size(), 2u) << peer;
  }
}

// Both requests are refused before a node is chosen, so no command goes out. 65 is the first count
// above the limit of 64.
TEST_F(CoordinatorLoopTest, RefusesRequestsItCannotSend) {
  start_three_nodes();
  struct Case {
    std::string prompt;
    std::uint32_t fragments;
    std::string error;
  };
  const Case cases[] = {
      {"", 1, "Inference failed at shard 0: Input data cannot be empty"},
      {"x", 65,
       "Inference failed at shard 0: a request may be split into at most 64 fragments, not 65"},
  };
  for (const Case& c : cases) {
    InferenceRequest request = InferenceRequest::create(c.prompt, clock);
    request.fragments = c.fragments;
    const Answer answer = ask(request);
    ASSERT_NE(answer.error(), nullptr) << describe(answer);
    EXPECT_EQ(answer.error()->to_string(), c.error);
  }
  EXPECT_TRUE(client.node("fast").received.empty());
  // A count of 0 means the whole prompt, as 1 does.
  InferenceRequest whole = InferenceRequest::create("w", clock);
  whole.fragments = 0;
  const Answer answer = ask(whole);
  ASSERT_NE(answer.response(), nullptr) << describe(answer);
  EXPECT_EQ(answer.response()->output, "fast:w");
}

// One request is with a node that hangs and the other is still queued. Both callers must hear
// about the shutdown without waiting for the node, while the loop itself stays until the
// outstanding command has returned.
TEST_F(CoordinatorLoopTest, ShutdownCancelsQueuedAndInHandRequestsAtOnce) {
  KademliaShardDiscovery discovery = table(1);
  discovery.add_shard(announce("stuck", 0, 1, 5, 8192, clock));
  client.node("stuck").behaviour = Behaviour::Hang;
  CoordinatorLoopSettings settings = default_settings();
  // With room for a single request in flight, the second is certain to stay in the queue.
  settings.max_in_flight = 1;
  // The loop cannot end before the hanging command times out, so this limit also sets how long the
  // test takes.
  settings.node_timeout = 300ms;
  start(std::move(discovery), PipelineStrategy::default_strategy(), settings);

  auto in_hand = submit(InferenceRequest::create("a", clock));
  auto queued = submit(InferenceRequest::create("b", clock));
  // Waiting for the command to arrive fixes the starting point. A shutdown before that could find
  // both requests in the queue.
  ASSERT_TRUE(run_until([&] { return client.node("stuck").received.size() == 1; }));
  EXPECT_EQ(coordinator->request_queue()->lock([](auto& q) { return q.size(); }), 1u);

  EXPECT_TRUE(coordinator->shutdown());
  // The second call returns false because the shutdown is already under way.
  EXPECT_FALSE(coordinator->shutdown());
  // Answered before the command in hand has timed out; the loop ends once
  // that command has returned.
  ASSERT_TRUE(run_until([&] { return in_hand->arrived && queued->arrived; }));
  // The answers have arrived while the loop is still running, which shows that they did not wait
  // for the command.
  EXPECT_FALSE(loop_ended);
  for (const auto& answer : {in_hand, queued}) {
    ASSERT_NE(answer->error(), nullptr) << describe(*answer);
    EXPECT_EQ(answer->error()->to_string(), "Request cancelled");
  }
  ASSERT_TRUE(run_until([&] { return loop_ended; }));
  EXPECT_EQ(client.node("stuck").received.size(), 1u);  // nothing replayed
  EXPECT_EQ(state(), (CoordinatorState{CoordinatorState::Unavailable{"Shut down"}}));

  // Later requests are cancelled at once.
  const Answer late = ask(InferenceRequest::create("late", clock));
  ASSERT_NE(late.error(), nullptr) << describe(late);
  EXPECT_EQ(late.error()->to_string(), "Request cancelled");

  const CoordinatorStats s = stats();
  // The three are the one in hand, the queued one and the late one. Cancelled requests count as
  // failed, so the totals still add up after a shutdown.
  EXPECT_EQ(s.total_requests, 3u);
  EXPECT_EQ(s.failed_requests, 3u);
  EXPECT_EQ(s.successful_requests, 0u);
  EXPECT_TRUE(coordinator->active_requests()->snapshot().empty());
  EXPECT_EQ(coordinator->request_queue()->lock([](auto& q) { return q.size(); }), 0u);
}

// The model has two shards and just shard 0 is announced, so the pipeline stays incomplete and
// both requests wait.
TEST_F(CoordinatorLoopTest, ShutdownCancelsRequestsWaitingForShards) {
  KademliaShardDiscovery discovery = table(2);
  discovery.add_shard(announce("s0", 0, 2, 5, 8192, clock));
  start(std::move(discovery), PipelineStrategy{PipelineStrategy::WaitAndRetry{30, 5}});
  auto first = submit(InferenceRequest::create("a", clock));
  auto second = submit(InferenceRequest::create("b", clock));
  // Requests waiting for a shard count as in flight. Checking that both have got that far makes
  // sure the shutdown meets them in the wait and not in the queue.
  ASSERT_TRUE(run_until([&] {
    return state() == CoordinatorState{CoordinatorState::WaitingForShards{{1}}} &&
           loop->requests_in_flight() == 2;
  }));
  coordinator->shutdown();
  ASSERT_TRUE(run_until([&] { return first->arrived && second->arrived && loop_ended; }));
  for (const auto& answer : {first, second}) {
    ASSERT_NE(answer->error(), nullptr) << describe(*answer);
    EXPECT_EQ(answer->error()->to_string(), "Request cancelled");
  }
  EXPECT_TRUE(client.node("s0").received.empty());
  // Being cancelled during the wait is kept apart from running out of waiting time.
  EXPECT_EQ(stats().timed_out_requests, 0u);
}

TEST_F(CoordinatorLoopTest, StateFollowsTheTableAndStatsAverageTheLatency) {
  // A coordinator without a running loop reports the initial state. The loop is what moves it on,
  // here to unavailable because the table is empty.
  EXPECT_EQ(PipelineCoordinator::create(table(1)).state()->snapshot(),
            CoordinatorState::initializing());
  start(table(1), PipelineStrategy{PipelineStrategy::SingleNodeFallback{4096}});
  ASSERT_TRUE(run_until([&] {
    return state() == CoordinatorState{CoordinatorState::Unavailable{"No shard nodes discovered"}};
  }));

  const Answer none = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(none.error(), nullptr) << describe(none);
  EXPECT_EQ(none.error()->to_string(),
            "No fallback available: no node has 4096 MiB free, and shards [0] are missing");
  // The failed request replaces the general reason in the state with its own error text, so the
  // state tells what was last missing.
  EXPECT_EQ(state(), (CoordinatorState{CoordinatorState::Unavailable{none.error()->to_string()}}));

  // The node joins after the start and holds shard 0 of 1, so it completes the pipeline and the
  // next request brings the state back to ready.
  add_node(announce("n", 0, 1, 5, 8192, clock));
  // The node takes 10 ms on the loop's clock with the first request and
  // 30 ms with the second.
  std::chrono::milliseconds takes = 10ms;
  // The callback advances the manual clock while the command is being handled, so the latencies
  // are exact and do not depend on the speed of the machine. It holds a reference to takes, which
  // must outlive the requests.
  client.node("n").on_command = [&](const Command&) {
    clock.advance(takes);
    takes = 30ms;
  };
  const Answer first = ask(InferenceRequest::create("q", clock));
  ASSERT_NE(first.response(), nullptr) << describe(first);
  EXPECT_EQ(state(), ready());
  EXPECT_DOUBLE_EQ(first.response()->total_latency_ms, 10.0);
  EXPECT_DOUBLE_EQ(first.response()->shard_latencies.at(0).latency_ms, 10.0);
  ASSERT_NE(ask(InferenceRequest::create("r", clock)).response(), nullptr);

  const CoordinatorStats s = stats();
  EXPECT_EQ(s.total_requests, 3u);
  EXPECT_EQ(s.successful_requests, 2u);
  EXPECT_EQ(s.failed_requests, 1u);
  // The average covers the two answered requests, (10 + 30) / 2 = 20. Counting the failed one as
  // zero would give about 13.3.
  EXPECT_DOUBLE_EQ(s.avg_latency_ms, 20.0);
  EXPECT_DOUBLE_EQ(loop->node_health().find("n")->avg_response_time, 20.0);
}

}  // namespace
}  // namespace corvane::coordinator_test
