// Shard file transfer figures on 127.0.0.1, all from one run:
//  1. a shard file fetched over QUIC with the torrent protocol from one
//     seeding node and then from three at once (each seeder a node of its
//     own on a thread of its own), every piece checked and written at its
//     place in the partial file, then flushed and renamed: MB/s, with the
//     fetching node's peak resident memory (it runs in a child process so
//     that only its own memory is counted);
//  2. the single-core SHA-256 rate over the same number of bytes;
//  3. a plain loopback TCP copy of the same file, disk to disk, and the
//     disk's own rate for writing the file and flushing it.
//
//   shard_transfer_bench [--size-mb N] [--piece-kb N] [--sources 1,3]

#include <fcntl.h>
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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/multi_source_download.hpp"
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

// Wraps one torrent behaviour in the shape ComposedSwarm takes. Its events reach the loops below
// as alternative 1 of the swarm's event, which is why both the fetching and the seeding loop start
// with get_if<1> and skip the rest.
struct TorrentOnly {
  using Event = TorrentBehaviour::Event;
  TorrentBehaviour torrent;
  explicit TorrentOnly(TorrentBehaviour::Config config) : torrent(TorrentCodec{}, config) {}
  std::vector<p2p::NetworkBehaviour*> parts() { return {&torrent}; }
  void set_event_sink(p2p::EventSink<Event> sink) { torrent.set_event_sink(std::move(sink)); }
};
using NodeSwarm = p2p::ComposedSwarm<TorrentOnly>;

struct Options {
  // Counted in units of 1024 * 1024 bytes, so the default is a file of 4 GiB, or 4096 pieces at
  // the default piece size.
  std::uint64_t size_mb = 4096;
  std::uint64_t piece_kb = 1024;
  // Each entry is one separate transfer with that many seeders, run in this order.
  std::vector<std::size_t> sources{1, 3};
};

constexpr double kMB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole field name match, so a name that merely begins with the same letters
  // is passed over. The number after it is padded with blanks, which strtoull skips, and it stops
  // at the unit.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  // Zero stands for a field that was not found or a file that could not be read.
  return 0;
}

double cpu_seconds() {
  // RUSAGE_SELF covers all threads of the calling process but not its children. In the parent it
  // therefore takes in every seeding thread and leaves out the forked fetcher.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
  // A fixed start value gives the same bytes on every run. It must not be zero, because the shifts
  // and xors below would then yield zero for ever.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    // The last write is cut to what is left: a 9 MiB file takes one block of 8 MiB and then 1 MiB
    // of the next.
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

bool same_files(const fs::path& a, const fs::path& b) {
  // With equal sizes settled first, the two streams can be read in step, block against block.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The final read comes up short and ends the loop, but its bytes are still compared here,
    // since gcount gives the number really read. For a size that is an exact multiple of 1 MiB,
    // one more round compares zero bytes.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) return false;
  }
  return true;
}

double sha256_rate(std::uint64_t total) {
  std::vector<std::uint8_t> piece(1 << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  // Only whole pieces of 1 MiB are hashed. The caller's total is a multiple of that, so the bytes
  // hashed equal the bytes in the rate.
  for (std::uint64_t done = 0; done < total; done += piece.size()) {
    // Changes the input from piece to piece: done >> 20 is the piece's index, cut to a byte, so
    // piece 3 begins with 3 and piece 257 with 1.
    piece[0] = static_cast<std::uint8_t>(done >> 20);
    sink += sha256_hex(p2p::ByteView(piece)).size();
  }
  const double elapsed = seconds_since(start);
  // Makes the digests count for something visible, so the hashing cannot be dropped as unused
  // work.
  if (sink == 0) std::printf("?");
  return total / kMB / elapsed;
}

// Disk to disk over one loopback TCP connection, 1 MiB at a time.
double tcp_copy_rate(const fs::path& from, const fs::path& to) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, read back on the next line. The acceptor listens
  // from here on, so the sender can connect even before the receiver thread reaches accept.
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
      // Bytes are written before the error code is looked at; the end of the stream arrives as an
      // error and closes the loop.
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
    // Tells the receiver that no more bytes follow. Its loop then ends and the file is closed
    // inside the thread, so the join below, and with it the measured time, covers the last write
    // to the file.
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
  // The same key goes to the transport and to the swarm, so the identity proved on the connection
  // is the peer id the swarm goes by. Each call makes a new identity.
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
  double total_seconds = 0;      // the first request to the file in place
  double finish_seconds = 0;     // the last piece to the file in place (flush and rename)
  double cpu_seconds = 0;
  std::uint64_t baseline_kib = 0;  // resident before the transfer
  std::uint64_t peak_kib = 0;      // VmHWM at the end
  std::uint64_t pieces = 0;
  int ok = 0;
  char error[200] = {};
};

// The fetching node, in the child process: one download from every seeder.
FetchReport fetch_in_child(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& seeders) {
  FetchReport report;
  // Taken before the node exists, so it shows what the process holds without any transport or
  // download state.
  report.baseline_kib = status_kib("VmRSS");
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
  auto node = make_node(ex);
  auto state = ShardNodeState::create(node->swarm().local_peer_id(), 1, 4, 32, "llama-8b", "bench", dir);
  MultiSourceDownload download(0);
  std::vector<p2p::PeerId> sources;
  for (const auto& [id, address] : seeders) {
    sources.push_back(*p2p::PeerId::parse(id));
    // The address has to be known to the behaviour before the first request to that peer is sent
    // from the coroutine below.
    node->behaviour().torrent.add_address(sources.back(), *p2p::Multiaddr::parse(address));
  }
  bool finished = false;
  // Starts after the node is set up, so key generation and transport creation stay out of the
  // fetcher's CPU figure.
  const double cpu_start = cpu_seconds();

  asio::co_spawn(ex, [&]() -> p2p::Task<void> {
    auto& torrent = node->behaviour().torrent;
    const auto start = std::chrono::steady_clock::now();
    // Each request's destination and message, for a failure to name.
    std::map<rr::RequestId, MultiSourceDownload::Request> asked;
    auto send = [&](std::vector<MultiSourceDownload::Request> requests) {
      // The std::move is only a cast here: send_request has read r.to and r.message before emplace
      // moves the request into the map.
      for (auto& r : requests) asked.emplace(torrent.send_request(r.to, r.message), std::move(r));
    };
    // Longer texts are cut to 199 characters and a terminating zero.
    auto fail = [&](const std::string& text) { std::snprintf(report.error, sizeof report.error, "%s", text.c_str()); };
    auto first = download.begin(*state, sources, start);
    if (!first) {
      fail(first.error_message());
      finished = true;
      co_return;
    }
    send(std::move(first->requests));
    while (auto event = co_await node->next_event()) {
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      p2p::Result<MultiSourceDownload::Step> step = MultiSourceDownload::Step{};
      const auto now = std::chrono::steady_clock::now();
      if (auto* failure = std::get_if<rr::OutboundFailure>(behaviour)) {
        // A failure for a request no longer in the map has nothing to retry and is ignored.
        auto it = asked.find(failure->request_id);
        if (it == asked.end()) continue;
        // The download gets back the destination and message of the failed request and answers
        // with a step, handled below like that of a response. The entry is erased only afterwards,
        // because the call still reads from it.
        step = download.on_failure(*state, it->second.to, it->second.message, rr::to_debug_string(*failure), now);
        asked.erase(it);
      } else if (auto* message = std::get_if<TorrentRr>(behaviour)) {
        auto* response = std::get_if<TorrentRr::Response>(&message->message);
        if (!response) continue;
        asked.erase(response->request_id);
        // Must be worked out before on_response, which may raise the count of present pieces. With
        // 4096 pieces in all and 4095 present, this response can complete the file, and the time
        // of the whole call is kept as the finishing time.
        const bool last = download.pieces_total() > 0 && download.pieces_present() + 1 == download.pieces_total();
        step = download.on_response(*state, message->peer, std::move(response->response), now);
        if (last) report.finish_seconds = seconds_since(now);
      } else {
        continue;
      }
      (void)download.take_verdicts();
      (void)download.take_notes();
      if (!step) {
        fail(step.error_message());
        break;
      }
      // The file is in place, so this is the only exit from the loop that sets ok. A failed step
      // or the end of the events leaves it at 0.
      if (step->written) {
        report.total_seconds = seconds_since(start);
        report.pieces = download.pieces_fetched();
        report.ok = 1;
        break;
      }
      send(std::move(step->requests));
    }
    // Reached on every way out of the loop, so the thread driving io stops waiting on success and
    // failure alike.
    finished = true;
  }, asio::detached);
  while (!finished) io.run_one_for(1s);
  report.cpu_seconds = cpu_seconds() - cpu_start;
  report.peak_kib = status_kib("VmHWM");
  node->close();
  // Gives the work started by close a short time to run before io and the node are destroyed.
  io.run_for(100ms);
  return report;
}

// A seeding node on a thread of its own, answering from a seeder that all
// seeding nodes share (the file is hashed once).
class SeedingNode {
 public:
  // The constructor drives io_ itself until a listen address appears, and only then starts the
  // thread. A finished object thus has an address to give, and serve is queued before run begins,
  // so run finds work.
  SeedingNode(const fs::path& dir, ShardSeeder& seeder) : seeder_(seeder) {
    node_ = make_node(ex_);
    state_.emplace(std::move(*ShardNodeState::create(node_->swarm().local_peer_id(), 0, 4, 32, "llama-8b", "bench", dir)));
    (void)node_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    while (node_->swarm().listen_addresses().empty()) io_.run_one_for(10ms);
    asio::co_spawn(ex_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The node is closed through its strand because the thread is still using it. The pause lets
  // that take effect, and the join has to come before the members go, since the thread runs on
  // io_.
  ~SeedingNode() {
    asio::post(ex_, [this] { node_->close(); });
    std::this_thread::sleep_for(100ms);
    io_.stop();
    thread_.join();
  }
  std::string peer() const { return node_->swarm().local_peer_id().to_base58(); }
  std::string address() const { return node_->swarm().listen_addresses().front().to_string(); }

 private:
  // Answers requests one after another until the node yields no more events. Responses, failures
  // and other events are skipped, and a request the seeder has no answer for gets no reply from
  // here.
  p2p::Task<void> serve() {
    while (auto event = co_await node_->next_event()) {
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      auto* message = std::get_if<TorrentRr>(behaviour);
      if (!message) continue;
      auto* request = std::get_if<TorrentRr::Request>(&message->message);
      if (!request) continue;
      std::optional<TorrentMessage> answer = seeder_.answer(*state_, request->request);
      if (answer) (void)node_->behaviour().torrent.send_response(request->channel, std::move(*answer));
    }
  }

  // Declared first so that it is destroyed last: the executor, the node and the thread all depend
  // on it.
  asio::io_context io_;
  p2p::Executor ex_ = asio::make_strand(io_);
  // Not owned. The seeder in main outlives every node, and with several sources it is called from
  // several threads.
  ShardSeeder& seeder_;
  std::unique_ptr<NodeSwarm> node_;
  // Optional because the state needs the node's peer id, which exists only once the constructor
  // body has made the node.
  std::optional<ShardNodeState> state_;
  std::thread thread_;
};

void parse(int argc, char** argv, Options& o) {
  // Arguments are read as name and value pairs; a last name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string text = argv[i + 1];
    if (name == "--size-mb") {
      // Text that is not a number reads as 0 and is raised to 1, so the size is never zero.
      o.size_mb = std::max<std::uint64_t>(std::strtoull(text.c_str(), nullptr, 10), 1);
    } else if (name == "--piece-kb") {
      o.piece_kb = std::max<std::uint64_t>(std::strtoull(text.c_str(), nullptr, 10), 1);
    } else if (name == "--sources") {
      o.sources.clear();
      for (std::size_t at = 0; at < text.size();) {
        // For "1,3" the first comma is at 1, giving "1" and a new start at 2. No comma follows, so
        // the end, 3, is used, giving "3", and the next start, 4, ends the loop.
        const std::size_t comma = std::min(text.find(',', at), text.size());
        // Keeps each count within 1 to 16: 0 becomes 1 and 40 becomes 16.
        o.sources.push_back(std::clamp<std::size_t>(std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10), 1, 16));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--size-mb N] [--piece-kb N] [--sources 1,3]\n", argv[0]);
      std::exit(2);
    }
  }
}

// Runs `work` with this process's standard output sent nowhere (the nodes'
// console lines are not part of the figures).
template <class Work>
void quietly(Work work) {
  // Lines already buffered must leave before descriptor 1 is redirected, or they would vanish with
  // the nodes' output.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  work();
  // Empties the buffer while descriptor 1 still points at /dev/null; after the restore the same
  // text would appear among the figures.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

// One transfer from `count` seeders into a fresh directory; false when it failed.
bool run_transfer(const fs::path& root, const fs::path& source, ShardSeeder& seeder, std::size_t count,
                  std::uint64_t size) {
  const fs::path fetcher_dir = root / ("fetcher-" + std::to_string(count));
  fs::create_directories(fetcher_dir);
  std::vector<std::unique_ptr<SeedingNode>> nodes;
  std::string hello;
  for (std::size_t i = 0; i < count; ++i) {
    quietly([&] { nodes.push_back(std::make_unique<SeedingNode>(source.parent_path(), seeder)); });
    // One line per seeder, peer id, blank, address. The child inherits the string through fork and
    // takes it apart again.
    hello += nodes.back()->peer() + " " + nodes.back()->address() + "\n";
  }
  int from_child[2];
  if (pipe(from_child) != 0) return false;
  // Read after the seeders are up, so their setup is not counted as transfer work.
  const double parent_cpu_start = cpu_seconds();
  // The last call to quietly left stdout's buffer empty, so the child inherits no text that it
  // could print a second time.
  const pid_t child = fork();
  if (child == 0) {
    close(from_child[0]);
    std::vector<std::pair<std::string, std::string>> seeders;
    for (std::size_t at = 0; at < hello.size();) {
      const std::size_t nl = hello.find('\n', at);
      // Each line was written with its newline, so the search finds one for every entry.
      const std::string line = hello.substr(at, nl - at);
      seeders.emplace_back(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1));
      at = nl + 1;
    }
    // The node's console lines are not part of the figures.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(1);
    FetchReport report = fetch_in_child(fetcher_dir, seeders);
    (void)!write(from_child[1], &report, sizeof report);
    // Leaves without running destructors: the child has copies of the SeedingNode objects but not
    // their threads, so they could not be joined here.
    _exit(0);
  }
  // With the parent's writing end closed, the read below sees the end of the pipe if the child
  // dies, instead of waiting for ever.
  close(from_child[1]);
  FetchReport report;
  (void)!read(from_child[0], &report, sizeof report);
  close(from_child[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Taken before the nodes are shut down, so closing them is not part of the seeders' figure.
  const double seeders_cpu = cpu_seconds() - parent_cpu_start;
  nodes.clear();

  std::printf("  from %zu source%s:\n", count, count == 1 ? "" : "s");
  if (!report.ok) {
    std::printf("    transfer FAILED: %s\n", report.error);
    return false;
  }
  // Compared after all timing is done, so reading both files back does not affect the rates.
  const bool identical = same_files(source, fetcher_dir / "shard-0.gguf");
  const double peak_mb = report.peak_kib / 1024.0;
  std::printf("    QUIC torrent transfer:      %8.1f MB/s (%.2f s from the first request to the file in place)\n",
              size / kMB / report.total_seconds, report.total_seconds);
  std::printf("    flush and rename at the end: %7.2f s\n", report.finish_seconds);
  std::printf("    fetcher CPU %.2f s; seeders' CPU %.2f s; %llu pieces fetched\n", report.cpu_seconds, seeders_cpu,
              static_cast<unsigned long long>(report.pieces));
  // The ratio sets both in bytes: a peak of 128 MB for a file of 4096 MB prints as 0.031.
  std::printf("    fetcher peak memory: %.1f MB (%.3f x the file; %.1f MB before the transfer)\n", peak_mb,
              peak_mb * kMB / size, report.baseline_kib / 1024.0);
  std::printf("    file identical: %s\n", identical ? "yes" : "NO");
  std::fflush(stdout);
  fs::remove_all(fetcher_dir);
  return identical;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  parse(argc, argv, o);
  const std::uint64_t size = o.size_mb * 1024 * 1024;
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char pattern[] = "/tmp/shard-transfer-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path seeder_dir = root / "seeder";
  fs::create_directories(seeder_dir);
  const fs::path source = seeder_dir / "shard-0.gguf";
  const auto write_start = std::chrono::steady_clock::now();
  write_random_file(source, size);
  {
    // The disk's own pace for the same bytes, made durable as a fetch makes them.
    const int fd = open(source.c_str(), O_RDONLY);
    if (fd >= 0) {
      // Flushing works per file, not per descriptor, so a read-only descriptor is enough to push
      // out what the closed stream wrote.
      fdatasync(fd);
      close(fd);
    }
  }
  const double disk = size / kMB / seconds_since(write_start);
  std::printf("shard file: %.0f MB, pieces of %llu KiB\n", size / kMB, static_cast<unsigned long long>(o.piece_kb));
  std::printf("  disk, the file written and flushed: %5.1f MB/s\n", disk);

  const double sha = sha256_rate(size);
  std::printf("  SHA-256, one core:               %8.1f MB/s\n", sha);
  const double tcp = tcp_copy_rate(source, root / "tcp-copy");
  fs::remove(root / "tcp-copy");
  std::printf("  loopback TCP copy, disk to disk: %8.1f MB/s\n", tcp);
  std::fflush(stdout);
  // The files written so far go to disk now, not while a transfer runs.
  sync();

  // The metadata, once for every seeding node.
  ShardSeeder seeder(o.piece_kb * 1024);
  double hashing = 0;
  bool hashed = false;
  quietly([&] {
    auto state = ShardNodeState::create(p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()), 0,
                                        4, 32, "llama-8b", "bench", seeder_dir);
    const auto hashing_start = std::chrono::steady_clock::now();
    // The state is checked before it is dereferenced. The seeder then keeps serving all the
    // transfers below, so this cost falls outside their times.
    hashed = state.ok() && seeder.metadata_for(*state, catalogue_info_hash("shard-0.gguf", size)).ok();
    hashing = seconds_since(hashing_start);
  });
  if (!hashed) return 1;
  std::printf("  seeder: metadata of the file hashed in %.2f s (%.1f MB/s, reading from disk)\n", hashing,
              size / kMB / hashing);

  bool all_good = true;
  for (std::size_t count : o.sources) {
    // A failed count does not stop the later ones; it only turns the exit status to 1.
    if (!run_transfer(root, source, seeder, count, size)) all_good = false;
    sync();
  }
  fs::remove_all(root);
  return all_good ? 0 : 1;
}
