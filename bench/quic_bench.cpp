// QUIC transport figures on 127.0.0.1:
//  1. inbound connections per second and the listener's CPU time per
//     connection, each connection doing a handshake and two short streams
//     (an identify-sized answer and a 32-byte ping echo), then closing;
//  2. the listener's memory per held idle connection, with the dialing side
//     in another process so that only the listener's heap is counted.
//
//   quic_bench [--connections N] [--held N] [--parallel N] [--ed25519]

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/quic/quic_transport.hpp"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

// Defaults for a run without arguments. main() skips the connection part when connections is 0 or
// less, and the memory part when held is 10 or less.
struct Options {
  int connections = 1000;
  int held = 10000;
  int parallel = 20;
  CertificateKeyType key = CertificateKeyType::EcdsaP256;
};

// CPU time of the calling thread alone, so both readings of a difference must be taken on the
// thread being measured. bench_connections relies on this to leave the dialing side out of the
// listener's figure.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Bytes in allocated blocks. Memory that was freed but is still kept by the allocator is not in
// it, though it can still show in rss_bytes().
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The second field of statm is the resident size in pages, hence the multiplication: 2560 pages of
// 4096 bytes are 10 MiB.
std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Every call generates a new key pair, so listener and dialer have different identities. A failure
// ends the process, and callers therefore never see a null transport.
std::unique_ptr<QuicTransport> make(const Executor& ex, const Options& o) {
  QuicConfig config;
  config.certificate_key = o.key;
  config.max_inbound_handshakes = 4096;
  auto t = QuicTransport::create(ex, KeyPair::generate_ed25519(), config);
  if (!t) {
    std::fprintf(stderr, "transport: %s\n", t.error_message().c_str());
    std::exit(1);
  }
  return std::move(*t);
}

// Port 0 lets the system choose a free port, so the real address is known only from the NewAddress
// event. The context is run one handler at a time until the coroutine has stored it, which means
// no other thread may be running io yet.
Multiaddr listen(QuicTransport& t, asio::io_context& io) {
  if (auto id = t.listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !id) {
    std::fprintf(stderr, "listen: %s\n", id.error_message().c_str());
    std::exit(1);
  }
  Multiaddr addr;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto ev = co_await t.next_event();
    addr = std::get<transport_event::NewAddress>(*ev).address;
  }, asio::detached);
  while (addr.empty()) io.run_one();
  return addr;
}

// The listener's side of one benchmark connection: answer streams until the
// remote closes.
Task<void> serve(ConnectionPtr conn, std::atomic<int>* served) {
  const Bytes answer(400, 0x42);
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) break;
    auto request = co_await read_to_end(**s, 4096);
    if (!request) continue;
    // The size of the request selects the answer: the 32-byte one is echoed, while the 20-byte one
    // gets the 400 bytes above. The sizes must agree with those sent by one_connection().
    if (request->size() == 32) {
      (void)co_await (*s)->write(*request);  // ping
    } else {
      (void)co_await (*s)->write(answer);
    }
    (void)co_await (*s)->close_write();
  }
  // Counted only once accept_stream has failed, that is when the connection is over, so
  // bench_connections can wait for the listener's share of the work and not just for the dialer's.
  served->fetch_add(1);
}

// Each connection gets a coroutine of its own, so a slow one does not hold up the accepting of
// others. The loop ends when next_event() fails.
Task<void> accept_loop(QuicTransport& t, std::atomic<int>* served) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ev = co_await t.next_event();
    if (!ev) co_return;
    if (auto* in = std::get_if<transport_event::Incoming>(&*ev)) asio::co_spawn(ex, serve(in->connection, served), asio::detached);
    if (auto* err = std::get_if<transport_event::IncomingError>(&*ev)) std::fprintf(stderr, "inbound: %s\n", err->error.c_str());
  }
}

Task<bool> one_connection(QuicTransport& t, Multiaddr addr) {
  auto c = co_await t.dial(addr, std::nullopt);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error_message().c_str());
    co_return false;
  }
  for (std::size_t size : {std::size_t{20}, std::size_t{32}}) {
    auto s = co_await (*c)->open_stream();
    if (!s) co_return false;
    // The write side is closed before the answer is read because serve() reads the request to its
    // end before it answers. Without this both sides would wait for each other.
    if (!co_await (*s)->write(Bytes(size, 0x17)) || !co_await (*s)->close_write()) co_return false;
    auto answer = co_await read_to_end(**s, 4096);
    if (!answer) co_return false;
  }
  (*c)->close();
  co_return true;
}

// Listener and dialer each have an io_context and a thread, the dialer using the calling one. This
// is what allows the listener's CPU time to be read by itself.
void bench_connections(const Options& o) {
  asio::io_context server_io;
  auto server_strand = asio::make_strand(server_io);
  auto server = make(server_strand, o);
  Multiaddr addr = listen(*server, server_io);
  std::atomic<int> served{0};
  asio::co_spawn(server_strand, accept_loop(*server, &served), asio::detached);
  std::atomic<bool> stop{false};
  // A plain double is enough: the server thread writes it before it ends, and it is read only
  // after join(). The loop in that thread runs in slices of 20 ms so that it notices stop.
  double server_cpu = 0;
  std::thread server_thread([&] {
    double start = thread_cpu_seconds();
    while (!stop) server_io.run_for(20ms);
    server_cpu = thread_cpu_seconds() - start;
  });

  asio::io_context client_io;
  auto client_strand = asio::make_strand(client_io);
  auto client = make(client_strand, o);
  std::atomic<int> failed{0};
  int started = 0, finished = 0;
  auto wall_start = std::chrono::steady_clock::now();
  // Each completion starts the next connection, which keeps the number in flight constant. With
  // 1000 connections and 20 in parallel, the loop below starts 20 and the completions start the
  // other 980. The counters need no lock, as only this thread runs client_io.
  std::function<void()> start_one = [&] {
    ++started;
    asio::co_spawn(client_strand, one_connection(*client, addr), [&](std::exception_ptr, bool ok) {
      if (!ok) ++failed;
      ++finished;
      if (started < o.connections) start_one();
    });
  };
  for (int i = 0; i < o.parallel && started < o.connections; ++i) start_one();
  while (finished < o.connections) client_io.run_one();
  // The dialer can be done before the listener has seen the last closes. Failed dials are not
  // waited for, and the wait ends at the latest 60 s after the start.
  while (served.load() < o.connections - failed.load() &&
         std::chrono::steady_clock::now() - wall_start < 60s)
    std::this_thread::sleep_for(1ms);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  stop = true;
  // The thread is joined before the transports are destroyed, so that nothing is still running
  // handlers on the server's transport. Both go before their io_contexts, which are locals of this
  // function.
  server_thread.join();
  client.reset();
  server.reset();
  std::printf("connections (handshake + 2 streams + close), %d at a time, %s certificate key:\n", o.parallel,
              o.key == CertificateKeyType::Ed25519 ? "Ed25519" : "ECDSA P-256");
  std::printf("  %d connections in %.2f s: %.0f connections/s (%d failed)\n", o.connections, wall,
              o.connections / wall, failed.load());
  std::printf("  listener CPU: %.3f ms per connection (%.2f s in all)\n", server_cpu * 1000 / o.connections,
              server_cpu);
}

void bench_memory(const Options& o) {
  int to_parent[2], from_parent[2];
  if (pipe(to_parent) != 0 || pipe(from_parent) != 0) std::exit(1);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto server = make(strand, o);
  Multiaddr addr = listen(*server, io);
  const std::string addr_text = addr.to_string();

  pid_t child = fork();
  // The child got addr_text with the fork and dials from an io_context of its own. It never leaves
  // this branch; the parent ends it with SIGKILL.
  if (child == 0) {
    // Dialing side: hold `held` connections until killed.
    server.reset();
    asio::io_context cio;
    auto cstrand = asio::make_strand(cio);
    auto client = make(cstrand, o);
    std::vector<ConnectionPtr> held;
    int started = 0, finished = 0;
    // Up to 100 dials are in flight, each completion starting the next. A failed dial counts as
    // finished but adds nothing to held, so the loop below ends even if some fail.
    std::function<void()> start_one = [&] {
      ++started;
      asio::co_spawn(
          cstrand,
          [&]() -> Task<void> {
            auto c = co_await client->dial(*Multiaddr::parse(addr_text), std::nullopt);
            if (c) held.push_back(*c);
          },
          [&](std::exception_ptr) {
            ++finished;
            if (started < o.held) start_one();
          });
    };
    for (int i = 0; i < 100 && started < o.held; ++i) start_one();
    while (finished < o.held) cio.run_one();
    char ok = 'k';
    (void)!write(to_parent[1], &ok, 1);
    for (;;) cio.run_for(1s);
  }

  std::vector<ConnectionPtr> conns;
  // Reserved before the first reading, so that the vector's own storage is not counted as memory
  // of the connections. Trimming the heap before both readings keeps free pages out of the RSS
  // difference.
  conns.reserve(o.held);
  malloc_trim(0);
  const std::size_t heap_before = heap_in_use(), rss_before = rss_bytes();
  asio::co_spawn(strand, [&]() -> Task<void> {
    for (;;) {
      auto ev = co_await server->next_event();
      if (!ev) co_return;
      if (auto* in = std::get_if<transport_event::Incoming>(&*ev)) conns.push_back(in->connection);
    }
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  while (conns.size() < static_cast<std::size_t>(o.held) && std::chrono::steady_clock::now() - start < 300s)
    io.run_for(10ms);
  // The divisor for both figures: a heap that grew by 102,400,000 bytes over 10,000 connections is
  // printed as 10.0 KB each.
  const std::size_t counted = conns.size();
  char ok;
  (void)!read(to_parent[0], &ok, 1);
  io.run_for(1s);  // handshake leftovers drain, keep-alives settle
  malloc_trim(0);
  std::size_t heap_after = heap_in_use(), rss_after = rss_bytes();
  std::printf("held idle connections (listener side, dialer in another process):\n");
  std::printf("  %zu connections: heap %.1f KB per connection, RSS %.1f KB per connection\n", conns.size(),
              (double)(heap_after - heap_before) / counted / 1024, (double)(rss_after - rss_before) / counted / 1024);

  // The same with a coroutine per connection waiting in accept_stream, as a swarm keeps.
  std::size_t heap_mid = heap_in_use();
  for (auto& c : conns) {
    asio::co_spawn(strand, [c]() -> Task<void> { (void)co_await c->accept_stream(); }, asio::detached);
  }
  // The coroutines must run once to reach accept_stream and suspend there. The child opens no
  // streams, so they are still waiting when the heap is read again.
  io.run_for(500ms);
  std::printf("  plus a pending accept_stream each: %.1f KB more per connection\n",
              (double)(heap_in_use() - heap_mid) / conns.size() / 1024);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (auto& c : conns) c->close();
  io.run_for(100ms);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it. A missing or non-numeric value becomes 0,
    // which for --connections or --held turns that part off.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--connections") o.connections = next();
    else if (a == "--held") o.held = next();
    else if (a == "--parallel") o.parallel = next();
    else if (a == "--ed25519") o.key = CertificateKeyType::Ed25519;
    else {
      std::fprintf(stderr, "usage: quic_bench [--connections N] [--held N] [--parallel N] [--ed25519]\n");
      return 2;
    }
  }
  if (o.connections > 0) bench_connections(o);
  if (o.held > 10) bench_memory(o);
  return 0;
}
