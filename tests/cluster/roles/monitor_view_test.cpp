/*
 * Checks the JSON documents the monitor builds: the pipeline of shards, the list of nodes and the
 * whole state. The tests fill a discovery table or a NetworkState by hand, through holder and met,
 * pass it to the document function and look at fields of the result, so no server or network takes
 * part. Figures nobody measured must come out as JSON null, not as zero, and a shard holder known
 * only from the table must still be listed.
 */
#include "cluster/roles/monitor_view.hpp"

#include <gtest/gtest.h>

namespace corvane::monitor {
namespace {

using nlohmann::json;

// Announces one of 3 shards over 30 layers, so each shard spans 10 layers; shard 0 must therefore
// show layers 0 to 10 in the pipeline test.
ShardAnnouncement holder(const std::string& peer, std::uint32_t shard, std::uint32_t active = 0) {
  auto a = ShardAnnouncement::create(peer, shard, 3, 30, "/ip4/10.0.0.1/udp/4001/quic-v1", "tiny");
  EXPECT_TRUE(a.ok()) << a.error_message();
  a->capabilities.active_requests = active;
  a->capabilities.max_concurrent = 4;
  return *a;
}

// A ping_ms of 0.0 means no measurement and must show as null; an active count of 0 must show as
// not connected.
NodeInfo met(const std::string& peer, const std::string& protocol, double ping_ms, std::uint64_t active) {
  NodeInfo node;
  node.peer_id = peer;
  node.addresses = {"/ip4/127.0.0.1/udp/1/quic-v1"};
  node.protocol_version = protocol;
  node.ping_ms = ping_ms;
  node.active_connections = active;
  return node;
}

TEST(MonitorViewTest, ThePipelineShowsEveryShardItsHoldersAndTheMissingOnes) {
  KademliaShardDiscovery table("c");
  EXPECT_EQ(pipelines_document(table, {}), json::array()) << "nothing known yet";

  table.add_shard(holder("p0", 0, 1));
  table.add_shard(holder("p1", 1));
  table.add_shard(holder("p1b", 1));
  // Only p0 has a NodeInfo, so the holders of shard 1 come from the table alone and have no ping
  // to show.
  std::map<std::string, NodeInfo> nodes{{"p0", met("p0", "corvane-shard/1.0.0", 0.75, 1)}};
  const json pipelines = pipelines_document(table, nodes);
  ASSERT_EQ(pipelines.size(), 1u);
  const json& p = pipelines[0];
  EXPECT_EQ(p["model_name"], "tiny");
  EXPECT_EQ(p["total_shards"], 3);
  EXPECT_EQ(p["complete"], false);
  EXPECT_EQ(p["missing"], json::array({2}));
  ASSERT_EQ(p["shards"].size(), 3u);
  EXPECT_EQ(p["shards"][1]["holders"].size(), 2u);
  EXPECT_EQ(p["shards"][2]["holders"], json::array());
  const json& first = p["shards"][0]["holders"][0];
  EXPECT_EQ(first["peer_id"], "p0");
  EXPECT_EQ(first["layer_start"], 0);
  EXPECT_EQ(first["layer_end"], 10);
  EXPECT_EQ(first["active_requests"], 1);
  EXPECT_EQ(first["max_concurrent"], 4);
  EXPECT_EQ(first["ping_ms"], 0.75);
  EXPECT_TRUE(p["shards"][1]["holders"][0]["ping_ms"].is_null()) << "not measured";

  table.add_shard(holder("p2", 2));
  const json whole = pipelines_document(table, nodes)[0];
  EXPECT_EQ(whole["complete"], true);
  EXPECT_EQ(whole["missing"], json::array());

  // Every holder gone, the count known: all of it missing, under the model
  // last named.
  const json empty = pipelines_document(KademliaShardDiscovery::with_expected_shards("c", 2), {}, "tiny");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["model_name"], "tiny");
  EXPECT_EQ(empty[0]["missing"], json::array({0, 1}));
  EXPECT_EQ(empty[0]["complete"], false);
}

TEST(MonitorViewTest, NodesCarryTheirRoleShardAndFiguresAndHoldersNotMetAreListed) {
  KademliaShardDiscovery table("c");
  table.add_shard(holder("shard-met", 0, 2));
  table.add_shard(holder("shard-unmet", 1));
  NetworkState state = NetworkState::create("me");
  state.nodes["boot"] = met("boot", "corvane-bootstrap/1.0.0", 1.5, 1);
  state.nodes["shard-met"] = met("shard-met", "corvane-shard/1.0.0", 0.5, 1);
  state.nodes["stranger"] = met("stranger", "/ipfs/0.1.0", 0.0, 0);
  const json nodes = nodes_document(state, table, {{"shard-met", NodeFigures{42}}});
  // Three met nodes plus shard-unmet, which only the table knows; shard-met is in both sources and
  // must be counted once.
  ASSERT_EQ(nodes.size(), 4u);
  std::map<std::string, json> by_peer;
  // Keyed by peer so that the checks don't depend on the order of the array.
  for (const json& n : nodes) by_peer[n["peer_id"]] = n;

  EXPECT_EQ(by_peer["boot"]["role"], "bootstrap");
  EXPECT_TRUE(by_peer["boot"]["shard"].is_null());
  EXPECT_EQ(by_peer["boot"]["connected"], true);
  EXPECT_EQ(by_peer["stranger"]["role"], "unknown");
  EXPECT_TRUE(by_peer["stranger"]["ping_ms"].is_null());
  EXPECT_EQ(by_peer["stranger"]["connected"], false);

  const json& shard = by_peer["shard-met"];
  EXPECT_EQ(shard["role"], "shard");
  EXPECT_EQ(shard["shard"]["shard_id"], 0);
  EXPECT_EQ(shard["shard"]["quantization"], "FP16");
  EXPECT_EQ(shard["capabilities"]["active_requests"], 2);
  EXPECT_EQ(shard["requests_served"], 42);
  EXPECT_EQ(shard["ping_ms"], 0.5);

  const json& unmet = by_peer["shard-unmet"];
  EXPECT_EQ(unmet["role"], "shard");
  EXPECT_EQ(unmet["connected"], false);
  // With no NodeInfo for this peer, the address can only come from its announcement.
  EXPECT_EQ(unmet["addresses"], json::array({"/ip4/10.0.0.1/udp/4001/quic-v1"}));
  EXPECT_TRUE(unmet["requests_served"].is_null());
}

TEST(MonitorViewTest, TheStateShowsTheNewestLogEntriesFirstAndSurvivesBadText) {
  NetworkState state = NetworkState::create("me");
  // Goes 50 past the shown limit with timestamps counting up from 0, so the newest entry carries
  // kConnectionLogShown + 49 and the 50 oldest must be cut.
  for (std::uint64_t i = 0; i < kConnectionLogShown + 50; ++i) {
    state.add_connection_event(ConnectionEvent{"p", std::string(ConnectionEvent::kConnected), "d", i});
  }
  // A peer names its agent with bytes that are not UTF-8.
  NodeInfo odd = met("odd", "corvane-shard/1.0.0", 0, 1);
  odd.agent_version = std::string("agent \xff\xfe");
  state.nodes["odd"] = odd;
  std::deque<HistoryPoint> history{{100, 5, 1.25, 3}, {105, 9, std::nullopt, 2}};
  const auto nodes = nodes_document(state, KademliaShardDiscovery("c"), {});
  const auto document = state_document(state, "c", json::array(), nodes, history, 106);
  EXPECT_EQ(document["cluster"], "c");
  EXPECT_EQ(document["local_peer_id"], "me");
  EXPECT_EQ(document["updated_at"], 106);
  ASSERT_EQ(document["connection_log"].size(), kConnectionLogShown);
  EXPECT_EQ(document["connection_log"][0]["timestamp"], kConnectionLogShown + 49);
  EXPECT_EQ(document["history"][1]["requests"], 9);
  EXPECT_TRUE(document["history"][1]["ping_ms"].is_null());

  // The library's plain dump throws on invalid UTF-8, so json_text has to cope with the odd agent
  // name for the text to exist at all.
  const std::string text = json_text(document);
  // With exceptions off, a failed parse gives a discarded value that the next line can test.
  const auto parsed = json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["nodes"][0]["peer_id"], "odd");
}

}  // namespace
}  // namespace corvane::monitor
