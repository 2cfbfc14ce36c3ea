// A js-libp2p peer that connects to our `server` listening nowhere and starts
// listening later (as a relay client does once it holds a reservation) tells
// the server its new address by identify push only. The server must take that
// push as identify information: print it and put the address in its routing
// table, from where a second js peer's FIND_NODE gets it. Everything runs on
// 127.0.0.1 over QUIC.
#include <gtest/gtest.h>

#include <algorithm>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// js start-up alone takes seconds on a busy machine.
constexpr auto kStartLimit = 30s;
constexpr auto kStepLimit = 35s;

std::unique_ptr<ChildProcess> start_js(std::vector<std::string> args) {
  std::vector<std::string> argv{"node", "push_peer.mjs"};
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

// Index of the `nth` (from 1) line of the server that contains `needle`,
// reading more of its output for up to `limit`.
std::optional<std::size_t> nth_line(ChildProcess& server, const std::string& needle, std::size_t nth,
                                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t seen = 0, checked = 0;
  while (true) {
    const auto& lines = server.lines();
    for (; checked < lines.size(); ++checked) {
      if (lines[checked].find(needle) != std::string::npos && ++seen == nth) return checked;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server.read_line(left)) return std::nullopt;
  }
}

// Line `index` of the server's output, reading on for up to `limit`.
std::string line_at(ChildProcess& server, std::size_t index, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.lines().size() <= index) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server.read_line(left)) return {};
  }
  return server.lines()[index];
}

// The server's output so far, for failure messages.
std::string output_of(ChildProcess& server) {
  while (server.read_line(0ms)) {
  }
  std::string out = "server output:\n";
  for (const auto& line : server.lines()) out += "  " + line + "\n";
  return out;
}

TEST(IdentifyPushInteropTest, AddressPushedByAJsPeerAfterItConnectedIsPrintedAndFoundThroughFindNode) {
  REQUIRE_JS_PEERS();
  RunningServer server = start_server();
  ASSERT_FALSE(server.address.empty()) << "the server did not start";

  auto pusher = start_js({"pusher", server.address});
  json started = expect_event(*pusher, "pusher", "started", kStartLimit);
  const std::string pusher_id = started.value("peer", "");
  ASSERT_FALSE(pusher_id.empty());
  EXPECT_TRUE(started["addrs"].empty()) << started.dump();
  json identified = expect_event(*pusher, "pusher", "identified");
  ASSERT_FALSE(identified.is_null());
  EXPECT_TRUE(identified["addrs"].empty()) << identified.dump();

  // Our node identified the pusher while it listened nowhere.
  const std::string received = "[BOOTSTRAP] [Identify] Received from peer: " + pusher_id;
  ASSERT_TRUE(nth_line(*server.process, received, 1, 10s))
      << "no identify of the pusher; " << output_of(*server.process);

  json listening = expect_event(*pusher, "pusher", "listening");
  ASSERT_TRUE(listening["addrs"].is_array() && listening["addrs"].size() == 1) << listening.dump();
  const std::string pushed_addr = listening["addrs"][0].get<std::string>();
  EXPECT_EQ(pushed_addr.rfind("/ip4/127.0.0.1/udp/", 0), 0u) << pushed_addr;
  EXPECT_FALSE(expect_event(*pusher, "pusher", "ready").is_null());

  // The push is identify information received like the first answer: the
  // same three lines again, and its address goes to the routing table (the
  // pusher is no DHT server, so nothing else puts it there). js may push more
  // than once, so the block that counts is the last one before the
  // routing-table update. Not fatal: what FIND_NODE returns below is worth
  // knowing either way.
  auto updated = nth_line(*server.process, "[BOOTSTRAP] DHT routing table updated", 1, 15s);
  EXPECT_TRUE(updated) << "the pushed address did not reach the routing table; " << output_of(*server.process);
  if (updated) {
    const auto& lines = server.process->lines();
    std::optional<std::size_t> block;
    for (std::size_t i = 0; i < *updated; ++i) {
      if (lines[i].find(received) != std::string::npos) block = i;
    }
    auto first = nth_line(*server.process, received, 1, 0ms);
    ASSERT_TRUE(block && first && *block > *first)
        << "no identify lines for the push before the update; " << output_of(*server.process);
    EXPECT_EQ(line_at(*server.process, *block + 1, 5s).rfind("[BOOTSTRAP]   Protocol: \"", 0), 0u);
    std::string agent = line_at(*server.process, *block + 2, 5s);
    EXPECT_EQ(agent.rfind("[BOOTSTRAP]   Agent: \"", 0), 0u) << agent;
    EXPECT_NE(agent.find("js-libp2p"), std::string::npos) << agent;
  }

  // A peer that knows only our node asks it for the pusher's neighbours and
  // gets the pusher itself, at the address it pushed.
  auto finder = start_js({"finder", server.address, pusher_id});
  ASSERT_FALSE(expect_event(*finder, "finder", "started", kStartLimit).is_null());
  ASSERT_FALSE(expect_event(*finder, "finder", "joined").is_null());
  json closest = expect_event(*finder, "finder", "closest");
  ASSERT_FALSE(closest.is_null());
  const json& answer = closest["fromBootstrap"];
  auto entry = std::find_if(answer.begin(), answer.end(), [&](const json& p) { return p.value("id", "") == pusher_id; });
  bool found = entry != answer.end();
  ASSERT_TRUE(found) << "FIND_NODE did not return the pusher: " << closest.dump();
  const json& addrs = (*entry)["addrs"];
  bool has_pushed_addr = std::find(addrs.begin(), addrs.end(), json(pushed_addr)) != addrs.end();
  EXPECT_TRUE(has_pushed_addr) << closest.dump();
  EXPECT_FALSE(expect_event(*finder, "finder", "done").is_null());
  EXPECT_EQ(finder->wait(10s), 0);

  pusher->close_stdin();
  EXPECT_EQ(pusher->wait(10s), 0);
  server.process->kill();
}

}  // namespace
}  // namespace corvane::testing
