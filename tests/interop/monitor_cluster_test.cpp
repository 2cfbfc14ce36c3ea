// The `monitor` program against a live cluster on 127.0.0.1: a `server` and
// three shard nodes. Its JSON endpoints show the nodes and the complete
// pipeline; a node that stops shows as a missing shard; bad requests (an
// unknown path, a huge or odd query string, many connections at once) get
// an error answer and the monitor keeps serving.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "dialer_cluster.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the monitor binary as a child process beside a live cluster and checks what its HTTP
// endpoints answer. The fixture starts the server, then the nodes for shards 0 to 2, waits until
// they are announced and only then starts the monitor, reading the web port from the monitor's own
// output. Because the documents follow the cluster with a delay, each test first goes through
// wait_for, which repeats a GET until a predicate accepts the JSON. One test compares the content
// before and after a node stops; the other sends bad requests and a burst of connections.
std::string monitor_binary() { return std::string(CORVANE_BINARY_DIR) + "/monitor"; }

class MonitorClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(monitor_binary())) << "build the monitor target first";
    ASSERT_TRUE(cluster_.start_server());
    for (int shard = 0; shard < 3; ++shard) {
      ASSERT_TRUE(cluster_.start_node("node" + std::to_string(shard), shard, "reply").started());
    }
    ASSERT_TRUE(cluster_.wait_until_announced(20s));
    // Both ports are 0, so the system picks free ones and the real web port can only be learnt
    // from the line the monitor prints.
    monitor_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        monitor_binary(), "--listen-addr", "127.0.0.1", "--port", "0", "--web-port", "0", "--bootstrap",
        cluster_.server_address(), "--cluster", kDialerCluster});
    const std::string page =
        value_after(monitor_->wait_for_line("[MONITOR] Web page on http://", 10s), "[MONITOR] Web page on http://");
    ASSERT_FALSE(page.empty()) << last_lines(*monitor_) << monitor_->drain_stderr();
    const auto colon = page.rfind(':');
    web_port_ = std::stoi(page.substr(colon + 1));
  }

  // Builds a new client for each call and only reads web_port_, so many threads may call it at
  // once.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", web_port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    return c;
  }

  // The document at `path` once `ready` holds for it, within `limit`.
  std::optional<json> wait_for(const std::string& path, const std::function<bool(const json&)>& ready,
                               std::chrono::milliseconds limit) {
    // The deadline is checked between rounds only, so a round that has begun may overrun the limit
    // by its own time-outs.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      // The monitor rebuilds its documents once a second; its output is
      // read meanwhile, so that it never blocks on a full pipe.
      monitor_->read_line(250ms);
      if (auto answer = client().Get(path); answer && answer->status == 200) {
        // With exceptions off, a malformed body gives a discarded value instead of a throw, and
        // the loop simply tries again.
        last = json::parse(answer->body, nullptr, false);
        if (!last.is_discarded() && ready(last)) return last;
      }
    }
    ADD_FAILURE() << path << " never became ready; last: " << last.dump();
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the monitor's process object goes before the
  // cluster it is connected to.
  DialerCluster cluster_;
  std::unique_ptr<ChildProcess> monitor_;
  int web_port_ = 0;
};

bool pipeline_complete(const json& pipelines) {
  // The size test must come before [0]: indexing a const json array out of range is undefined, and
  // an empty array just means not ready yet.
  return pipelines.is_array() && pipelines.size() == 1 && pipelines[0]["complete"] == true;
}

TEST_F(MonitorClusterTest, EndpointsShowTheNodesAndThePipelineAndAStoppedNodeLeavesAGap) {
  const auto pipelines = wait_for("/api/pipeline", pipeline_complete, 30s);
  ASSERT_TRUE(pipelines);
  EXPECT_EQ((*pipelines)[0]["model_name"], "tiny");
  EXPECT_EQ((*pipelines)[0]["total_shards"], 3);
  for (int shard = 0; shard < 3; ++shard) {
    // SetUp started node i with shard i, so each shard has exactly one holder, and its peer id is
    // that of nodes()[i].
    const json& holders = (*pipelines)[0]["shards"][shard]["holders"];
    ASSERT_EQ(holders.size(), 1u) << pipelines->dump();
    EXPECT_EQ(holders[0]["peer_id"], cluster_.nodes()[static_cast<std::size_t>(shard)].peer_id);
  }

  auto nodes = client().Get("/api/nodes");
  ASSERT_TRUE(nodes);
  // rfind from position 0 is a prefix test, so a charset after the type is accepted.
  EXPECT_EQ(nodes->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  const json listed = json::parse(nodes->body);
  std::map<std::string, json> by_peer;
  for (const json& n : listed) by_peer[n["peer_id"]] = n;
  for (const ClusterNode& node : cluster_.nodes()) {
    ASSERT_TRUE(by_peer.contains(node.peer_id)) << listed.dump();
    EXPECT_EQ(by_peer[node.peer_id]["role"], "shard");
    EXPECT_FALSE(by_peer[node.peer_id]["capabilities"].is_null());
  }
  const std::string server_id = cluster_.server_address().substr(cluster_.server_address().rfind('/') + 1);
  ASSERT_TRUE(by_peer.contains(server_id));
  EXPECT_EQ(by_peer[server_id]["role"], "bootstrap");

  auto state = client().Get("/api/state");
  ASSERT_TRUE(state);
  const json whole = json::parse(state->body);
  EXPECT_EQ(whole["cluster"], kDialerCluster);
  // The server and three nodes make 4; a reconnect can only raise the total.
  EXPECT_GE(whole["metrics"]["total_connections"].get<int>(), 4);
  EXPECT_FALSE(whole["connection_log"].empty());

  // A node stops: its shard shows as missing, the others stay.
  const auto stopped = std::chrono::steady_clock::now();
  cluster_.nodes()[2].signal(SIGTERM);
  const auto gap = wait_for(
      "/api/pipeline",
      [](const json& p) { return p.is_array() && p.size() == 1 && p[0]["missing"] == json::array({2}); }, 30s);
  ASSERT_TRUE(gap);
  EXPECT_EQ((*gap)[0]["complete"], false);
  EXPECT_EQ((*gap)[0]["shards"][0]["holders"].size(), 1u);
  std::cout << "[ FIGURES  ] the stopped node's shard showed as missing after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()
            << " ms\n";
}

TEST_F(MonitorClusterTest, BadRequestsGetAnErrorAndTheMonitorKeepsServing) {
  ASSERT_TRUE(wait_for("/api/state", [](const json& s) { return s.contains("nodes"); }, 20s));
  struct Case {
    std::string name;
    std::string path;
    std::vector<int> statuses;  // any of these
  };
  const std::vector<Case> cases{
      {"unknown path", "/api/nothing", {404}},
      {"outside the api", "/etc/passwd", {404}},
      {"a climb out of the assets", "/assets/../../etc/passwd", {400, 404}},
      {"a huge query", "/api/state?q=" + std::string(100000, 'a'), {400, 414, 431}},
      {"an odd query", "/api/state?%ff%00=%3Cscript%3E&&&=", {200, 400}},
  };
  for (const Case& c : cases) {
    auto answer = client().Get(c.path);
    // A dropped connection ends the test here, while a wrong status below lets the remaining cases
    // run.
    ASSERT_TRUE(answer) << c.name << ": no answer (" << httplib::to_string(answer.error()) << ")";
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), answer->status), c.statuses.end())
        << c.name << ": " << answer->status;
  }
  auto posted = client().Post("/api/state", "{}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);

  // Many connections at once.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      // A 503 counts as answered, because refusing under load is allowed; a connection that gets
      // no answer is not counted.
      if (auto a = client().Get("/api/nodes"); a && (a->status == 200 || a->status == 503)) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 64);

  auto after = client().Get("/api/state");
  ASSERT_TRUE(after) << "the monitor stopped serving";
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace corvane::testing
