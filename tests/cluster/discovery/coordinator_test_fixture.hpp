#pragma once
// What the coordinator loop's tests share: shard nodes simulated in-process
// behind a NodeClient (nodes that answer, fail, time out, answer with an
// error, or die after a number of answers), a launcher that only records,
// and a harness that runs one loop on an io_context with a test clock.
// Every wait is bounded: the io_context is run until a condition holds or
// five seconds of real time have passed.

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large test coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/discovery/coordinator_loop.hpp"

namespace corvane::coordinator_test {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kStartSeconds = 1'700'000'000;

// An announcement of `shard_id` of a `total_shards`-shard model "tiny". A
// lower latency ranks a node higher when everything else is equal.
inline ShardAnnouncement announce(std::string peer_id, std::uint32_t shard_id,
                                  std::uint32_t total_shards, double latency_ms,
                                  std::uint64_t free_mb, const Clock& clock) {
  ShardAnnouncement a;
  a.peer_id = std::move(peer_id);
  a.shard_id = shard_id;
  a.total_shards = total_shards;
  a.layer_start = shard_id * 8;
  a.layer_end = shard_id * 8 + 8;
  a.num_layers = 8;
  a.has_embeddings = shard_id == 0;
  a.has_output = shard_id + 1 == total_shards;
  a.model_name = "tiny";
  a.timestamp = clock.unix_seconds();
  a.quantization = QuantizationType::FP16;
  a.model_params_billions = 7.0f;
  a.capabilities.cpu_cores = 8;
  a.capabilities.memory_total_mb = 16384;
  a.capabilities.memory_available_mb = free_mb;
  a.capabilities.latency_ms = latency_ms;
  a.capabilities.reputation = 1.0;
  a.capabilities.max_concurrent = 4;
  return a;
}

struct FakeNode {
  enum class Behaviour {
    Answer,       // answers after `delay`
    Fail,         // the connection fails at once
    Hang,         // never answers: the send times out
    ErrorAnswer,  // answers with status "error"
  };
  Behaviour behaviour = Behaviour::Answer;
  std::chrono::milliseconds delay{0};
  // Gone after this many answers: the commands it holds then and every
  // later one fail.
  std::optional<int> dies_after;
  // Runs when the node loads a shard (e.g. to announce it).
  std::function<void(std::uint32_t shard_id)> on_load;
  // Runs when a command arrives, before anything else.
  std::function<void(const Command&)> on_command;

  std::vector<Command> received;
  std::vector<std::chrono::milliseconds> timeouts;
  int answered = 0;
  int in_hand = 0;
  int most_in_hand = 0;
  bool dead = false;
};

class FakeNodeClient final : public NodeClient {
 public:
  FakeNode& node(const std::string& peer_id) { return nodes_[peer_id]; }

  int total_answered() const {
    int total = 0;
    for (const auto& [peer, node] : nodes_) total += node.answered;
    return total;
  }

  p2p::Task<p2p::Result<CommandResponse>> send(std::string peer_id, Command command,
                                               std::chrono::milliseconds timeout) override {
    // A node the test did not set up answers plainly.
    FakeNode& node = nodes_[peer_id];
    node.received.push_back(command);
    node.timeouts.push_back(timeout);
    if (node.on_command) node.on_command(command);
    if (node.dead) co_return p2p::make_error("connection closed");
    switch (node.behaviour) {
      case FakeNode::Behaviour::Fail:
        co_return p2p::make_error("connection reset by peer");
      case FakeNode::Behaviour::Hang:
        co_await p2p::sleep_for(timeout);
        co_return p2p::make_error("request timed out");
      case FakeNode::Behaviour::ErrorAnswer:
        co_return CommandResponse::failure(command.command, command.request_id, peer_id,
                                           command.from, "Model file not found for tiny");
      case FakeNode::Behaviour::Answer:
        break;
    }
    node.most_in_hand = std::max(node.most_in_hand, ++node.in_hand);
    if (node.delay > 0ms) co_await p2p::sleep_for(node.delay);
    --node.in_hand;
    if (node.dead) co_return p2p::make_error("connection closed");
    ++node.answered;
    if (node.dies_after && node.answered >= *node.dies_after) node.dead = true;
    co_return answer(node, peer_id, command);
  }

 private:
  static CommandResponse answer(FakeNode& node, const std::string& peer_id,
                                const Command& command) {
    const json::object_t& p = command.params;
    if (command.command == "LOAD_SHARD") {
      const auto shard_id = p.at("shard_id").get<std::uint32_t>();
      if (node.on_load) node.on_load(shard_id);
      return CommandResponse::success(
          command.command, command.request_id, peer_id, command.from,
          {{"shard_id", shard_id}, {"path", "shard.gguf"}, {"loaded", true}, {"serving", true}});
    }
    if (p.at("task_type") == "llama_fragment") {
      return CommandResponse::success(command.command, command.request_id, peer_id, command.from,
                                      {{"job_id", p.at("job_id")},
                                       {"fragment_id", p.at("fragment_id")},
                                       {"fragment_index", p.at("fragment_index")},
                                       {"output", p.at("input_data")},
                                       {"tokens_generated", 2},
                                       {"processing_time_ms", 1.5}});
    }
    return CommandResponse::success(
        command.command, command.request_id, peer_id, command.from,
        {{"output", peer_id + ":" + p.at("input_data").get<std::string>()},
         {"tokens_used", 3},
         {"model", p.at("model_name")},
         {"latency_ms", 1.0}});
  }

  std::map<std::string, FakeNode> nodes_;
};

class FakeLauncher final : public ShardNodeLauncher {
 public:
  struct Start {
    std::uint32_t shard_id = 0;
    std::uint32_t port = 0;
    std::int64_t process_id = 0;
  };

  p2p::Result<std::int64_t> start(const NodeSpawner& spawner, std::uint32_t shard_id,
                                  std::uint32_t port) override {
    if (refuse) return p2p::make_error("program not found: " + spawner.program);
    starts.push_back(Start{shard_id, port, next_process_id});
    return next_process_id++;
  }
  bool has_exited(std::int64_t process_id) override { return exited.count(process_id) != 0; }
  void stop(std::int64_t process_id) override { stopped.push_back(process_id); }

  bool refuse = false;
  std::vector<Start> starts;
  std::set<std::int64_t> exited;
  std::vector<std::int64_t> stopped;
  std::int64_t next_process_id = 100;
};

// An answer as the caller sees it: whether the channel yielded at all, and
// what.
struct Answer {
  bool arrived = false;
  std::optional<PipelineOutcome> value;

  const InferenceResponse* response() const {
    return value ? std::get_if<InferenceResponse>(&*value) : nullptr;
  }
  const PipelineError* error() const {
    return value ? std::get_if<PipelineError>(&*value) : nullptr;
  }
};

inline std::string describe(const Answer& answer) {
  if (!answer.arrived) return "no answer yet";
  if (!answer.value) return "channel closed without an answer";
  if (const auto* e = answer.error()) return "error: " + e->to_string();
  return "response: " + answer.response()->output;
}

class LoopHarness : public ::testing::Test {
 protected:
  LoopHarness() { clock.set_unix_seconds(kStartSeconds); }

  ~LoopHarness() override {
    if (loop && !loop_ended) {
      coordinator->shutdown();
      EXPECT_TRUE(run_until([&] { return loop_ended; })) << "the loop did not end";
    }
  }

  KademliaShardDiscovery table(std::uint32_t expected_shards) {
    return KademliaShardDiscovery::with_expected_shards("test", expected_shards, clock);
  }

  CoordinatorLoopSettings default_settings() {
    CoordinatorLoopSettings s;
    s.local_peer_id = "me";
    s.node_timeout = 50ms;
    s.poll_interval = 5ms;
    s.down_period = 60s;
    s.clock = &clock;
    s.launcher = &launcher;
    return s;
  }

  // Starts the loop over `discovery` with `strategy`.
  void start(KademliaShardDiscovery discovery, PipelineStrategy strategy,
             std::optional<CoordinatorLoopSettings> settings = std::nullopt,
             std::optional<NodeSpawner> spawner = std::nullopt) {
    coordinator.emplace(PipelineCoordinator::create(std::move(discovery)));
    coordinator->set_strategy(std::move(strategy));
    if (spawner)
      coordinator.emplace(std::move(*coordinator).with_node_spawner(std::move(*spawner)));
    loop.emplace(*coordinator, client, io.get_executor(),
                 settings ? *settings : default_settings());
    asio::co_spawn(io, loop->run(), [this](std::exception_ptr error) {
      loop_ended = true;
      if (error) std::rethrow_exception(error);
    });
  }

  std::shared_ptr<Answer> submit(InferenceRequest request) {
    auto answer = std::make_shared<Answer>();
    asio::co_spawn(
        io,
        [receiver = loop->submit(std::move(request)), answer]() mutable -> asio::awaitable<void> {
          answer->value = co_await receiver.receive();
          answer->arrived = true;
        },
        asio::detached);
    return answer;
  }

  // Runs the io_context until `done` holds; false after five seconds.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }

  // Submits one request and waits for its answer.
  Answer ask(InferenceRequest request) {
    std::shared_ptr<Answer> answer = submit(std::move(request));
    EXPECT_TRUE(run_until([&] { return answer->arrived; })) << "no answer within 5 s";
    return *answer;
  }

  CoordinatorState state() const { return coordinator->state()->snapshot(); }
  CoordinatorStats stats() const { return coordinator->stats()->snapshot(); }

  void add_node(ShardAnnouncement announcement) {
    coordinator->discovery()->write(
        [&](KademliaShardDiscovery& d) { d.add_shard(std::move(announcement)); });
    loop->notify_discovery_changed();
  }

  TestClock clock;
  asio::io_context io;
  FakeNodeClient client;
  FakeLauncher launcher;
  std::optional<PipelineCoordinator> coordinator;
  std::optional<CoordinatorLoop> loop;
  bool loop_ended = false;
};

inline CoordinatorState ready() { return CoordinatorState{CoordinatorState::Ready{}}; }

}  // namespace corvane::coordinator_test
