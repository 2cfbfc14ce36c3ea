/*
 * Turns the monitor's records into JSON and reads them back with their shape checked. Writing
 * nests: NetworkState::to_json calls to_json of each event, each node and the metrics, and
 * to_json_text makes text of the result. Reading mirrors it: from_json parses the text,
 * from_json_value hands nested values to the nested records' readers, and a failure travels
 * outwards with the member or entry that caused it added to the message. The readers fill a record
 * without checking after each field; the JsonRecordReader holds the failure, and only its finish()
 * decides whether the caller gets the record or an error.
 */
#include "cluster/roles/monitor_records.hpp"

#include <array>
#include <cmath>

#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// JSON has no NaN or infinity, so such a figure becomes null, while a finite one, 0 included,
// stays a number.
ordered_json f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// An absent text is written as null, which keeps it apart from a text that is present but empty.
ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// One element of the wrong type discards the strings read so far. The empty list returned then is
// no result in itself: the failure sits in `r`, so a caller must still go through finish().
std::vector<std::string> read_strings(JsonRecordReader& r, std::string_view name) {
  std::vector<std::string> values;
  for (const json& item : r.array(name)) {
    if (!item.is_string()) {
      r.fail(r.member_error(name, "must hold strings, got " + json_type_phrase(item)));
      return {};
    }
    values.push_back(item.get<std::string>());
  }
  return values;
}

// Reads every element of an array member with `read`; the first failure is
// reported with the element's position.
template <class T, class Read>
std::vector<T> read_records(JsonRecordReader& r, std::string_view name, Read read) {
  // `read` returns a Result for one element, so a record's own from_json_value can be passed as it
  // is.
  std::vector<T> values;
  const json::array_t items = r.array(name);
  for (std::size_t i = 0; i < items.size(); ++i) {
    p2p::Result<T> value = read(items[i]);
    if (!value) {
      // Positions count from 0: a bad third event is reported as "element 2", followed by that
      // record's own message.
      r.fail(r.member_error(name, "element " + std::to_string(i) + ": " + value.error_message()));
      return {};
    }
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace

// ---- NodeInfo ----

ordered_json NodeInfo::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the text.
  ordered_json out;
  out["peer_id"] = peer_id;
  out["addresses"] = addresses;
  out["agent_version"] = optional_text_json(agent_version);
  out["protocol_version"] = optional_text_json(protocol_version);
  out["last_close_cause"] = optional_text_json(last_close_cause);
  out["first_seen"] = first_seen;
  out["last_seen"] = last_seen;
  out["connection_count"] = connection_count;
  out["active_connections"] = active_connections;
  // A ping not yet measured goes out as the number 0 here; the web documents turn it into null
  // themselves.
  out["ping_ms"] = f64_json(ping_ms);
  return out;
}

p2p::Result<NodeInfo> NodeInfo::from_json_value(const json& value) {
  // These are the names that to_json writes. A new field needs its line in to_json, its name here
  // with the array size raised, and its read below; a size raised without a name would leave an
  // empty entry.
  static constexpr std::array<std::string_view, 10> kFields{
      "peer_id",    "addresses", "agent_version",    "protocol_version",   "last_close_cause",
      "first_seen", "last_seen", "connection_count", "active_connections", "ping_ms"};
  JsonRecordReader r(value, "struct NodeInfo", kFields);
  NodeInfo node;
  node.peer_id = r.string("peer_id");
  node.addresses = read_strings(r, "addresses");
  node.agent_version = r.optional_string("agent_version");
  node.protocol_version = r.optional_string("protocol_version");
  node.last_close_cause = r.optional_string("last_close_cause");
  node.first_seen = r.u64("first_seen");
  node.last_seen = r.u64("last_seen");
  node.connection_count = r.u64("connection_count");
  node.active_connections = r.u64("active_connections");
  node.ping_ms = r.f64("ping_ms");
  // The reads above may have left defaults behind after a failure; finish() keeps such a
  // half-filled node from reaching the caller.
  return r.finish(std::move(node));
}

// ---- ConnectionEvent ----

ordered_json ConnectionEvent::to_json() const {
  ordered_json out;
  out["peer_id"] = peer_id;
  out["kind"] = kind;
  out["detail"] = detail;
  out["timestamp"] = timestamp;
  return out;
}

p2p::Result<ConnectionEvent> ConnectionEvent::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 4> kFields{"peer_id", "kind", "detail", "timestamp"};
  JsonRecordReader r(value, "struct ConnectionEvent", kFields);
  ConnectionEvent event;
  event.peer_id = r.string("peer_id");
  // Any string is accepted as the kind; it is not compared with the kinds that ConnectionEvent
  // declares.
  event.kind = r.string("kind");
  event.detail = r.string("detail");
  event.timestamp = r.u64("timestamp");
  return r.finish(std::move(event));
}

// ---- NetworkMetrics ----

ordered_json NetworkMetrics::to_json() const {
  ordered_json out;
  out["total_peers_seen"] = total_peers_seen;
  out["active_connections"] = active_connections;
  out["total_connections"] = total_connections;
  out["total_disconnections"] = total_disconnections;
  out["connection_errors"] = connection_errors;
  out["routing_table_updates"] = routing_table_updates;
  out["identify_received"] = identify_received;
  // The two derived figures are doubles and could be non-finite, for instance after a division of
  // 0 by 0, so they pass through f64_json; the integer counts need no such guard.
  out["connections_per_minute"] = f64_json(connections_per_minute);
  out["average_ping_ms"] = f64_json(average_ping_ms);
  out["uptime_secs"] = uptime_secs;
  return out;
}

p2p::Result<NetworkMetrics> NetworkMetrics::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 10> kFields{
      "total_peers_seen",      "active_connections", "total_connections",
      "total_disconnections",  "connection_errors",  "routing_table_updates",
      "identify_received",     "connections_per_minute", "average_ping_ms",
      "uptime_secs"};
  JsonRecordReader r(value, "struct NetworkMetrics", kFields);
  NetworkMetrics metrics;
  metrics.total_peers_seen = r.u64("total_peers_seen");
  metrics.active_connections = r.u64("active_connections");
  metrics.total_connections = r.u64("total_connections");
  metrics.total_disconnections = r.u64("total_disconnections");
  metrics.connection_errors = r.u64("connection_errors");
  metrics.routing_table_updates = r.u64("routing_table_updates");
  metrics.identify_received = r.u64("identify_received");
  metrics.connections_per_minute = r.f64("connections_per_minute");
  metrics.average_ping_ms = r.f64("average_ping_ms");
  metrics.uptime_secs = r.u64("uptime_secs");
  return r.finish(std::move(metrics));
}

// ---- NetworkState ----

NetworkState NetworkState::create(std::string local_peer_id) {
  // Only the id is filled in; started_at stays 0 until the owner sets it.
  NetworkState state;
  state.local_peer_id = std::move(local_peer_id);
  return state;
}

void NetworkState::add_connection_event(ConnectionEvent event) {
  connection_events.push_back(std::move(event));
  if (connection_events.size() > kMaxConnectionEvents) {
    // The subtraction cannot wrap, because the size was just found to be above the limit. Usually
    // the excess is 1, but from_json_value does not trim the log: after loading 1200 events, the
    // next append makes 1201 and the oldest 201 go at once.
    const auto excess = static_cast<std::ptrdiff_t>(connection_events.size() - kMaxConnectionEvents);
    connection_events.erase(connection_events.begin(), connection_events.begin() + excess);
  }
}

ordered_json NetworkState::to_json() const {
  ordered_json out;
  out["local_peer_id"] = local_peer_id;
  // Starting from array() makes an empty log come out as [], where a default-constructed value
  // would be null. The object() calls below do the same for empty maps.
  ordered_json events = ordered_json::array();
  for (const ConnectionEvent& event : connection_events) events.push_back(event.to_json());
  out["connection_events"] = std::move(events);
  ordered_json node_map = ordered_json::object();
  // The map iterates in key order, so equal states give the same text.
  for (const auto& [key, node] : nodes) node_map[key] = node.to_json();
  out["nodes"] = std::move(node_map);
  out["listen_addresses"] = listen_addresses;
  out["routing_table"] = routing_table;
  ordered_json agents = ordered_json::object();
  for (const auto& [agent, count] : agent_counts) agents[agent] = count;
  out["agent_counts"] = std::move(agents);
  out["metrics"] = metrics.to_json();
  out["started_at"] = started_at;
  out["last_updated"] = last_updated;
  return out;
}

p2p::Result<std::string> NetworkState::to_json_text() const { return dump_json_compact(to_json()); }

p2p::Result<NetworkState> NetworkState::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 9> kFields{
      "local_peer_id", "connection_events", "nodes",   "listen_addresses", "routing_table",
      "agent_counts",  "metrics",           "started_at", "last_updated"};
  JsonRecordReader r(value, "struct NetworkState", kFields);
  NetworkState state;
  state.local_peer_id = r.string("local_peer_id");
  state.connection_events = read_records<ConnectionEvent>(r, "connection_events", ConnectionEvent::from_json_value);
  for (const auto& [key, item] : r.object("nodes")) {
    p2p::Result<NodeInfo> node = NodeInfo::from_json_value(item);
    if (!node) {
      // The map key goes into the message, since entries of an object have no position to report.
      // The loop stops at the first bad node; the nodes already stored are dropped with the state
      // when finish() reports the error.
      r.fail(r.member_error("nodes", "entry \"" + key + "\": " + node.error_message()));
      break;
    }
    state.nodes.emplace(key, std::move(*node));
  }
  state.listen_addresses = read_strings(r, "listen_addresses");
  state.routing_table = read_strings(r, "routing_table");
  for (const auto& [agent, item] : r.object("agent_counts")) {
    // A count that is not an unsigned 64-bit integer fails the whole read instead of being skipped
    // or set to 0.
    const std::optional<std::uint64_t> count = json_to_u64(item);
    if (!count) {
      r.fail(r.member_error("agent_counts", "entry \"" + agent + "\" must be an unsigned 64-bit integer, got " +
                                                json_type_phrase(item)));
      break;
    }
    state.agent_counts.emplace(agent, *count);
  }
  // The r.ok() test skips this block once something has failed, so that an earlier error is not
  // followed by a second one about the metrics. Past it, a null pointer means that the member is
  // absent.
  if (const json* metrics = r.find("metrics"); r.ok()) {
    if (metrics == nullptr) {
      r.fail("struct NetworkState: missing member \"metrics\"");
    } else if (p2p::Result<NetworkMetrics> read = NetworkMetrics::from_json_value(*metrics); !read) {
      r.fail(r.member_error("metrics", read.error_message()));
    } else {
      state.metrics = std::move(*read);
    }
  }
  state.started_at = r.u64("started_at");
  state.last_updated = r.u64("last_updated");
  return r.finish(std::move(state));
}

p2p::Result<NetworkState> NetworkState::from_json(std::string_view text) {
  p2p::Result<json> value = parse_json_strict(text);
  // A syntax error gets the same record name in front as the errors about members, so callers see
  // one style of message.
  if (!value) return p2p::make_error("struct NetworkState: " + value.error_message());
  return from_json_value(*value);
}

}  // namespace corvane
