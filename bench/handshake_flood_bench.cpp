// A flood of QUIC handshakes that never finish against a running bootstrap
// node, while a real client keeps connecting. The flood's Initials are real
// (made by our QUIC client) but go through a relay that swallows every
// answer, as from a client that forged its address or does not care.
// Prints the server's resident memory before, at the peak and after the
// flood, the Retries it sent, and the real client's connect times before and
// during the flood.
//
//   build/bench/handshake_flood_bench [--handshakes 10000] [--rate 2000]
//       [--settle-seconds 20] [--server PATH]
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio.hpp>

#include "libp2p/core/async.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "support/bench_process.hpp"

using namespace corvane::bench;

namespace {

long rss_kib(pid_t pid) { return read_proc(pid).rss_kib; }
double cpu_seconds(pid_t pid) { return read_proc(pid).cpu_seconds; }

// Forwards what the flood client sends to the server and drops every answer,
// counting the Retries among them.
class SwallowingRelay {
 public:
  SwallowingRelay(const p2p::Executor& ex, asio::ip::udp::endpoint server)
      : front_(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        back_(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        server_(server) {
    // Room for bursts: a dropped Initial would make the flood look smaller.
    for (auto* socket : {&front_, &back_}) {
      int size = 8 << 20;
      // Past the system's limit where allowed (root), else up to it.
      if (setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        socket->set_option(asio::socket_base::receive_buffer_size(size));
    }
    asio::co_spawn(ex, forward(), asio::detached);
    asio::co_spawn(ex, swallow(), asio::detached);
  }
  void close() {
    std::error_code ec;
    front_.close(ec);
    back_.close(ec);
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::size_t forwarded = 0, answers = 0, retries = 0;

 private:
  p2p::Task<void> forward() {
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await front_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++forwarded;
      co_await back_.async_send_to(asio::buffer(buf.data(), n), server_, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  p2p::Task<void> swallow() {
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await back_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++answers;
      if (n > 0 && (buf[0] & 0xf0) == 0xf0) ++retries;
    }
  }

  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint server_;
};

struct Probe {
  std::vector<double> ms;
  int failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int handshakes = 10000, rate = 2000, settle_seconds = 20;
  std::string server_path = (fs::path(argv[0]).parent_path() / ".." / "server").string();
  CLI::App app{"A flood of unfinished QUIC handshakes against the bootstrap node", "handshake_flood_bench"};
  app.add_option("--handshakes", handshakes, "Initials that never finish")->check(CLI::PositiveNumber);
  app.add_option("--rate", rate, "flood Initials per second")->check(CLI::PositiveNumber);
  app.add_option("--settle-seconds", settle_seconds, "how long to watch memory after the flood");
  app.add_option("--server", server_path, "path of the server executable");
  CLI11_PARSE(app, argc, argv);
  server_path = fs::absolute(server_path).lexically_normal().string();  // it starts in its own directory

  try {
    TempDir dir(fs::temp_directory_path(), "handshake-flood");
    Child server("server", server_path, {"--listen-addr", "127.0.0.1", "--port", "0"}, dir.path(),
                 environment_with({}, {}));
    const auto deadline = SteadyClock::now() + 30s;
    auto peer_id = server.after_prefix("Local peer id: ", deadline);
    auto address = server.after_prefix("[SERVER] Listening on ", deadline);
    if (!peer_id || !address) throw server.failure("no listen address");
    auto target = p2p::Multiaddr::parse(*address + "/p2p/" + *peer_id);
    if (!target) throw Failure("bad address " + *address);
    const std::string port_text = address->substr(address->find("/udp/") + 5);
    const auto server_port = static_cast<std::uint16_t>(std::stoi(port_text.substr(0, port_text.find('/'))));

    // The flood and its relay on this thread; the real client on one of its
    // own, so that making thousands of Initials does not delay it.
    asio::io_context io(1);
    p2p::Executor ex = asio::make_strand(io);
    asio::io_context probe_io(1);
    p2p::Executor probe_ex = asio::make_strand(probe_io);
    p2p::QuicConfig flood_config;
    flood_config.handshake_timeout = 1s;  // the flood's own state goes soon
    auto flood = p2p::QuicTransport::create(ex, p2p::KeyPair::generate_ed25519(), flood_config);
    auto real = p2p::QuicTransport::create(probe_ex, p2p::KeyPair::generate_ed25519());
    if (!flood || !real) throw Failure("client transports");
    SwallowingRelay relay(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_port));
    auto relay_addr = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) + "/quic-v1");

    Probe quiet, flooded;
    std::atomic<bool> stop_probing = false;
    auto probe = [&](Probe& into) -> p2p::Task<void> {
      const auto start = SteadyClock::now();
      auto conn = co_await (*real)->dial(*target, std::nullopt);
      if (!conn) {
        ++into.failures;
        std::printf("  real client failed: %s\n", conn.error_message().c_str());
        co_return;
      }
      into.ms.push_back(ms_of(SteadyClock::now() - start));
      (*conn)->close();
    };
    auto run_probes = [&](Probe& into, int count) {
      bool finished = false;
      asio::co_spawn(probe_ex, [&]() -> p2p::Task<void> {
        for (int i = 0; i < count && !stop_probing; ++i) {
          co_await probe(into);
          co_await p2p::sleep_for(100ms);
        }
        finished = true;
      }, asio::detached);
      while (!finished) probe_io.run_one_for(100ms);
    };

    run_probes(quiet, 10);
    // The baseline is a server that has served connections and had time to
    // settle, not one that never made a TLS session.
    std::this_thread::sleep_for(6s);
    const long rss_before = rss_kib(server.pid());
    const double cpu_before = cpu_seconds(server.pid());
    long rss_peak = rss_before;

    std::thread prober([&] { run_probes(flooded, 1 << 30); });
    int sent = 0;
    bool done = false;
    double flood_seconds = 0;
    asio::co_spawn(ex, [&]() -> p2p::Task<void> {
      // Paced in steps of 10 ms.
      const auto flood_start = SteadyClock::now();
      while (sent < handshakes) {
        const auto due = static_cast<int>(std::min<double>(
            handshakes, rate * std::chrono::duration<double>(SteadyClock::now() - flood_start).count() + 1));
        for (; sent < due; ++sent) {
          asio::co_spawn(ex, [&]() -> p2p::Task<void> { (void)co_await (*flood)->dial(*relay_addr, std::nullopt); },
                         asio::detached);
        }
        rss_peak = std::max(rss_peak, rss_kib(server.pid()));
        co_await p2p::sleep_for(10ms);
      }
      flood_seconds = std::chrono::duration<double>(SteadyClock::now() - flood_start).count();
      // Keep watching through the server's handshake time-out (5 s).
      for (int i = 0; i < 60; ++i) {
        rss_peak = std::max(rss_peak, rss_kib(server.pid()));
        co_await p2p::sleep_for(100ms);
      }
      done = true;
    }, asio::detached);
    while (!done) io.run_one_for(100ms);
    stop_probing = true;
    prober.join();
    const double cpu_flood = cpu_seconds(server.pid()) - cpu_before;

    std::printf("flood: %d Initials in %.1f s through the relay (%zu datagrams forwarded), %zu answers, %zu Retries\n",
                handshakes, flood_seconds, relay.forwarded, relay.answers, relay.retries);
    std::printf("server CPU during the flood: %.2f s (%.1f us per Initial)\n", cpu_flood,
                cpu_flood * 1e6 / handshakes);
    auto report = [](const char* what, const Probe& p) {
      std::printf("real client %-14s %3zu connects, %d failed; connect ms p50 %.1f  p99 %.1f  max %.1f\n", what,
                  p.ms.size(), p.failures, percentile(p.ms, 50), percentile(p.ms, 99),
                  p.ms.empty() ? 0.0 : *std::max_element(p.ms.begin(), p.ms.end()));
    };
    report("before flood:", quiet);
    report("during flood:", flooded);

    std::printf("server RSS: before (after 10 connections and a trim) %.1f MB, peak %.1f MB\n", rss_before / 1024.0, rss_peak / 1024.0);
    long rss_after = 0;
    for (int s = 1; s <= settle_seconds; ++s) {
      std::this_thread::sleep_for(1s);
      rss_after = rss_kib(server.pid());
      if (s % 5 == 0) std::printf("  %2d s after the flood: %.1f MB\n", s, rss_after / 1024.0);
    }
    std::printf("server RSS %d s after the flood: %.1f MB (%+.1f %% of before)\n", settle_seconds, rss_after / 1024.0,
                100.0 * (static_cast<double>(rss_after) - static_cast<double>(rss_before)) /
                    static_cast<double>(rss_before));
    relay.close();
    (*flood)->close();
    (*real)->close();
    io.run_for(200ms);
    probe_io.run_for(200ms);
    server.stop();
  } catch (const Failure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
