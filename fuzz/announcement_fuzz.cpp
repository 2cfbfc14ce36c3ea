// Feeds arbitrary bytes to the shard announcement reader, as a DHT record
// value from any peer would arrive. Beyond crashes and sanitizer reports it
// checks that an accepted announcement is written back as JSON that reads to
// the same value, and runs the accepted announcement through the discovery
// table's queries.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/discovery/shard_announcement.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

bool all_floats_finite(const corvane::ShardAnnouncement& a) {
  const auto& c = a.capabilities;
  return std::isfinite(c.cpu_usage) && std::isfinite(c.gpu_usage) &&
         std::isfinite(c.latency_ms) && std::isfinite(c.reputation) &&
         std::isfinite(a.model_params_billions);
}

void exercise_table(const corvane::ShardAnnouncement& a) {
  corvane::TestClock clock;
  clock.set_unix_seconds(1'700'000'000);
  // A small expected count keeps the per-shard queries cheap.
  const std::uint32_t expected = std::min<std::uint32_t>(a.total_shards, 64);
  auto table = corvane::KademliaShardDiscovery::with_expected_shards("fuzz", expected, clock);
  table.set_local_peer_id("12D3KooWFuzzLocal");
  table.add_shard(a);
  table.add_shard(a);  // same peer: replaced, not added
  require(table.replica_count() == 1, "re-adding the same peer added a replica");
  (void)table.get_pipeline();
  for (auto p : {corvane::OptimizationPriority::Speed, corvane::OptimizationPriority::Quality,
                 corvane::OptimizationPriority::Balanced,
                 corvane::OptimizationPriority::MemoryEfficient}) {
    (void)table.get_best_node_for_shard_with_priority(a.shard_id, p);
  }
  (void)table.entry_node();
  (void)table.exit_node();
  (void)table.next_shard(a.shard_id);
  (void)table.previous_shard(a.shard_id);
  (void)table.status().to_string();
  table.cleanup_stale();
  auto record = table.create_announcement_record(a);
  require(!record.value.empty(), "accepted announcement has no record value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = corvane::ShardAnnouncement::from_bytes(p2p::ByteView(data, size));
  if (!read.ok()) {
    require(!read.error_message().empty(), "announcement error without text");
    return 0;
  }
  const corvane::ShardAnnouncement& a = *read;
  auto written = a.to_bytes();
  require(written.ok(), "accepted announcement cannot be written");
  // Non-finite floats are written as null, which is not a number on reading.
  if (all_floats_finite(a)) {
    auto reread = corvane::ShardAnnouncement::from_bytes(*written);
    require(reread.ok(), "written announcement cannot be read back");
    require(*reread == a, "announcement changed on a write/read round trip");
  }
  exercise_table(a);
  return 0;
}
