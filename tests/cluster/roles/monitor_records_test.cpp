/*
 * Tests the monitor's record types: the network state and the nodes, connection events and metrics
 * inside it. Two builders supply a filled node and a filled state, which the round-trip tests
 * write to JSON, read back and compare as a whole. The failure tests take the same state's JSON,
 * change or remove one member by JSON pointer, and check which record the error names. The event
 * log's upper bound is tested separately.
 */
#include <gtest/gtest.h>

#include "cluster/roles/monitor_records.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Leaves the last close cause unset, so the JSON test can check that it is written as null.
NodeInfo sample_node() {
  NodeInfo node;
  node.peer_id = "12D3KooWNode";
  node.addresses = {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/127.0.0.1/tcp/4001"};
  node.agent_version = "rust-libp2p/0.53.2";
  node.protocol_version = "corvane-bootstrap/1.0.0";
  node.first_seen = 1700000000;
  node.last_seen = 1700000100;
  node.connection_count = 3;
  node.active_connections = 1;
  node.ping_ms = 12.5;
  return node;
}

NetworkState sample_state() {
  NetworkState state = NetworkState::create("12D3KooWLocal");
  state.add_connection_event({"12D3KooWNode", std::string(ConnectionEvent::kConnected),
                              "/ip4/127.0.0.1/udp/4001/quic-v1", 1700000000});
  // A failed connection may have no known peer; the empty id must be kept as an empty string and
  // survive the round trip.
  state.add_connection_event({"", std::string(ConnectionEvent::kConnectionError), "handshake failed", 1700000050});
  // The map key repeats the node's own peer id, and the routing table below refers to the same
  // node.
  state.nodes.emplace("12D3KooWNode", sample_node());
  state.listen_addresses = {"/ip4/127.0.0.1/udp/51820/quic-v1"};
  state.routing_table = {"12D3KooWNode"};
  state.agent_counts = {{"rust-libp2p/0.53.2", 1}};
  state.metrics.total_peers_seen = 1;
  state.metrics.active_connections = 1;
  // The figures agree with each other and with the node above: 3 connections less 2 disconnections
  // leave 1 active.
  state.metrics.total_connections = 3;
  state.metrics.total_disconnections = 2;
  state.metrics.connection_errors = 1;
  state.metrics.routing_table_updates = 4;
  state.metrics.identify_received = 3;
  state.metrics.connections_per_minute = 1.5;
  state.metrics.average_ping_ms = 12.5;
  // Equals the span between the two times below: 1700000100 - 1699999980 = 120.
  state.metrics.uptime_secs = 120;
  state.started_at = 1699999980;
  state.last_updated = 1700000100;
  return state;
}

TEST(NetworkStateTest, CreateHoldsThePeerIdEmptyCollectionsAndZeroFigures) {
  NetworkState state = NetworkState::create("12D3KooWLocal");
  EXPECT_EQ(state.local_peer_id, "12D3KooWLocal");
  EXPECT_TRUE(state.connection_events.empty());
  EXPECT_TRUE(state.nodes.empty());
  EXPECT_TRUE(state.listen_addresses.empty());
  EXPECT_TRUE(state.routing_table.empty());
  EXPECT_TRUE(state.agent_counts.empty());
  EXPECT_EQ(state.metrics, NetworkMetrics{});
  EXPECT_EQ(state.metrics.total_connections, 0u);
  EXPECT_EQ(state.metrics.connections_per_minute, 0.0);
  // Creation does not read a clock; both times stay 0 until a caller sets them.
  EXPECT_EQ(state.started_at, 0u);
  EXPECT_EQ(state.last_updated, 0u);
}

TEST(NetworkStateTest, ConnectionLogKeepsTheLatestEvents) {
  NetworkState state = NetworkState::create("p");
  // Writes timestamps 0 up to the limit plus 4, five more than fit. Entries 0 to 4 must be dropped
  // from the front, which leaves 5 as the oldest.
  for (std::uint64_t i = 0; i < NetworkState::kMaxConnectionEvents + 5; ++i) {
    state.add_connection_event({"peer", std::string(ConnectionEvent::kConnected), "", i});
  }
  ASSERT_EQ(state.connection_events.size(), NetworkState::kMaxConnectionEvents);
  EXPECT_EQ(state.connection_events.front().timestamp, 5u);
  EXPECT_EQ(state.connection_events.back().timestamp, NetworkState::kMaxConnectionEvents + 4);
}

TEST(NetworkStateTest, JsonFormRoundTrips) {
  const NetworkState state = sample_state();
  auto text = state.to_json_text();
  ASSERT_TRUE(text) << text.error_message();

  // Members are checked by name in the parsed form first, because a round trip alone would also
  // pass if writer and reader shared the same wrong name.
  const json form = json::parse(*text);
  EXPECT_EQ(form["local_peer_id"], "12D3KooWLocal");
  EXPECT_EQ(form["connection_events"][0]["kind"], "connected");
  EXPECT_EQ(form["connection_events"][1]["peer_id"], "");
  EXPECT_EQ(form["nodes"]["12D3KooWNode"]["agent_version"], "rust-libp2p/0.53.2");
  EXPECT_TRUE(form["nodes"]["12D3KooWNode"]["last_close_cause"].is_null());
  EXPECT_EQ(form["nodes"]["12D3KooWNode"]["ping_ms"], 12.5);
  EXPECT_EQ(form["agent_counts"]["rust-libp2p/0.53.2"], 1);
  EXPECT_EQ(form["metrics"]["connections_per_minute"], 1.5);
  // An ordered parse keeps the member order, so dumping it again gives identical text only if the
  // original had no extra whitespace. The plain json type sorts its keys and could not be used for
  // this.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).dump(), *text) << "compact";
  EXPECT_EQ(text->rfind("{\"local_peer_id\":", 0), 0u) << "members in field order";

  auto back = NetworkState::from_json(*text);
  ASSERT_TRUE(back) << back.error_message();
  EXPECT_EQ(*back, state);

  // Empty collections and zero figures must also read back as such, not as missing members.
  auto empty = NetworkState::from_json(*NetworkState::create("x").to_json_text());
  ASSERT_TRUE(empty) << empty.error_message();
  EXPECT_EQ(*empty, NetworkState::create("x"));
}

TEST(NetworkStateTest, EachRecordReadsItsOwnJsonForm) {
  const NodeInfo node = sample_node();
  // Goes through text on purpose: the reader takes a plain json value, parsed afresh from what the
  // record wrote.
  auto node_back = NodeInfo::from_json_value(json::parse(node.to_json().dump()));
  ASSERT_TRUE(node_back) << node_back.error_message();
  EXPECT_EQ(*node_back, node);

  // The embedded quotes check that free text in the detail field is escaped and restored.
  const ConnectionEvent event{"p", "disconnected", "Some(\"timeout\")", 7};
  auto event_back = ConnectionEvent::from_json_value(json::parse(event.to_json().dump()));
  ASSERT_TRUE(event_back) << event_back.error_message();
  EXPECT_EQ(*event_back, event);

  const NetworkMetrics metrics = sample_state().metrics;
  auto metrics_back = NetworkMetrics::from_json_value(json::parse(metrics.to_json().dump()));
  ASSERT_TRUE(metrics_back) << metrics_back.error_message();
  EXPECT_EQ(*metrics_back, metrics);
}

// Replaces the value at `pointer` in the sample state's JSON form.
std::string state_with(const std::string& pointer, json value) {
  json form = json::parse(*sample_state().to_json_text());
  // The pointer follows JSON Pointer syntax, where a slash inside a key is written ~1:
  // rust-libp2p~10.53.2 addresses the key rust-libp2p/0.53.2. A path whose last member does not
  // exist would be added, not refused, so a typing slip here changes the case being tested.
  form[json::json_pointer(pointer)] = std::move(value);
  return form.dump();
}

// Removes one member from the object at `parent`; an empty parent stands for the whole document.
// Erasing a name that is not there does nothing, so the name must match the JSON form exactly.
std::string state_without(const std::string& parent, const std::string& member) {
  json form = json::parse(*sample_state().to_json_text());
  form[json::json_pointer(parent)].erase(member);
  return form.dump();
}

TEST(NetworkStateTest, MalformedInputNamesTheRecordThatFailed) {
  struct Case {
    std::string text;
    std::string expected;  // the record the error names
    std::string detail;    // another part of the error
  };
  // The error names the innermost record that could not be read. A node that is a string is
  // reported as NodeInfo along with its map key, and a bad `first_seen` also as NodeInfo but with
  // the member. Metrics of the wrong type are charged to NetworkMetrics, whereas metrics missing
  // altogether are charged to NetworkState, the record that lacks them.
  const std::vector<Case> cases{
      {"\"state\"", "struct NetworkState", "got a string"},
      {"[1, 2]", "struct NetworkState", "array"},
      {"{\"local_peer_id\": \"a\"", "struct NetworkState", ""},
      {"{\"local_peer_id\": \"a\", \"local_peer_id\": \"b\"}", "struct NetworkState", ""},
      {state_without("", "nodes"), "struct NetworkState", "\"nodes\""},
      {state_with("/local_peer_id", 5), "struct NetworkState", "\"local_peer_id\""},
      {state_with("/listen_addresses/0", 1), "struct NetworkState", "\"listen_addresses\""},
      {state_with("/agent_counts/rust-libp2p~10.53.2", -1), "struct NetworkState", "\"agent_counts\""},
      {state_with("/nodes/12D3KooWNode", "node"), "struct NodeInfo", "\"12D3KooWNode\""},
      {state_with("/nodes/12D3KooWNode/first_seen", -5), "struct NodeInfo", "\"first_seen\""},
      {state_with("/nodes/12D3KooWNode/agent_version", 1), "struct NodeInfo", "\"agent_version\""},
      {state_without("/nodes/12D3KooWNode", "addresses"), "struct NodeInfo", "\"addresses\""},
      {state_with("/connection_events/1", 3), "struct ConnectionEvent", "element 1"},
      {state_without("/connection_events/0", "kind"), "struct ConnectionEvent", "\"kind\""},
      {state_with("/metrics", "none"), "struct NetworkMetrics", "\"metrics\""},
      {state_with("/metrics/average_ping_ms", "fast"), "struct NetworkMetrics", "\"average_ping_ms\""},
      {state_without("", "metrics"), "struct NetworkState", "\"metrics\""},
  };
  for (const Case& c : cases) {
    auto read = NetworkState::from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error_message().find(c.expected), std::string::npos) << read.error_message();
    // An empty detail is found at position 0 of any text, so the cases that leave it empty check
    // the record name alone.
    EXPECT_NE(read.error_message().find(c.detail), std::string::npos) << read.error_message();
  }

  // Called directly, without a surrounding state, each reader must refuse a string, a number and
  // null with an error that names its own record.
  for (const json& bad : {json("x"), json(5), json(nullptr)}) {
    EXPECT_NE(NodeInfo::from_json_value(bad).error_message().find("struct NodeInfo"), std::string::npos);
    EXPECT_NE(ConnectionEvent::from_json_value(bad).error_message().find("struct ConnectionEvent"),
              std::string::npos);
    EXPECT_NE(NetworkMetrics::from_json_value(bad).error_message().find("struct NetworkMetrics"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
