// A real js-libp2p peer (its QUIC stack is rust-libp2p's TLS with quinn and
// rustls) against our `server` and our own dialer, on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "interop_support.hpp"
#include "libp2p/protocols/identify.hpp"
#include "libp2p/protocols/ping.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Starts the `server` binary as a child process, lets a js peer dial, identify and ping it, and
// checks both sides: the JSON events of the js process and the lines the server prints.
// start_server() has to run first, because the peer id and bound address it takes from the output
// make up the address the js peer dials. The js events are then awaited in turn: started,
// identify, ping, done. The server's own lines are examined last, once the close line for that js
// peer has been read.
struct RunningServer {
  std::unique_ptr<ChildProcess> process;
  std::string peer_id;
  std::string address;  // the bound 127.0.0.1 QUIC address
};

// A line that does not come within its 10 s leaves its field empty instead of failing here, so
// callers check peer_id and address before using them. Each prefix is cut off by length: "Local
// peer id: X" gives "X".
RunningServer start_server() {
  RunningServer s;
  s.process = std::make_unique<ChildProcess>(
      std::vector<std::string>{server_binary(), "--listen-addr", "127.0.0.1", "--port", "0"});
  auto id_line = s.process->wait_for_line("Local peer id: ", 10s);
  if (id_line) s.peer_id = id_line->substr(std::string("Local peer id: ").size());
  auto listen_line = s.process->wait_for_line("[SERVER] Listening on ", 10s);
  if (listen_line) s.address = listen_line->substr(std::string("[SERVER] Listening on ").size());
  return s;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ServerQuicInteropTest, JsPeerDialsIdentifiesAndPingsTheServer) {
  REQUIRE_JS_PEERS();
  RunningServer server = start_server();
  ASSERT_FALSE(server.peer_id.empty());
  // Asking for port 0 lets the system choose a port. The pattern needs a first digit from 1 to 9,
  // so an address still ending in "/udp/0/quic-v1" fails.
  ASSERT_TRUE(std::regex_match(server.address, std::regex(R"(/ip4/127\.0\.0\.1/udp/[1-9][0-9]*/quic-v1)")))
      << server.address;
  // The banner shows the address from the options, port 0 included.
  EXPECT_TRUE(contains(server.process->lines(), "  --bootstrap /ip4/127.0.0.1/udp/0/quic-v1"));

  ChildProcess js({"node", "peer.mjs", "dial", server.address + "/p2p/" + server.peer_id}, js_peer_dir());
  auto started = wait_for_js_event(js, "started", 20s);
  ASSERT_TRUE(started) << js.drain_stderr();
  std::string js_peer = (*started)["peer"];

  auto identify = wait_for_js_event(js, "identify", 20s);
  ASSERT_TRUE(identify) << js.drain_stderr();
  EXPECT_EQ((*identify)["peer"], server.peer_id);
  EXPECT_EQ((*identify)["protocolVersion"], "corvane-bootstrap/1.0.0");
  EXPECT_EQ((*identify)["agentVersion"], p2p::identify::default_agent_version());
  auto listen_addrs = (*identify)["listenAddrs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(listen_addrs.begin(), listen_addrs.end(), server.address), listen_addrs.end());
  auto protocols = (*identify)["protocols"].get<std::vector<std::string>>();
  for (const char* p : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/ipfs/kad/1.0.0",
                        "/libp2p/circuit/relay/0.2.0/hop"}) {
    // `p` is a C string, but std::find compares it with std::string elements, so the text is
    // matched and not the pointer.
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), p), protocols.end()) << p;
  }

  auto ping = wait_for_js_event(js, "ping", 20s);
  ASSERT_TRUE(ping) << js.drain_stderr();
  EXPECT_GE((*ping)["rtt"].get<double>(), 0.0);
  ASSERT_TRUE(wait_for_js_event(js, "done", 20s));
  js.close_stdin();
  EXPECT_EQ(js.wait(10s), 0);

  // The server printed the connection, what identify told it, and the close.
  auto closed = server.process->wait_for_line("[SERVER] ✗ Connection closed: peer " + js_peer, 15s);
  ASSERT_TRUE(closed) << "server output ended without the close line";
  // Nothing more is read from the server after this, so the iterators below walk a fixed list that
  // reaches to the close line.
  const auto& lines = server.process->lines();
  auto established = std::find(lines.begin(), lines.end(), "[SERVER] ✓ Connection established from peer: " + js_peer);
  ASSERT_NE(established, lines.end());
  // The next line is read through `established + 1`, so the match must not be the last line.
  ASSERT_NE(established + 1, lines.end());
  EXPECT_EQ(*(established + 1), "[SERVER]   (Inbound connection)");
  auto received = std::find(lines.begin(), lines.end(), "[BOOTSTRAP] [Identify] Received from peer: " + js_peer);
  ASSERT_NE(received, lines.end());
  // The count includes the matched line itself: 3 means that line plus the protocol and agent
  // lines read below.
  ASSERT_GE(std::distance(received, lines.end()), 3);
  EXPECT_EQ(*(received + 1), "[BOOTSTRAP]   Protocol: \"ipfs/0.1.0\"");
  EXPECT_TRUE((received + 2)->starts_with("[BOOTSTRAP]   Agent: \"js-libp2p/")) << *(received + 2);
  // The js peer listens nowhere, so identify gave no address for the table.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[BOOTSTRAP] DHT routing table updated"), 0);
  server.process->kill();
}

}  // namespace
}  // namespace corvane::testing
