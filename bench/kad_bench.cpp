// Server-side Kademlia request handling on a routing table of 5,000 peers:
// decode the request, answer it from the table and the store, encode the
// answer (what a server does per request, short of the transport).
//
//   build/kad_bench [--benchmark_filter=...]
//
// Per-request latency percentiles are reported as counters (microseconds);
// CPU time per iteration is the CPU per request (one thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libp2p/kad/memory_store.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/kad/request_handler.hpp"
#include "libp2p/kad/routing_table.hpp"

namespace {

using namespace p2p;
using namespace p2p::kad;

// An Ed25519 peer id: identity multihash of a PublicKey protobuf.
PeerId random_peer(std::mt19937_64& rng) {
  // The second byte, 0x24, is the length 36: the four bytes after it plus the 32 random ones. The
  // prefix and the loop count must therefore change together.
  Bytes id{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) id.push_back(static_cast<std::uint8_t>(rng()));
  auto peer = PeerId::from_bytes(id);
  if (peer) return *peer;
  // Taken when from_bytes rejects the first form: a second multihash shape, whose 0x20 likewise
  // announces the 32 bytes appended below.
  Bytes sha{0x12, 0x20};
  for (int i = 0; i < 32; ++i) sha.push_back(static_cast<std::uint8_t>(rng()));
  return *PeerId::from_bytes(sha);
}

// Builds a key whose XOR distance from `local` has its highest set bit at position `bucket`,
// counting from the last bit of byte 31. `bucket` must be 0 to 255, or `top` leaves the array.
// Bytes before `top` stay zero in the distance, and the bits below the chosen one are random, so
// keys in one bucket differ.
KeyHash hash_in_bucket(const KeyHash& local, std::size_t bucket, std::mt19937_64& rng) {
  KeyHash d{};
  const std::size_t top = 31 - bucket / 8;
  // For bucket 250, `top` is 0 and the bit is 2, so this byte is 4 plus a random 0 to 3, that is 4
  // to 7.
  d[top] = static_cast<std::uint8_t>((1u << (bucket % 8)) | (rng() & ((1u << (bucket % 8)) - 1)));
  for (std::size_t i = top + 1; i < 32; ++i) d[i] = static_cast<std::uint8_t>(rng());
  KeyHash out;
  // XOR undoes itself: `out` XOR `local` gives back `d`, the distance chosen above.
  for (std::size_t i = 0; i < 32; ++i) out[i] = local[i] ^ d[i];
  return out;
}

std::vector<Multiaddr> addresses_for(std::size_t i) {
  std::string a = std::to_string(10 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255);
  return {*Multiaddr::parse("/ip4/10." + a + "/udp/4001/quic-v1"), *Multiaddr::parse("/ip4/10." + a + "/tcp/4001")};
}

// A server whose table holds 5,000 peers. Bucket sizes stay at k = 20, so
// the peers are spread over 250 buckets with keys placed at chosen
// distances (random ids would fill only the ~10 farthest buckets).
struct Server {
  // Members are initialised in declaration order: `rng` has to precede `local`, which draws from
  // it, and `local` has to precede `store`. The fixed seed repeats the same ids and keys on each
  // run.
  KademliaConfig config;
  std::mt19937_64 rng{2024};
  PeerId local = random_peer(rng);
  std::unique_ptr<RoutingTable> table;
  MemoryStore store{local};
  std::unique_ptr<RequestHandler> handler;
  std::vector<Bytes> record_keys;
  // One instant serves for inserts, stored records and requests, so records do not age while the
  // benchmark runs.
  Instant now = std::chrono::steady_clock::now();

  explicit Server(bool synthetic) {
    KeyHash local_hash{};
    for (auto& b : local_hash) b = static_cast<std::uint8_t>(rng());
    // The synthetic table gets `local_hash` as its own position, because hash_in_bucket() places
    // peers relative to that same hash.
    table = synthetic ? std::make_unique<RoutingTable>(Key::with_hash(local.bytes(), local_hash), 20, config.kbucket_pending_timeout)
                      : std::make_unique<RoutingTable>(local, 20, config.kbucket_pending_timeout);
    std::size_t i = 0;
    if (synthetic) {
      // With 20 peers kept per bucket, this fills buckets 255 down to 6 and stops at 250 * 20 =
      // 5000.
      for (std::size_t bucket = 255; table->size() < 5000; --bucket) {
        for (int j = 0; j < 20; ++j, ++i) {
          table->insert(Node{random_peer(rng), hash_in_bucket(local_hash, bucket, rng), addresses_for(i),
                             NodeStatus::Connected},
                        now);
        }
      }
    } else {
      // Each bucket nearer to the local key is offered about half as many random ids as the one
      // before: some 2,500 for the farthest, about 20 for the eighth. What exceeds k does not add
      // to the table, so `table_peers` comes out far below 5,000.
      for (; i < 5000; ++i) {
        PeerId p = random_peer(rng);
        table->insert(Node{p, sha256_key(p.bytes()), addresses_for(i), NodeStatus::Connected}, now);
      }
    }
    // 1,000 shard announcements of about 400 bytes each.
    for (int r = 0; r < 1000; ++r) {
      Bytes key = to_bytes("/llama-cluster/bench/shard/" + std::to_string(r));
      std::string value = "{\"peer_id\":\"" + random_peer(rng).to_base58() + "\",\"shard_id\":" + std::to_string(r) +
                          ",\"start_layer\":0,\"end_layer\":7,\"total_layers\":32,\"model_name\":\"llama-3-8b\"," +
                          "\"multiaddr\":\"/ip4/10.0.0.1/udp/4001/quic-v1\",\"capabilities\":{" +
                          std::string(200, ' ') + "}}";
      (void)store.put(Record{key, to_bytes(value), std::nullopt, now + std::chrono::hours(36)}, now);
      record_keys.push_back(key);
    }
    // The context points into this Server, so the object must stay in place while the handler is
    // used.
    handler = std::make_unique<RequestHandler>(RequestHandler::Context{
        &local, table.get(), &store, &config, [] { return std::vector<Multiaddr>{}; },
        [](const PeerId&) { return true; }});
  }

  // Requests as they arrive on the wire, from distinct requesters.
  std::vector<std::pair<PeerId, Bytes>> requests(MessageType type, bool hit) {
    // Requests are encoded ahead of time, which keeps key generation and client-side encoding out
    // of the timed loop. `hit` matters only for GetValue; the missing keys use a prefix under
    // which nothing is stored.
    std::vector<std::pair<PeerId, Bytes>> out;
    for (int i = 0; i < 1024; ++i) {
      Message m;
      m.type = type;
      if (type == MessageType::FindNode) {
        m.key = random_peer(rng).bytes();
      } else {
        m.key = hit ? record_keys[rng() % record_keys.size()]
                    : to_bytes("/llama-cluster/bench/missing/" + std::to_string(i));
      }
      out.emplace_back(random_peer(rng), encode_message(m));
    }
    return out;
  }

  std::size_t serve(const PeerId& from, const Bytes& body) {
    auto request = decode_message(body, config.max_packet_size);
    auto handled = handler->handle(from, *request, now);
    auto answer = encode_message_within(std::move(*handled.response), config.max_packet_size);
    return answer->size();
  }
};

// The first call builds both servers, whichever one is asked for. Benchmarks then share them,
// including the generator state, so the requests drawn depend on which benchmarks ran earlier.
Server& server(bool synthetic) {
  static Server s5000(true);
  static Server random_ids(false);
  return synthetic ? s5000 : random_ids;
}

void run(benchmark::State& state, bool synthetic, MessageType type, bool hit) {
  Server& s = server(synthetic);
  auto reqs = s.requests(type, hit);
  std::vector<double> latencies_us;
  // Reserving up front keeps push_back from reallocating inside the loop. Once the capacity is
  // used up, later samples are dropped and the percentiles describe the earlier iterations.
  latencies_us.reserve(1 << 20);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The mask wraps the index and works because requests() returns 1024 entries, a power of two.
    auto& [from, body] = reqs[i++ & 1023];
    auto t0 = std::chrono::steady_clock::now();
    std::size_t n = s.serve(from, body);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n);
    bytes += n;
    if (latencies_us.size() < latencies_us.capacity()) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    // Needs the sorted vector. The index is p * n rounded down and capped at the last element: 100
    // samples at 0.999 give index 99.
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["answer_bytes"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["table_peers"] = static_cast<double>(s.table->size());
}

void BM_FindNode_5000Peers(benchmark::State& state) { run(state, true, MessageType::FindNode, false); }
void BM_GetValue_Hit_5000Peers(benchmark::State& state) { run(state, true, MessageType::GetValue, true); }
void BM_GetValue_Miss_5000Peers(benchmark::State& state) { run(state, true, MessageType::GetValue, false); }
// For comparison: 5,000 random peer ids offered to a k = 20 table.
void BM_FindNode_RandomIdsTable(benchmark::State& state) { run(state, false, MessageType::FindNode, false); }

BENCHMARK(BM_FindNode_5000Peers);
BENCHMARK(BM_GetValue_Hit_5000Peers);
BENCHMARK(BM_GetValue_Miss_5000Peers);
BENCHMARK(BM_FindNode_RandomIdsTable);

// Routing-table maintenance: closest-peer search alone.
void BM_Closest20_5000Peers(benchmark::State& state) {
  Server& s = server(true);
  std::vector<KeyHash> targets;
  // Targets are hashed before the loop, so only closest() and the index step are measured.
  for (int i = 0; i < 1024; ++i) targets.push_back(sha256_key(random_peer(s.rng).bytes()));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.table->closest(targets[i++ & 1023], 20));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Closest20_5000Peers);

}  // namespace

BENCHMARK_MAIN();
