// Cost of the discovery table's pipeline queries on a large cluster:
// 1,000 shards with 20 replicas each, every replica fresh.

#include <benchmark/benchmark.h>

#include <string>

#include "cluster/discovery/kademlia_shard_discovery.hpp"

namespace {

using namespace corvane;

// With 20 replicas of each of the 1000 shards, the table holds 20,000 announcements.
constexpr std::uint32_t kShards = 1000;
constexpr std::uint32_t kReplicas = 20;
constexpr std::int64_t kNow = 1'700'000'000;

const TestClock& bench_clock() {
  // Static, so that it is still there whenever the static table reads the time. It stands at kNow,
  // converted from seconds to nanoseconds, so no replica ages while the benchmark runs.
  static TestClock clock(static_cast<UnixNanos>(kNow) * 1'000'000'000);
  return clock;
}

KademliaShardDiscovery make_table() {
  auto table = KademliaShardDiscovery::with_expected_shards("bench", kShards, bench_clock());
  const auto kinds = QuantizationType::all_by_quality();
  for (std::uint32_t shard = 0; shard < kShards; ++shard) {
    for (std::uint32_t r = 0; r < kReplicas; ++r) {
      ShardAnnouncement a;
      // The id depends on the replica alone, so the same 20 peers appear under every shard.
      a.peer_id = "12D3KooWBenchPeer" + std::to_string(r);
      a.shard_id = shard;
      a.layer_start = shard * 8;
      a.layer_end = shard * 8 + 8;
      a.num_layers = 8;
      a.has_embeddings = shard == 0;
      a.has_output = shard == kShards - 1;
      a.multiaddr = "/ip4/10.0.0." + std::to_string(r) + "/udp/51820/quic-v1";
      // The modulo formulas spread the values without randomness, so each run sees the same table.
      // Shard 3, replica 2 gets 4 + 17 % 28 = 21 cores.
      a.capabilities.cpu_cores = 4 + (r * 7 + shard) % 28;
      a.capabilities.cpu_usage = static_cast<double>((r * 13 + shard) % 100);
      a.capabilities.memory_total_mb = 16384;
      a.capabilities.memory_available_mb = 1024 * (1 + (r + shard) % 15);
      a.capabilities.gpu_available = r % 3 == 0;
      a.capabilities.gpu_memory_mb = a.capabilities.gpu_available ? 8192 * (1 + r % 4) : 0;
      a.capabilities.gpu_compute_units = a.capabilities.gpu_available ? 5000 : 0;
      a.capabilities.latency_ms = static_cast<double>((r * 17 + shard) % 250);
      a.capabilities.reputation = 0.5 + 0.025 * r;
      a.capabilities.max_concurrent = 4;
      // Every fifth replica has 4 active requests, equal to max_concurrent; the others have room
      // left.
      a.capabilities.active_requests = r % 5;
      a.model_name = "llama-70b";
      a.total_shards = kShards;
      a.timestamp = kNow - (r * 11 + shard) % 250;  // all younger than 300 s
      a.quantization = kinds[(r + shard) % kinds.size()];
      table.add_shard(std::move(a));
    }
  }
  return table;
}

const KademliaShardDiscovery& table() {
  // Built once, on first use. Both benchmarks call this before their timed loop, so building it
  // isn't measured.
  static const KademliaShardDiscovery t = make_table();
  return t;
}

void BM_GetPipeline(benchmark::State& state) {
  const auto& t = table();
  for (auto _ : state) {
    auto chain = t.get_pipeline();
    // Keeps the compiler from discarding the query.
    benchmark::DoNotOptimize(chain);
    if (chain.size() != kShards) state.SkipWithError("incomplete pipeline");
  }
}
BENCHMARK(BM_GetPipeline)->Unit(benchmark::kMicrosecond);

void BM_Status(benchmark::State& state) {
  const auto& t = table();
  for (auto _ : state) {
    auto s = t.status();
    benchmark::DoNotOptimize(s);
    if (!s.is_complete) state.SkipWithError("pipeline not complete");
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
