// A Kademlia server with 5,000 peers in its routing table, answering
// FIND_NODE and GET_VALUE from clients over QUIC on 127.0.0.1. Clients open a
// stream per request, as rust and js peers do. Prints requests per second,
// latency percentiles and the server's CPU time per request.
//
//   build/bench/kad_network_bench [--seconds 10] [--clients 4] [--concurrency 8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/kad/kademlia.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

using namespace p2p;
using namespace p2p::kad;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Reads the CPU clock of the calling thread, so the server's figure is right only when this runs
// on the server's thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

PeerId random_peer(std::mt19937_64& rng) {
  Bytes id{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) id.push_back(static_cast<std::uint8_t>(rng()));
  if (auto p = PeerId::from_bytes(id)) return *p;
  Bytes sha{0x12, 0x20};
  for (int i = 0; i < 32; ++i) sha.push_back(static_cast<std::uint8_t>(rng()));
  return *PeerId::from_bytes(sha);
}

// The result differs from `local` first at bit `bucket` (0 to 255, 0 being the last bit of byte
// 31). Bucket 13 sets `top` to 30 and bit 5, so that distance byte lies between 32 and 63 and byte
// 31 is random.
KeyHash hash_in_bucket(const KeyHash& local, std::size_t bucket, std::mt19937_64& rng) {
  KeyHash d{};
  const std::size_t top = 31 - bucket / 8;
  d[top] = static_cast<std::uint8_t>((1u << (bucket % 8)) | (rng() & ((1u << (bucket % 8)) - 1)));
  for (std::size_t i = top + 1; i < 32; ++i) d[i] = static_cast<std::uint8_t>(rng());
  KeyHash out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = local[i] ^ d[i];
  return out;
}

struct Options {
  int seconds = 10;
  int clients = 4;
  int concurrency = 8;
};

struct Phase {
  const char* name;
  MessageType type;
};

// One instance is shared by all workers of a phase without a lock, since they all run on the main
// thread through `client_io`.
struct Stats {
  std::vector<double> latencies_us;
  std::size_t ok = 0;
  std::size_t failed = 0;
};

// Each client generates its own key, so the server sees it as a separate peer. `swarm` stays null
// until main() has created the transport.
struct Client {
  KeyPair key = KeyPair::generate_ed25519();
  std::unique_ptr<Swarm> swarm;
};

// Sends one request at a time until `end`, so the number of workers sets the number of requests in
// flight. The deadline is checked only between requests: one started just before `end` still runs
// to its finish and is counted.
Task<void> worker(Swarm& swarm, PeerId server, Multiaddr address, MessageType type, SteadyClock::time_point end,
                  std::vector<Bytes>* keys, Stats* stats, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  while (SteadyClock::now() < end) {
    Message request;
    request.type = type;
    // GET_VALUE asks only for keys the server stores, which is why an answer without a record
    // counts as failed below.
    request.key = type == MessageType::FindNode ? random_peer(rng).bytes() : (*keys)[rng() % keys->size()];
    // The latency runs from here through opening the stream, the exchange and closing the write
    // side.
    auto t0 = SteadyClock::now();
    bool ok = false;
    std::vector<std::string> protocols{kProtocolName};  // (outside co_await: GCC 12)
    std::vector<Multiaddr> addresses{address};
    auto stream = co_await swarm.open_stream(server, std::move(protocols), std::move(addresses));
    if (stream) {
      if (co_await write_length_prefixed(**stream, encode_message(request))) {
        auto frame = co_await read_length_prefixed(**stream, 16384);
        // Two layers are checked: the read must have succeeded, and it must have produced a frame.
        if (frame && frame->has_value()) {
          auto response = decode_message(**frame, 16384);
          ok = response && response->type == type &&
               (type != MessageType::GetValue || response->record.has_value());
        }
      }
      (void)co_await (*stream)->close_write();
    }
    auto t1 = SteadyClock::now();
    // Only successful requests leave a latency, so failures show up in their own column and not in
    // the percentiles.
    if (ok) {
      ++stats->ok;
      stats->latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    } else {
      ++stats->failed;
    }
  }
}

// Expects `v` sorted in ascending order; an empty phase gives 0. With 50 samples, p = 0.5 picks
// index 25 and p = 0.999 picks 49.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Arguments are read as name and value pairs. An unknown pair is skipped, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) opt.seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) opt.clients = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--concurrency")) opt.concurrency = std::atoi(argv[i + 1]);
  }

  // ---- Server: its own thread and io_context.
  asio::io_context server_io;
  auto server_strand = asio::make_strand(server_io);
  KeyPair server_key = KeyPair::generate_ed25519();
  PeerId server_id = PeerId::from_public_key(server_key.public_key());
  auto transport = QuicTransport::create(server_strand, server_key);
  if (!transport) {
    std::fprintf(stderr, "QUIC transport: %s\n", transport.error_message().c_str());
    return 1;
  }
  Swarm server(server_strand, std::move(*transport), server_key);
  std::optional<Multiaddr> server_addr;
  // The listen address arrives as an event, and the wait after listen_on() depends on this sink to
  // fill `server_addr`.
  server.set_event_sink([&](SwarmEvent e) {
    if (auto* a = std::get_if<swarm_event::NewListenAddr>(&e)) server_addr = a->address;
  });
  KademliaConfig config;
  config.mode = Mode::Server;
  config.query_timeout = std::chrono::seconds(120);
  // A client is one peer holding up to --concurrency streams at once: by default 8 each and 32 in
  // all, well under both limits.
  config.max_inbound_streams_per_peer = 256;
  config.max_inbound_streams = 4096;
  Kademlia kad(server_id, MemoryStore(server_id), config);
  std::size_t inbound = 0;
  // The comparison adds 1 for an inbound request and 0 for other events. Warm-up requests are
  // included in this total.
  kad.set_event_sink([&](Event e) { inbound += std::holds_alternative<InboundRequest>(e); });
  server.add_behaviour(kad);

  // 5,000 peers spread over 250 full buckets (k = 20), two addresses each.
  std::mt19937_64 rng(99);
  // Must be the hash the routing table measures distances from, otherwise the peers would not land
  // in the intended buckets.
  KeyHash local_hash = sha256_key(server_id.bytes());
  auto now = SteadyClock::now();
  std::size_t i = 0;
  // Buckets 255 down to 6 receive 20 peers each. The table and the store are filled before the
  // server thread starts, so no posting to the strand is needed here.
  for (std::size_t bucket = 255; kad.routing_table().size() < 5000; --bucket) {
    for (int j = 0; j < 20; ++j, ++i) {
      std::string ip = "10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".1";
      kad.mutable_routing_table().insert(
          Node{random_peer(rng), hash_in_bucket(local_hash, bucket, rng),
               {*Multiaddr::parse("/ip4/" + ip + "/udp/4001/quic-v1"), *Multiaddr::parse("/ip4/" + ip + "/tcp/4001")},
               NodeStatus::Connected},
          now);
    }
  }
  std::vector<Bytes> keys;
  for (int r = 0; r < 1000; ++r) {
    Bytes key = to_bytes("/llama-cluster/bench/shard/" + std::to_string(r));
    std::string value = "{\"shard_id\":" + std::to_string(r) + ",\"model_name\":\"llama-3-8b\"," +
                        "\"multiaddr\":\"/ip4/10.0.0.1/udp/4001/quic-v1\",\"pad\":\"" + std::string(300, 'x') + "\"}";
    (void)kad.store().put(Record{key, to_bytes(value), std::nullopt, now + std::chrono::hours(36)}, now);
    keys.push_back(key);
  }
  // Port 0 lets the system choose a free port, so the address is known only once the event comes
  // in. This thread drives `server_io` until then, before handing it to the server thread.
  if (auto l = server.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); !l) {
    std::fprintf(stderr, "listen: %s\n", l.error_message().c_str());
    return 1;
  }
  while (!server_addr) server_io.run_one();

  std::atomic<double> server_cpu_start{0}, server_cpu_end{0};
  // Keeps run() from returning whenever the server has nothing to do.
  auto guard = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  // Posts the clock reading to the server's strand, because the clock belongs to whichever thread
  // reads it. The caller has to wait for `done`: the posted lambda writes to locals of this call,
  // and `v` is set before the flag.
  auto server_cpu = [&]() {
    std::atomic<bool> done{false};
    double v = 0;
    asio::post(server_strand, [&] {
      v = thread_cpu_seconds();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return v;
  };

  // ---- Clients: the main thread.
  asio::io_context client_io;
  std::vector<Client> clients(static_cast<std::size_t>(opt.clients));
  for (auto& c : clients) {
    auto t = QuicTransport::create(asio::make_strand(client_io), c.key);
    c.swarm = std::make_unique<Swarm>(asio::make_strand(client_io), std::move(*t), c.key);
  }

  std::printf("server: %zu peers in the routing table, %zu records; %d clients x %d streams in flight, %d s per phase\n",
              kad.routing_table().size(), kad.store().record_count(), opt.clients, opt.concurrency, opt.seconds);
  std::printf("%-10s %10s %8s %9s %9s %9s %9s %14s %8s\n", "request", "req/s", "failed", "p50 us", "p90 us",
              "p99 us", "p99.9 us", "server cpu/req", "cpu %");
  for (Phase phase : {Phase{"FIND_NODE", MessageType::FindNode}, Phase{"GET_VALUE", MessageType::GetValue}}) {
    Stats stats;
    // Warm-up: connections and handshakes are not part of the figures.
    {
      Stats warm;
      // One worker per client for a second; the run lasts half a second longer so that the last
      // requests can finish.
      auto end = SteadyClock::now() + std::chrono::seconds(1);
      for (auto& c : clients) {
        asio::co_spawn(client_io, worker(*c.swarm, server_id, *server_addr, phase.type, end, &keys, &warm, rng()),
                       asio::detached);
      }
      // An io_context that ran out of work stays stopped, and a further run would return at once
      // without this call.
      client_io.restart();
      client_io.run_for(std::chrono::milliseconds(1500));
    }
    // Taken after the warm-up, so handshake work is left out of the server's CPU figure.
    double cpu0 = server_cpu();
    auto start = SteadyClock::now();
    auto end = start + std::chrono::seconds(opt.seconds);
    for (auto& c : clients) {
      for (int w = 0; w < opt.concurrency; ++w) {
        asio::co_spawn(client_io, worker(*c.swarm, server_id, *server_addr, phase.type, end, &keys, &stats, rng()),
                       asio::detached);
      }
    }
    client_io.restart();
    // The two extra seconds let requests that are still in flight at `end` complete.
    client_io.run_until(end + std::chrono::seconds(2));
    double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    double cpu = server_cpu() - cpu0;
    std::sort(stats.latencies_us.begin(), stats.latencies_us.end());
    // The drain time is not counted: a 10 s phase that took 12 s in all is divided by 10.
    double rate = static_cast<double>(stats.ok) / std::min<double>(elapsed, opt.seconds);
    // CPU seconds become microseconds per successful request and a share of one core: 2 s for
    // 100,000 requests in a 10 s phase print as 20.0 us and 20%.
    std::printf("%-10s %10.0f %8zu %9.0f %9.0f %9.0f %9.0f %11.1f us %7.0f%%\n", phase.name, rate, stats.failed,
                percentile(stats.latencies_us, 0.5), percentile(stats.latencies_us, 0.9),
                percentile(stats.latencies_us, 0.99), percentile(stats.latencies_us, 0.999),
                stats.ok ? cpu / static_cast<double>(stats.ok) * 1e6 : 0.0, cpu / opt.seconds * 100);
  }
  std::printf("server handled %zu requests in all\n", inbound);

  // Each swarm is closed on its own executor, and the short run afterwards gives those closes time
  // to be carried out.
  for (auto& c : clients) asio::post(c.swarm->executor(), [&] { c.swarm->close(); });
  client_io.restart();
  client_io.run_for(std::chrono::milliseconds(200));
  // The server closes on its strand while its thread still runs. Dropping the guard lets run() end
  // by itself, stop() ends it in any case, and the join must come before the objects that thread
  // uses are destroyed.
  asio::post(server_strand, [&] { server.close(); });
  guard.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_io.stop();
  server_thread.join();
  return 0;
}
