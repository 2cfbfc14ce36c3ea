// A small cluster whose only meeting point is our `server`: js-libp2p peers
// that know nothing but its address store and fetch a record through it, find
// each other through its routing table, and reach each other through its relay.
// Everything runs on 127.0.0.1 over QUIC.
#include <gtest/gtest.h>

#include <algorithm>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// js start-up alone takes seconds on a busy machine; DHT steps get the time
// js itself allows them.
constexpr auto kStartLimit = 30s;
constexpr auto kStepLimit = 35s;

std::unique_ptr<ChildProcess> start_js(std::vector<std::string> args) {
  std::vector<std::string> argv{"node", "cluster_peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(std::move(argv), js_peer_dir());
}

// The next `name` event of `peer`; a missing one fails the test with what the
// peer wrote on stderr.
json expect_event(ChildProcess& peer, const std::string& who, const std::string& name,
                  std::chrono::milliseconds limit = kStepLimit) {
  auto event = wait_for_js_event(peer, name, limit);
  if (!event) {
    ADD_FAILURE() << who << " sent no \"" << name << "\" event; stderr:\n" << peer.drain_stderr();
    return json();
  }
  return *event;
}

// Whether the server printed a line containing `needle`, already or within
// `limit` (the order of its lines across sub-behaviours is not fixed).
bool printed(ChildProcess& server, const std::string& needle, std::chrono::milliseconds limit = 10s) {
  const auto& lines = server.lines();
  if (std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; }))
    return true;
  return server.wait_for_line(needle, limit).has_value();
}

bool contains(const json& list, const json& item) {
  return list.is_array() && std::find(list.begin(), list.end(), item) != list.end();
}

TEST(BootstrapClusterInteropTest, JsPeersThatKnowOnlyOurServerShareRecordsFindAndRelayToEachOther) {
  REQUIRE_JS_PEERS();
  RunningServer server = start_server();
  ASSERT_FALSE(server.address.empty()) << "the server did not start";
  const std::string key = "/llama-cluster/interop/shard/7";
  const std::string value = R"({"shard_id":7,"from":"publisher"})";

  // The publisher joins, reserves a relay slot and stores the record.
  auto publisher = start_js({"publisher", server.address, key, value});
  std::string publisher_id = expect_event(*publisher, "publisher", "started", kStartLimit).value("peer", "");
  ASSERT_FALSE(publisher_id.empty());
  ASSERT_FALSE(expect_event(*publisher, "publisher", "joined").is_null());
  json reserved = expect_event(*publisher, "publisher", "reserved");
  EXPECT_TRUE(contains(reserved["addrs"], server.address + "/p2p-circuit/p2p/" + publisher_id)) << reserved.dump();
  json put = expect_event(*publisher, "publisher", "put");
  ASSERT_FALSE(put.is_null());
  EXPECT_TRUE(put["errors"].empty()) << put.dump();
  EXPECT_TRUE(contains(put["storedAt"], server.peer_id)) << put.dump();
  ASSERT_FALSE(expect_event(*publisher, "publisher", "ready").is_null());

  // Identify told our node where the publisher listens, and the publisher
  // serves the DHT, so it is in our routing table: that is how the fetcher
  // will find it.
  EXPECT_TRUE(printed(*server.process, "[BOOTSTRAP] [Identify] Received from peer: " + publisher_id));
  EXPECT_TRUE(printed(*server.process, "[BOOTSTRAP] DHT routing table updated"));
  EXPECT_TRUE(printed(*server.process, "PutRecord { source: " + publisher_id));

  // A fresh peer, started only now, knowing only our node.
  const std::string circuit = server.address + "/p2p-circuit/p2p/" + publisher_id;
  auto fetcher = start_js({"fetcher", server.address, key, publisher_id, circuit});
  std::string fetcher_id = expect_event(*fetcher, "fetcher", "started", kStartLimit).value("peer", "");
  ASSERT_FALSE(fetcher_id.empty());
  ASSERT_FALSE(expect_event(*fetcher, "fetcher", "joined").is_null());

  json got = expect_event(*fetcher, "fetcher", "get");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["value"], value) << got.dump();
  EXPECT_TRUE(contains(got["answers"], json{{"from", server.peer_id}, {"value", value}})) << got.dump();

  json closest = expect_event(*fetcher, "fetcher", "closest");
  ASSERT_FALSE(closest.is_null());
  EXPECT_TRUE(contains(closest["fromBootstrap"], publisher_id)) << closest.dump();  // our node named it
  EXPECT_TRUE(contains(closest["final"], publisher_id)) << closest.dump();          // and it answered

  json dialled = expect_event(*fetcher, "fetcher", "relay-dialled");
  ASSERT_FALSE(dialled.is_null());
  EXPECT_EQ(dialled["peer"], publisher_id);
  EXPECT_EQ(dialled["remoteAddr"], circuit);
  EXPECT_EQ(dialled["limited"], true);  // our relay's circuit limits reached js
  json ping = expect_event(*fetcher, "fetcher", "ping");
  ASSERT_FALSE(ping.is_null());
  EXPECT_EQ(ping["echoed"], true);
  EXPECT_FALSE(expect_event(*fetcher, "fetcher", "done").is_null());

  json relayed = expect_event(*publisher, "publisher", "relayed-connection", 10s);
  EXPECT_EQ(relayed["peer"], fetcher_id);
  EXPECT_EQ(relayed["direction"], "inbound");

  fetcher->close_stdin();
  publisher->close_stdin();
  EXPECT_EQ(fetcher->wait(10s), 0);
  EXPECT_EQ(publisher->wait(10s), 0);
  server.process->kill();
}

}  // namespace
}  // namespace corvane::testing
