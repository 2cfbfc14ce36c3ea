#pragma once
// The monitor's web view as data: the JSON documents its page reads
// (`/api/state`, `/api/nodes`, `/api/pipeline`), built from the monitor's
// NetworkState, the cluster's discovery table and what the monitor learnt
// of each node beyond that (its metrics). Pure functions of their inputs, so
// the page's contract is tested without a network.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cluster/discovery/kademlia_shard_discovery.hpp"
#include "cluster/roles/monitor_records.hpp"

namespace corvane::monitor {

// One point of the figures over time.
struct HistoryPoint {
  std::uint64_t time = 0;      // seconds since the Unix epoch
  std::uint64_t requests = 0;  // requests the nodes report having received, summed
  std::optional<double> ping_ms;  // the average round trip to the nodes
  std::uint64_t active_connections = 0;
};

// The history keeps this many points (at one point every few seconds, the
// last half hour or so).
inline constexpr std::size_t kMaxHistoryPoints = 360;
// The connection log in the state document: its newest entries.
inline constexpr std::size_t kConnectionLogShown = 200;

// What the monitor learnt of a node beyond identify and ping.
struct NodeFigures {
  std::optional<std::uint64_t> requests_served;  // from its metrics answer
};

// The role a node plays: "shard" when it announces a shard, else by the
// protocol version identify reported ("bootstrap", "listener", "monitor",
// "dialer", "shard"), else "unknown".
std::string node_role(const NodeInfo& node, bool announces_shard);

// The cluster's pipeline as the page draws it: every shard with its holders
// (layer range, quantization, load, round trip) and the missing ones; an
// empty array while the shard count is unknown. `model_hint` names the model
// when no holder is left to say.
nlohmann::ordered_json pipelines_document(const KademliaShardDiscovery& table,
                                          const std::map<std::string, NodeInfo>& nodes,
                                          std::string_view model_hint = {});

// Every node met, and every holder announced but not met, with its role,
// shard, capabilities and figures.
nlohmann::ordered_json nodes_document(const NetworkState& state, const KademliaShardDiscovery& table,
                                      const std::map<std::string, NodeFigures>& figures);

// The whole page: the cluster, the monitor's id, the metrics, the pipeline,
// the nodes, the history and the newest entries of the connection log.
nlohmann::ordered_json state_document(const NetworkState& state, const std::string& cluster,
                                      const nlohmann::ordered_json& pipelines, const nlohmann::ordered_json& nodes,
                                      const std::deque<HistoryPoint>& history, std::uint64_t now);

// Compact JSON text; text that is not valid UTF-8 (peers name themselves)
// is replaced, never refused.
std::string json_text(const nlohmann::ordered_json& document);

}  // namespace corvane::monitor
