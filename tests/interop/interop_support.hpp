#pragma once
// Shared pieces of the interop tests: where our executables and the js peers
// are, and reading the js peers' JSON lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace corvane::testing {

inline std::string js_peer_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/interop/js"; }
inline std::string server_binary() { return std::string(CORVANE_BINARY_DIR) + "/server"; }

// The js peers need Node.js and the npm packages that scripts/test.sh
// installs. Outside CI a missing install skips the test; in CI it fails it.
inline bool js_peers_available() {
  return std::filesystem::exists(js_peer_dir() + "/node_modules/libp2p") && std::system("node --version >/dev/null 2>&1") == 0;
}

#define REQUIRE_JS_PEERS()                                                             \
  do {                                                                                 \
    if (!::corvane::testing::js_peers_available()) {                                   \
      if (std::getenv("CI")) FAIL() << "js peers not installed (run scripts/test.sh)"; \
      GTEST_SKIP() << "js peers not installed (run scripts/test.sh)";                  \
    }                                                                                  \
  } while (0)

// Reads JSON lines from a js peer until one has "event" == `name`.
inline std::optional<nlohmann::json> wait_for_js_event(ChildProcess& peer, const std::string& name,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = peer.read_line(left);
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j.value("event", "") == "error") {
      ADD_FAILURE() << "js peer error: " << j.value("error", "");
      return std::nullopt;
    }
    if (j.value("event", "") == name) return j;
  }
}

// A running `server` on 127.0.0.1, by default on a port the system picks.
struct RunningServer {
  std::unique_ptr<ChildProcess> process;
  std::string peer_id;  // empty when it did not start
  std::string address;  // the bound QUIC address followed by /p2p/<peer id>
};

// The QUIC address, ending in /p2p/<relay>, that a js relay
// (`peer.mjs relay-serve`) reports once started; empty when it did not start.
inline std::string js_relay_address(ChildProcess& relay) {
  using namespace std::chrono_literals;
  auto started = wait_for_js_event(relay, "started", 20s);
  if (!started) return "";
  for (const auto& a : (*started)["addrs"]) {
    std::string text = a.get<std::string>();
    if (text.find("/quic-v1/p2p/") != std::string::npos) return text;
  }
  return "";
}

// Starts `server` with `extra` options (a "--port" among them replaces the
// default 0) and waits for its peer id and its bound address.
inline RunningServer start_server(std::vector<std::string> extra = {}) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv{server_binary(), "--listen-addr", "127.0.0.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (std::find(argv.begin(), argv.end(), "--port") == argv.end()) argv.insert(argv.end(), {"--port", "0"});
  RunningServer s;
  s.process = std::make_unique<ChildProcess>(std::move(argv));
  const std::string id_prefix = "Local peer id: ", listen_prefix = "[SERVER] Listening on ";
  auto id_line = s.process->wait_for_line(id_prefix, 10s);
  auto listen_line = s.process->wait_for_line(listen_prefix, 10s);
  if (id_line && listen_line) {
    s.peer_id = id_line->substr(id_prefix.size());
    s.address = listen_line->substr(listen_prefix.size()) + "/p2p/" + s.peer_id;
  }
  return s;
}

}  // namespace corvane::testing
