// `server --identity FILE`: the key survives restarts, js-libp2p reads the
// same peer id from the file (and the running node proves it holds that key),
// a key file js-libp2p wrote is used as it is, and a file the node must not
// trust ends the start before the banner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "interop_support.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("corvane-identity-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts `server` with `extra` options on a free loopback port until it
// listens; returns the peer id it printed and the address it listens on.
struct Started {
  std::string peer_id;
  std::string address;
};
std::optional<Started> start_and_stop(const std::vector<std::string>& extra, const std::string& cwd = {}) {
  std::vector<std::string> argv{server_binary(), "--listen-addr", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ChildProcess server(argv, cwd);
  auto id_line = server.wait_for_line("Local peer id: ", 10s);
  auto listening = server.wait_for_line("[SERVER] Listening on ", 10s);
  server.kill();
  if (!id_line || !listening) {
    ADD_FAILURE() << "server did not start: " << server.drain_stderr();
    return std::nullopt;
  }
  return Started{id_line->substr(std::string("Local peer id: ").size()),
                 listening->substr(std::string("[SERVER] Listening on ").size())};
}

std::optional<std::string> js_peer_id(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", js_peer_dir() + "/identity_peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess js(argv);
  auto reply = wait_for_js_event(js, "peer-id", 30s);
  if (!reply) return std::nullopt;
  return reply->value("peer", "");
}

TEST(ServerIdentityTest, KeyFileKeepsThePeerIdAndJsLibp2pDerivesTheSameOne) {
  REQUIRE_JS_PEERS();
  TempFolder folder;
  const fs::path key = folder.path() / "identity.key";

  auto first = start_and_stop({"--identity", key.string()});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->peer_id.starts_with("12D3KooW")) << first->peer_id;
  struct stat status {};
  ASSERT_EQ(::stat(key.c_str(), &status), 0) << "the key file was created";
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  auto again = start_and_stop({"--identity", key.string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer_id, first->peer_id) << "a restart keeps the identity";

  EXPECT_EQ(js_peer_id({"read", key.string()}), first->peer_id);

  // A running node answers a js dial that names the id js read from the file.
  ChildProcess server({server_binary(), "--listen-addr", "127.0.0.1", "--port", "0", "--identity", key.string()});
  auto listening = server.wait_for_line("[SERVER] Listening on ", 10s);
  ASSERT_TRUE(listening) << server.drain_stderr();
  const std::string address = listening->substr(std::string("[SERVER] Listening on ").size());
  ChildProcess js({"node", js_peer_dir() + "/identity_peer.mjs", "read", key.string(), address});
  auto pinged = wait_for_js_event(js, "pinged", 30s);
  ASSERT_TRUE(pinged) << "js could not reach " << address << "/p2p/" << first->peer_id;
  EXPECT_EQ(pinged->value("peer", ""), first->peer_id);
  server.kill();
}

TEST(ServerIdentityTest, UsesAKeyFileWrittenByJsLibp2p) {
  REQUIRE_JS_PEERS();
  TempFolder folder;
  const fs::path key = folder.path() / "js.key";
  auto js_id = js_peer_id({"write", key.string()});
  ASSERT_TRUE(js_id);
  auto started = start_and_stop({"--identity", key.string()});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->peer_id, *js_id);
}

TEST(ServerIdentityTest, WithoutTheOptionEveryStartHasAFreshKeyAndWritesNothing) {
  TempFolder folder;
  auto first = start_and_stop({}, folder.path().string());
  auto second = start_and_stop({}, folder.path().string());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->peer_id, second->peer_id);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(ServerIdentityTest, AnUntrustedKeyFileEndsTheStartBeforeTheBanner) {
  TempFolder folder;
  const fs::path key = folder.path() / "identity.key";
  ASSERT_TRUE(start_and_stop({"--identity", key.string()}));
  fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);

  ChildProcess server({server_binary(), "--port", "0", "--identity", key.string()});
  auto status = server.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  while (server.read_line(1s)) {
  }
  EXPECT_TRUE(server.lines().empty()) << server.lines().front();
  const std::string err = server.drain_stderr();
  EXPECT_TRUE(err.starts_with("Error: identity file: \"" + key.string() + "\" is accessible by other users"))
      << err;
}

}  // namespace
}  // namespace corvane::testing
