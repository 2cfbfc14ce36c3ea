// Load on a running bootstrap node: opens N QUIC connections (C at a time,
// from K client identities), each waiting for identify and one ping, then
// holds them all open and reports:
//   connections per second, failures, the server's CPU time per connection
//   and its resident memory per held connection.
// The server is started here (stdout to a file) so that its CPU and memory
// can be read from /proc.
//
//   server_connections_bench [--connections N] [--concurrency C] [--clients K] [--server PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct ClientBehaviour {
  using Event = std::variant<p2p::identify::Event, p2p::ping::Event>;
  p2p::identify::Behaviour identify{p2p::identify::Config{.protocol_version = "bench/1.0.0"}};
  p2p::ping::Behaviour ping{p2p::ping::Config{.timeout = 20s, .interval = 24h}};
  std::vector<p2p::NetworkBehaviour*> parts() { return {&identify, &ping}; }
  void set_event_sink(p2p::EventSink<Event> sink) {
    identify.set_event_sink([sink](p2p::identify::Event e) { sink(Event(std::in_place_index<0>, std::move(e))); });
    ping.set_event_sink([sink](p2p::ping::Event e) { sink(Event(std::in_place_index<1>, std::move(e))); });
  }
};
using ClientSwarm = p2p::ComposedSwarm<ClientBehaviour>;

struct ProcStats {
  double cpu_seconds = 0;
  long rss_kib = 0;
};

ProcStats read_proc(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(content.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  }
  return s;
}

struct Tracker {
  bool identified = false;
  bool pinged = false;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  int connections = 1000, concurrency = 50, clients = 20;
  std::string server_path = (std::filesystem::path(argv[0]).parent_path() / ".." / "server").string();
  CLI::App app{"Connection load on the bootstrap node", "server_connections_bench"};
  app.add_option("--connections", connections, "connections to open and hold");
  app.add_option("--concurrency", concurrency, "handshakes in flight at once");
  app.add_option("--clients", clients, "client identities");
  app.add_option("--server", server_path, "path of the server executable");
  CLI11_PARSE(app, argc, argv);

  // Start the server with its console going to a file.
  std::string log_path = std::filesystem::temp_directory_path() / ("bench-server-" + std::to_string(getpid()) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{server_path, "--listen-addr", "127.0.0.1", "--port", "0"};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t server = -1;
  if (posix_spawn(&server, server_path.c_str(), &actions, nullptr, argv_c.data(), environ) != 0) {
    std::cerr << "cannot start " << server_path << "\n";
    return 1;
  }
  std::string peer_id, address;
  // Generous: a server under a profiler or on a busy machine starts slowly.
  for (int i = 0; i < 6000 && address.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream log(log_path);
    std::string line;
    while (std::getline(log, line)) {
      if (line.rfind("Local peer id: ", 0) == 0) peer_id = line.substr(15);
      if (line.rfind("[SERVER] Listening on ", 0) == 0) address = line.substr(22);
    }
  }
  if (address.empty()) {
    std::cerr << "server did not report its address\n";
    kill(server, SIGKILL);
    return 1;
  }
  auto target = p2p::Multiaddr::parse(address + "/p2p/" + peer_id);
  std::this_thread::sleep_for(300ms);
  ProcStats before = read_proc(server);

  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  std::vector<std::unique_ptr<ClientSwarm>> swarms;
  std::vector<std::map<p2p::ConnectionId, Tracker>> trackers(clients);
  for (int i = 0; i < clients; ++i) {
    auto key = p2p::KeyPair::generate_ed25519();
    auto transport = p2p::QuicTransport::create(ex, key);
    if (!transport) {
      std::cerr << "client transport: " << transport.error_message() << "\n";
      return 1;
    }
    swarms.push_back(std::make_unique<ClientSwarm>(ex, std::move(*transport), key, std::make_unique<ClientBehaviour>()));
  }

  int next = 0, done = 0, failures = 0;
  bool finished = false;
  p2p::AsyncSignal progress(ex);
  auto pump = [&](int c) -> p2p::Task<void> {
    while (!finished) {
      auto event = co_await swarms[c]->next_event();
      if (!event) break;
      if (auto* b = std::get_if<ClientSwarm::BehaviourEvent>(&*event)) {
        if (auto* id = std::get_if<p2p::identify::Event>(b)) {
          if (auto* r = std::get_if<p2p::identify::event::Received>(id)) trackers[c][r->connection].identified = true;
          if (auto* r = std::get_if<p2p::identify::event::Error>(id)) trackers[c][r->connection].failed = true;
        }
        if (auto* p = std::get_if<p2p::ping::Event>(b)) {
          auto& t = trackers[c][p->connection];
          (std::holds_alternative<std::chrono::microseconds>(p->result) ? t.pinged : t.failed) = true;
        }
        progress.notify();
      }
    }
  };
  auto worker = [&]() -> p2p::Task<void> {
    while (next < connections) {
      int index = next++;
      int c = index % clients;
      auto peer = co_await swarms[c]->swarm().dial(*target);
      if (!peer) {
        ++failures;
        ++done;
        continue;
      }
      auto conns = swarms[c]->swarm().connections_to(*peer);
      p2p::ConnectionId id = conns.back().id;
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (true) {
        auto& t = trackers[c][id];
        if ((t.identified && t.pinged) || t.failed) {
          if (t.failed) ++failures;
          break;
        }
        if (!co_await progress.wait_until(deadline)) {
          ++failures;
          break;
        }
      }
      ++done;
    }
  };

  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    for (int c = 0; c < clients; ++c) asio::co_spawn(ex, pump(c), asio::detached);
    std::vector<p2p::Task<void>> workers;
    int running = std::min(concurrency, connections);
    int finished_workers = 0;
    p2p::AsyncSignal all_done(ex);
    for (int w = 0; w < running; ++w) {
      asio::co_spawn(ex, worker(), [&](std::exception_ptr) {
        if (++finished_workers == running) all_done.notify();
      });
    }
    while (finished_workers < running) co_await all_done.wait();
    elapsed = std::chrono::steady_clock::now() - started;
    // Let the server settle, then read its cost with every connection held.
    co_await p2p::sleep_for(3s);
    finished = true;
  }, asio::detached);
  while (!finished) io.run_for(100ms);

  ProcStats after = read_proc(server);
  std::size_t held = 0;
  for (auto& s : swarms) held += s->swarm().connection_count();
  double seconds = std::chrono::duration<double>(elapsed).count();
  int succeeded = connections - failures;
  std::printf("connections:             %d (%d at a time, %d client identities)\n", connections, concurrency, clients);
  std::printf("succeeded / failed:      %d / %d\n", succeeded, failures);
  std::printf("connections per second:  %.1f\n", connections / seconds);
  std::printf("server CPU per conn:     %.3f ms (%.2f s in all)\n",
              1000.0 * (after.cpu_seconds - before.cpu_seconds) / std::max(1, succeeded),
              after.cpu_seconds - before.cpu_seconds);
  std::printf("connections held:        %zu\n", held);
  std::printf("server RSS:              %ld KiB idle -> %ld KiB holding\n", before.rss_kib, after.rss_kib);
  std::printf("server memory per conn:  %.1f KiB\n",
              static_cast<double>(after.rss_kib - before.rss_kib) / static_cast<double>(std::max<std::size_t>(1, held)));

  for (auto& s : swarms) s->close();
  io.run_for(500ms);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  std::filesystem::remove(log_path);
  return failures == 0 ? 0 : 2;
}
