#pragma once
// A cluster for the dialer's tests: a `server` and shard nodes of the
// 3-shard model "tiny", each node in a working directory of its own holding
// its shard file and, when asked, the model file the fake llama-cli reads
// ("reply [SECONDS]": every node holding it answers alike). Programs may be
// started through a prefix (another network namespace); `dialer` runs to
// its end and hands back its status and both outputs.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/test_support.hpp"
#include "interop_support.hpp"

namespace corvane::testing {

inline std::string shard_listener_binary() { return std::string(CORVANE_BINARY_DIR) + "/shard_listener"; }
inline std::string dialer_binary() { return std::string(CORVANE_BINARY_DIR) + "/dialer"; }
inline std::string fake_llama_cli_binary() { return std::string(CORVANE_BINARY_DIR) + "/tests/fake_llama_cli"; }

// The model path the dialer sends, relative to each node's directory.
inline constexpr const char* kModelPath = "m/model.gguf";
inline constexpr const char* kDialerCluster = "dialer-test";

// What follows `prefix` in the first line of `process` that holds it.
inline std::string value_after(const std::optional<std::string>& line, const std::string& prefix) {
  if (!line) return {};
  const auto at = line->find(prefix);
  return at == std::string::npos ? std::string() : line->substr(at + prefix.size());
}

inline std::string last_lines(const ChildProcess& process, std::size_t count = 40) {
  std::string text;
  const auto& lines = process.lines();
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

struct ClusterNode {
  std::unique_ptr<ChildProcess> process;
  pid_t pid = 0;  // the shard node itself, not the shell around it
  std::string peer_id;
  std::string quic_address;  // with /p2p/<peer id>
  std::filesystem::path dir;

  bool started() const { return pid > 0 && !peer_id.empty() && !quic_address.empty(); }
  void signal(int number) const {
    if (pid > 0) ::kill(pid, number);
  }
};

struct DialerRun {
  std::optional<int> status;  // nothing when it had to be killed
  std::string out;            // standard output, lines joined with "\n"
  std::string err;
};

// Where a program runs: `prefix` runs it elsewhere (e.g. "ip netns exec
// NAME"), empty runs it here; `address` is the IPv4 address it is reached at.
struct Place {
  std::vector<std::string> prefix;
  std::string address = "127.0.0.1";
};

class DialerCluster {
 public:

  const std::filesystem::path& root() const { return root_.path(); }

  // Starts the bootstrap node at `place`, on a fixed port when one is given.
  bool start_server(const Place& place = Place{}, std::uint16_t port = 0) {
    std::vector<std::string> argv = place.prefix;
    argv.insert(argv.end(), {server_binary(), "--listen-addr", place.address, "--port", std::to_string(port)});
    server_ = std::make_unique<ChildProcess>(std::move(argv));
    const std::string id = value_after(server_->wait_for_line("Local peer id: ", std::chrono::seconds(10)),
                                       "Local peer id: ");
    const std::string listening = value_after(
        server_->wait_for_line("[SERVER] Listening on ", std::chrono::seconds(10)), "[SERVER] Listening on ");
    if (id.empty() || listening.empty()) return false;
    server_address_ = listening + "/p2p/" + id;
    return true;
  }
  const std::string& server_address() const { return server_address_; }

  // Starts a node serving `shard` at `place`; `model` is what its model
  // file says (no file when empty).
  ClusterNode& start_node(const std::string& name, int shard, const std::string& model, const Place& place = Place{}) {
    ClusterNode& node = nodes_.emplace_back();
    node.dir = root_.path() / name;
    std::filesystem::create_directories(node.dir / "shards");
    write_file(node.dir / "shards" / ("shard-" + std::to_string(shard) + ".gguf"),
               "GGUF" + std::string(64, static_cast<char>('a' + shard)));
    if (!model.empty()) {
      std::filesystem::create_directories(node.dir / "m");
      write_file(node.dir / kModelPath, model + "\n");
    }
    std::vector<std::string> argv = place.prefix;
    // The shell reports the node's own pid, so that a test can kill the node
    // itself; the node's console goes to standard output.
    argv.insert(argv.end(), {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 & echo \"[TEST] pid $!\"; wait $!", "env",
                             "-u", "LLAMA_SHARD_ID", "LLAMA_CPP_CLI=" + fake_llama_cli_binary(),
                             shard_listener_binary(), "--bootstrap", server_address_, "--cluster", kDialerCluster,
                             "--total-shards", "3", "--total-layers", "30", "--model-name", "tiny",
                             "--refresh-interval", "2", "--shards-dir", "shards", "--shard-id",
                             std::to_string(shard)});
    node.process = std::make_unique<ChildProcess>(std::move(argv), node.dir.string());
    const std::string pid = value_after(node.process->wait_for_line("[TEST] pid ", std::chrono::seconds(10)),
                                        "[TEST] pid ");
    if (!pid.empty()) node.pid = static_cast<pid_t>(std::stol(pid));
    node.peer_id = value_after(node.process->wait_for_line("Local peer id: ", std::chrono::seconds(10)),
                               "Local peer id: ");
    const std::string quic =
        value_after(node.process->wait_for_line("[SHARD] Listening on /ip4/" + place.address + "/udp/",
                                                std::chrono::seconds(10)),
                    "[SHARD] Listening on ");
    if (!quic.empty() && !node.peer_id.empty()) node.quic_address = quic + "/p2p/" + node.peer_id;
    return node;
  }

  // Whether every node announced its shard in the DHT within `limit`.
  bool wait_until_announced(std::chrono::milliseconds limit) {
    for (ClusterNode& node : nodes_) {
      if (!node.process->wait_for_line("[SHARD] ✓ Announced shard", limit)) return false;
    }
    return true;
  }

  ClusterNode* node_by_peer(const std::string& peer_id) {
    for (ClusterNode& node : nodes_) {
      if (node.peer_id == peer_id) return &node;
    }
    return nullptr;
  }
  std::vector<ClusterNode>& nodes() { return nodes_; }

  // Runs `dialer` with `args` at `place` until it ends (killed after
  // `limit`).
  DialerRun run_dialer(std::vector<std::string> args, std::chrono::milliseconds limit,
                       const Place& place = Place{}) {
    std::unique_ptr<ChildProcess> dialer = start_dialer(std::move(args), place);
    return finish_dialer(*dialer, limit);
  }

  std::unique_ptr<ChildProcess> start_dialer(std::vector<std::string> args, const Place& place = Place{}) {
    std::vector<std::string> argv = place.prefix;
    argv.push_back(dialer_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(std::move(argv), root_.path().string());
  }

  static DialerRun finish_dialer(ChildProcess& dialer, std::chrono::milliseconds limit) {
    DialerRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Standard output is read as it comes, so that the dialer never blocks
    // on a full pipe; it ends with the process.
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!dialer.read_line(std::max(left, std::chrono::milliseconds(1)))) break;
    }
    run.status = dialer.wait(std::chrono::seconds(5));
    for (const std::string& line : dialer.lines()) run.out += (run.out.empty() ? "" : "\n") + line;
    run.err = dialer.drain_stderr();
    return run;
  }

 private:
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  TempDir root_;
  std::unique_ptr<ChildProcess> server_;
  std::string server_address_;
  std::vector<ClusterNode> nodes_;
};

}  // namespace corvane::testing
