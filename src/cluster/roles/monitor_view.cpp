/*
 * Builds the JSON documents of the monitor's web page from the network state, the shard table and
 * the figures gathered for each node. pipelines_document and nodes_document each join the table's
 * announcements with the known nodes by peer id; state_document then embeds their finished results
 * beside the metrics, the history and the log, and json_text turns a document into text. Nothing
 * is kept between calls and nothing is locked, and the helpers return pointers into the caller's
 * maps, so the inputs must not change while a document is being built.
 */
#include "cluster/roles/monitor_view.hpp"

#include <algorithm>

namespace corvane::monitor {
namespace {

using nlohmann::ordered_json;

// Null tells the page that there is no figure, which a 0 would hide.
ordered_json optional_number(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A stored ping of 0 means not measured yet, so 0.0 gives no value and 12.5 gives 12.5. A null
// node, one the monitor never met, gives no value either, which lets callers pass find_node's
// result straight in.
std::optional<double> measured_ping(const NodeInfo* node) {
  if (node == nullptr || node->ping_ms <= 0.0) return std::nullopt;
  return node->ping_ms;
}

const NodeInfo* find_node(const std::map<std::string, NodeInfo>& nodes, const std::string& peer) {
  auto it = nodes.find(peer);
  return it == nodes.end() ? nullptr : &it->second;
}

// The announcement a node makes, the first when it holds several shards.
const ShardAnnouncement* announcement_of(const KademliaShardDiscovery& table, const std::string& peer) {
  // This scans the whole table, and nodes_document does it once for each node it lists. The
  // pointer returned refers into the table and lasts only as long as that entry does.
  for (const auto& [shard, replicas] : table.shards()) {
    for (const ShardAnnouncement& a : replicas) {
      if (a.peer_id == peer) return &a;
    }
  }
  return nullptr;
}

ordered_json shard_json(const ShardAnnouncement& a) {
  ordered_json shard;
  shard["model_name"] = a.model_name;
  shard["shard_id"] = a.shard_id;
  shard["total_shards"] = a.total_shards;
  shard["layer_start"] = a.layer_start;
  shard["layer_end"] = a.layer_end;
  shard["quantization"] = std::string(a.quantization.name());
  return shard;
}

ordered_json capabilities_json(const ShardCapabilities& c) {
  ordered_json out;
  out["cpu_cores"] = c.cpu_cores;
  out["memory_total_mb"] = c.memory_total_mb;
  out["memory_available_mb"] = c.memory_available_mb;
  out["gpu_available"] = c.gpu_available;
  out["active_requests"] = c.active_requests;
  out["max_concurrent"] = c.max_concurrent;
  return out;
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  // With a start position of 0, rfind can match only at the very beginning, so it never searches
  // the rest of the text. An absent text matches no prefix.
  return text && text->rfind(prefix, 0) == 0;
}

}  // namespace

std::string node_role(const NodeInfo& node, bool announces_shard) {
  // An announcement outweighs the protocol version: a node that identifies as a listener but holds
  // a shard is shown as "shard".
  if (announces_shard) return "shard";
  for (const auto& [prefix, role] : {std::pair{"corvane-bootstrap", "bootstrap"}, std::pair{"corvane-shard", "shard"},
                                     std::pair{"corvane-listener", "listener"}, std::pair{"corvane-monitor", "monitor"},
                                     std::pair{"corvane-dialer", "dialer"}}) {
    // Only the beginning is compared, so "corvane-shard/1.0" gives "shard". None of the prefixes
    // begins another, so their order does not affect the answer.
    if (starts_with(node.protocol_version, prefix)) return role;
  }
  return "unknown";
}

ordered_json pipelines_document(const KademliaShardDiscovery& table, const std::map<std::string, NodeInfo>& nodes,
                                std::string_view model_hint) {
  ordered_json pipelines = ordered_json::array();
  // Once the count is known, a pipeline whose every holder left still shows,
  // all of it missing.
  if (table.shards().empty() && !table.expected_shards()) return pipelines;
  // The total is the largest count that anything suggests. With no expected count, a holder of
  // shard 2 that claims 4 shards raises it from 0 to 3 (id 2 needs at least three), then to 4; if
  // it is the only holder, shards 0, 1 and 3 are missing.
  std::uint32_t total = table.expected_shards().value_or(0);
  std::string model;
  for (const auto& [shard, replicas] : table.shards()) {
    total = std::max(total, shard + 1);
    for (const ShardAnnouncement& a : replicas) {
      // A holder's claimed count is capped before use, because both loops below run once per shard
      // up to the total.
      total = std::max(total, std::min(a.total_shards, KademliaShardDiscovery::kMaxTotalShards));
      // The first holder with a non-empty model name decides; later holders with another name do
      // not change it.
      if (model.empty()) model = a.model_name;
    }
  }
  std::vector<std::uint32_t> missing;
  for (std::uint32_t id = 0; id < total; ++id) {
    auto it = table.shards().find(id);
    // A shard may still have an entry whose replica list is empty, and that counts as missing too.
    if (it == table.shards().end() || it->second.empty()) missing.push_back(id);
  }
  if (model.empty()) model = std::string(model_hint);
  ordered_json pipeline;
  pipeline["model_name"] = model;
  pipeline["total_shards"] = total;
  // The table judges freshness too once it knows the count.
  pipeline["complete"] = missing.empty() && (!table.expected_shards() || table.is_pipeline_complete());
  // This lists only shards without any holder. It can be empty while "complete" is false, when the
  // table does not accept the holders it has.
  pipeline["missing"] = missing;
  ordered_json shards = ordered_json::array();
  // Every id below the total gets an entry, a missing one with an empty holder list, so an entry's
  // position in the array equals its shard_id.
  for (std::uint32_t id = 0; id < total; ++id) {
    ordered_json holders = ordered_json::array();
    if (auto it = table.shards().find(id); it != table.shards().end()) {
      for (const ShardAnnouncement& a : it->second) {
        ordered_json holder;
        holder["peer_id"] = a.peer_id;
        holder["layer_start"] = a.layer_start;
        holder["layer_end"] = a.layer_end;
        holder["quantization"] = std::string(a.quantization.name());
        holder["active_requests"] = a.capabilities.active_requests;
        holder["max_concurrent"] = a.capabilities.max_concurrent;
        holder["ping_ms"] = optional_number(measured_ping(find_node(nodes, a.peer_id)));
        holders.push_back(std::move(holder));
      }
    }
    ordered_json shard;
    shard["shard_id"] = id;
    shard["holders"] = std::move(holders);
    shards.push_back(std::move(shard));
  }
  pipeline["shards"] = std::move(shards);
  pipelines.push_back(std::move(pipeline));
  return pipelines;
}

ordered_json nodes_document(const NetworkState& state, const KademliaShardDiscovery& table,
                            const std::map<std::string, NodeFigures>& figures) {
  ordered_json nodes = ordered_json::array();
  // Both passes below go through this one function, so a node that was met and a holder known only
  // by its announcement get the same members.
  auto add = [&](const NodeInfo& node) {
    const ShardAnnouncement* shard = announcement_of(table, node.peer_id);
    ordered_json out;
    out["peer_id"] = node.peer_id;
    out["addresses"] = node.addresses;
    out["role"] = node_role(node, shard != nullptr);
    out["agent_version"] = node.agent_version ? ordered_json(*node.agent_version) : ordered_json(nullptr);
    out["protocol_version"] = node.protocol_version ? ordered_json(*node.protocol_version) : ordered_json(nullptr);
    out["shard"] = shard ? shard_json(*shard) : ordered_json(nullptr);
    out["capabilities"] = shard ? capabilities_json(shard->capabilities) : ordered_json(nullptr);
    const auto figure = figures.find(node.peer_id);
    // Null covers two cases: no figures entry for the node, and an entry without a count. A
    // reported 0 stays 0.
    out["requests_served"] = figure != figures.end() && figure->second.requests_served
                                 ? ordered_json(*figure->second.requests_served)
                                 : ordered_json(nullptr);
    out["ping_ms"] = optional_number(measured_ping(&node));
    out["connected"] = node.active_connections > 0;
    out["first_seen"] = node.first_seen;
    out["last_seen"] = node.last_seen;
    nodes.push_back(std::move(out));
  };
  for (const auto& [peer, node] : state.nodes) add(node);
  // Holders the monitor knows by their announcement alone.
  for (const auto& [shard, replicas] : table.shards()) {
    for (const ShardAnnouncement& a : replicas) {
      if (state.nodes.contains(a.peer_id)) continue;
      // A holder not yet met may announce several shards. The first announcement adds it and this
      // check skips the others, so it is listed once, with the address and time of that first one.
      if (std::any_of(nodes.begin(), nodes.end(), [&](const ordered_json& n) { return n["peer_id"] == a.peer_id; })) {
        continue;
      }
      // The defaults left in place make such a holder show as not connected and without a ping.
      // Its role still comes out as "shard", since `add` finds the announcement in the table
      // again.
      NodeInfo known{};
      known.peer_id = a.peer_id;
      if (!a.multiaddr.empty()) known.addresses.push_back(a.multiaddr);
      known.last_seen = a.timestamp;
      known.first_seen = a.timestamp;
      add(known);
    }
  }
  return nodes;
}

ordered_json state_document(const NetworkState& state, const std::string& cluster, const ordered_json& pipelines,
                            const ordered_json& nodes, const std::deque<HistoryPoint>& history, std::uint64_t now) {
  ordered_json out;
  out["local_peer_id"] = state.local_peer_id;
  out["cluster"] = cluster;
  // The time comes from the caller, so equal inputs give equal documents. A later `now` alone
  // changes the text, and MonitorSnapshots::publish compares that text to decide whether to wake
  // the event streams.
  out["updated_at"] = now;
  out["metrics"] = state.metrics.to_json();
  out["pipelines"] = pipelines;
  out["nodes"] = nodes;
  ordered_json points = ordered_json::array();
  for (const HistoryPoint& p : history) {
    ordered_json point;
    point["time"] = p.time;
    point["requests"] = p.requests;
    point["ping_ms"] = optional_number(p.ping_ms);
    point["active_connections"] = p.active_connections;
    points.push_back(std::move(point));
  }
  out["history"] = std::move(points);
  ordered_json log = ordered_json::array();
  const auto& events = state.connection_events;
  // With 250 events and a limit of 200, the entries run from index 249 down to 50. An empty log
  // fails the first condition, so size() - 1 is never computed for it.
  for (std::size_t shown = 0; shown < events.size() && shown < kConnectionLogShown; ++shown) {
    log.push_back(events[events.size() - 1 - shown].to_json());  // newest first
  }
  out["connection_log"] = std::move(log);
  return out;
}

std::string json_text(const ordered_json& document) {
  // An indent of -1 gives the compact form, and `false` leaves non-ASCII characters unescaped. The
  // default error handler would throw on invalid UTF-8; `replace` puts U+FFFD in its place, so one
  // peer's odd agent text cannot stop the page from being published.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::monitor
