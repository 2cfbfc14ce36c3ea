// The coordinator's processing loop against running shard nodes: a `server`
// bootstrap node and three `shard_listener` nodes of a 3-shard model on
// 127.0.0.1, each in a temporary directory of its own (removed at the end),
// running the fake llama-cli in its "reply" mode (no sleep). The coordinator
// runs in this process over a swarm of its own (the dialer's behaviour), has
// learnt the nodes by asking each GET_CAPABILITIES at its address, and keeps
// its connections to them (warmed up before anything is measured).
// Prints:
//  1. coordinator cost per request: requests sent one at a time through
//     CoordinatorLoop, each from submit() to its answer, minus the time the
//     fake llama-cli run took as the serving node measured it (the node
//     reports its run's time in the answer, "latency_ms"); split into the
//     loop's own part and the network and node part; and, as a cross-check,
//     the same number of runs of the fake started directly from here;
//  2. requests per second with K requests in flight over N requests.
// Every wait is bounded; nothing here asserts a timing.
//
//   coordinator_bench [--requests N] [--in-flight K] [--warmup W] [--direct-runs D]
//                     [--server PATH] [--shard-listener PATH] [--fake-llama-cli PATH] [--work-dir DIR]

// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/discovery/coordinator_loop.hpp"
#include "cluster/discovery/holder_answer.hpp"
#include "cluster/discovery/json_node_client.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/roles/dialer.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "support/bench_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::bench;
using CoordinatorSwarm = p2p::ComposedSwarm<dialer::Behaviour>;

constexpr const char* kCluster = "coordinator-bench";
// Relative to each node's working directory.
constexpr const char* kModelPath = "m/model.gguf";

// How long a batch of `count` requests may take at most.
SteadyClock::time_point batch_deadline(std::size_t count) {
  // One second per request on top of a fixed minute, so the limit grows with the batch: 1000
  // requests get 1060 s, and an empty batch still gets 60 s. It only stops a hung run and plays no
  // part in the figures.
  return SteadyClock::now() + 60s + std::chrono::seconds(static_cast<std::int64_t>(count));
}

// CPU time of the calling thread alone. The coordinator's io_context is run by this same thread,
// so a difference of two readings around a batch covers the coordinator's handlers, but neither
// the time spent blocked waiting for the network nor anything the node processes use.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

void print_figure(const char* what, const std::vector<double>& ms) {
  std::printf("  %-58s p50 %8.3f ms   p99 %8.3f ms   mean %8.3f ms\n", what, percentile(ms, 50), percentile(ms, 99),
              mean(ms));
}

struct Programs {
  std::string server;
  std::string shard_listener;
  std::string fake_llama_cli;
};

struct Node {
  std::unique_ptr<Child> process;
  std::string peer_id;
  std::string quic_address;  // with /p2p/<peer id>
};

// The server, then three nodes (shard 0, 1, 2), each announced.
std::pair<std::unique_ptr<Child>, std::vector<Node>> start_cluster(const Programs& programs, const fs::path& work) {
  // One deadline is shared by every wait in this function, so the whole cluster has 60 s to come
  // up, not 60 s per line waited for.
  const auto deadline = SteadyClock::now() + 60s;
  fs::create_directories(work / "server");
  // Port 0 lets the system pick a free port, so the real address has to be read back from the
  // server's own output before any node can be pointed at it.
  auto server = std::make_unique<Child>("server", programs.server,
                                        std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"},
                                        work / "server", environment_with({}, {}));
  auto id = server->after_prefix("Local peer id: ", deadline);
  auto listening = server->after_prefix("[SERVER] Listening on ", deadline);
  if (!id || !listening) throw server->failure("no peer id and listen address in time");
  const std::string server_address = *listening + "/p2p/" + *id;

  std::vector<Node> nodes;
  for (int shard = 0; shard < 3; ++shard) {
    const fs::path dir = work / ("node-" + std::to_string(shard));
    // Each shard file differs in its content: shard 1 gets "GGUF" followed by 64 times 'b', 68
    // bytes in all. The directory must be filled before the node starts, as the node is given it
    // by a relative path.
    write_file(dir / "shards" / ("shard-" + std::to_string(shard) + ".gguf"),
               "GGUF" + std::string(64, static_cast<char>('a' + shard)));
    write_file(dir / kModelPath, "reply\n");
    Node node;
    node.process = std::make_unique<Child>(
        "node-" + std::to_string(shard), programs.shard_listener,
        std::vector<std::string>{"--bootstrap", server_address, "--cluster", kCluster, "--total-shards", "3",
                                 "--total-layers", "30", "--model-name", "tiny", "--refresh-interval", "10",
                                 "--shards-dir", "shards", "--shard-id", std::to_string(shard)},
        dir, environment_with({{"LLAMA_CPP_CLI", programs.fake_llama_cli}}, {"LLAMA_SHARD_ID"}));
    nodes.push_back(std::move(node));
  }
  // A second loop, so that all three processes are already starting while the first one is waited
  // for. Waiting inside the loop above would start them one after another.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    auto peer = node.process->after_prefix("Local peer id: ", deadline);
    auto quic = node.process->after_prefix("[SHARD] Listening on /ip4/127.0.0.1/udp/", deadline);
    if (!peer || !quic) throw node.process->failure("no peer id and QUIC address in time");
    node.peer_id = *peer;
    // The text read back begins at the port, because the prefix searched for ends in "/udp/". The
    // fixed part is put in front again and the peer id appended, which gives a full address to
    // dial.
    node.quic_address = "/ip4/127.0.0.1/udp/" + *quic + "/p2p/" + *peer;
    if (!node.process->after_prefix("[SHARD] ✓ Announced shard " + std::to_string(i), deadline)) {
      throw node.process->failure("the shard was not announced in time");
    }
  }
  // The caller takes ownership of every process object and has to hold them for as long as the
  // cluster is needed.
  return {std::move(server), std::move(nodes)};
}

// One command the loop sent, as the node client saw it end.
struct Send {
  std::string peer;
  double send_ms = 0;                    // inside NodeClient::send
  // Empty when the command failed, or when the answer had no result or no numeric "latency_ms" in
  // it. Such a request can't be split into run time and cost.
  std::optional<double> llama_ms;        // the node's own time for its llama-cli run
  bool answered = false;
};

// The node client the loop is given: the JSON client, with the time each
// command took and the run time the node reported recorded by request id.
class TimingClient : public NodeClient {
 public:
  // Keeps a reference only, so the wrapped client has to outlive this one.
  explicit TimingClient(NodeClient& inner) : inner_(inner) {}

  p2p::Task<p2p::Result<CommandResponse>> send(std::string peer_id, Command command,
                                               std::chrono::milliseconds timeout) override {
    // Copied out first, since the command is moved into the inner client below and its id is still
    // needed once the answer is back.
    const std::string request_id = command.request_id;
    const auto started = SteadyClock::now();
    p2p::Result<CommandResponse> reply = co_await inner_.send(peer_id, std::move(command), timeout);
    // Recorded for failures as well, with `answered` false, so that a failed attempt counts as a
    // send when the caller looks for requests that were sent more than once.
    Send record{peer_id, ms_of(SteadyClock::now() - started), std::nullopt, reply.ok()};
    if (reply && reply->result) {
      const auto it = reply->result->find("latency_ms");
      if (it != reply->result->end() && it->second.is_number()) record.llama_ms = it->second.get<double>();
    }
    // A command sent again for the same request lands in the same list, so the length of the list
    // is the number of attempts. No lock is needed: the sends run on the coordinator's strand, and
    // the lists are read on the one thread that runs it, between batches.
    sends_[request_id].push_back(std::move(record));
    co_return reply;
  }

  // Looking up an unknown id inserts an empty list, which is why this isn't const. Empty lists add
  // nothing to total_sends().
  const std::vector<Send>& sends_of(const std::string& request_id) { return sends_[request_id]; }
  std::size_t total_sends() const {
    std::size_t n = 0;
    for (const auto& [id, list] : sends_) n += list.size();
    return n;
  }

 private:
  NodeClient& inner_;
  std::map<std::string, std::vector<Send>> sends_;
};

// The coordinator: a swarm with the dialer's behaviour, the JSON node
// client fed with its events, and the loop, on an io_context that runs on
// this thread until a condition holds or a deadline passes.
class BenchCoordinator {
 public:
  // Builds from the bottom up, because each part refers to the one before: the client needs the
  // swarm's behaviour, the timing wrapper needs the client, and the loop needs both the
  // coordinator and the wrapper. The two coroutines spawned at the end make progress only while
  // run_until() runs the io_context.
  explicit BenchCoordinator(std::size_t max_in_flight)
      : key_(p2p::KeyPair::generate_ed25519()), local_(p2p::PeerId::from_public_key(key_.public_key())) {
    auto transport = create_quic_transport(strand_, key_);
    if (auto* error = std::get_if<TransportError>(&transport)) throw Failure("no QUIC transport: " + error->to_string());
    swarm_ = std::make_unique<CoordinatorSwarm>(strand_, std::move(std::get<p2p::TransportPtr>(transport)), key_,
                                                std::make_unique<dialer::Behaviour>(local_));
    swarm_->behaviour().kademlia.set_mode(p2p::kad::Mode::Client);
    if (auto listening = swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !listening) {
      throw Failure("cannot listen: " + listening.error_message());
    }
    client_.emplace(swarm_->behaviour().request_response, local_.to_base58(), strand_);
    timing_.emplace(*client_);
    coordinator_.emplace(PipelineCoordinator::create(KademliaShardDiscovery(kCluster)));
    CoordinatorLoopSettings settings;
    settings.local_peer_id = local_.to_base58();
    settings.max_in_flight = max_in_flight;
    settings.node_timeout = 30s;
    loop_.emplace(*coordinator_, *timing_, strand_, settings);
    // The completion handlers set their flag whether the coroutine returned or threw, and drop the
    // exception. The destructor waits on these flags, so an ending by exception must set them too.
    asio::co_spawn(strand_, pump(), [this](std::exception_ptr) { pump_ended_ = true; });
    asio::co_spawn(strand_, loop_->run(), [this](std::exception_ptr) { loop_ended_ = true; });
  }

  // The order matters. The loop is told to stop and waited for while the client and swarm still
  // work, since commands in flight need the pump to deliver their answers. Only then are these
  // closed, which ends the pump. The 40 s exceed the 30 s node timeout, so that a command nobody
  // answers can still time out first.
  ~BenchCoordinator() {
    coordinator_->shutdown();
    run_until([this] { return loop_ended_; }, SteadyClock::now() + 40s);
    client_->close("the bench is over");
    swarm_->close();
    run_until([this] { return pump_ended_ && swarm_->swarm().running_tasks() == 0; }, SteadyClock::now() + 10s);
  }
  BenchCoordinator(const BenchCoordinator&) = delete;
  BenchCoordinator& operator=(const BenchCoordinator&) = delete;

  // Runs one handler at a time and tests the condition again after each, so it returns soon after
  // the condition turns true. The condition is tested before the deadline: a batch that has just
  // finished counts as done even if time has run out by then.
  bool run_until(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    while (!done()) {
      if (SteadyClock::now() >= deadline) return false;
      io_.run_one_until(deadline);
    }
    return true;
  }

  // Dials the node, asks it for its announcement and feeds it into the table.
  void learn(const std::string& address) {
    // Shared with the coroutine instead of living on this stack frame: when the wait below times
    // out this function throws, but the coroutine is still alive and writes to both later, at the
    // latest while the destructor runs the io_context.
    auto error = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(strand_, learn_task(address, error), [error, done](std::exception_ptr failure) {
      if (failure) *error = "the question threw";
      *done = true;
    });
    if (!run_until([&] { return *done; }, SteadyClock::now() + 30s)) throw Failure("no announcement from " + address);
    if (*error) throw Failure(**error);
  }

  bool pipeline_complete() const {
    return coordinator_->discovery()->read([](const KademliaShardDiscovery& t) { return t.is_pipeline_complete(); });
  }

  p2p::Executor executor() const { return strand_; }
  CoordinatorLoop& loop() { return *loop_; }
  TimingClient& timing() { return *timing_; }
  // Returns a copy, so a reading taken before a batch keeps its values and can be subtracted from
  // one taken afterwards.
  CoordinatorStats stats() const { return coordinator_->stats()->read([](const CoordinatorStats& s) { return s; }); }

 private:
  // Has to keep running for as long as commands are sent, because the client learns of answers
  // only through the events handed to it here. Events of other kinds are taken off the swarm and
  // dropped. It ends when the swarm yields no further event.
  p2p::Task<void> pump() {
    while (auto event = co_await swarm_->next_event()) {
      const auto* inner = std::get_if<CoordinatorSwarm::BehaviourEvent>(&*event);
      if (!inner) continue;
      if (const auto* json = std::get_if<dialer::Behaviour::Json::Event>(inner)) client_->handle(*json);
    }
  }

  // Reports every failure it foresees through `error` and returns early, leaving the table as it
  // was; learn() turns the text into an exception. The address is taken by value because the
  // coroutine may outlive the caller's string.
  p2p::Task<void> learn_task(std::string address, std::shared_ptr<std::optional<std::string>> error) {
    auto parsed = p2p::Multiaddr::parse(address);
    if (!parsed) {
      *error = "not an address: " + address;
      co_return;
    }
    p2p::Result<p2p::PeerId> peer = co_await swarm_->swarm().dial(*parsed);
    if (!peer) {
      *error = "cannot dial " + address + ": " + peer.error_message();
      co_return;
    }
    // Tells the request protocol where the peer is, under the id that the dial returned.
    swarm_->behaviour().request_response.add_address(*peer, *parsed);
    const std::string holder = peer->to_base58();
    p2p::Result<CommandResponse> answer =
        co_await client_->send(holder, Command::create("GET_CAPABILITIES", local_.to_base58(), holder), 10s);
    if (!answer) {
      *error = holder + " did not tell its announcement: " + answer.error_message();
      co_return;
    }
    // The answer is turned back into JSON text because holder_announcement() takes a message as
    // its input, not a parsed response.
    p2p::Result<std::string> text = answer->to_json();
    if (!text) {
      *error = text.error_message();
      co_return;
    }
    // The record is worked out under read access and stored in a separate write, so nothing is
    // written when the answer holds no usable announcement.
    auto record = coordinator_->discovery()->read([&](const KademliaShardDiscovery& table) {
      return holder_announcement(JsonMessage::create(holder, std::move(*text)), holder, std::nullopt, table);
    });
    if (!record) {
      *error = "no announcement from " + holder + ": " + record.error_message();
      co_return;
    }
    coordinator_->discovery()->write([&](KademliaShardDiscovery& table) { table.process_shard_record(*record); });
    // Comes after the write, so that a loop woken by it finds the new shard in the table.
    loop_->notify_discovery_changed();
  }

  // Declaration order is part of the design: members are destroyed in reverse, so the loop goes
  // before the clients and the coordinator it refers to, these before the swarm, and the
  // io_context last of all.
  asio::io_context io_;
  p2p::Executor strand_ = asio::make_strand(io_);
  // Keeps the io_context from stopping when it briefly has nothing to do. Once stopped,
  // run_one_until() would return at once and run_until() would spin until its deadline.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // Must stay ahead of local_, whose initialiser derives the peer id from this key.
  p2p::KeyPair key_;
  p2p::PeerId local_;
  std::unique_ptr<CoordinatorSwarm> swarm_;
  std::optional<JsonNodeClient> client_;
  std::optional<TimingClient> timing_;
  std::optional<PipelineCoordinator> coordinator_;
  std::optional<CoordinatorLoop> loop_;
  bool pump_ended_ = false;
  bool loop_ended_ = false;
};

// One request's way through the loop.
struct Timed {
  InferenceRequest request;
  double end_to_end_ms = 0;  // submit() to the answer in hand
  // Empty until the answer arrives, and still empty afterwards if the loop dropped the request
  // without one.
  std::optional<PipelineOutcome> outcome;
};

InferenceRequest make_request(const std::string& prompt) {
  InferenceRequest request = InferenceRequest::create(prompt);
  request.model_name = "tiny";
  request.model_path = kModelPath;
  return request;
}

// A batch of requests kept `in_flight` at a time (1: one after another).
class Batch {
 public:
  // Builds every request up front, so that neither the measured time nor the CPU reading includes
  // making them. The vector doesn't change size afterwards, so an index into it stays valid for
  // the whole run.
  Batch(BenchCoordinator& coordinator, const std::string& label, std::size_t count, std::size_t in_flight)
      : coordinator_(coordinator), state_(std::make_shared<State>()), in_flight_(in_flight) {
    for (std::size_t i = 0; i < count; ++i) {
      Timed t;
      t.request = make_request(label + " " + std::to_string(i));
      state_->timed.push_back(std::move(t));
    }
  }

  // Runs the batch; throws when it does not end by `deadline`.
  void run(SteadyClock::time_point deadline) {
    started_ = SteadyClock::now();
    // Primes the window; from here each answer submits the next request. With 5 requests and 2 in
    // flight, two start here, the first three answers start one each, and the last two start none.
    // A window wider than the batch does no harm, as the surplus calls return at once. The
    // counters aren't reset, so a batch can be run only once.
    for (std::size_t i = 0; i < in_flight_; ++i) submit_next(state_, coordinator_.loop(), coordinator_.executor());
    if (!coordinator_.run_until([&] { return state_->answered == state_->timed.size(); }, deadline)) {
      throw Failure(std::to_string(state_->answered) + " of " + std::to_string(state_->timed.size()) +
                    " requests answered in time");
    }
    ended_ = SteadyClock::now();
  }

  const std::vector<Timed>& timed() const { return state_->timed; }
  double seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }

 private:
  // Held by shared_ptr because the coroutines still waiting for an answer outlive the Batch when
  // run() throws at its deadline. The requests in flight are `submitted` minus `answered`.
  struct State {
    std::vector<Timed> timed;
    std::size_t submitted = 0;
    std::size_t answered = 0;
  };

  static void submit_next(const std::shared_ptr<State>& state, CoordinatorLoop& loop, const p2p::Executor& ex) {
    if (state->submitted == state->timed.size()) return;
    const std::size_t index = state->submitted++;
    // Read before submit() is called, so that the time a request spends queued in the loop is part
    // of its end-to-end time.
    const auto sent = SteadyClock::now();
    // submit() is evaluated here as an argument, so the request is handed to the loop at once and
    // not when the coroutine first gets to run.
    asio::co_spawn(ex, await_answer(state, loop, index, sent, loop.submit(state->timed[index].request)),
                   asio::detached);
  }

  static p2p::Task<void> await_answer(std::shared_ptr<State> state, CoordinatorLoop& loop, std::size_t index,
                                      SteadyClock::time_point sent, OneShotReceiver<PipelineOutcome> receiver) {
    std::optional<PipelineOutcome> outcome = co_await receiver.receive();
    Timed& t = state->timed[index];
    // Taken first thing after the answer is in hand, before the outcome is moved and the next
    // request submitted, so that neither is charged to this request.
    t.end_to_end_ms = ms_of(SteadyClock::now() - sent);
    t.outcome = std::move(outcome);
    ++state->answered;
    submit_next(state, loop, co_await asio::this_coro::executor);
  }

  BenchCoordinator& coordinator_;
  std::shared_ptr<State> state_;
  std::size_t in_flight_;
  SteadyClock::time_point started_, ended_;
};

std::size_t failures_in(const Batch& batch, std::string* first) {
  std::size_t failed = 0;
  for (const Timed& t : batch.timed()) {
    const auto* error = t.outcome ? std::get_if<PipelineError>(&*t.outcome) : nullptr;
    if (t.outcome && error == nullptr) continue;
    // Only the first failure's text is kept, and only if the caller passed somewhere to put it. A
    // request without an outcome counts as failed as well.
    if (failed++ == 0 && first) *first = error ? error->to_string() : "dropped unanswered";
  }
  return failed;
}

// Runs the fake llama-cli from here as a node does: the prompt on its
// standard input, its output read to the end; the time from start to exit.
double direct_run_ms(const std::string& program, const fs::path& model, const std::string& prompt) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends; dup2 clears the flag on
  // descriptors 0 and 1. If the child held a copy of in[1], its standard input would never reach
  // the end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw Failure("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{program, "-m", model.string()};
  std::vector<char*> argv = pointers(args);
  const auto started = SteadyClock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // After the spawn the child has its own copies of its two ends. Closing ours is what lets the
  // read loop below see end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error code itself and needn't set errno, so `rc` is what goes to
  // strerror.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw Failure("cannot start " + program + ": " + std::strerror(rc));
  }
  const std::string input = prompt + "\n";
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char buffer[4096];
  // The output is discarded; reading to the end keeps the child from blocking on a full pipe and
  // makes the measured time cover its whole output.
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_of(SteadyClock::now() - started);
}

void part_sequential(BenchCoordinator& coordinator, const Programs& programs, const fs::path& work,
                     std::size_t requests, std::size_t direct_runs) {
  std::printf("\n(1) coordinator cost per request: %zu requests one at a time through CoordinatorLoop\n", requests);
  Batch batch(coordinator, "sequential request", requests, 1);
  const double cpu_before = thread_cpu_ms();
  batch.run(batch_deadline(requests));
  const double cpu_ms = thread_cpu_ms() - cpu_before;
  std::string first_failure;
  if (const std::size_t failed = failures_in(batch, &first_failure)) {
    std::printf("  note: %zu requests failed; the first: %s\n", failed, first_failure.c_str());
  }

  // All five get an entry for the same requests, so that they describe one population.
  std::vector<double> end_to_end, llama, cost, in_loop, network_and_node;
  std::size_t resent = 0, unreported = 0;
  for (const Timed& t : batch.timed()) {
    if (!t.outcome || !std::holds_alternative<InferenceResponse>(*t.outcome)) continue;
    const std::vector<Send>& sends = coordinator.timing().sends_of(t.request.request_id);
    // A request sent more than once would mix two runs: left out.
    if (sends.size() != 1) {
      ++resent;
      continue;
    }
    if (!sends[0].llama_ms) {
      ++unreported;
      continue;
    }
    end_to_end.push_back(t.end_to_end_ms);
    llama.push_back(*sends[0].llama_ms);
    // For a request of 12 ms end to end, 11.5 ms inside send and 10 ms of llama-cli, the cost is 2
    // ms: 0.5 ms in the loop and 1.5 ms for network and node. The two parts add up for each
    // request, but their printed percentiles needn't.
    cost.push_back(t.end_to_end_ms - *sends[0].llama_ms);
    in_loop.push_back(t.end_to_end_ms - sends[0].send_ms);
    network_and_node.push_back(sends[0].send_ms - *sends[0].llama_ms);
  }
  if (resent + unreported > 0) {
    std::printf("  note: left out %zu requests sent more than once and %zu whose node reported no run time\n", resent,
                unreported);
  }
  print_figure("end to end (submit() to the answer in hand)", end_to_end);
  print_figure("llama-cli run, as the serving node timed it", llama);
  print_figure("COORDINATOR COST = end to end - the node's llama-cli time", cost);
  print_figure("  of which in the loop (end to end - NodeClient::send)", in_loop);
  print_figure("  of which network and node (send - llama-cli time)", network_and_node);
  const double p50 = percentile(cost, 50);
  // Compares the unrounded value: 2.0004 ms prints as 2.000 and still counts as not met.
  std::printf("  target: p50 of the coordinator cost <= 2 ms: %s (%.3f ms)\n", p50 <= 2.0 ? "met" : "NOT met", p50);
  std::printf("  coordinator thread CPU: %.3f ms per request\n", cpu_ms / static_cast<double>(requests));
  std::printf(
      "  how: each request's own end-to-end time less the run time its node measured around the llama-cli\n"
      "  process (start to exit, output read), taken from the answer's \"latency_ms\"; what is left is the\n"
      "  coordinator's queue, routing and answer, both ways over QUIC, and the node's command handling.\n");

  if (direct_runs > 0) {
    const fs::path model = work / "direct-model.gguf";
    write_file(model, "reply\n");
    std::vector<double> direct;
    for (std::size_t i = 0; i < direct_runs; ++i) {
      direct.push_back(direct_run_ms(programs.fake_llama_cli, model, "direct run " + std::to_string(i)));
    }
    std::printf("  cross-check: %zu runs of the fake llama-cli started directly from here:\n", direct_runs);
    print_figure("direct run (start to exit)", direct);
    // A difference of two medians, since a direct run has no request it belongs to: 12.5 ms end to
    // end against 10.4 ms direct gives 2.1 ms.
    std::printf("  %-58s p50 %8.3f ms\n", "end to end - direct run", percentile(end_to_end, 50) - percentile(direct, 50));
  }
}

void part_throughput(BenchCoordinator& coordinator, std::size_t requests, std::size_t in_flight) {
  std::printf("\n(2) throughput: %zu requests, %zu in flight\n", requests, in_flight);
  // The client's records and the coordinator's counters run on from the warm-up and the first
  // part, so both are read here and subtracted below.
  const std::size_t sends_before = coordinator.timing().total_sends();
  const CoordinatorStats before = coordinator.stats();
  Batch batch(coordinator, "concurrent request", requests, in_flight);
  const double cpu_before = thread_cpu_ms();
  batch.run(batch_deadline(requests));
  const double cpu_ms = thread_cpu_ms() - cpu_before;
  const CoordinatorStats after = coordinator.stats();

  std::string first_failure;
  const std::size_t failed = failures_in(batch, &first_failure);
  std::vector<double> latency;
  std::map<std::string, std::size_t> served_by;
  for (const Timed& t : batch.timed()) {
    const auto* response = t.outcome ? std::get_if<InferenceResponse>(&*t.outcome) : nullptr;
    if (!response) continue;
    latency.push_back(t.end_to_end_ms);
    // Counts the first entry only, so each response adds at most one to the table; a response
    // without entries isn't attributed to a node.
    if (!response->shard_latencies.empty()) ++served_by[response->shard_latencies.front().peer_id];
  }
  // The rate is over every request of the batch, failed ones included, from the first submit to
  // the last answer: 1000 requests in 4 s print as 250.0.
  std::printf("  %zu requests in %.3f s: %.1f requests/s\n", requests, batch.seconds(),
              static_cast<double>(requests) / batch.seconds());
  print_figure("end to end under load", latency);
  std::printf("  answered: %llu successful, %llu failed%s%s\n",
              static_cast<unsigned long long>(after.successful_requests - before.successful_requests),
              static_cast<unsigned long long>(after.failed_requests - before.failed_requests),
              failed ? "; the first failure: " : "", failed ? first_failure.c_str() : "");
  std::size_t sent_again = 0;
  for (const Timed& t : batch.timed()) {
    const std::size_t sends = coordinator.timing().sends_of(t.request.request_id).size();
    // The first send is the normal one, so a request sent three times adds two here.
    if (sends > 1) sent_again += sends - 1;
  }
  std::printf("  commands sent: %zu (%zu of them again, after a refusal or a failure)\n",
              coordinator.timing().total_sends() - sends_before, sent_again);
  std::printf("  coordinator thread CPU: %.3f ms per request\n", cpu_ms / static_cast<double>(requests));
  std::printf("  served by:");
  for (const auto& [peer, count] : served_by) std::printf("\n    %s: %zu", peer.c_str(), count);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults assume the bench sits one directory below the build root: from
  // build/bench/coordinator_bench the server path becomes build/server once the ".." is folded
  // away.
  const fs::path build = fs::path(argv[0]).parent_path() / "..";
  Programs programs{(build / "server").lexically_normal().string(),
                    (build / "shard_listener").lexically_normal().string(),
                    (build / "tests" / "fake_llama_cli").lexically_normal().string()};
  std::size_t requests = 1000, in_flight = 32, warmup = 100, direct_runs = 0;
  std::string work_dir = fs::temp_directory_path().string();
  CLI::App app{"Coordinator figures: cost per request and requests per second over running shard nodes",
               "coordinator_bench"};
  // At least one request, as the per-request figures divide by this number. The window below has
  // the same lower bound: with 0 in flight nothing would be submitted and the batch would wait for
  // its deadline.
  app.add_option("--requests", requests, "requests measured in each part")->capture_default_str()->check(
      CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
  app.add_option("--in-flight", in_flight, "requests in flight for the throughput figure")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
  app.add_option("--warmup", warmup, "requests sent before anything is measured")->capture_default_str();
  auto* direct_option =
      app.add_option("--direct-runs", direct_runs, "direct runs of the fake llama-cli (default: --requests)");
  app.add_option("--server", programs.server, "path of the server executable")->capture_default_str();
  app.add_option("--shard-listener", programs.shard_listener, "path of the shard_listener executable")
      ->capture_default_str();
  app.add_option("--fake-llama-cli", programs.fake_llama_cli, "path of the fake llama-cli")->capture_default_str();
  app.add_option("--work-dir", work_dir, "where the temporary directories go")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // Asks whether the option was given, not whether it is 0, so that an explicit "--direct-runs 0"
  // switches the cross-check off while leaving it out follows --requests.
  if (direct_option->count() == 0) direct_runs = requests;
  ::signal(SIGPIPE, SIG_IGN);
  // The programs start in directories of their own.
  for (std::string* path : {&programs.server, &programs.shard_listener, &programs.fake_llama_cli}) {
    *path = fs::absolute(*path).lexically_normal().string();
  }

  try {
    // Declared first so that it is destroyed last: the coordinator goes before the node and server
    // objects, and the directories they work in go after them.
    TempDir work(work_dir, "coordinator-bench");
    auto [server, nodes] = start_cluster(programs, work.path());
    std::printf("cluster: server and 3 shard nodes of a 3-shard model on 127.0.0.1, fake llama-cli \"reply\" (no sleep)\n");
    BenchCoordinator coordinator(in_flight);
    for (const Node& node : nodes) coordinator.learn(node.quic_address);
    // Checked before any request is sent, so that a missing shard shows up here as a clear error.
    if (!coordinator.pipeline_complete()) throw Failure("the pipeline is not complete after asking every node");

    // Warm-up: the connections (opened by the questions above) carry
    // commands one at a time and at full load before anything is timed.
    Batch one_by_one(coordinator, "warm-up request", warmup, 1);
    one_by_one.run(batch_deadline(warmup));
    Batch loaded(coordinator, "warm-up load request", 3 * in_flight, in_flight);
    loaded.run(batch_deadline(3 * in_flight));
    std::printf("warm-up: %zu requests one at a time, %zu with %zu in flight\n", warmup, 3 * in_flight, in_flight);

    part_sequential(coordinator, programs, work.path(), requests, direct_runs);
    part_throughput(coordinator, requests, in_flight);
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  return 0;
}
