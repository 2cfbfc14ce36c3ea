// Shard file transfer figures on 127.0.0.1, all from one run:
//  1. a shard file handed from a seeding node to a fetching node over QUIC
//     with the torrent protocol (ListFiles, RequestMetadata, every
//     RequestPiece, then verification and the write), in MB/s, with the
//     fetching node's peak resident memory (it runs in a child process so
//     that only its own memory is counted);
//  2. the single-core SHA-256 rate over the same number of bytes;
//  3. a plain loopback TCP copy of the same file, disk to disk.
//
//   shard_transfer_bench [--size-mb N] [--piece-kb N] [--window N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_transfer.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/request_response/behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"

using namespace corvane;
using namespace std::chrono_literals;
namespace rr = p2p::request_response;
namespace fs = std::filesystem;

namespace {

using TorrentBehaviour = rr::Behaviour<TorrentCodec>;
using TorrentRr = rr::Message<TorrentMessage, TorrentMessage>;

struct TorrentOnly {
  using Event = TorrentBehaviour::Event;
  TorrentBehaviour torrent;
  explicit TorrentOnly(TorrentBehaviour::Config config) : torrent(TorrentCodec{}, config) {}
  std::vector<p2p::NetworkBehaviour*> parts() { return {&torrent}; }
  void set_event_sink(p2p::EventSink<Event> sink) { torrent.set_event_sink(std::move(sink)); }
};
using NodeSwarm = p2p::ComposedSwarm<TorrentOnly>;

struct Options {
  std::uint64_t size_mb = 1024;
  std::uint64_t piece_kb = 1024;
  std::size_t window = 16;
};

constexpr double kMB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

bool same_files(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) return false;
  }
  return true;
}

double sha256_rate(std::uint64_t total) {
  std::vector<std::uint8_t> piece(1 << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (std::uint64_t done = 0; done < total; done += piece.size()) {
    piece[0] = static_cast<std::uint8_t>(done >> 20);
    sink += sha256_hex(p2p::ByteView(piece)).size();
  }
  const double elapsed = seconds_since(start);
  if (sink == 0) std::printf("?");
  return total / kMB / elapsed;
}

// Disk to disk over one loopback TCP connection, 1 MiB at a time.
double tcp_copy_rate(const fs::path& from, const fs::path& to) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  std::thread receiver([&] {
    asio::ip::tcp::socket socket = acceptor.accept();
    std::ofstream out(to, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    asio::error_code ec;
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (n > 0) out.write(buffer.data(), static_cast<std::streamsize>(n));
      if (ec) break;
    }
  });
  {
    asio::io_context sender_io;
    asio::ip::tcp::socket socket(sender_io);
    socket.connect(endpoint);
    std::ifstream in(from, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  receiver.join();
  const double elapsed = seconds_since(start);
  return fs::file_size(from) / kMB / elapsed;
}

TorrentBehaviour::Config torrent_config() {
  TorrentBehaviour::Config config;
  config.request_timeout = std::chrono::seconds(120);
  return config;
}

std::unique_ptr<NodeSwarm> make_node(const p2p::Executor& ex) {
  p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
  auto transport = p2p::QuicTransport::create(ex, key);
  if (!transport) {
    std::fprintf(stderr, "transport: %s\n", transport.error_message().c_str());
    std::exit(1);
  }
  return std::make_unique<NodeSwarm>(ex, std::move(*transport), key,
                                     std::make_unique<TorrentOnly>(torrent_config()));
}

// What the fetching child reports back.
struct FetchReport {
  double total_seconds = 0;      // ListFiles to file written
  double pieces_seconds = 0;     // first RequestPiece to last piece stored
  double assembly_seconds = 0;   // verification and the write
  double cpu_seconds = 0;
  std::uint64_t baseline_kib = 0;  // resident before the transfer
  std::uint64_t peak_kib = 0;      // VmHWM at the end
  int ok = 0;
  char error[200] = {};
};

// The fetching node, in the child process.
FetchReport fetch_in_child(const fs::path& dir, const std::string& seeder_text,
                           const std::string& address_text, const Options& o) {
  FetchReport report;
  report.baseline_kib = status_kib("VmRSS");
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  auto node = make_node(ex);
  auto seeder = *p2p::PeerId::parse(seeder_text);
  auto address = *p2p::Multiaddr::parse(address_text);
  auto state = ShardNodeState::create(node->swarm().local_peer_id(), 1, 4, 32, "llama-8b", "bench", dir);
  ShardFetcher fetcher(0, seeder, o.window);
  bool finished = false;
  const double cpu_start = cpu_seconds();

  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    auto& torrent = node->behaviour().torrent;
    torrent.add_address(seeder, address);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point pieces_start{};
    torrent.send_request(seeder, *fetcher.begin(*state));
    auto fail = [&](const std::string& text) {
      std::snprintf(report.error, sizeof report.error, "%s", text.c_str());
    };
    while (auto event = co_await node->next_event()) {
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      if (auto* failure = std::get_if<rr::OutboundFailure>(behaviour)) {
        fail(rr::to_debug_string(*failure));
        break;
      }
      auto* message = std::get_if<TorrentRr>(behaviour);
      if (!message) continue;
      auto* response = std::get_if<TorrentRr::Response>(&message->message);
      if (!response) continue;
      const bool last_piece = [&] {
        const auto& d = state->downloads.at(fetcher.local_info_hash());
        return d.metadata && d.received_count + 1 == d.metadata->pieces.size() &&
               std::holds_alternative<torrent::PieceData>(response->response);
      }();
      const auto step_start = std::chrono::steady_clock::now();
      if (last_piece) report.pieces_seconds = std::chrono::duration<double>(step_start - pieces_start).count();
      auto step = fetcher.on_response(*state, std::move(response->response));
      if (!step) {
        fail(step.error_message());
        break;
      }
      if (step->written) {
        report.assembly_seconds = seconds_since(step_start);
        report.total_seconds = seconds_since(start);
        report.ok = 1;
        break;
      }
      if (pieces_start == std::chrono::steady_clock::time_point{} && !step->requests.empty() &&
          std::holds_alternative<torrent::RequestPiece>(step->requests.front())) {
        pieces_start = std::chrono::steady_clock::now();
      }
      for (TorrentMessage& request : step->requests) torrent.send_request(seeder, std::move(request));
    }
    finished = true;
  }, asio::detached);
  while (!finished) io.run_one_for(1s);
  report.cpu_seconds = cpu_seconds() - cpu_start;
  report.peak_kib = status_kib("VmHWM");
  node->close();
  io.run_for(100ms);
  return report;
}

void parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--size-mb") {
      o.size_mb = std::max<std::uint64_t>(value, 1);
    } else if (name == "--piece-kb") {
      o.piece_kb = std::max<std::uint64_t>(value, 1);
    } else if (name == "--window") {
      o.window = std::max<std::size_t>(value, 1);
    } else {
      std::fprintf(stderr, "usage: %s [--size-mb N] [--piece-kb N] [--window N]\n", argv[0]);
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  parse(argc, argv, o);
  const std::uint64_t size = o.size_mb * 1024 * 1024;
  char pattern[] = "/tmp/shard-transfer-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path seeder_dir = root / "seeder", fetcher_dir = root / "fetcher";
  fs::create_directories(seeder_dir);
  fs::create_directories(fetcher_dir);
  const fs::path source = seeder_dir / "shard-0.gguf";
  write_random_file(source, size);
  std::printf("shard file: %.0f MB, pieces of %llu KiB, %zu piece requests in flight\n", size / kMB,
              static_cast<unsigned long long>(o.piece_kb), o.window);

  const double sha = sha256_rate(size);
  std::printf("  SHA-256, one core:           %8.1f MB/s\n", sha);
  const double tcp = tcp_copy_rate(source, root / "tcp-copy");
  fs::remove(root / "tcp-copy");
  std::printf("  loopback TCP copy, disk to disk: %8.1f MB/s\n", tcp);
  std::fflush(stdout);
  // The files written so far go to disk now, not while the transfer runs.
  sync();

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(from_child[0]);
    std::string line;
    char c;
    while (read(to_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    const auto space = line.find(' ');
    // The node's console lines are not part of the figures.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    FetchReport report =
        fetch_in_child(fetcher_dir, line.substr(0, space), line.substr(space + 1), o);
    (void)!write(from_child[1], &report, sizeof report);
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);

  // The seeding node, in this process.
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  auto node = make_node(ex);
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  auto state = ShardNodeState::create(node->swarm().local_peer_id(), 0, 4, 32, "llama-8b", "bench",
                                      seeder_dir);
  ShardSeeder seeder(o.piece_kb * 1024);
  const auto hashing_start = std::chrono::steady_clock::now();
  const std::string remote_hash = catalogue_info_hash("shard-0.gguf", size);
  if (!seeder.metadata_for(*state, remote_hash)) return 1;
  const double hashing = seconds_since(hashing_start);
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  std::printf("  seeder: metadata of the file hashed in %.2f s (%.1f MB/s, reading from disk)\n",
              hashing, size / kMB / hashing);

  (void)node->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  while (node->swarm().listen_addresses().empty()) io.run_one_for(10ms);
  const std::string hello = node->swarm().local_peer_id().to_base58() + " " +
                            node->swarm().listen_addresses().front().to_string() + "\n";
  (void)!write(to_child[1], hello.data(), hello.size());

  std::atomic<bool> done{false};
  FetchReport report;
  std::thread waiter([&] {
    (void)!read(from_child[0], &report, sizeof report);
    done = true;
  });
  double serve_seconds = 0;
  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    while (auto event = co_await node->next_event()) {
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      auto* message = std::get_if<TorrentRr>(behaviour);
      if (!message) continue;
      auto* request = std::get_if<TorrentRr::Request>(&message->message);
      if (!request) continue;
      const auto start = std::chrono::steady_clock::now();
      std::optional<TorrentMessage> answer = seeder.answer(*state, request->request);
      serve_seconds += seconds_since(start);
      if (answer) (void)node->behaviour().torrent.send_response(request->channel, std::move(*answer));
    }
  }, asio::detached);
  const double seeder_cpu_start = cpu_seconds();
  while (!done) io.run_for(20ms);
  const double seeder_cpu = cpu_seconds() - seeder_cpu_start;
  waiter.join();
  int status = 0;
  waitpid(child, &status, 0);
  node->close();
  io.run_for(100ms);

  if (!report.ok) {
    std::printf("  transfer FAILED: %s\n", report.error);
    fs::remove_all(root);
    return 1;
  }
  const bool identical = same_files(source, fetcher_dir / "shard-0.gguf");
  const double peak_mb = report.peak_kib / 1024.0;
  std::printf("  QUIC torrent transfer:        %8.1f MB/s (%.2f s from ListFiles to the file written)\n",
              size / kMB / report.total_seconds, report.total_seconds);
  std::printf("    pieces arriving:            %8.2f s (%.1f MB/s)\n", report.pieces_seconds,
              size / kMB / report.pieces_seconds);
  std::printf("    verify + write at the end:  %8.2f s\n", report.assembly_seconds);
  std::printf("    fetcher CPU: %.2f s; seeder CPU: %.2f s, of which reading pieces %.2f s\n",
              report.cpu_seconds, seeder_cpu, serve_seconds);
  std::printf("  fetcher peak memory: %.1f MB (%.2f x the file; %.1f MB before the transfer)\n",
              peak_mb, peak_mb * kMB / size, report.baseline_kib / 1024.0);
  std::printf("  file identical: %s\n", identical ? "yes" : "NO");
  fs::remove_all(root);
  return identical ? 0 : 1;
}
