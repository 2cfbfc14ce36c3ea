/*
 * Keeps a table of shard announcements by shard id and works out from it which peers can form a
 * pipeline. Announcements enter through process_shard_record(), which parses and filters DHT
 * records, or directly through add_shard(); both end in store(), which holds one entry per peer
 * and shard. Queries that depend on age read the clock once and hand that time to the helpers
 * ending in _at, so one answer rests on one moment. Stale replicas stay in the table until they
 * are replaced or cleanup_stale() runs, and the selection of nodes passes over them.
 */
#include "cluster/discovery/kademlia_shard_discovery.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/common/console.hpp"
#include "cluster/discovery/dht_keys.hpp"
#include "cluster/common/json_reading.hpp"
#include "cluster/discovery/siphash.hpp"

namespace corvane {

namespace {

constexpr std::uint32_t kFullRoutingDepth = 160;
// Lies below the computed depths, which run from 96 to 160 because xor_distance() yields 0 to 64.
constexpr std::uint32_t kUnknownRoutingDepth = 80;

// The internal lookups return pointers into shards_. The public queries pass them through here, so
// that callers hold a copy that later changes to the table cannot invalidate.
std::optional<ShardAnnouncement> copy_of(const ShardAnnouncement* a) {
  if (a == nullptr) return std::nullopt;
  return *a;
}

// Peer ids in announcements come from unauthenticated DHT records; control
// characters in them are shown escaped so that a record cannot rewrite the
// console.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The control characters U+0080 to U+009F take two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f,
    // so testing c alone would miss them. The index test keeps a trailing 0xc2 from reading past
    // the end.
    const bool c1_control =
        c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f) {
      // The two hex digits are the high and low half of the byte: 0x1b becomes "\x1b".
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else if (c1_control) {
      // Advancing i consumes the second byte too, so the pair c2 9b is shown once, as "\x9b".
      const auto next = static_cast<unsigned char>(text[++i]);
      out += "\\x";
      out += kHex[next >> 4];
      out += kHex[next & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::uint64_t peer_hash(std::string_view peer_id) {
  SipHasher13 hasher;
  hasher.update(p2p::as_bytes(peer_id));
  // The closing byte is part of the hashed input; dropping it would change the distances and
  // depths derived from the hash.
  hasher.update(std::uint8_t{0xff});
  return hasher.finish();
}

}  // namespace

// ---- PipelineStatus ----

std::string PipelineStatus::to_string() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "Pipeline '" + cluster_name + "': " + std::to_string(discovered_shards) + "/" +
         std::to_string(expected_shards) + " shards, " + std::to_string(total_replicas) +
         " replicas, complete: " + flag(is_complete) + ", entry: " + flag(has_entry) +
         ", exit: " + flag(has_exit);
}

nlohmann::json PipelineStatus::to_json() const {
  nlohmann::ordered_json j;
  j["cluster_name"] = cluster_name;
  j["missing_shards"] = missing_shards;
  j["discovered_shards"] = discovered_shards;
  j["expected_shards"] = expected_shards;
  j["total_replicas"] = total_replicas;
  j["is_complete"] = is_complete;
  j["has_entry"] = has_entry;
  j["has_exit"] = has_exit;
  // Plain json keeps object members sorted by name, so callers see them in that order and not in
  // the order of insertion above.
  return nlohmann::json(j);
}

p2p::Result<PipelineStatus> PipelineStatus::from_json_value(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 8> kFields{
      "cluster_name",   "missing_shards", "discovered_shards", "expected_shards",
      "total_replicas", "is_complete",    "has_entry",         "has_exit"};
  JsonRecordReader r(value, "pipeline status", kFields);
  PipelineStatus s;
  s.cluster_name = r.string("cluster_name");
  for (const nlohmann::json& id : r.array("missing_shards")) {
    const std::optional<std::uint32_t> shard = json_to_u32(id);
    if (!shard) {
      // A bad element ends only this loop. The other fields are still read, and the outcome is
      // settled by r.finish().
      r.fail(r.member_error("missing_shards", "must hold unsigned 32-bit integers"));
      break;
    }
    s.missing_shards.push_back(*shard);
  }
  s.discovered_shards = r.u32("discovered_shards");
  s.expected_shards = r.u32("expected_shards");
  s.total_replicas = r.u32("total_replicas");
  s.is_complete = r.boolean("is_complete");
  s.has_entry = r.boolean("has_entry");
  s.has_exit = r.boolean("has_exit");
  return r.finish(std::move(s));
}

// ---- ClusterMetadata ----

nlohmann::json ClusterMetadata::to_json() const {
  nlohmann::ordered_json j;
  j["cluster_name"] = cluster_name;
  j["model_name"] = model_name;
  j["total_shards"] = total_shards;
  j["total_layers"] = total_layers;
  return nlohmann::json(j);
}

p2p::Result<ClusterMetadata> ClusterMetadata::from_json_value(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 4> kFields{"cluster_name", "model_name",
                                                           "total_shards", "total_layers"};
  JsonRecordReader r(value, "cluster metadata", kFields);
  ClusterMetadata m;
  m.cluster_name = r.string("cluster_name");
  m.model_name = r.string("model_name");
  m.total_shards = r.u32("total_shards");
  m.total_layers = r.u32("total_layers");
  return r.finish(std::move(m));
}

// ---- KademliaShardDiscovery: construction and feeding ----

KademliaShardDiscovery::KademliaShardDiscovery(std::string cluster_name, const Clock& clock)
    : cluster_name_(std::move(cluster_name)), clock_(&clock) {}

KademliaShardDiscovery KademliaShardDiscovery::with_expected_shards(std::string cluster_name,
                                                                    std::uint32_t expected_shards,
                                                                    const Clock& clock) {
  KademliaShardDiscovery table(std::move(cluster_name), clock);
  // With the count set here, process_shard_record() does not take it from the first accepted
  // announcement.
  table.expected_shards_ = expected_shards;
  return table;
}

// Affects later calls of add_shard() and calculate_routing_depth(); depths already stored are not
// computed again.
void KademliaShardDiscovery::set_local_peer_id(std::string peer_id) {
  local_peer_id_ = std::move(peer_id);
}

void KademliaShardDiscovery::update_routing_depth(std::string peer_id, std::uint32_t depth) {
  routing_depths_[std::move(peer_id)] = depth;
}

// A record that is unreadable, claims too many shards or is stale yields nothing and leaves the
// table as it was.
std::optional<ShardAnnouncement> KademliaShardDiscovery::process_shard_record(
    const DhtRecord& record) {
  auto parsed = ShardAnnouncement::from_bytes(record.value);
  if (!parsed) return std::nullopt;
  ShardAnnouncement& a = *parsed;
  // Tested before anything is stored, because this count may become expected_shards_, which sets
  // how many ids missing_at() walks and may return.
  if (a.total_shards > kMaxTotalShards) return std::nullopt;
  if (!a.is_fresh(max_age_secs_, *clock_)) {
    write_console_line(ConsoleStream::Out, "[DISCOVERY] Ignoring stale announcement for shard " +
                                               std::to_string(a.shard_id) + " from " +
                                               printable(a.peer_id));
    return std::nullopt;
  }
  // store() receives a copy, as the announcement is still needed for the log line and the return
  // value.
  store(a);
  // The first accepted announcement fixes the count for the table's lifetime.
  if (!expected_shards_) expected_shards_ = a.total_shards;
  write_console_line(ConsoleStream::Out,
                     "[DISCOVERY] Processed shard " + std::to_string(a.shard_id) + " from " +
                         printable(a.peer_id) + " (layers " + std::to_string(a.layer_start) +
                         "-" + std::to_string(a.layer_end) + ")");
  return std::move(a);
}

// Unlike process_shard_record(), this tests no age and leaves the expected count alone. It also
// notes the peer's routing depth when our own id is known.
void KademliaShardDiscovery::add_shard(ShardAnnouncement announcement) {
  if (local_peer_id_) {
    // More shared leading hash bits give a smaller depth: 3 shared bits give 157, equal hashes 96.
    // This must come before the announcement is moved from below, since it reads peer_id.
    routing_depths_[announcement.peer_id] =
        kFullRoutingDepth - xor_distance(*local_peer_id_, announcement.peer_id);
  }
  store(std::move(announcement));
}

void KademliaShardDiscovery::store(ShardAnnouncement announcement) {
  // Creates an empty list when the shard id is new, which the push_back below then fills.
  std::vector<ShardAnnouncement>& replicas = shards_[announcement.shard_id];
  // Position in the list matters: best_at() gives equal scores to the later replica, so moving a
  // peer to the end on each announcement could change the chosen node.
  for (ShardAnnouncement& existing : replicas) {
    if (existing.peer_id == announcement.peer_id) {
      // Same peer re-announcing: replace in place, keeping its position.
      existing = std::move(announcement);
      rebuild_pipeline();
      return;
    }
  }
  replicas.push_back(std::move(announcement));
  rebuild_pipeline();
}

void KademliaShardDiscovery::cleanup_stale() {
  const std::uint64_t now = clock_->unix_seconds();
  for (auto it = shards_.begin(); it != shards_.end();) {
    std::erase_if(it->second, [&](const ShardAnnouncement& a) { return !fresh(a, now); });
    // A shard id goes with its last replica, because status() takes the size of the map as the
    // number of discovered shards. erase() returns the following iterator, which keeps the loop
    // valid.
    it = it->second.empty() ? shards_.erase(it) : std::next(it);
  }
  rebuild_pipeline();
}

// Must run after a change to the set of ids in shards_, since pipeline_at() walks this list and
// not the map.
void KademliaShardDiscovery::rebuild_pipeline() {
  // The map is ordered, so its keys come out ascending.
  pipeline_.clear();
  pipeline_.reserve(shards_.size());
  for (const auto& [id, replicas] : shards_) pipeline_.push_back(id);
}

// ---- queries ----

bool KademliaShardDiscovery::fresh(const ShardAnnouncement& a, std::uint64_t now) const {
  return a.is_fresh_at(max_age_secs_, now);
}

bool KademliaShardDiscovery::has_fresh_replica(std::uint32_t shard_id, std::uint64_t now) const {
  const auto it = shards_.find(shard_id);
  return it != shards_.end() &&
         std::any_of(it->second.begin(), it->second.end(),
                     [&](const ShardAnnouncement& a) { return fresh(a, now); });
}

// The list may include stale replicas. The pointer leads into the table, so it must not be kept
// across store() or cleanup_stale(), which can move, replace or erase what it refers to.
const std::vector<ShardAnnouncement>* KademliaShardDiscovery::get_shard_replicas(
    std::uint32_t shard_id) const {
  const auto it = shards_.find(shard_id);
  return it == shards_.end() ? nullptr : &it->second;
}

// Blends the capability score with the quantization's factors. The weights in each case add up to
// 1, which a new case should keep if its scores are to stay comparable.
double KademliaShardDiscovery::calculate_priority_score(const ShardAnnouncement& a,
                                                        OptimizationPriority priority) const {
  const double base = a.capabilities.calculate_score(weights_);
  const QuantizationType q = a.quantization;
  const double quality = static_cast<double>(q.quality_factor());
  const double speed = static_cast<double>(q.speed_factor());
  const double memory_ratio = static_cast<double>(q.memory_ratio());
  switch (priority) {
    case OptimizationPriority::Speed:
      return 0.5 * base + 0.5 * (speed / 10.0);
    case OptimizationPriority::Quality:
      return 0.5 * base + 0.5 * quality;
    case OptimizationPriority::Balanced:
      // With base 0.6, speed 5 and quality 0.9 this is 0.24 + 0.15 + 0.27 = 0.66; under Speed the
      // same node gets 0.3 + 0.25 = 0.55.
      return 0.4 * base + 0.3 * (speed / 10.0) + 0.3 * quality;
    case OptimizationPriority::MemoryEfficient: {
      // The lower bound of 1 avoids a division by zero when a node reports no total memory.
      const double free_share =
          static_cast<double>(a.capabilities.memory_available_mb) /
          static_cast<double>(std::max<std::uint64_t>(a.capabilities.memory_total_mb, 1));
      // A smaller memory ratio scores higher. With base 0.6, ratio 0.25 and a quarter of the
      // memory free, this is 0.18 + 0.3 + 0.075 = 0.555.
      return 0.3 * base + 0.4 * (1.0 - memory_ratio) + 0.3 * free_share;
    }
  }
  // Reached only when priority holds a value that matches no case.
  return base;
}

// Null when the shard is unknown or has no fresh replica. The result points into shards_ and is
// good only until the table changes.
const ShardAnnouncement* KademliaShardDiscovery::best_at(std::uint32_t shard_id,
                                                         OptimizationPriority priority,
                                                         std::uint64_t now) const {
  const auto it = shards_.find(shard_id);
  if (it == shards_.end()) return nullptr;
  const ShardAnnouncement* current = nullptr;
  double current_score = 0.0;
  for (const ShardAnnouncement& candidate : it->second) {
    if (!fresh(candidate, now)) continue;
    const double score = calculate_priority_score(candidate, priority);
    // A later replica wins unless the current one is strictly better.
    if (current == nullptr || !(current_score > score)) {
      current = &candidate;
      current_score = score;
    }
  }
  return current;
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::get_best_node_for_shard(
    std::uint32_t shard_id) const {
  return get_best_node_for_shard_with_priority(shard_id, OptimizationPriority::Balanced);
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::get_best_node_for_shard_with_priority(
    std::uint32_t shard_id, OptimizationPriority priority) const {
  return copy_of(best_at(shard_id, priority, clock_->unix_seconds()));
}

std::vector<ShardAnnouncement> KademliaShardDiscovery::pipeline_at(OptimizationPriority priority,
                                                                   std::uint64_t now) const {
  std::vector<ShardAnnouncement> chain;
  chain.reserve(pipeline_.size());
  // A shard without a fresh replica is left out with no mark in the chain, so shards 0, 1 and 3
  // can come back side by side. Use is_pipeline_complete() to tell whether there are gaps.
  for (std::uint32_t id : pipeline_) {
    if (const ShardAnnouncement* a = best_at(id, priority, now)) chain.push_back(*a);
  }
  return chain;
}

std::vector<ShardAnnouncement> KademliaShardDiscovery::get_pipeline() const {
  return get_pipeline_with_priority(OptimizationPriority::Balanced);
}

std::vector<ShardAnnouncement> KademliaShardDiscovery::get_pipeline_with_priority(
    OptimizationPriority priority) const {
  return pipeline_at(priority, clock_->unix_seconds());
}

const ShardAnnouncement* KademliaShardDiscovery::entry_at(std::uint64_t now) const {
  // The priority is fixed to Balanced here, so a pipeline built with another priority may start at
  // a different peer. The embeddings flag is tested on this one choice, with no fallback to other
  // replicas.
  const ShardAnnouncement* a = best_at(0, OptimizationPriority::Balanced, now);
  return a != nullptr && a->has_embeddings ? a : nullptr;
}

const ShardAnnouncement* KademliaShardDiscovery::exit_at(std::uint64_t now) const {
  if (expected_shards_) {
    // With a count of 0 this wraps to the highest id, which normally is unknown.
    const std::uint32_t last = *expected_shards_ - 1;
    // With a count of 4, last is 3, and its best replica is the exit only if it has the output
    // stage.
    const ShardAnnouncement* a = best_at(last, OptimizationPriority::Balanced, now);
    return a != nullptr && a->has_output ? a : nullptr;
  }
  // Without a count: the fresh output-stage holder with the highest shard id;
  // ids ascend through the map and a later replica wins a tie.
  const ShardAnnouncement* found = nullptr;
  for (const auto& [id, replicas] : shards_) {
    for (const ShardAnnouncement& a : replicas) {
      if (a.has_output && fresh(a, now) && (found == nullptr || a.shard_id >= found->shard_id)) {
        found = &a;
      }
    }
  }
  return found;
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::entry_node() const {
  return copy_of(entry_at(clock_->unix_seconds()));
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::exit_node() const {
  return copy_of(exit_at(clock_->unix_seconds()));
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::next_shard(std::uint32_t shard_id) const {
  // The highest id has no successor; it must not wrap round to shard 0.
  if (shard_id == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return get_best_node_for_shard(shard_id + 1);
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::previous_shard(
    std::uint32_t shard_id) const {
  if (shard_id == 0) return std::nullopt;
  return get_best_node_for_shard(shard_id - 1);
}

// Without an expected count the pipeline never counts as complete, however many shards are known.
bool KademliaShardDiscovery::complete_at(std::uint64_t now) const {
  if (!expected_shards_) return false;
  const std::uint32_t n = *expected_shards_;
  // Fewer known ids than n cannot cover 0 to n - 1. Enough ids prove nothing yet, as some may be
  // stale or lie beyond the range, so the loop tests each one.
  if (shards_.size() < n) return false;
  for (std::uint32_t id = 0; id < n; ++id) {
    if (!has_fresh_replica(id, now)) return false;
  }
  // Fresh replicas for all ids are not sufficient: the chosen first and last nodes must also hold
  // the embeddings and the output stage.
  return entry_at(now) != nullptr && exit_at(now) != nullptr;
}

bool KademliaShardDiscovery::is_pipeline_complete() const {
  return complete_at(clock_->unix_seconds());
}

// An empty result means either that nothing is missing or that the expected count is unknown. With
// a count of 4 and fresh replicas for 0 and 2, the result is 1 and 3.
std::vector<std::uint32_t> KademliaShardDiscovery::missing_at(std::uint64_t now) const {
  std::vector<std::uint32_t> missing;
  if (!expected_shards_) return missing;
  for (std::uint32_t id = 0; id < *expected_shards_; ++id) {
    if (!has_fresh_replica(id, now)) missing.push_back(id);
  }
  return missing;
}

std::vector<std::uint32_t> KademliaShardDiscovery::get_missing_shards() const {
  return missing_at(clock_->unix_seconds());
}

// Counts stored replicas, stale ones included.
std::size_t KademliaShardDiscovery::replica_count() const {
  std::size_t count = 0;
  for (const auto& [id, replicas] : shards_) count += replicas.size();
  return count;
}

PipelineStatus KademliaShardDiscovery::status() const {
  // One time serves all the freshness tests, so a replica expiring midway cannot make the fields
  // contradict each other. The two counts ignore age, so discovered_shards may equal
  // expected_shards while missing_shards is not empty.
  const std::uint64_t now = clock_->unix_seconds();
  PipelineStatus s;
  s.cluster_name = cluster_name_;
  s.discovered_shards = static_cast<std::uint32_t>(shards_.size());
  s.total_replicas = static_cast<std::uint32_t>(replica_count());
  s.is_complete = complete_at(now);
  s.has_entry = entry_at(now) != nullptr;
  s.has_exit = exit_at(now) != nullptr;
  s.missing_shards = missing_at(now);
  // With no expected count the discovered number is used, so three known shards read as 3/3
  // although is_complete is false.
  s.expected_shards = expected_shards_.value_or(s.discovered_shards);
  return s;
}

// Counts the leading bits that the two hashes share, so a larger result means closer: hashes
// starting 1010 and 1011 give 3, and equal ids give 64.
std::uint32_t KademliaShardDiscovery::xor_distance(std::string_view a, std::string_view b) {
  return static_cast<std::uint32_t>(std::countl_zero(peer_hash(a) ^ peer_hash(b)));
}

// Computed afresh from the two ids; depths set through update_routing_depth() are not consulted.
std::uint32_t KademliaShardDiscovery::calculate_routing_depth(std::string_view peer_id) const {
  if (!local_peer_id_) return kUnknownRoutingDepth;
  return kFullRoutingDepth - xor_distance(*local_peer_id_, peer_id);
}

// ---- records ----

DhtRecord KademliaShardDiscovery::create_announcement_record(
    const ShardAnnouncement& announcement) const {
  DhtRecord record;
  record.key = shard_record_key(announcement.shard_id);
  auto value = announcement.to_bytes();
  // When encoding fails, the record is returned with its key set and its value empty. The
  // publisher and expiry stay absent in either case.
  if (value) record.value = std::move(*value);
  return record;
}

// Both create_announcement_record() and holder_announcement() take their key from here, so a
// shard's record has the same key whichever way it was made.
p2p::Bytes KademliaShardDiscovery::shard_record_key(std::uint32_t shard_id) const {
  return p2p::to_bytes(dht_keys::shard_key(cluster_name_, shard_id));
}

}  // namespace corvane
