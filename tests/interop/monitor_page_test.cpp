// The monitor's web page in a real browser: headless Chromium (through
// js/monitor_page.mjs) opens the page our MonitorWebServer serves and the
// test checks what it shows, that it follows a change of the state without a
// reload, and that it logs no error. Screenshots go to
// <build>/test-artifacts/monitor-page*.png for a person to look at.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cluster/roles/monitor_web.hpp"
#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page script needs Node.js, playwright-core (npm) and Debian's chromium.
bool browser_available() {
  return js_peers_available() && std::filesystem::exists(js_peer_dir() + "/node_modules/playwright-core") &&
         std::filesystem::exists("/usr/bin/chromium");
}

// FAIL and GTEST_SKIP return from the function they expand in, so this must stand directly in a
// test body, not in a helper. With CI set in the environment, missing tools fail the test;
// elsewhere they skip it.
#define REQUIRE_BROWSER()                                                                                  \
  do {                                                                                                     \
    if (!browser_available()) {                                                                            \
      if (std::getenv("CI")) FAIL() << "chromium or the js test tools are missing (run scripts/test.sh)";  \
      GTEST_SKIP() << "chromium or the js test tools are missing (run scripts/test.sh)";                   \
    }                                                                                                      \
  } while (0)

// The monitor's own id appears as local_peer_id but not in the node list, which is why the page is
// expected to show 4 rows and not 5.
const std::string kMonitor = "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";
const std::vector<std::string> kShardPeers{
    "12D3KooWRm8J3iL796zPFi2EtGGtUJn58AG67gcqzMFHZnnsTzqD",
    "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp",
    "12D3KooWHdiAxVd8uMQR1hGWXccidmfCwLqcMpGwR6QcTP6QRMuD",
};
const std::string kBootstrap = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
const std::string kModel = "tinyllama-1.1b-chat";
// A peer chooses its agent text; the page must show it as text.
const std::string kHostileAgent = "<img src=x onerror=\"document.title='owned'\">corvane-p2p/0.1.0";

json holder(int shard) {
  // The shard must be 0 to 2, the range of kShardPeers. Shard 1 gives layer_start 8, layer_end 16
  // (exclusive), 3 active requests and a ping of 0.95 ms.
  return {{"peer_id", kShardPeers[shard]}, {"layer_start", shard * 8}, {"layer_end", shard * 8 + 8},
          {"quantization", "Q4_K_M"}, {"active_requests", shard == 1 ? 3 : 1}, {"max_concurrent", 4},
          {"ping_ms", 0.6 + 0.35 * shard}};
}

// The state the monitor's loop would publish for 3 shard nodes and a
// bootstrap node; with `shard2_gone` the node of shard 2 has left.
json cluster_state(bool shard2_gone) {
  // Times are offsets from the present in whole seconds, so the ages the page works out stay
  // plausible whenever the test runs.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  json shards = json::array();
  for (int i = 0; i < 3; ++i) {
    bool held = !(shard2_gone && i == 2);
    // A shard without a holder keeps its entry with an empty list, so the pipeline still has three
    // shards and the page has something to mark as missing.
    shards.push_back({{"shard_id", i}, {"holders", held ? json::array({holder(i)}) : json::array()}});
  }
  json pipeline = {{"model_name", kModel}, {"total_shards", 3}, {"complete", !shard2_gone},
                   {"missing", shard2_gone ? json::array({2}) : json::array()}, {"shards", shards}};

  json nodes = json::array();
  // In nlohmann::json a braced list becomes an object only if every element is a pair that starts
  // with a string; the two plain address strings therefore stay an array.
  nodes.push_back({{"peer_id", kBootstrap}, {"addresses", {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1"}},
                   {"role", "bootstrap"}, {"agent_version", "corvane-p2p/0.1.0"}, {"protocol_version", "ipfs/0.1.0"},
                   {"shard", nullptr}, {"capabilities", nullptr}, {"requests_served", nullptr}, {"ping_ms", 0.4},
                   {"connected", true}, {"first_seen", now - 3600}, {"last_seen", now - 2}});
  for (int i = 0; i < 3; ++i) {
    bool gone = shard2_gone && i == 2;
    // A node that has left stays in the list with connected false and a null ping, so the row
    // count is 4 before and after the change. Node 1 carries the hostile agent text.
    nodes.push_back({{"peer_id", kShardPeers[i]},
                     {"addresses", {"/ip4/127.0.0.1/udp/" + std::to_string(4101 + i) + "/quic-v1"}},
                     {"role", "shard"},
                     {"agent_version", i == 1 ? kHostileAgent : "corvane-p2p/0.1.0"},
                     {"protocol_version", "corvane-shard/1.0.0"},
                     {"shard", {{"model_name", kModel}, {"shard_id", i}, {"total_shards", 3}, {"layer_start", i * 8},
                                {"layer_end", i * 8 + 8}, {"quantization", "Q4_K_M"}}},
                     {"capabilities", {{"cpu_cores", 8}, {"memory_total_mb", 16000}, {"memory_available_mb", 9000 - 1500 * i},
                                       {"gpu_available", i == 0}, {"active_requests", i == 1 ? 3 : 1}, {"max_concurrent", 4}}},
                     {"requests_served", 12 + 7 * i},
                     {"ping_ms", gone ? json(nullptr) : json(0.6 + 0.35 * i)},
                     {"connected", !gone},
                     {"first_seen", now - 1800 + 60 * i},
                     {"last_seen", gone ? now - 3 : now - 1}});
  }

  json history = json::array();
  for (int i = 0; i < 30; ++i) {
    // Thirty points, 10 s apart, run from now - 290 to now; the chart step waits for exactly that
    // number. The integer division keeps requests whole: i = 29 gives 58 + 841 / 8 = 163. Pings
    // are rounded to two decimals.
    history.push_back({{"time", now - 290 + 10 * i}, {"requests", 2 * i + i * i / 8},
                       {"ping_ms", std::round(100 * (0.9 + 0.3 * std::sin(i / 3.0))) / 100}, {"active_connections", 3 + i % 2}});
  }

  json log = json::array();
  const std::vector<std::string> peers{kBootstrap, kShardPeers[0], kShardPeers[1], kShardPeers[2]};
  for (int i = 0; i < 8; ++i) {
    // The test for 5 must come first, since 5 % 3 is 2 and would otherwise make it a
    // disconnection. That leaves entry 2 as the only "disconnected" one, and entries 0, 1, 3, 4, 6
    // and 7 as "connected".
    std::string kind = i == 5 ? "connection_error" : i % 3 == 2 ? "disconnected" : "connected";
    log.push_back({{"peer_id", i == 5 ? "" : peers[i % 4]}, {"kind", kind},
                   {"detail", i == 5 ? "handshake timed out" : "/ip4/127.0.0.1/udp/" + std::to_string(4100 + i % 4) + "/quic-v1"},
                   {"timestamp", now - 600 + 60 * i}});
  }
  if (shard2_gone) {
    // Stamped now, while the last regular entry is at now - 600 + 420 = now - 180, so this one is
    // the newest and keeps the list in time order.
    log.push_back({{"peer_id", kShardPeers[2]}, {"kind", "disconnected"}, {"detail", "connection closed by peer"},
                   {"timestamp", now}});
  }

  // Of the metrics only active_connections follows the flag, 4 with all nodes present and 3 with
  // shard 2 gone; the others are fixed sample values.
  return {{"local_peer_id", kMonitor},
          {"cluster", "llama-cluster"},
          {"updated_at", now},
          {"metrics", {{"total_peers_seen", 5}, {"active_connections", shard2_gone ? 3 : 4}, {"total_connections", 9},
                       {"total_disconnections", 5}, {"connection_errors", 1}, {"routing_table_updates", 7},
                       {"identify_received", 6}, {"connections_per_minute", 0.5}, {"average_ping_ms", 1.2},
                       {"uptime_secs", 3725}}},
          {"pipelines", json::array({pipeline})},
          {"nodes", nodes},
          {"history", history},
          {"connection_log", log}};
}

void publish(monitor::MonitorSnapshots& snapshots, const json& state) {
  // All three documents are cut from one state, so the node list and the pipelines agree with the
  // whole. The state must hold both keys, because operator[] on a const json does not create a
  // missing one.
  snapshots.publish(state.dump(), state["nodes"].dump(), state["pipelines"].dump());
}

// The next "matched" event, which must carry `label`.
json matched(ChildProcess& page, const std::string& label, std::chrono::milliseconds timeout = 30s) {
  // Takes whichever "matched" event comes next, so calls must follow the order of the labelled
  // steps; leaving one out would shift every later label. A wrong label is recorded but the event
  // is still returned, while a time-out yields an empty object, which is why callers look for
  // "items" before indexing.
  auto event = wait_for_js_event(page, "matched", timeout);
  if (!event) {
    ADD_FAILURE() << "no match for " << label << "; page script said: " << page.drain_stderr();
    return json::object();
  }
  EXPECT_EQ((*event)["label"], label);
  return *event;
}

TEST(MonitorPageTest, ShowsTheClusterAndFollowsAChangeWithoutReloadingOrErrors) {
  REQUIRE_BROWSER();
  // Test and server share this object, so a later publish reaches the running server directly. The
  // first state is published before the start, so the page has content from its first load.
  auto snapshots = std::make_shared<monitor::MonitorSnapshots>();
  publish(*snapshots, cluster_state(false));
  monitor::WebSettings settings;
  // Port 0 lets the system choose; start() returns the port actually bound, which goes into the
  // page's address.
  settings.port = 0;
  monitor::MonitorWebServer server(snapshots, settings);
  auto port = server.start();
  ASSERT_TRUE(port.ok()) << port.error_message();

  const std::string artifacts = std::string(CORVANE_BINARY_DIR) + "/test-artifacts";
  std::filesystem::create_directories(artifacts);
  const std::vector<std::string> shots{artifacts + "/monitor-page.png", artifacts + "/monitor-page-full.png",
                                       artifacts + "/monitor-page-missing.png", artifacts + "/monitor-page-narrow.png"};
  // Screenshots of an earlier run are removed, so that finding them at the end proves this run
  // wrote them.
  for (const auto& shot : shots) std::filesystem::remove(shot);

  // Each labelled step has its matched() call below, in the same order. The counts follow from
  // cluster_state(false): 4 rows for the bootstrap node and three shards, 3 held shards, 30 chart
  // points and 8 log entries. A change to that function has to be carried over here. The steps
  // after the signal rely on the state published in answer to it.
  json steps = json::array({
      {{"viewport", {{"width", 1280}, {"height", 800}}}},
      {{"goto", "/"}, {"timeout_ms", 30000}},
      {{"label", "rows"}, {"wait", "#node-rows tr[data-peer]"}, {"count", 4},
       {"attributes", {"data-peer", "data-role", "data-connected"}}, {"timeout_ms", 20000}},
      {{"label", "pipeline"}, {"wait", "#pipelines .pipeline[data-complete=\"true\"]"}, {"count", 1},
       {"attributes", {"data-model"}}},
      {{"label", "held"}, {"wait", "#pipelines .shard[data-status=\"held\"]"}, {"count", 3}, {"attributes", {"data-shard"}}},
      {{"label", "live"}, {"wait", "#status[data-status=\"live\"]"}, {"count", 1}},
      {{"label", "chart"}, {"wait", "#history-chart[data-points=\"30\"]"}, {"count", 1}},
      {{"label", "log"}, {"wait", "#connection-log .log-entry"}, {"count", 8}, {"attributes", {"data-kind", "data-peer"}}},
      {{"label", "header"}, {"wait", "#cluster-name"}, {"count", 1}},
      {{"label", "no markup from peers"}, {"wait", "#node-rows img, #node-rows [onerror]"}, {"count", 0}},
      {{"screenshot", shots[0]}},
      {{"screenshot", shots[1]}, {"full_page", true}},
      {{"signal", "publish-missing"}},
      {{"label", "missing"}, {"wait", "#pipelines .shard[data-shard=\"2\"][data-status=\"missing\"]"}, {"count", 1},
       {"timeout_ms", 4000}},
      {{"label", "incomplete"}, {"wait", "#pipelines .pipeline[data-complete=\"false\"]"}, {"count", 1}, {"timeout_ms", 4000}},
      {{"label", "gone"}, {"wait", "#node-rows tr[data-connected=\"false\"]"}, {"count", 1}, {"attributes", {"data-peer"}},
       {"timeout_ms", 4000}},
      {{"screenshot", shots[2]}, {"full_page", true}},
      {{"viewport", {{"width", 400}, {"height", 800}}}},
      {{"label", "narrow"}, {"wait", "#node-rows tr[data-peer]"}, {"count", 4}},
      {{"screenshot", shots[3]}, {"full_page", true}},
  });
  json script = {{"deadline_ms", 120000}, {"steps", steps}};
  ChildProcess page({"node", js_peer_dir() + "/monitor_page.mjs", "http://127.0.0.1:" + std::to_string(*port),
                     script.dump()},
                    js_peer_dir());
  ASSERT_TRUE(page.started());

  // The four nodes, each once, with their roles; the hostile agent text is
  // shown as text.
  auto rows = matched(page, "rows", 90s);
  // Fatal, unlike the later "items" checks: the first match covers starting the browser and
  // loading the page, and nothing below makes sense without it.
  ASSERT_TRUE(rows.contains("items")) << "the page never showed its nodes";
  // Multisets keep repeats, so a node shown twice would fail the comparison, and the three equal
  // "shard" roles are counted.
  std::multiset<std::string> peers, roles;
  bool hostile_shown_as_text = false;
  for (const auto& item : rows["items"]) {
    peers.insert(item["attributes"]["data-peer"].get<std::string>());
    roles.insert(item["attributes"]["data-role"].get<std::string>());
    // Attribute values arrive as strings, hence "true" in quotes and not a boolean.
    EXPECT_EQ(item["attributes"]["data-connected"], "true");
    // Had the browser parsed the agent text as markup, the tag would be missing from the row's
    // text and only the part after it would remain.
    if (item["text"].get<std::string>().find(kHostileAgent) != std::string::npos) hostile_shown_as_text = true;
  }
  EXPECT_EQ(peers, (std::multiset<std::string>{kBootstrap, kShardPeers[0], kShardPeers[1], kShardPeers[2]}));
  EXPECT_EQ(roles, (std::multiset<std::string>{"bootstrap", "shard", "shard", "shard"}));
  EXPECT_TRUE(hostile_shown_as_text) << rows.dump();

  auto pipeline = matched(page, "pipeline");
  if (pipeline.contains("items")) {
    EXPECT_EQ(pipeline["items"][0]["attributes"]["data-model"], kModel);
  }
  auto held = matched(page, "held");
  if (held.contains("items")) {
    std::set<std::string> ids;
    for (const auto& item : held["items"]) {
      const std::string id = item["attributes"]["data-shard"].get<std::string>();
      ids.insert(id);
      // Announced as start and end-exclusive, shown with both ends included.
      if (id == "1") EXPECT_NE(item["text"].get<std::string>().find("layers 8\u201315"), std::string::npos) << item;
    }
    // The step matched three elements, so three different ids mean that no shard is drawn twice.
    EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2"}));
  }
  matched(page, "live");
  matched(page, "chart");
  // The connection log, newest first: the last entry of the state leads.
  auto log = matched(page, "log");
  if (log.contains("items")) {
    // The top row is entry 7 of the state: 7 % 4 = 3 picks peers[3], the node of shard 2, and 7 %
    // 3 = 1 makes it "connected". The bottom row is entry 0, the bootstrap node.
    EXPECT_EQ(log["items"][0]["attributes"]["data-peer"], kShardPeers[2]);
    EXPECT_EQ(log["items"][0]["attributes"]["data-kind"], "connected");
    EXPECT_EQ(log["items"][7]["attributes"]["data-peer"], kBootstrap);
  }
  auto header = matched(page, "header");
  if (header.contains("items")) {
    EXPECT_EQ(header["items"][0]["text"], "llama-cluster");
  }
  matched(page, "no markup from peers");

  // The state changes: the node of shard 2 leaves, and the page shows the
  // gap within 4 s (the script's time-out) without a reload.
  ASSERT_TRUE(wait_for_js_event(page, "signal", 60s)) << page.drain_stderr();
  // Must wait for the signal: published earlier, the new state could replace the first one while
  // the script still checks for three held shards. Published late, it would eat into the 4 s of
  // the next step.
  publish(*snapshots, cluster_state(true));
  matched(page, "missing");
  matched(page, "incomplete");
  auto gone = matched(page, "gone");
  if (gone.contains("items")) {
    EXPECT_EQ(gone["items"][0]["attributes"]["data-peer"], kShardPeers[2]);
  }
  matched(page, "narrow");

  auto done = wait_for_js_event(page, "done", 60s);
  ASSERT_TRUE(done) << page.drain_stderr();
  EXPECT_EQ((*done)["console_errors"], json::array()) << done->dump(2);
  EXPECT_EQ((*done)["page_errors"], json::array()) << done->dump(2);
  EXPECT_EQ((*done)["failed_requests"], json::array()) << done->dump(2);
  // The one navigation is the script's own "goto", so the changes seen above came through the page
  // that was already open.
  EXPECT_EQ((*done)["navigations"], 1) << "the page reloaded";
  // A wait that runs out gives an empty optional, which does not equal 0, so a script that hangs
  // fails here as well as one that exits with an error.
  EXPECT_EQ(page.wait(30s), 0);
  for (const auto& shot : shots) {
    ASSERT_TRUE(std::filesystem::exists(shot)) << shot;
    // A file that merely exists could be empty or cut short, so a minimum size is asked for too.
    EXPECT_GT(std::filesystem::file_size(shot), 10'000u) << shot;
  }
  server.stop();
}

}  // namespace
}  // namespace corvane::testing
