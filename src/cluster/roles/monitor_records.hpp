#pragma once
// The network monitor's view of the network: the nodes it knows, the log of
// connection events and aggregate figures. The web view shows them as JSON;
// each record has a JSON object form with its members in field order, and a
// reader that names the record ("struct NodeInfo") in its errors.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libp2p/core/result.hpp"

namespace corvane {

// One node the monitor has met.
struct NodeInfo {
  std::string peer_id;                 // base58
  std::vector<std::string> addresses;  // multiaddrs it listens on or was seen at
  std::optional<std::string> agent_version;     // from identify
  std::optional<std::string> protocol_version;  // from identify
  std::optional<std::string> last_close_cause;  // why its last connection ended, if with an error
  std::uint64_t first_seen = 0;  // seconds since the Unix epoch
  std::uint64_t last_seen = 0;   // seconds since the Unix epoch
  std::uint64_t connection_count = 0;    // connections established so far
  std::uint64_t active_connections = 0;  // connections open now
  double ping_ms = 0.0;                  // latest round trip; 0 until measured

  nlohmann::ordered_json to_json() const;
  static p2p::Result<NodeInfo> from_json_value(const nlohmann::json& value);

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// One entry of the connection log.
struct ConnectionEvent {
  // The kinds the monitor logs.
  static constexpr std::string_view kConnected = "connected";
  static constexpr std::string_view kDisconnected = "disconnected";
  static constexpr std::string_view kConnectionError = "connection_error";

  std::string peer_id;  // base58; empty when a failed connection never named its peer
  std::string kind;     // one of the kinds above
  std::string detail;   // the remote address, the close cause or the error
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch

  nlohmann::ordered_json to_json() const;
  static p2p::Result<ConnectionEvent> from_json_value(const nlohmann::json& value);

  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

// Counts since the monitor started, and rates derived from them.
struct NetworkMetrics {
  std::uint64_t total_peers_seen = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t total_disconnections = 0;
  std::uint64_t connection_errors = 0;
  std::uint64_t routing_table_updates = 0;
  std::uint64_t identify_received = 0;
  double connections_per_minute = 0.0;
  double average_ping_ms = 0.0;
  std::uint64_t uptime_secs = 0;

  nlohmann::ordered_json to_json() const;
  static p2p::Result<NetworkMetrics> from_json_value(const nlohmann::json& value);

  friend bool operator==(const NetworkMetrics&, const NetworkMetrics&) = default;
};

// The monitor's whole view. A single-owner value: its owner serialises access.
struct NetworkState {
  // The connection log keeps this many latest events; older ones are dropped
  // so that a long-running monitor does not grow without bound.
  static constexpr std::size_t kMaxConnectionEvents = 1000;

  std::string local_peer_id;  // base58
  std::vector<ConnectionEvent> connection_events;  // oldest first
  std::map<std::string, NodeInfo> nodes;           // by peer id
  std::vector<std::string> listen_addresses;       // the monitor's own
  std::vector<std::string> routing_table;          // peer ids in the Kademlia table
  std::map<std::string, std::uint64_t> agent_counts;  // agent text -> nodes running it
  NetworkMetrics metrics;
  std::uint64_t started_at = 0;    // seconds since the Unix epoch; set when the node runs
  std::uint64_t last_updated = 0;  // seconds since the Unix epoch

  // The state of a monitor that has seen nothing yet: empty collections and
  // zero figures.
  static NetworkState create(std::string local_peer_id);

  // Appends to the connection log, dropping the oldest entries beyond
  // kMaxConnectionEvents.
  void add_connection_event(ConnectionEvent event);

  nlohmann::ordered_json to_json() const;
  // Compact JSON text; fails only on text that is not valid UTF-8.
  p2p::Result<std::string> to_json_text() const;
  static p2p::Result<NetworkState> from_json_value(const nlohmann::json& value);
  static p2p::Result<NetworkState> from_json(std::string_view text);

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

}  // namespace corvane
