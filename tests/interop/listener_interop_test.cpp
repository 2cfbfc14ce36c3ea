// Our `listener` in a cluster whose meeting point is our `server`: a js-libp2p
// peer that knows only the server finds the listener through the DHT by its
// namespace, and gets its message acknowledged and the listener's metrics; a
// listener started before its bootstrap node joins once that node appears;
// signals end the listener cleanly. Everything runs on 127.0.0.1 over QUIC.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kStartLimit = 30s;
constexpr auto kStepLimit = 35s;

std::string listener_binary() { return std::string(CORVANE_BINARY_DIR) + "/listener"; }

std::string after(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line) return {};
  auto at = line->find(prefix);
  return at == std::string::npos ? std::string() : line->substr(at + prefix.size());
}

// The listener runs under a shell that reports its process id first, so that
// the test can send it a signal of its choice; the shell passes on its exit
// status.
struct RunningListener {
  std::unique_ptr<ChildProcess> process;
  pid_t pid = -1;
  std::string peer_id;

  bool terminate(int signal_number) { return pid > 0 && ::kill(pid, signal_number) == 0; }
};

RunningListener start_listener(std::vector<std::string> args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" & echo \"[TEST] pid $!\"; wait $!", listener_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunningListener l;
  l.process = std::make_unique<ChildProcess>(std::move(argv));
  std::string pid = after(l.process->wait_for_line("[TEST] pid ", 10s), "[TEST] pid ");
  if (!pid.empty()) l.pid = static_cast<pid_t>(std::stol(pid));
  l.peer_id = after(l.process->wait_for_line("Local peer id: ", 10s), "Local peer id: ");
  return l;
}

// Whether `process` printed a line containing `needle`, already or within `limit`.
bool printed(ChildProcess& process, const std::string& needle, std::chrono::milliseconds limit) {
  const auto& lines = process.lines();
  if (std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; }))
    return true;
  return process.wait_for_line(needle, limit).has_value();
}

// SIGTERM ends the listener with status 0, its status line last.
void expect_clean_stop(RunningListener& listener) {
  ASSERT_TRUE(listener.terminate(SIGTERM));
  EXPECT_TRUE(printed(*listener.process, "[LISTENER] ✓ Stopped (SIGTERM)", 10s)) << listener.process->drain_stderr();
  EXPECT_EQ(listener.process->wait(10s), 0);
  ASSERT_FALSE(listener.process->lines().empty());
  EXPECT_EQ(listener.process->lines().back().rfind("[LISTENER] ✓ Stopped (SIGTERM): ", 0), 0u)
      << listener.process->lines().back();
}

json expect_event(ChildProcess& peer, const std::string& name, std::chrono::milliseconds limit = kStepLimit) {
  auto event = wait_for_js_event(peer, name, limit);
  if (!event) {
    ADD_FAILURE() << "js peer sent no \"" << name << "\" event; stderr:\n" << peer.drain_stderr();
    return json();
  }
  return *event;
}

// A UDP port on 127.0.0.1 that nobody was bound to a moment ago.
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "listener-interop-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

TEST(ListenerInteropTest, JsPeerFindsTheListenerByItsNamespaceAndGetsItsTextAcknowledged) {
  REQUIRE_JS_PEERS();
  RunningServer server = start_server();
  ASSERT_FALSE(server.address.empty()) << "the server did not start";

  const std::string ns = "interop-chat";
  RunningListener listener = start_listener({"--bootstrap", server.address, "--namespace", ns});
  ASSERT_GT(listener.pid, 0);
  ASSERT_FALSE(listener.peer_id.empty()) << listener.process->drain_stderr();
  ASSERT_TRUE(printed(*listener.process, "[LISTENER] ✓ Bootstrap node answered: " + server.peer_id, 15s))
      << listener.process->drain_stderr();
  ASSERT_TRUE(printed(*listener.process, "[LISTENER] ✓ Announced as provider of namespace \"" + ns + "\"", kStepLimit))
      << listener.process->drain_stderr();
  EXPECT_TRUE(printed(*server.process, "[SERVER] ✓ Connection established from peer: " + listener.peer_id, 10s));

  // The text crosses as UTF-8 JSON both ways; quotes and a backslash test the escapes.
  const std::string text = "héllo \"wörld\" \\ ✓";
  auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{"node", "listener_peer.mjs", server.address, ns, text},
                                             js_peer_dir());
  std::string js_id = expect_event(*peer, "started", kStartLimit).value("peer", "");
  ASSERT_FALSE(js_id.empty());
  ASSERT_FALSE(expect_event(*peer, "joined").is_null());
  json found = expect_event(*peer, "found");
  EXPECT_EQ(found.value("peer", ""), listener.peer_id) << found.dump();
  json dialled = expect_event(*peer, "dialled");
  EXPECT_EQ(dialled.value("peer", ""), listener.peer_id) << dialled.dump();

  json ack = expect_event(*peer, "ack");
  ASSERT_TRUE(ack.contains("response")) << ack.dump();
  EXPECT_EQ(ack["response"].value("from", ""), listener.peer_id) << ack.dump();
  EXPECT_EQ(ack["response"].value("message", ""), "ack: " + text) << ack.dump();
  EXPECT_TRUE(ack["response"]["timestamp"].is_number_unsigned()) << ack.dump();
  EXPECT_TRUE(ack["response"]["send_time_ms"].is_number_unsigned()) << ack.dump();

  json metrics = expect_event(*peer, "metrics");
  ASSERT_TRUE(metrics.contains("response")) << metrics.dump();
  const json& figures = metrics["response"]["metrics"];
  EXPECT_EQ(metrics["response"].value("success", false), true) << metrics.dump();
  EXPECT_EQ(figures.value("peer_id", ""), listener.peer_id) << metrics.dump();
  EXPECT_EQ(figures.value("namespace", ""), ns) << metrics.dump();
  EXPECT_EQ(figures.value("messages_received", 0), 1) << metrics.dump();
  EXPECT_EQ(figures.value("messages_sent", 0), 1) << metrics.dump();
  EXPECT_GT(figures.value("bytes_received", 0), static_cast<int>(text.size())) << metrics.dump();
  EXPECT_GT(figures.value("bytes_sent", 0), static_cast<int>(text.size())) << metrics.dump();
  EXPECT_EQ(figures.value("message_errors", -1), 0) << metrics.dump();
  ASSERT_FALSE(expect_event(*peer, "done").is_null());
  EXPECT_EQ(peer->wait(10s), 0);

  // Every exchange has its [TX] lines, and the peer's text is shown quoted.
  EXPECT_TRUE(printed(*listener.process, "[TX] → json transaction started: ", 5s));
  EXPECT_TRUE(printed(*listener.process, "(req: 1) from " + js_id + " to " + listener.peer_id, 5s));
  EXPECT_TRUE(printed(*listener.process, "[TX] ✓ json transaction completed: ", 5s));
  EXPECT_TRUE(printed(*listener.process, "[TX] ✓ metrics transaction completed: ", 5s));
  EXPECT_TRUE(printed(*listener.process, R"(: "héllo \"wörld\" \\ ✓")", 5s));

  expect_clean_stop(listener);
  EXPECT_TRUE(printed(*listener.process, "1 message received, 1 answered, 1 metrics request answered", 1s));
  server.process->kill();
}

TEST(ListenerInteropTest, ListenerStartedBeforeItsBootstrapNodeJoinsWhenItAppears) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string key_file = (dir.path / "server.key").string();

  // A first run creates the server's key, so its peer id is known before it runs again.
  std::string server_id;
  {
    RunningServer first = start_server({"--identity", key_file});
    server_id = first.peer_id;
    first.process->kill();
  }
  ASSERT_FALSE(server_id.empty());
  std::uint16_t port = free_udp_port();
  ASSERT_NE(port, 0);
  const std::string future_address = "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1/p2p/" + server_id;

  // A bad item is reported and skipped; the good one is tried until it answers.
  RunningListener listener = start_listener({"--bootstrap", "not-an-address, " + future_address});
  ASSERT_GT(listener.pid, 0);
  ASSERT_FALSE(listener.peer_id.empty()) << listener.process->drain_stderr();
  ASSERT_TRUE(printed(*listener.process, "[LISTENER] ⏱ No bootstrap node answered; retrying in ", 20s))
      << listener.process->drain_stderr();
  EXPECT_NE(listener.process->drain_stderr().find("[LISTENER] ✗ Skipped invalid bootstrap address \"not-an-address\""),
            std::string::npos);

  RunningServer server = start_server({"--identity", key_file, "--port", std::to_string(port)});
  ASSERT_EQ(server.peer_id, server_id);
  ASSERT_FALSE(server.address.empty()) << "the server did not start on port " << port;

  // The back-off stays below 30 s between attempts.
  EXPECT_TRUE(printed(*listener.process, "[LISTENER] ✓ Bootstrap node answered: " + server_id, 40s))
      << listener.process->drain_stderr();
  EXPECT_TRUE(printed(*listener.process, "[LISTENER] ✓ Announced as provider of namespace \"simple-chat\"", kStepLimit))
      << listener.process->drain_stderr();
  EXPECT_TRUE(printed(*server.process, "[SERVER] ✓ Connection established from peer: " + listener.peer_id, 10s));

  expect_clean_stop(listener);
  server.process->kill();
}

TEST(ListenerInteropTest, IdentityFileKeepsThePeerIdAndAnEmptyBootstrapListIsAStartUpError) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string key_file = (dir.path / "listener.key").string();
  // Nobody answers here; the listener keeps trying until it is stopped.
  const std::string nowhere = "/ip4/127.0.0.1/udp/" + std::to_string(free_udp_port()) + "/quic-v1";

  RunningListener first = start_listener({"--identity", key_file, "--bootstrap", nowhere});
  ASSERT_FALSE(first.peer_id.empty()) << first.process->drain_stderr();
  expect_clean_stop(first);
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RunningListener second = start_listener({"--identity", key_file, "--bootstrap", nowhere});
  EXPECT_EQ(second.peer_id, first.peer_id);
  ASSERT_TRUE(second.terminate(SIGINT));
  EXPECT_TRUE(printed(*second.process, "[LISTENER] ✓ Stopped (SIGINT)", 10s));
  EXPECT_EQ(second.process->wait(10s), 0);

  // Without the option every start has a new key.
  RunningListener fresh = start_listener({"--bootstrap", nowhere});
  ASSERT_FALSE(fresh.peer_id.empty());
  EXPECT_NE(fresh.peer_id, first.peer_id);
  expect_clean_stop(fresh);

  ChildProcess bad({listener_binary(), "--bootstrap", " nonsense , ,"});
  EXPECT_EQ(bad.wait(10s), 1);
  std::string err = bad.drain_stderr();
  EXPECT_NE(err.find("Error: \"no usable bootstrap address in \\\" nonsense , ,\\\"\""), std::string::npos) << err;
  EXPECT_FALSE(bad.read_line(1s).has_value()) << "nothing on stdout before the error";
}

}  // namespace
}  // namespace corvane::testing
