// Load on a bootstrap node process from clients that behave like real peers,
// and what it costs the node: its CPU per connection, its memory per held
// connection, its idle CPU while it holds them, and its CPU per Kademlia
// request. The node is started here so that its CPU and memory can be read
// from /proc: our `server`, or a js-libp2p node in its place
// (tests/interop/js/bootstrap_peer.mjs) to compare with.
//
// Connections: N QUIC connections, C handshakes at a time or R arrivals per
// second; each waits for identify and one ping on that connection. The TLS
// certificate key is ECDSA P-256, as rust, go and js peers send. Without
// --fresh-identity the connections come from K client identities (one UDP
// socket each); with it every connection has an identity (and a socket) of
// its own, so the node checks a new certificate every time, as it does for
// real peers. Then all connections are held for S seconds with QUIC
// keep-alives and pings running, and the node's CPU over that window is its
// idle cost.
//
// Kademlia: one connection, then R FIND_NODE requests with F in flight, each
// on a new stream as rust and js peers send them. With --kad-peers P, P peers
// that listen and answer Kademlia connect first and stay, so that the node's
// routing table holds them and its answers carry closer peers.
//
// The client is ours (C++, in this process) or js-libp2p
// (tests/interop/js/load_peer.mjs, needs `npm ci` there and node on PATH).
//
//   server_connections_bench [--connections N] [--concurrency C | --rate R]
//       [--clients K | --fresh-identity] [--hold-seconds S] [--ping-interval P]
//       [--kad-requests R --kad-in-flight F --kad-peers P]
//       [--client cpp|js] [--server-kind server|js | --compare] [--server PATH]
//
//   e.g.  server_connections_bench --connections 500 --rate 40 --fresh-identity --hold-seconds 10 --compare
//         server_connections_bench --connections 10000 --rate 200 --fresh-identity --hold-seconds 30
//         server_connections_bench --connections 0 --kad-requests 3000 --kad-in-flight 16 --kad-peers 200 --client js --compare
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <unordered_map>

#include "libp2p/kad/config.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "support/bench_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::bench::Child;
using corvane::bench::Failure;
using corvane::bench::SteadyClock;
using corvane::bench::ProcStats;
using corvane::bench::read_proc;
using Json = nlohmann::json;

// Filled from the command line in main(), which also checks the ranges that the rest relies on,
// such as a ping interval above zero.
struct Options {
  int connections = 1000;
  int concurrency = 50;
  double rate = 0;  // arrivals per second; 0: `concurrency` at a time
  // Used only together with rate, where it caps the connections still being set up. Without a rate
  // the cap is concurrency.
  int max_in_flight = 1000;
  int clients = 20;
  bool fresh_identity = false;
  int hold_seconds = 0;
  int ping_interval = 15;  // rust-libp2p's default
  int kad_requests = 0;
  int kad_in_flight = 16;
  int kad_peers = 0;
  std::string client = "cpp";
  std::string server_kind = "server";
  bool compare = false;
  std::string server_path;
  // Set at build time from the source directory, so the js peers are found whatever the working
  // directory is. --js-dir replaces it.
  std::string js_dir = (fs::path(CORVANE_SOURCE_DIR) / "tests" / "interop" / "js").string();
  std::string node_path;
};

// ---------------------------------------------------------------- /proc


// ---------------------------------------------------------------- results

struct Latency {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// The empty case is handled first because max_element on an empty range gives an end iterator that
// must not be dereferenced. A run in which every attempt failed thus reports zeros.
Latency latency_of(const std::vector<double>& ms) {
  if (ms.empty()) return {};
  return {corvane::bench::percentile(ms, 50), corvane::bench::percentile(ms, 90), corvane::bench::percentile(ms, 99),
          *std::max_element(ms.begin(), ms.end())};
}

// The js client sends percentiles that are already computed, not single samples. A missing object,
// a count of 0 or a missing field gives zeros instead of an exception.
Latency latency_of(const Json& j) {
  if (!j.is_object() || j.value("count", 0) == 0) return {};
  return {j.value("p50", 0.0), j.value("p90", 0.0), j.value("p99", 0.0), j.value("max", 0.0)};
}

// What one run measured. Server figures come from /proc; the rest from the client.
struct RunResult {
  std::string server_kind;
  int attempted = 0;
  int failed = 0;
  double seconds = 0;
  Latency latency;
  double server_cpu_seconds = 0;  // from the first dial until the last connection was done
  long rss_before_kib = 0;
  // First read after the settling time, then replaced by the reading at the end of the hold window
  // if there is one.
  long rss_held_kib = 0;
  // Counted by the client side, as is held_after_hold, so a connection that only the node still
  // remembers is not in it.
  std::size_t held = 0;
  // The hold window.
  double hold_seconds = 0;
  double idle_cpu_seconds = 0;
  std::size_t held_after_hold = 0;
  // Kademlia.
  int kad_requests = 0;
  int kad_failed = 0;
  double kad_seconds = 0;
  double kad_server_cpu_seconds = 0;
  double kad_closer_peers = 0;
  int kad_peers = 0;  // peers connected to fill the node's routing table
  double kad_rest_cpu_per_second = 0;  // the node's CPU just before, with no request
  Latency kad_latency;
  std::string notes;

  int succeeded() const { return attempted - failed; }
  // The rate at which attempts were completed, failed ones included: 500 attempts in 12.5 s give
  // 40.0 even if ten of them failed.
  double per_second() const { return seconds > 0 ? attempted / seconds : 0; }
  // The CPU spent on failed attempts is shared out among the successful ones. The lower bound of 1
  // avoids a division by zero when none succeeded.
  double cpu_ms_per_connection() const { return 1000.0 * server_cpu_seconds / std::max(1, succeeded()); }
  // RSS growth from before the first dial until the connections were held. Growth from 30,000 to
  // 130,000 KiB with 1000 held gives 100.0 KiB each.
  double kib_per_connection() const {
    return static_cast<double>(rss_held_kib - rss_before_kib) / static_cast<double>(std::max<std::size_t>(1, held));
  }
  double idle_cpu_percent() const { return hold_seconds > 0 ? 100.0 * idle_cpu_seconds / hold_seconds : 0; }
  double kad_cpu_ms_per_request() const {
    return 1000.0 * kad_server_cpu_seconds / std::max(1, kad_requests - kad_failed);
  }
  // Takes off what the node would have used anyway in that time. With 3.0 s of CPU over 10 s, 0.05
  // s per second at rest and 2500 answered requests, it is (3.0 - 0.5) / 2500, or 1.0 ms. Noise in
  // the rest reading could push the difference below zero, so it is clamped.
  double kad_net_cpu_ms_per_request() const {
    return 1000.0 * std::max(0.0, kad_server_cpu_seconds - kad_rest_cpu_per_second * kad_seconds) /
           std::max(1, kad_requests - kad_failed);
  }
};

// ---------------------------------------------------------------- the node under load

struct ServerProcess {
  // Owns the node process. run_against() takes its pid for the /proc readings and stops it at the
  // end of the run.
  std::unique_ptr<Child> child;
  p2p::Multiaddr address;  // with /p2p/<id>
};

// Starts the node and waits until its output tells where it listens. One deadline of 60 s covers
// all lines that are waited for. A node that does not report or gives an unreadable address ends
// the run with an exception.
ServerProcess start_server(const std::string& kind, const Options& opt, const std::vector<std::string>& env) {
  const auto deadline = SteadyClock::now() + 60s;
  if (kind == "server") {
    // Port 0 makes the node pick a free port, so the address has to be read from its output. It
    // prints peer id and address separately, and they are joined here because the clients need the
    // /p2p/ part.
    auto child = std::make_unique<Child>("server", opt.server_path,
                                         std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"},
                                         fs::current_path(), env);
    auto peer = child->after_prefix("Local peer id: ", deadline);
    auto listening = child->after_prefix("[SERVER] Listening on ", deadline);
    if (!peer || !listening) throw child->failure("no listen address within 60 s");
    auto address = p2p::Multiaddr::parse(*listening + "/p2p/" + *peer);
    if (!address) throw child->failure("bad listen address " + *listening);
    return {std::move(child), *address};
  }
  auto child = std::make_unique<Child>("js node", opt.node_path,
                                       std::vector<std::string>{(fs::path(opt.js_dir) / "bootstrap_peer.mjs").string()},
                                       opt.js_dir, env);
  auto line = child->after_prefix("{\"event\":\"listening\"", deadline);
  if (!line) throw child->failure("no listen address within 60 s");
  // after_prefix returns only what follows the prefix, so the prefix is put back to make the line
  // whole JSON again.
  Json j = Json::parse("{\"event\":\"listening\"" + *line);
  auto address = p2p::Multiaddr::parse(j.at("addrs").at(0).get<std::string>());
  if (!address) throw child->failure("bad listen address");
  return {std::move(child), *address};
}

// ---------------------------------------------------------------- our client

struct ClientBehaviour {
  // The composed swarm's queue is not used: the parts' sinks are set directly.
  using Event = std::variant<std::monostate>;
  ClientBehaviour(const p2p::PeerId& local, std::chrono::seconds ping_interval, bool kad_server)
      : identify(p2p::identify::Config{.protocol_version = "bench/1.0.0"}),
        ping(p2p::ping::Config{.timeout = 20s, .interval = ping_interval}) {
    // Only the peers of Population get a Kademlia behaviour. The load clients run identify and
    // ping alone, and the Kademlia client writes its requests straight to streams.
    if (kad_server) {
      kademlia = std::make_unique<p2p::kad::Kademlia>(local, p2p::kad::MemoryStore(local));
      kademlia->set_mode(p2p::kad::Mode::Server);
      // The events are of no interest here, so they go to a sink that drops them.
      kademlia->set_event_sink([](p2p::kad::Event) {});
    }
  }
  // The pointers refer to members of this object, which must therefore stay at its address while
  // they are in use. ClientNode::create() puts it on the heap for the swarm.
  std::vector<p2p::NetworkBehaviour*> parts() {
    std::vector<p2p::NetworkBehaviour*> out{&identify, &ping};
    if (kademlia) out.push_back(kademlia.get());
    return out;
  }
  void set_event_sink(p2p::EventSink<Event>) {}
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  std::unique_ptr<p2p::kad::Kademlia> kademlia;
};
using ClientSwarm = p2p::ComposedSwarm<ClientBehaviour>;

// One client identity: its own key, certificate, UDP socket and swarm.
struct ClientNode {
  // What is known so far of a connection that connect() is waiting for. waiter points to a signal
  // in the frame of that coroutine, so the entry has to be erased before the coroutine returns.
  struct Pending {
    bool identified = false;
    bool pinged = false;
    std::optional<std::string> failure;
    p2p::AsyncSignal* waiter = nullptr;
  };

  p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
  std::unique_ptr<ClientSwarm> composed;
  std::unordered_map<p2p::ConnectionId, Pending> pending;
  // Points to a counter of the caller that all nodes of one run share. It must outlive the nodes,
  // since the swarm's sink increments it.
  std::size_t* closed_counter = nullptr;

  ClientNode() = default;
  ClientNode(const ClientNode&) = delete;
  ClientNode& operator=(const ClientNode&) = delete;
  ~ClientNode() {
    // composed is still null if create() gave up because the transport could not be made.
    // Otherwise the sinks hold a raw pointer to this object and have to be replaced before it goes
    // away.
    if (!composed) return;
    // The swarm may outlive this object until its tasks end.
    composed->behaviour().identify.set_event_sink([](p2p::identify::Event) {});
    composed->behaviour().ping.set_event_sink([](p2p::ping::Event) {});
    composed->swarm().set_event_sink([](p2p::SwarmEvent) {});
  }
  p2p::Swarm& swarm() { return composed->swarm(); }

  // A `kad_server` node also listens on 127.0.0.1 (its one socket) and
  // answers Kademlia, so that identify tells the node an address and the
  // protocol, and the node takes it into its routing table.
  static p2p::Result<std::unique_ptr<ClientNode>> create(const p2p::Executor& ex, std::chrono::seconds ping_interval,
                                                         std::size_t* closed_counter, bool kad_server = false) {
    // Allocated on the heap so that the address captured by the sinks below stays valid when the
    // owning pointer is moved into a vector.
    auto node = std::make_unique<ClientNode>();
    p2p::QuicConfig config;
    config.certificate_key = p2p::CertificateKeyType::EcdsaP256;
    auto transport = p2p::QuicTransport::create(ex, node->key, config);
    if (!transport) return transport.error();
    node->closed_counter = closed_counter;
    const p2p::PeerId local = p2p::PeerId::from_public_key(node->key.public_key());
    node->composed = std::make_unique<ClientSwarm>(ex, std::move(*transport), node->key,
                                                   std::make_unique<ClientBehaviour>(local, ping_interval, kad_server));
    if (kad_server) {
      auto listening = node->composed->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      if (!listening) return listening.error();
    }
    ClientNode* self = node.get();
    ClientBehaviour& behaviour = node->composed->behaviour();
    behaviour.identify.set_event_sink([self](p2p::identify::Event e) {
      // Identify and ping can arrive in either order. Each sets only its own flag, and connect()
      // succeeds once both are set.
      if (auto* r = std::get_if<p2p::identify::event::Received>(&e)) self->update(r->connection, [](Pending& p) { p.identified = true; });
      if (auto* r = std::get_if<p2p::identify::event::Error>(&e)) {
        std::string error = "identify: " + r->error;
        self->update(r->connection, [&](Pending& p) { p.failure = error; });
      }
    });
    behaviour.ping.set_event_sink([self](p2p::ping::Event e) {
      if (std::holds_alternative<std::chrono::microseconds>(e.result)) {
        self->update(e.connection, [](Pending& p) { p.pinged = true; });
      } else {
        self->update(e.connection, [](Pending& p) { p.failure = "ping failed"; });
      }
    });
    // The entry is created on ConnectionEstablished, which can come before connect() has resumed
    // from its dial. An identify or ping result that arrives in between is then kept and not lost.
    node->swarm().set_event_sink([self](p2p::SwarmEvent e) {
      // Every connection here is one of ours, waited for until connect() is done.
      if (auto* c = std::get_if<p2p::swarm_event::ConnectionEstablished>(&e)) self->pending.try_emplace(c->connection);
      if (auto* c = std::get_if<p2p::swarm_event::ConnectionClosed>(&e)) {
        ++*self->closed_counter;
        // A close while connect() is waiting becomes that attempt's failure with its cause. For a
        // connection that is already being held, update() finds no entry and just the counter
        // changes.
        std::string cause = "closed: " + c->cause.value_or("no cause");
        self->update(c->connection, [&](Pending& p) { p.failure = cause; });
      }
    });
    return node;
  }

  // Only connections that are being waited for are tracked; later events
  // (periodic pings) pass by.
  template <class F>
  void update(p2p::ConnectionId id, F change) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    // The change is made before the waiter is woken, because connect() looks at the flags again
    // after each wake-up. There may be no waiter yet, when an event comes before connect() has set
    // one.
    change(it->second);
    if (it->second.waiter) it->second.waiter->notify();
  }

  // Dials `target` and waits for identify and a ping on the new connection.
  p2p::Task<p2p::Result<void>> connect(const p2p::Multiaddr& target, SteadyClock::time_point deadline) {
    auto peer = co_await swarm().dial(target);
    if (!peer) co_return peer.error();
    auto connections = swarm().connections_to(*peer);
    if (connections.empty()) co_return p2p::Error{"the connection closed at once"};
    const p2p::ConnectionId id = connections.back().id;
    p2p::AsyncSignal signal(swarm().executor());
    // Finds the entry made by the event sink, with whatever it has already recorded, or makes an
    // empty one.
    Pending& p = pending[id];
    p.waiter = &signal;
    std::optional<std::string> failure;
    // The state is checked before each wait, so results that came before the signal existed count
    // as well. A failure is looked at first and wins even if both flags are set.
    while (true) {
      Pending& state = pending[id];
      if (state.failure) {
        failure = state.failure;
        break;
      }
      if (state.identified && state.pinged) break;
      if (!co_await signal.wait_until(deadline)) {
        failure = "no identify and ping within 30 s";
        break;
      }
    }
    // Must happen on every way out of the loop, since the entry points to the local signal. From
    // here on, periodic pings on this connection are ignored by update().
    pending.erase(id);
    if (failure) co_return p2p::Error{*failure};
    co_return p2p::Result<void>{};
  }
};

// Counts of failures by cause, the most frequent first.
std::string top_causes(const std::map<std::string, int>& causes) {
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [cause, n] : causes) sorted.emplace_back(n, cause);
  // Sorting in reverse puts the highest counts first. Seven times "ping failed" and three times
  // "no answer" give "7× ping failed; 3× no answer". At most three causes are listed, each cut to
  // 120 bytes.
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (std::size_t i = 0; i < sorted.size() && i < 3; ++i) {
    out += (out.empty() ? "" : "; ") + std::to_string(sorted[i].first) + "× " + sorted[i].second.substr(0, 120);
  }
  return out;
}

// Peers that stay connected to the node during a Kademlia run and fill its
// routing table, so that FIND_NODE answers carry closer peers. They run on a
// thread of their own, so that they keep answering (keep-alives, pings, the
// node's own Kademlia requests) whatever the client in front does.
class Population {
 public:
  // Blocks until every peer has either connected or failed. That wait is also what lets the
  // coroutine refer to the constructor's arguments and to the local promise.
  Population(int peers, const p2p::Multiaddr& target, int ping_interval) : ex_(asio::make_strand(io_)) {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    asio::co_spawn(ex_, [&, peers]() -> p2p::Task<void> {
      int next = 0, finished = 0;
      p2p::AsyncSignal done(ex_);
      auto worker = [&]() -> p2p::Task<void> {
        while (next < peers) {
          // The number is taken before the first co_await, so no two workers claim the same peer.
          // All of them run on one strand, which is why plain counters are enough.
          ++next;
          auto node = ClientNode::create(ex_, std::chrono::seconds(ping_interval), &closed_, true);
          if (!node) {
            ++failed_;
            continue;
          }
          nodes_.push_back(std::move(*node));
          // The node is already in nodes_ while it connects, and it stays there after a failure.
          // Nodes are released only with the whole population.
          auto outcome = co_await nodes_.back()->connect(target, SteadyClock::now() + 30s);
          if (outcome) {
            ++connected_;
          } else {
            ++failed_;
          }
        }
        ++finished;
        done.notify();
      };
      // At most 20 peers connect at a time. With 200 peers each worker goes on to the next as soon
      // as its last one is done, so a slow peer holds up just one worker.
      const int workers = std::max(1, std::min(peers, 20));
      for (int w = 0; w < workers; ++w) asio::co_spawn(ex_, worker(), asio::detached);
      while (finished < workers) co_await done.wait();
      ready.set_value();
    }, asio::detached);
    // Started after the coroutine has been queued. The work guard keeps run() from returning when
    // nothing is pending, so that the peers go on answering until the destructor.
    thread_ = std::thread([this] { io_.run(); });
    ready_future.wait();
  }
  // The swarms belong to the strand, so closing them is posted there and waited for. The pause
  // lets the thread send what the closing produced; only then is the context stopped and the
  // thread joined, after which the members can be destroyed.
  ~Population() {
    std::promise<void> closed;
    asio::post(ex_, [&] {
      for (auto& n : nodes_) n->swarm().close();
      closed.set_value();
    });
    closed.get_future().wait();
    std::this_thread::sleep_for(300ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;
  // Can be read from the caller's thread without a lock: the workers have finished changing the
  // counts before the constructor's wait ends.
  int connected() const { return connected_; }
  int failed() const { return failed_; }

 private:
  // The order of the members matters. They are destroyed from last to first, so the nodes go
  // before the executor and the context they run on.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  p2p::Executor ex_;
  std::vector<std::unique_ptr<ClientNode>> nodes_;
  std::size_t closed_ = 0;
  int connected_ = 0;
  int failed_ = 0;
  std::thread thread_;
};

// Everything on the client side, dialing, pings and counters, runs on the calling thread through
// io.run_for(). Whenever that is not being called, the connections are not served, so every wait
// in here has to keep running io.
RunResult run_cpp_connections(const Options& opt, const p2p::Multiaddr& target, pid_t server) {
  RunResult r;
  r.attempted = opt.connections;
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  std::size_t closed = 0;
  std::vector<std::unique_ptr<ClientNode>> nodes;
  if (!opt.fresh_identity) {
    // At least one identity is made even for --clients 0, because attempt() takes the index modulo
    // the number of nodes.
    for (int i = 0; i < std::max(1, opt.clients); ++i) {
      auto node = ClientNode::create(ex, std::chrono::seconds(opt.ping_interval), &closed);
      if (!node) throw Failure("client transport: " + node.error_message());
      nodes.push_back(std::move(*node));
    }
  } else {
    nodes.reserve(static_cast<std::size_t>(opt.connections));
  }

  std::vector<double> latencies;
  std::map<std::string, int> causes;
  int in_flight = 0, done = 0;
  p2p::AsyncSignal slot_free(ex);
  bool finished = false;

  auto attempt = [&](int index) -> p2p::Task<void> {
    // The clock starts before a fresh identity is created, so with --fresh-identity the latency
    // includes making the key, the certificate and the socket. The 30 s limit also counts from
    // here.
    const auto t0 = SteadyClock::now();
    ClientNode* node = nullptr;
    if (opt.fresh_identity) {
      auto created = ClientNode::create(ex, std::chrono::seconds(opt.ping_interval), &closed);
      if (created) {
        // The raw pointer stays good while other attempts add nodes, as the vector moves only the
        // owning pointers and not the nodes.
        nodes.push_back(std::move(*created));
        node = nodes.back().get();
      } else {
        ++causes["client transport: " + created.error_message()];
      }
    } else {
      // Attempts go round the identities in turn: with 20 clients, attempt 45 uses node 5.
      node = nodes[static_cast<std::size_t>(index) % nodes.size()].get();
    }
    if (node) {
      auto outcome = co_await node->connect(target, t0 + 30s);
      if (outcome) {
        latencies.push_back(corvane::bench::ms_of(SteadyClock::now() - t0));
      } else {
        ++causes[outcome.error_message()];
      }
    }
    // Reached on success and on failure alike. The spawning loop waits on in_flight and the end of
    // the run on done, so an attempt that skipped these lines would leave both waiting.
    ++done;
    --in_flight;
    slot_free.notify();
  };

  // Read after the shared identities were made and just before the first dial, so that the
  // difference covers the connections alone.
  const ProcStats before = read_proc(server);
  r.rss_before_kib = before.rss_kib;
  const auto started = SteadyClock::now();
  ProcStats at_done;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    asio::steady_timer pacer(ex);
    for (int i = 0; i < opt.connections; ++i) {
      if (opt.rate > 0) {
        // Due times are counted from the start and not from the previous arrival, so delays do not
        // add up. At 40 per second, attempt 100 is due after 2.5 s; if that moment has passed, the
        // timer completes at once.
        pacer.expires_at(started + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(i / opt.rate)));
        std::error_code ec;
        co_await pacer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // With a rate, a node that falls behind is not flooded without limit: arrivals wait once
      // max_in_flight attempts are open. The rate reached can then be lower than the one asked
      // for.
      const int limit = opt.rate > 0 ? opt.max_in_flight : std::max(1, opt.concurrency);
      while (in_flight >= limit) co_await slot_free.wait();
      // Counted here and not in attempt(), which may start running only later. Otherwise the loop
      // could pass the limit before the first attempt had counted itself.
      ++in_flight;
      asio::co_spawn(ex, attempt(i), asio::detached);
    }
    while (done < opt.connections) co_await slot_free.wait();
    r.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    // Read inside the coroutine, as soon as the last attempt is done, so that the settling time
    // below is not charged to the connections.
    at_done = read_proc(server);
    finished = true;
  }, asio::detached);
  const auto progress_every = 5s;
  auto next_progress = SteadyClock::now() + progress_every;
  while (!finished) {
    io.run_for(100ms);
    if (SteadyClock::now() >= next_progress) {
      // Each finished attempt leaves either a latency or a cause, so the failures so far are the
      // finished attempts minus the latencies: 120 done with 117 latencies are 3 failed.
      std::printf("  ... %d of %d done, %d in flight, %zu failed\n", done, opt.connections, in_flight,
                  static_cast<std::size_t>(done) - latencies.size());
      std::fflush(stdout);
      next_progress += progress_every;
    }
  }
  r.failed = opt.connections - static_cast<int>(latencies.size());
  r.latency = latency_of(latencies);
  r.server_cpu_seconds = at_done.cpu_seconds - before.cpu_seconds;
  r.notes = top_causes(causes);

  // Let the node settle, then read its memory; then the hold window.
  const auto settle_until = SteadyClock::now() + 2s;
  while (SteadyClock::now() < settle_until) io.run_for(100ms);
  for (auto& n : nodes) r.held += n->swarm().connection_count();
  // One reading serves two ends: its RSS is the memory while holding, and its CPU time is the
  // start of the hold window. The CPU used while settling falls in neither figure.
  const ProcStats hold_start = read_proc(server);
  r.rss_held_kib = hold_start.rss_kib;
  // The client's io keeps running through the window, so keep-alives and pings are part of what is
  // called idle cost. Connections are counted again at the end to show how many survived.
  if (opt.hold_seconds > 0) {
    const auto hold_began = SteadyClock::now();
    const auto hold_until = hold_began + std::chrono::seconds(opt.hold_seconds);
    while (SteadyClock::now() < hold_until) io.run_for(100ms);
    const ProcStats hold_end = read_proc(server);
    r.hold_seconds = std::chrono::duration<double>(SteadyClock::now() - hold_began).count();
    r.idle_cpu_seconds = hold_end.cpu_seconds - hold_start.cpu_seconds;
    r.rss_held_kib = hold_end.rss_kib;
    for (auto& n : nodes) r.held_after_hold += n->swarm().connection_count();
  }
  // The closes need a running context to be sent, hence the half second before io and the nodes
  // are destroyed.
  for (auto& n : nodes) n->swarm().close();
  io.run_for(500ms);
  return r;
}

// FIND_NODE for a random peer id (identity multihash of an Ed25519 key).
p2p::Bytes random_find_node(std::mt19937_64& rng) {
  p2p::kad::Message request;
  request.type = p2p::kad::MessageType::FindNode;
  request.key = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  // The fixed start and 32 random bytes make a key of 38 bytes. The cast keeps the low 8 bits of
  // each random number.
  for (int i = 0; i < 32; ++i) request.key.push_back(static_cast<std::uint8_t>(rng()));
  return p2p::kad::encode_message(request);
}

// Adds the Kademlia figures to a result that may already hold those of the connection part, and so
// appends to notes instead of replacing them.
void run_cpp_kad(const Options& opt, const p2p::Multiaddr& target, pid_t server, RunResult& r) {
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  std::size_t closed = 0;
  auto created = ClientNode::create(ex, std::chrono::seconds(opt.ping_interval), &closed);
  if (!created) throw Failure("client transport: " + created.error_message());
  ClientNode& node = **created;
  r.kad_requests = opt.kad_requests;
  std::vector<double> latencies;
  std::map<std::string, int> causes;
  std::size_t closer_total = 0;
  int next = 0, finished_workers = 0;
  bool finished = false;
  // A failed connect is carried out of the coroutine in this variable and thrown by the function
  // once its loop has ended.
  std::optional<std::string> setup_error;
  p2p::AsyncSignal all_done(ex);
  // The target must carry a /p2p/ part, as the streams are opened by peer id. start_server() adds
  // it for our server and takes the js node's address as that node reports it.
  const p2p::PeerId server_peer = *target.peer_id();

  // Each worker sends its requests one after another, so the number of workers is the number in
  // flight. Its own seed gives it other keys than its neighbours, and the same ones in every run.
  auto worker = [&](std::uint64_t seed) -> p2p::Task<void> {
    std::mt19937_64 rng(seed);
    while (next < opt.kad_requests) {
      ++next;
      // The measured time covers opening the stream, the request and the whole answer. Closing the
      // stream afterwards is in it too.
      const auto t0 = SteadyClock::now();
      std::optional<std::string> error;
      std::vector<std::string> protocols{p2p::kad::kProtocolName};
      auto stream = co_await node.swarm().open_stream(server_peer, std::move(protocols));
      if (!stream) {
        error = "open: " + stream.error_message();
      } else {
        const p2p::Bytes request = random_find_node(rng);
        auto written = co_await p2p::write_length_prefixed(**stream, request);
        if (!written) {
          error = "write: " + written.error_message();
        } else {
          auto frame = co_await p2p::read_length_prefixed(**stream, 16384);
          // A failed read and a stream that ended without a frame are different outcomes, the
          // second being a successful result with no value. They are reported as "read: ..." and
          // "no answer".
          if (!frame || !frame->has_value()) {
            error = frame ? std::string("no answer") : "read: " + frame.error_message();
          } else {
            auto answer = p2p::kad::decode_message(**frame, 16384);
            if (!answer || answer->type != p2p::kad::MessageType::FindNode) {
              error = "bad answer";
            } else {
              closer_total += answer->closer_peers.size();
            }
          }
        }
        (void)co_await (*stream)->close_write();
      }
      if (error) {
        ++causes[*error];
      } else {
        latencies.push_back(corvane::bench::ms_of(SteadyClock::now() - t0));
      }
    }
    // The last worker wakes the coroutine that waits for all. The number here is worked out as for
    // the spawning loop below, and the two must stay the same or the wake-up would not come at the
    // end.
    if (++finished_workers == std::max(1, std::min(opt.kad_in_flight, opt.kad_requests))) all_done.notify();
  };

  ProcStats before, after;
  SteadyClock::time_point started;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    auto connected = co_await node.connect(target, SteadyClock::now() + 30s);
    if (!connected) {
      setup_error = connected.error_message();
      finished = true;
      co_return;
    }
    // Gives the node time to finish the work that follows the handshake before its CPU time is
    // read for the first time.
    co_await p2p::sleep_for(500ms);
    before = read_proc(server);
    started = SteadyClock::now();
    const int workers = std::max(1, std::min(opt.kad_in_flight, opt.kad_requests));
    for (int w = 0; w < workers; ++w) asio::co_spawn(ex, worker(1000 + static_cast<std::uint64_t>(w)), asio::detached);
    while (finished_workers < workers) co_await all_done.wait();
    // Read at once after the last worker, before the connection is closed, so that the closing is
    // not part of the cost per request.
    after = read_proc(server);
    r.kad_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    finished = true;
  }, asio::detached);
  while (!finished) io.run_for(100ms);
  if (setup_error) throw Failure("Kademlia client could not connect: " + *setup_error);
  r.kad_failed = opt.kad_requests - static_cast<int>(latencies.size());
  r.kad_latency = latency_of(latencies);
  r.kad_server_cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  // The mean over answered requests alone: 57,000 closer peers in 3000 answers are 19.0 each.
  r.kad_closer_peers = latencies.empty() ? 0 : static_cast<double>(closer_total) / static_cast<double>(latencies.size());
  if (!causes.empty()) r.notes += (r.notes.empty() ? "" : "; ") + ("kad: " + top_causes(causes));
  node.swarm().close();
  io.run_for(300ms);
}

// ---------------------------------------------------------------- the js client

Json wait_json(Child& child, const std::string& event, SteadyClock::time_point deadline) {
  const std::string prefix = "{\"event\":\"" + event + "\"";
  auto rest = child.after_prefix(prefix, deadline);
  if (!rest) {
    // The deadline is now, so this does not wait any longer; it only looks whether the client had
    // reported an error, to word the failure accordingly.
    auto error = child.after_prefix("{\"event\":\"error\"", SteadyClock::now());
    throw child.failure("no \"" + event + "\" line" + (error ? " (it failed)" : " in time"));
  }
  return Json::parse(prefix + *rest);
}

std::vector<std::string> js_client_args(const Options& opt, const std::string& mode, const p2p::Multiaddr& target) {
  std::vector<std::string> args{(fs::path(opt.js_dir) / "load_peer.mjs").string(), mode, "--target", target.to_string()};
  auto add = [&](const std::string& name, const std::string& value) {
    args.push_back(name);
    args.push_back(value);
  };
  // The Kademlia mode takes just its two counts. The options on arrivals, identities and holding
  // belong to the connections mode.
  if (mode == "kad") {
    add("--requests", std::to_string(opt.kad_requests));
    add("--in-flight", std::to_string(opt.kad_in_flight));
    return args;
  }
  add("--count", std::to_string(opt.connections));
  if (opt.rate > 0) {
    // The stream prints 40 as "40" and keeps 2.5 as it is, where std::to_string would give
    // "40.000000".
    std::ostringstream rate;
    rate << opt.rate;
    add("--rate", rate.str());
    add("--max-in-flight", std::to_string(opt.max_in_flight));
  } else {
    add("--concurrency", std::to_string(opt.concurrency));
  }
  if (opt.fresh_identity) {
    args.push_back("--fresh-identity");
  } else {
    add("--clients", std::to_string(opt.clients));
  }
  // An upper limit for the client, 600 s above the hold time, so 630 for a hold of 30 s. Normally
  // run_js_connections() ends the hold itself with SIGTERM.
  add("--hold-max", std::to_string(opt.hold_seconds + 600));
  return args;
}

// Turns the client's object of message and count into one line. Anything that is not an object,
// such as null, gives an empty string, which the callers take as no errors.
std::string errors_text(const Json& errors) {
  std::string out;
  if (!errors.is_object()) return out;
  for (const auto& [text, n] : errors.items()) {
    out += (out.empty() ? "" : "; ") + std::to_string(n.get<int>()) + "× " + text;
  }
  return out;
}

RunResult run_js_connections(const Options& opt, const p2p::Multiaddr& target, pid_t server,
                             const std::vector<std::string>& env) {
  // The js client is a process of its own, so this function may simply sleep while connections are
  // held, unlike run_cpp_connections(), which has to keep its io running.
  RunResult r;
  r.attempted = opt.connections;
  Child client("js client", opt.node_path, js_client_args(opt, "connections", target), opt.js_dir, env);
  wait_json(client, "start", SteadyClock::now() + 60s);
  const ProcStats before = read_proc(server);
  r.rss_before_kib = before.rss_kib;
  // Estimated time for the arrivals, to which 300 s are added as a margin. 10,000 connections at
  // 200 per second give 50 + 300 s; without a rate ten connections per second are assumed.
  const double expected = opt.rate > 0 ? opt.connections / opt.rate : opt.connections / 10.0;
  Json held = wait_json(client, "held", SteadyClock::now() + std::chrono::seconds(static_cast<long>(expected) + 300));
  const ProcStats at_done = read_proc(server);
  r.server_cpu_seconds = at_done.cpu_seconds - before.cpu_seconds;
  // If the field is missing, all connections count as failed, so an incomplete report cannot pass
  // for a success.
  r.failed = held.value("failed", opt.connections);
  r.seconds = held.value("seconds", 0.0);
  r.latency = latency_of(held.value("latency_ms", Json::object()));
  r.held = held.value("held", 0);
  r.notes = errors_text(held.value("errors", Json::object()));

  std::this_thread::sleep_for(2s);
  const ProcStats hold_start = read_proc(server);
  r.rss_held_kib = hold_start.rss_kib;
  if (opt.hold_seconds > 0) {
    const auto hold_began = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.hold_seconds));
    const ProcStats hold_end = read_proc(server);
    r.hold_seconds = std::chrono::duration<double>(SteadyClock::now() - hold_began).count();
    r.idle_cpu_seconds = hold_end.cpu_seconds - hold_start.cpu_seconds;
    r.rss_held_kib = hold_end.rss_kib;
  }
  ::kill(client.pid(), SIGTERM);
  // The client reports how many connections were still open when it got the signal. If that line
  // does not come, the figures taken so far are kept and only a note is added.
  try {
    Json closed = wait_json(client, "closed", SteadyClock::now() + 30s);
    r.held_after_hold = closed.value("held", 0);
  } catch (const Failure&) {
    r.notes += (r.notes.empty() ? "" : "; ") + std::string("the js client did not report its end");
  }
  client.stop();
  return r;
}

void run_js_kad(const Options& opt, const p2p::Multiaddr& target, pid_t server, const std::vector<std::string>& env,
                RunResult& r) {
  Child client("js client", opt.node_path, js_client_args(opt, "kad", target), opt.js_dir, env);
  // The first CPU reading waits for the client's start line, so that starting its process falls
  // outside the measured span.
  wait_json(client, "start", SteadyClock::now() + 60s);
  const ProcStats before = read_proc(server);
  Json done = wait_json(client, "kad-done", SteadyClock::now() + 600s);
  const ProcStats after = read_proc(server);
  r.kad_requests = opt.kad_requests;
  r.kad_failed = done.value("failed", opt.kad_requests);
  // The client measures the time of its requests itself, while the CPU readings are taken here
  // when its lines arrive. The span of the two can therefore differ slightly.
  r.kad_seconds = done.value("seconds", 0.0);
  r.kad_latency = latency_of(done.value("latency_ms", Json::object()));
  r.kad_closer_peers = done.value("closer_peers_mean", 0.0);
  r.kad_server_cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  std::string errors = errors_text(done.value("errors", Json::object()));
  if (!errors.empty()) r.notes += (r.notes.empty() ? "" : "; ") + ("kad: " + errors);
  client.stop();
}

// ---------------------------------------------------------------- one run, and the report

std::string label_of(const std::string& kind) { return kind == "server" ? "server" : "js node"; }

std::string load_text(const Options& opt) {
  std::ostringstream out;
  if (opt.kad_requests > 0) {
    out << opt.kad_requests << " FIND_NODE (" << opt.kad_in_flight << " in flight, " << opt.kad_peers
        << " peers joined first, " << opt.client << " client)";
    // A run without connections is described by its Kademlia part alone; otherwise the two parts
    // are joined by "after", as the connections come first.
    if (opt.connections == 0) return out.str();
    out << " after ";
  }
  out << opt.connections << " connections, ";
  if (opt.rate > 0) {
    out << "arrivals at " << opt.rate << "/s";
  } else {
    out << opt.concurrency << " at a time";
  }
  out << ", " << (opt.fresh_identity ? std::string("a fresh identity each") : std::to_string(opt.clients) + " client identities")
      << ", " << opt.client << " client";
  return out.str();
}

// Each run gets a node process of its own, so the memory and CPU of one run do not carry over into
// the next. The Kademlia part uses the same process after the connection part.
RunResult run_against(const std::string& kind, const Options& opt, const std::vector<std::string>& env) {
  ServerProcess server = start_server(kind, opt, env);
  std::this_thread::sleep_for(500ms);
  const pid_t pid = server.child->pid();
  RunResult r;
  if (opt.connections > 0) {
    r = opt.client == "js" ? run_js_connections(opt, server.address, pid, env)
                           : run_cpp_connections(opt, server.address, pid);
  } else {
    // Both readings get the same value, so a run without connections shows no memory growth.
    r.rss_before_kib = r.rss_held_kib = read_proc(pid).rss_kib;
  }
  if (opt.kad_requests > 0) {
    // Lives until the end of this block, so the peers stay connected through the rest reading and
    // all requests, and leave before the node is stopped.
    std::optional<Population> population;
    if (opt.kad_peers > 0) {
      population.emplace(opt.kad_peers, server.address, opt.ping_interval);
      r.kad_peers = population->connected();
      std::this_thread::sleep_for(2s);  // identify, and the node's table updates
    }
    // What the node spends with no request coming (a js node's DHT refreshes
    // its table by itself), to tell it apart from the cost of the requests.
    const ProcStats rest_start = read_proc(pid);
    std::this_thread::sleep_for(3s);
    // CPU seconds per second: 0.06 s used in the 3 s is 0.02, or 2 % of a core. The population is
    // connected by now, so its keep-alives and pings count as rest and not as cost of the
    // requests.
    r.kad_rest_cpu_per_second = (read_proc(pid).cpu_seconds - rest_start.cpu_seconds) / 3.0;
    if (opt.client == "js") {
      run_js_kad(opt, server.address, pid, env, r);
    } else {
      run_cpp_kad(opt, server.address, pid, r);
    }
  }
  r.server_kind = kind;
  server.child->stop();
  return r;
}

void print_run(const RunResult& r, const Options& opt) {
  std::printf("== %s: %s\n", label_of(r.server_kind).c_str(), load_text(opt).c_str());
  // The parts of the report depend on what was run: with no connections attempted or no Kademlia
  // requests, the lines for them are left out.
  if (r.attempted > 0) {
    std::printf("succeeded / failed:      %d / %d\n", r.succeeded(), r.failed);
    std::printf("connections per second:  %.1f\n", r.per_second());
    std::printf("connection latency:      p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n", r.latency.p50,
                r.latency.p90, r.latency.p99, r.latency.max);
    std::printf("server CPU per conn:     %.3f ms (%.2f s in all)\n", r.cpu_ms_per_connection(), r.server_cpu_seconds);
    std::printf("connections held:        %zu\n", r.held);
    std::printf("server RSS:              %ld KiB idle -> %ld KiB holding\n", r.rss_before_kib, r.rss_held_kib);
    std::printf("server memory per conn:  %.1f KiB\n", r.kib_per_connection());
    if (r.hold_seconds > 0) {
      std::printf("idle CPU while holding:  %.2f %% of one core over %.1f s (%.3f s), %zu still held at the end\n",
                  r.idle_cpu_percent(), r.hold_seconds, r.idle_cpu_seconds, r.held_after_hold);
    }
  }
  if (r.kad_requests > 0) {
    std::printf("kad FIND_NODE:           %d requests, %d in flight, %d failed, %.1f /s (%s client, %d peers in the table)\n",
                r.kad_requests, opt.kad_in_flight, r.kad_failed, r.kad_seconds > 0 ? r.kad_requests / r.kad_seconds : 0,
                opt.client.c_str(), r.kad_peers);
    std::printf("kad latency:             p50 %.2f ms, p99 %.2f ms; %.1f closer peers per answer\n", r.kad_latency.p50,
                r.kad_latency.p99, r.kad_closer_peers);
    std::printf("server CPU per request:  %.3f ms (%.2f s in all); %.3f ms net of its %.2f %% of a core at rest\n",
                r.kad_cpu_ms_per_request(), r.kad_server_cpu_seconds, r.kad_net_cpu_ms_per_request(),
                100.0 * r.kad_rest_cpu_per_second);
  }
  if (!r.notes.empty()) std::printf("failures:                %s\n", r.notes.c_str());
  // Makes the figures of this run visible at once, before the next run of a comparison begins,
  // even when the output goes to a file or pipe.
  std::fflush(stdout);
}

void print_table(const std::vector<RunResult>& runs, const Options& opt) {
  std::printf("\n== side by side: %s\n", load_text(opt).c_str());
  std::printf("%-34s", "");
  for (const auto& r : runs) std::printf("%14s", label_of(r.server_kind).c_str());
  std::printf("\n");
  // Prints one figure for every run, a column each. printf does not convert its arguments, so the
  // format has to fit the type that value returns: %14d for int, %14zu for std::size_t and a
  // floating format for double.
  auto row = [&](const char* name, auto value, const char* format) {
    std::printf("%-34s", name);
    for (const auto& r : runs) std::printf(format, value(r));
    std::printf("\n");
  };
  if (opt.connections > 0) {
    row("connections/s reached", [](const RunResult& r) { return r.per_second(); }, "%14.1f");
    row("failures", [](const RunResult& r) { return r.failed; }, "%14d");
    row("p50 / p99 connect ms", [](const RunResult& r) { return r.latency.p50; }, "%14.1f");
    // The empty name makes this the second line of the row above, with p99 under p50.
    row("", [](const RunResult& r) { return r.latency.p99; }, "%14.1f");
    row("server CPU ms per connection", [](const RunResult& r) { return r.cpu_ms_per_connection(); }, "%14.3f");
    row("server KiB per held connection", [](const RunResult& r) { return r.kib_per_connection(); }, "%14.1f");
    row("connections held", [](const RunResult& r) { return r.held; }, "%14zu");
    if (opt.hold_seconds > 0) {
      row("idle CPU % of a core (hold)", [](const RunResult& r) { return r.idle_cpu_percent(); }, "%14.2f");
      row("still held after the hold", [](const RunResult& r) { return r.held_after_hold; }, "%14zu");
    }
  }
  if (opt.kad_requests > 0) {
    row("kad requests/s", [](const RunResult& r) { return r.kad_seconds > 0 ? r.kad_requests / r.kad_seconds : 0.0; },
        "%14.1f");
    row("kad failures", [](const RunResult& r) { return r.kad_failed; }, "%14d");
    row("server CPU ms per kad request", [](const RunResult& r) { return r.kad_cpu_ms_per_request(); }, "%14.3f");
    row("  net of its CPU at rest", [](const RunResult& r) { return r.kad_net_cpu_ms_per_request(); }, "%14.3f");
    row("CPU % of a core at rest before", [](const RunResult& r) { return 100.0 * r.kad_rest_cpu_per_second; },
        "%14.2f");
    row("kad p50 ms", [](const RunResult& r) { return r.kad_latency.p50; }, "%14.2f");
  }
}

// Gives the first executable match in the order of PATH, or an empty string if there is none,
// which main() reports. Without PATH only /usr/bin is searched.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // The default is relative to the path this program was started with:
  // build/bench/server_connections_bench looks for build/bench/../server.
  opt.server_path = (fs::path(argv[0]).parent_path() / ".." / "server").string();
  CLI::App app{"Load on the bootstrap node from real-peer clients", "server_connections_bench"};
  app.add_option("--connections", opt.connections, "connections to open and hold (0: none)")->capture_default_str();
  auto* concurrency = app.add_option("--concurrency", opt.concurrency, "handshakes in flight at once")->capture_default_str();
  // Options that contradict each other are refused while parsing, so the code after it never has
  // to choose between a rate and a concurrency both given by the user.
  app.add_option("--rate", opt.rate, "arrivals per second instead of a fixed concurrency")->excludes(concurrency);
  app.add_option("--max-in-flight", opt.max_in_flight, "with --rate: handshakes in flight at most")->capture_default_str();
  auto* clients = app.add_option("--clients", opt.clients, "client identities")->capture_default_str();
  app.add_flag("--fresh-identity", opt.fresh_identity, "a new identity (and UDP socket) per connection")->excludes(clients);
  app.add_option("--hold-seconds", opt.hold_seconds, "hold every connection this long, measuring the server's idle CPU");
  app.add_option("--ping-interval", opt.ping_interval, "seconds between a C++ client's pings")->capture_default_str();
  app.add_option("--kad-requests", opt.kad_requests, "FIND_NODE requests over one more connection");
  app.add_option("--kad-in-flight", opt.kad_in_flight, "FIND_NODE requests in flight")->capture_default_str();
  app.add_option("--kad-peers", opt.kad_peers,
                 "peers (listening, Kademlia servers) connected first to fill the node's routing table");
  app.add_option("--client", opt.client, "cpp, or js (tests/interop/js/load_peer.mjs)")
      ->check(CLI::IsMember({"cpp", "js"}))->capture_default_str();
  auto* kind = app.add_option("--server-kind", opt.server_kind, "server, or js (tests/interop/js/bootstrap_peer.mjs)")
                   ->check(CLI::IsMember({"server", "js"}))->capture_default_str();
  app.add_flag("--compare", opt.compare, "run against server and then the js node, and print both")->excludes(kind);
  app.add_option("--server", opt.server_path, "path of the server executable");
  app.add_option("--js-dir", opt.js_dir, "directory of the js peers")->capture_default_str();
  app.add_option("--node", opt.node_path, "node executable (default: from PATH)");
  CLI11_PARSE(app, argc, argv);
  if (opt.connections < 0 || opt.kad_requests < 0 || opt.rate < 0 || opt.hold_seconds < 0 || opt.ping_interval <= 0 ||
      opt.max_in_flight <= 0 || opt.kad_in_flight <= 0) {
    std::cerr << "counts, rates and times must not be negative\n";
    return 1;
  }
  if (opt.connections == 0 && opt.kad_requests == 0) {
    std::cerr << "nothing to do: give --connections or --kad-requests\n";
    return 1;
  }

  // Every connection of a fresh identity has a socket of its own.
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges. Child processes
  // inherit the limit, so the node started later also gets the higher one.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Read again because raising it may have failed. The check below then uses what is really in
  // force, with 256 descriptors on top for other uses: 1000 connections call for 1256. Too low a
  // limit gives just a note, and the run goes on.
  getrlimit(RLIMIT_NOFILE, &files);
  if (opt.client == "cpp" && opt.fresh_identity && files.rlim_cur < static_cast<rlim_t>(opt.connections) + 256) {
    std::printf("note: %d connections with fresh identities need as many sockets; the limit is %llu\n", opt.connections,
                static_cast<unsigned long long>(files.rlim_cur));
  }

  std::vector<std::string> kinds = opt.compare ? std::vector<std::string>{"server", "js"}
                                               : std::vector<std::string>{opt.server_kind};
  // node is needed if either side of the test is js. This is checked before any process is
  // started, so a missing installation shows up at once and not after the first run of a
  // comparison.
  const bool needs_js = opt.client == "js" || std::find(kinds.begin(), kinds.end(), "js") != kinds.end();
  if (needs_js) {
    if (opt.node_path.empty()) opt.node_path = find_on_path("node");
    if (opt.node_path.empty()) {
      std::cerr << "no node executable on PATH (give --node)\n";
      return 1;
    }
    if (!fs::exists(fs::path(opt.js_dir) / "node_modules")) {
      std::cerr << "no node_modules in " << opt.js_dir << ": run npm ci there\n";
      return 1;
    }
  }
  const std::vector<std::string> env = corvane::bench::environment_with({}, {});

  std::vector<RunResult> runs;
  bool failures = false;
  try {
    // The runs follow each other, so the nodes do not compete for the CPU. An exception ends the
    // whole comparison with exit code 1, but the reports of earlier runs have been printed by
    // then.
    for (const std::string& k : kinds) {
      RunResult r = run_against(k, opt, env);
      print_run(r, opt);
      failures = failures || r.failed > 0 || r.kad_failed > 0;
      runs.push_back(std::move(r));
      // k refers to the element in kinds, so comparing addresses tells whether it is the last one.
      // The pause is made only between runs.
      if (&k != &kinds.back()) std::this_thread::sleep_for(2s);
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  if (runs.size() > 1) print_table(runs, opt);
  // Exit code 2 means that the measurement ran to its end but some connections or requests failed,
  // while 1 stands for a run that could not be done.
  return failures ? 2 : 0;
}
