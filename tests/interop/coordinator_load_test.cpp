// The coordinator's processing loop under load against real shard nodes: a
// `server` and three `shard_listener` nodes of the 3-shard model "tiny" on
// 127.0.0.1, each answering alike through the fake llama-cli ("reply"). The
// coordinator runs in the test process over a swarm of its own (the
// dialer's behaviour, Kademlia as a client), learns the nodes by asking
// each one GET_CAPABILITIES at its address, and serves 1,000 requests with
// 32 in flight. Halfway through one node is killed with SIGKILL: the
// requests it held are replayed on the other two, and every request is
// answered once, with the reply to its own prompt.

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/discovery/coordinator_loop.hpp"
#include "cluster/discovery/holder_answer.hpp"
#include "cluster/discovery/json_node_client.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/roles/dialer.hpp"
#include "cluster/test_support.hpp"
#include "interop_support.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using CoordinatorSwarm = p2p::ComposedSwarm<dialer::Behaviour>;

constexpr const char* kCluster = "coordinator-load";
// Relative to each node's working directory.
constexpr const char* kModelPath = "m/model.gguf";
constexpr std::size_t kRequests = 1000;
constexpr std::size_t kInFlight = 32;
constexpr std::size_t kKillAfter = 500;
// A command to a node that stopped answering gives up after this long; the
// QUIC connection to a killed node would only close after its 10 s idle
// time-out. A fake run takes milliseconds, so a live node is never near it.
constexpr auto kNodeTimeout = 4s;
constexpr auto kStartLimit = 30s;
// For all 1,000 requests, the stall of the killed node's included.
constexpr auto kLoadLimit = 120s;

std::string shard_listener_path() { return std::string(CORVANE_BINARY_DIR) + "/shard_listener"; }
std::string fake_llama_cli_path() { return std::string(CORVANE_BINARY_DIR) + "/tests/fake_llama_cli"; }

std::string value_after(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line) return {};
  const auto at = line->find(prefix);
  return at == std::string::npos ? std::string() : line->substr(at + prefix.size());
}

// What a node answers to `prompt`: the fake llama-cli's "reply" mode
// replies with the prompt in capitals, and the node keeps what follows the
// prompt's echo.
std::string reply_to(const std::string& prompt) {
  std::string shout = prompt;
  for (char& c : shout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "reply to " + shout;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A shard node in a working directory of its own, holding its shard file
// and the model file that makes the fake llama-cli reply to every prompt.
// The shell reports its pid and then becomes the node, so that the pid is
// the node's own and the node's standard error joins its standard output.
// Under load a node prints several lines per command: once it has started,
// a thread reads its output so that it never blocks on a full pipe.
class LoadNode {
 public:
  LoadNode(const fs::path& dir, int shard, const std::string& server_address) : shard_(shard) {
    write_file(dir / "shards" / ("shard-" + std::to_string(shard) + ".gguf"),
               "GGUF" + std::string(64, static_cast<char>('a' + shard)));
    write_file(dir / kModelPath, "reply\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "echo \"[TEST] pid $$\"; exec \"$0\" \"$@\" 2>&1", "env", "-u",
                                 "LLAMA_SHARD_ID", "LLAMA_CPP_CLI=" + fake_llama_cli_path(), shard_listener_path(),
                                 "--bootstrap", server_address, "--cluster", kCluster, "--total-shards", "3",
                                 "--total-layers", "30", "--model-name", "tiny", "--refresh-interval", "5",
                                 "--shards-dir", "shards", "--shard-id", std::to_string(shard)},
        dir.string());
    const std::string pid = value_after(process_->wait_for_line("[TEST] pid ", 10s), "[TEST] pid ");
    if (!pid.empty()) pid_ = static_cast<pid_t>(std::stol(pid));
    peer_id_ = value_after(process_->wait_for_line("Local peer id: ", 10s), "Local peer id: ");
    const std::string quic =
        value_after(process_->wait_for_line("[SHARD] Listening on /ip4/127.0.0.1/udp/", 10s), "[SHARD] Listening on ");
    if (!quic.empty() && !peer_id_.empty()) quic_address_ = quic + "/p2p/" + peer_id_;
  }
  ~LoadNode() { stop_draining(); }
  LoadNode(const LoadNode&) = delete;
  LoadNode& operator=(const LoadNode&) = delete;

  bool started() const { return pid_ > 0 && !quic_address_.empty(); }
  // Whether the node has its shard and has joined the network.
  bool announced(std::chrono::milliseconds limit) {
    return process_->wait_for_line("[SHARD] ✓ Announced shard " + std::to_string(shard_), limit).has_value();
  }

  void start_draining() {
    drainer_ = std::thread([this] {
      while (!stop_.load()) {
        // read_line gives nothing before its deadline only at the end of
        // the output.
        const auto deadline = SteadyClock::now() + 200ms;
        if (!process_->read_line(200ms) && SteadyClock::now() < deadline) return;
      }
    });
  }
  void stop_draining() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
  }

  bool kill_now() const { return pid_ > 0 && ::kill(pid_, SIGKILL) == 0; }

  // The node's last lines; only once draining has stopped.
  std::string tail(std::size_t count = 30) const {
    std::string text;
    const auto& lines = process_->lines();
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
      text += lines[i] + "\n";
    }
    return text;
  }

  const std::string& peer_id() const { return peer_id_; }
  const std::string& quic_address() const { return quic_address_; }

 private:
  int shard_;
  std::unique_ptr<ChildProcess> process_;
  pid_t pid_ = -1;
  std::string peer_id_;
  std::string quic_address_;
  std::thread drainer_;
  std::atomic<bool> stop_{false};
};

// One command the loop sent, as the node client saw it end.
struct Attempt {
  std::string peer;
  bool answered = false;  // the node's answer came back, whatever it said
};

// The node client the loop is given: the JSON client, with every command
// it carries recorded by request id, so that the test can tell where each
// request went and which were sent again.
class RecordingClient : public NodeClient {
 public:
  explicit RecordingClient(NodeClient& inner) : inner_(inner) {}

  p2p::Task<p2p::Result<CommandResponse>> send(std::string peer_id, Command command,
                                               std::chrono::milliseconds timeout) override {
    const std::string request_id = command.request_id;
    p2p::Result<CommandResponse> reply = co_await inner_.send(peer_id, std::move(command), timeout);
    attempts_[request_id].push_back(Attempt{peer_id, reply.ok()});
    co_return reply;
  }

  const std::map<std::string, std::vector<Attempt>>& attempts() const { return attempts_; }

 private:
  NodeClient& inner_;
  std::map<std::string, std::vector<Attempt>> attempts_;
};

// The coordinator of the test: a swarm with the dialer's behaviour, the
// JSON node client fed with its events, and the coordinator's loop, all on
// an io_context that the test runs on its own thread until a condition
// holds or a deadline passes.
class TestCoordinator {
 public:
  explicit TestCoordinator(CoordinatorLoopSettings settings)
      : key_(p2p::KeyPair::generate_ed25519()), local_(p2p::PeerId::from_public_key(key_.public_key())) {
    auto transport = create_quic_transport(strand_, key_);
    if (auto* error = std::get_if<TransportError>(&transport)) {
      ADD_FAILURE() << "no QUIC transport: " << error->to_string();
      return;
    }
    swarm_ = std::make_unique<CoordinatorSwarm>(strand_, std::move(std::get<p2p::TransportPtr>(transport)), key_,
                                                std::make_unique<dialer::Behaviour>(local_));
    swarm_->behaviour().kademlia.set_mode(p2p::kad::Mode::Client);
    // QUIC dials from a socket of our own.
    if (auto listening = swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !listening) {
      ADD_FAILURE() << "cannot listen: " << listening.error_message();
      return;
    }
    client_.emplace(swarm_->behaviour().request_response, local_.to_base58(), strand_);
    recorder_.emplace(*client_);
    coordinator_.emplace(PipelineCoordinator::create(KademliaShardDiscovery(kCluster)));
    settings.local_peer_id = local_.to_base58();
    loop_.emplace(*coordinator_, *recorder_, strand_, settings);
    asio::co_spawn(strand_, pump(), [this](std::exception_ptr) { pump_ended_ = true; });
    asio::co_spawn(strand_, loop_->run(), [this](std::exception_ptr) { loop_ended_ = true; });
  }

  ~TestCoordinator() {
    if (!loop_) return;
    coordinator_->shutdown();
    run_until([this] { return loop_ended_; }, 15s);
    client_->close("the test is over");
    swarm_->close();
    run_until([this] { return pump_ended_ && swarm_->swarm().running_tasks() == 0; }, 10s);
  }
  TestCoordinator(const TestCoordinator&) = delete;
  TestCoordinator& operator=(const TestCoordinator&) = delete;

  bool ready() const { return loop_.has_value(); }

  // Runs the io_context until `done` holds; false when `deadline` passed
  // first.
  bool run_until(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    while (!done()) {
      if (SteadyClock::now() >= deadline) return false;
      io_.run_one_until(deadline);
    }
    return true;
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return run_until(done, SteadyClock::now() + limit);
  }

  // Dials the node at `address`, asks it for its announcement and feeds it
  // into the table; the error when that fails.
  std::optional<std::string> learn(const std::string& address) {
    auto outcome = std::make_shared<Learning>();
    asio::co_spawn(strand_, learn_task(address, outcome), [outcome, address](std::exception_ptr failure) {
      if (failure) outcome->error = "learning " + address + " threw";
      outcome->done = true;
    });
    if (!run_until([&] { return outcome->done; }, 30s)) return "no announcement within 30 s from " + address;
    return outcome->error;
  }

  p2p::Executor executor() const { return strand_; }
  CoordinatorLoop& loop() { return *loop_; }
  PipelineCoordinator& coordinator() { return *coordinator_; }
  const JsonNodeClient& client() const { return *client_; }
  const RecordingClient& recorder() const { return *recorder_; }

 private:
  p2p::Task<void> pump() {
    while (auto event = co_await swarm_->next_event()) {
      const auto* inner = std::get_if<CoordinatorSwarm::BehaviourEvent>(&*event);
      if (!inner) continue;
      if (const auto* json = std::get_if<dialer::Behaviour::Json::Event>(inner)) client_->handle(*json);
    }
  }

  struct Learning {
    bool done = false;
    std::optional<std::string> error;
  };

  p2p::Task<void> learn_task(std::string address, std::shared_ptr<Learning> outcome) {
    std::optional<std::string>& error = outcome->error;
    auto parsed = p2p::Multiaddr::parse(address);
    if (!parsed) {
      error = "not an address: " + address;
      co_return;
    }
    p2p::Result<p2p::PeerId> peer = co_await swarm_->swarm().dial(*parsed);
    if (!peer) {
      error = "cannot dial " + address + ": " + peer.error_message();
      co_return;
    }
    swarm_->behaviour().request_response.add_address(*peer, *parsed);
    const std::string holder = peer->to_base58();
    p2p::Result<CommandResponse> answer =
        co_await client_->send(holder, Command::create("GET_CAPABILITIES", local_.to_base58(), holder), 10s);
    if (!answer) {
      error = holder + " did not tell its announcement: " + answer.error_message();
      co_return;
    }
    p2p::Result<std::string> text = answer->to_json();
    if (!text) {
      error = text.error_message();
      co_return;
    }
    auto record = coordinator_->discovery()->read([&](const KademliaShardDiscovery& table) {
      return holder_announcement(JsonMessage::create(holder, std::move(*text)), holder, std::nullopt, table);
    });
    if (!record) {
      error = "no announcement from " + holder + ": " + record.error_message();
      co_return;
    }
    const bool taken = coordinator_->discovery()->write(
        [&](KademliaShardDiscovery& table) { return table.process_shard_record(*record).has_value(); });
    if (!taken) error = "the table refused the announcement of " + holder;
    loop_->notify_discovery_changed();
  }

  // Declared first so that it goes last: everything below runs on it.
  asio::io_context io_;
  p2p::Executor strand_ = asio::make_strand(io_);
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  p2p::KeyPair key_;
  p2p::PeerId local_;
  std::unique_ptr<CoordinatorSwarm> swarm_;
  std::optional<JsonNodeClient> client_;
  std::optional<RecordingClient> recorder_;
  std::optional<PipelineCoordinator> coordinator_;
  std::optional<CoordinatorLoop> loop_;
  bool pump_ended_ = false;
  bool loop_ended_ = false;
};

// The load: requests submitted so that `in_flight` are always waiting for
// their answer, each answer kept by the index of its request.
struct LoadRun {
  std::vector<InferenceRequest> requests;
  // Per request: how many times its receiver gave something, and what.
  std::vector<int> deliveries;
  std::vector<std::optional<PipelineOutcome>> outcomes;
  std::size_t submitted = 0;
  std::size_t answered = 0;
};

p2p::Task<void> await_answer(std::shared_ptr<LoadRun> run, CoordinatorLoop& loop, std::size_t index,
                             OneShotReceiver<PipelineOutcome> receiver);

// Submits the next request, if any is left.
void submit_next(const std::shared_ptr<LoadRun>& run, CoordinatorLoop& loop, const p2p::Executor& executor) {
  if (run->submitted == run->requests.size()) return;
  const std::size_t index = run->submitted++;
  asio::co_spawn(executor, await_answer(run, loop, index, loop.submit(run->requests[index])), asio::detached);
}

p2p::Task<void> await_answer(std::shared_ptr<LoadRun> run, CoordinatorLoop& loop, std::size_t index,
                             OneShotReceiver<PipelineOutcome> receiver) {
  std::optional<PipelineOutcome> outcome = co_await receiver.receive();
  ++run->deliveries[index];
  run->outcomes[index] = std::move(outcome);
  ++run->answered;
  submit_next(run, loop, co_await asio::this_coro::executor);
}

class CoordinatorLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    ASSERT_FALSE(server_.address.empty()) << "the server did not start";
    for (int shard = 0; shard < 3; ++shard) {
      nodes_.push_back(std::make_unique<LoadNode>(root_.path() / ("node-" + std::to_string(shard)), shard,
                                                  server_.address));
      ASSERT_TRUE(nodes_.back()->started()) << "node " << shard << " did not start:\n" << nodes_.back()->tail();
    }
    for (auto& node : nodes_) {
      ASSERT_TRUE(node->announced(kStartLimit)) << node->tail();
      node->start_draining();
    }
  }

  void TearDown() override {
    for (auto& node : nodes_) node->stop_draining();
  }

  LoadNode* node_of(const std::string& peer_id) {
    for (auto& node : nodes_) {
      if (node->peer_id() == peer_id) return node.get();
    }
    return nullptr;
  }

  std::string node_tails() {
    std::string text;
    for (auto& node : nodes_) {
      node->stop_draining();
      text += "--- " + node->peer_id() + "\n" + node->tail();
    }
    return text;
  }

  TempDir root_;
  RunningServer server_;
  std::vector<std::unique_ptr<LoadNode>> nodes_;
};

TEST_F(CoordinatorLoadTest, AThousandRequestsAreEachAnsweredOnceWhileANodeIsKilledMidway) {
  CoordinatorLoopSettings settings;
  settings.max_in_flight = kInFlight;
  settings.node_timeout = kNodeTimeout;
  // The killed node stays down for the rest of the test.
  settings.down_period = 10min;
  TestCoordinator coordinator(settings);
  ASSERT_TRUE(coordinator.ready());
  for (auto& node : nodes_) {
    const std::optional<std::string> error = coordinator.learn(node->quic_address());
    ASSERT_FALSE(error.has_value()) << *error;
  }
  ASSERT_TRUE(coordinator.coordinator().discovery()->read(
      [](const KademliaShardDiscovery& table) { return table.is_pipeline_complete(); }));

  auto run = std::make_shared<LoadRun>();
  std::map<std::string, std::size_t> index_of_id;
  for (std::size_t i = 0; i < kRequests; ++i) {
    InferenceRequest request = InferenceRequest::create("load request " + std::to_string(i));
    request.model_name = "tiny";
    request.model_path = kModelPath;
    index_of_id[request.request_id] = i;
    run->requests.push_back(std::move(request));
  }
  ASSERT_EQ(index_of_id.size(), kRequests) << "request ids repeat";
  run->deliveries.assign(kRequests, 0);
  run->outcomes.resize(kRequests);

  const auto started = SteadyClock::now();
  for (std::size_t i = 0; i < kInFlight; ++i) submit_next(run, coordinator.loop(), coordinator.executor());

  // Halfway, the node with the most of our requests in hand is killed.
  const auto deadline = started + kLoadLimit;
  ASSERT_TRUE(coordinator.run_until([&] { return run->answered >= kKillAfter; }, deadline))
      << run->answered << " answered\n"
      << node_tails();
  LoadNode* victim = nullptr;
  std::uint32_t victim_in_flight = 0;
  for (auto& node : nodes_) {
    const std::uint32_t held = coordinator.loop().node_health().in_flight(node->peer_id());
    if (victim == nullptr || held > victim_in_flight) {
      victim = node.get();
      victim_in_flight = held;
    }
  }
  ASSERT_GT(victim_in_flight, 0u) << "no node had a request in hand when one was to be killed";
  ASSERT_TRUE(victim->kill_now());
  const std::string killed = victim->peer_id();

  ASSERT_TRUE(coordinator.run_until([&] { return run->answered == kRequests; }, deadline))
      << run->answered << " of " << kRequests << " answered\n"
      << node_tails();

  // Every request was answered once, with the reply to its own prompt.
  std::set<std::string> answered_ids;
  std::map<std::string, std::size_t> served_by;
  for (std::size_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(run->deliveries[i], 1);
    ASSERT_TRUE(run->outcomes[i].has_value()) << "the request was dropped unanswered";
    const auto* response = std::get_if<InferenceResponse>(&*run->outcomes[i]);
    ASSERT_NE(response, nullptr) << std::get<PipelineError>(*run->outcomes[i]).to_string();
    EXPECT_EQ(response->request_id, run->requests[i].request_id);
    EXPECT_EQ(response->output, reply_to(run->requests[i].prompt));
    EXPECT_TRUE(answered_ids.insert(response->request_id).second) << "answered twice: " << response->request_id;
    ASSERT_EQ(response->shard_latencies.size(), 1u);
    ++served_by[response->shard_latencies[0].peer_id];
  }
  // The two nodes left served what the killed one could not.
  for (auto& node : nodes_) {
    if (node->peer_id() != killed) {
      EXPECT_GT(served_by[node->peer_id()], 0u) << node->peer_id();
    }
  }

  // The requests the killed node held and did not answer (an answer it
  // sent just before it died may still arrive) were sent again, to another
  // node, and answered from there; no request was sent more than three
  // times.
  std::size_t replayed = 0;
  for (const auto& [request_id, attempts] : coordinator.recorder().attempts()) {
    SCOPED_TRACE(request_id);
    ASSERT_TRUE(index_of_id.contains(request_id));
    ASSERT_FALSE(attempts.empty());
    EXPECT_LE(attempts.size(), static_cast<std::size_t>(settings.max_attempts));
    const bool lost_at_killed = std::any_of(attempts.begin(), attempts.end(), [&](const Attempt& a) {
      return a.peer == killed && !a.answered;
    });
    if (!lost_at_killed) continue;
    ++replayed;
    EXPECT_GE(attempts.size(), 2u);
    EXPECT_TRUE(attempts.back().answered);
    EXPECT_NE(attempts.back().peer, killed);
    const auto& response = std::get<InferenceResponse>(*run->outcomes[index_of_id[request_id]]);
    EXPECT_EQ(response.shard_latencies[0].peer_id, attempts.back().peer);
  }
  EXPECT_GT(replayed, 0u) << "no request was replayed after the node was killed";
  EXPECT_EQ(coordinator.recorder().attempts().size(), kRequests);
  EXPECT_TRUE(coordinator.loop().node_health().is_down(killed));

  const CoordinatorStats stats = coordinator.coordinator().stats()->read([](const CoordinatorStats& s) { return s; });
  EXPECT_EQ(stats.total_requests, kRequests);
  EXPECT_EQ(stats.successful_requests, kRequests);
  EXPECT_EQ(stats.failed_requests, 0u);
  EXPECT_EQ(coordinator.loop().requests_in_flight(), 0u);
  EXPECT_EQ(coordinator.client().in_flight(), 0u);
  std::printf("[ LOAD     ] %zu requests in %.1f s; node %s killed with %u in hand, %zu replayed\n", kRequests,
              std::chrono::duration<double>(SteadyClock::now() - started).count(), killed.c_str(), victim_in_flight,
              replayed);
}

}  // namespace
}  // namespace corvane::testing
