// A shard file handed from one shard node to another over real QUIC
// connections on loopback, with the torrent protocol's request-response
// behaviour on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/multi_source_download.hpp"
#include "cluster/shard/shard_transfer.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/request_response/behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace rr = p2p::request_response;

using TorrentBehaviour = rr::Behaviour<TorrentCodec>;
using TorrentEvent = TorrentBehaviour::Event;
using TorrentRr = rr::Message<TorrentMessage, TorrentMessage>;

// The smallest behaviour set a composed swarm can run: the torrent protocol alone, its events
// passed on unchanged. parts() hands out a pointer to the member, so the object must not move
// while a swarm uses it.
struct TorrentOnly {
  using Event = TorrentEvent;
  TorrentBehaviour torrent;
  std::vector<p2p::NetworkBehaviour*> parts() { return {&torrent}; }
  void set_event_sink(p2p::EventSink<Event> sink) { torrent.set_event_sink(std::move(sink)); }
};
using NodeSwarm = p2p::ComposedSwarm<TorrentOnly>;

std::string random_content(std::size_t size) { return corvane::testing::random_content(size, 42); }

using corvane::testing::read_file;

// Runs a seeder and a fetcher in one process. transfer() starts both nodes and spawns their
// coroutines on a shared strand, then drives io_ from the test's own thread, so the members that
// serve and fetch write to need no locking. A test writes the seeder's files, calls transfer with
// a function that may alter answers, and then examines the result, the states and the recorded
// requests.
class ShardTransferTest : public ::testing::Test {
 protected:
  // Closing a node makes its next_event return nothing, which ends the serving loop. io_ then runs
  // a little longer so that the coroutines can finish while the members they refer to still exist.
  ~ShardTransferTest() override {
    for (auto* node : {seeder_node_.get(), fetcher_node_.get()}) {
      if (node) node->close();
    }
    io_.run_for(200ms);
  }

  // The same key goes to the transport and to the swarm, so the connection's identity agrees with
  // the node's peer id.
  std::unique_ptr<NodeSwarm> make_node(p2p::KeyPair key) {
    auto transport = p2p::QuicTransport::create(ex_, key);
    EXPECT_TRUE(transport);
    return std::make_unique<NodeSwarm>(ex_, std::move(*transport), key,
                                       std::make_unique<TorrentOnly>());
  }

  ShardNodeState make_state(const std::filesystem::path& dir, const p2p::PeerId& peer,
                            std::uint32_t shard) {
    auto state = ShardNodeState::create(peer, shard, 4, 32, "llama-8b", "c", dir);
    EXPECT_TRUE(state.ok());
    return std::move(*state);
  }

  // Serves the seeder's catalogue: every request is answered by the seeder,
  // passed through `tamper` on its way out; requests it cannot answer are
  // left unanswered (the channel is dropped).
  p2p::Task<void> serve(ShardNodeState& state, ShardSeeder& seeder,
                        std::function<void(TorrentMessage&)> tamper) {
    while (auto event = co_await seeder_node_->next_event()) {
      // Index 1 of the swarm's event variant holds the events of the behaviour. Everything else is
      // skipped.
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      auto* message = std::get_if<TorrentRr>(behaviour);
      if (!message) continue;
      auto* request = std::get_if<TorrentRr::Request>(&message->message);
      if (!request) continue;
      // Recorded before the seeder answers, so a request it cannot answer is listed too.
      seen_requests_.push_back(request->request);
      std::optional<TorrentMessage> answer = seeder.answer(state, request->request);
      if (!answer) continue;
      // Applied to the finished answer, so the seeder's own file and the hashes it has already
      // given out stay correct.
      tamper(*answer);
      (void)seeder_node_->behaviour().torrent.send_response(request->channel, std::move(*answer));
    }
  }

  // Drives the fetcher until the file is written or something fails.
  p2p::Task<p2p::Result<std::filesystem::path>> fetch(ShardNodeState& state, MultiSourceDownload& fetcher,
                                                      const p2p::PeerId& source,
                                                      p2p::Multiaddr address) {
    auto& torrent = fetcher_node_->behaviour().torrent;
    // Requests are sent by peer id alone, so the address has to be known to the behaviour
    // beforehand.
    torrent.add_address(source, address);
    // begin gives the opening requests. From then on each response is fed to the fetcher, which
    // returns the next requests to send.
    auto first = fetcher.begin(state, {source}, MultiSourceDownload::Clock::now());
    if (!first) co_return first.error();
    for (auto& request : first->requests) torrent.send_request(source, std::move(request.message));
    while (auto event = co_await fetcher_node_->next_event()) {
      auto* behaviour = std::get_if<1>(&*event);
      if (!behaviour) continue;
      // There is just one source here, so a failed request ends the attempt instead of being
      // retried.
      if (auto* failure = std::get_if<rr::OutboundFailure>(behaviour)) {
        co_return p2p::make_error("request failed: " + rr::to_debug_string(*failure));
      }
      auto* message = std::get_if<TorrentRr>(behaviour);
      if (!message) continue;
      auto* response = std::get_if<TorrentRr::Response>(&message->message);
      if (!response) continue;
      // A step has three outcomes: an error that ends the fetch, a written file that completes it,
      // or more requests to send.
      auto step = fetcher.on_response(state, source, std::move(response->response), MultiSourceDownload::Clock::now());
      if (!step) co_return step.error();
      if (step->written) co_return *step->written;
      for (auto& request : step->requests) torrent.send_request(source, std::move(request.message));
    }
    co_return p2p::make_error("the node closed");
  }

  // Performs one complete transfer of shard 2 and returns the written path or the error. The
  // states scan their directories when they are made below, so the seeder's files must be in place
  // before this is called.
  p2p::Result<std::filesystem::path> transfer(std::function<void(TorrentMessage&)> tamper) {
    seeder_node_ = make_node(seeder_key_);
    fetcher_node_ = make_node(fetcher_key_);
    const p2p::PeerId seeder_id = seeder_node_->swarm().local_peer_id();
    // The nodes' console lines are kept for the test to look at.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The seeder is the node for shard 2. The fetcher is the node for shard 1 and obtains shard 2
    // as an extra file.
    seeding_.emplace(make_state(seeder_dir_.path(), seeder_id, 2));
    fetching_.emplace(make_state(fetcher_dir_.path(), fetcher_node_->swarm().local_peer_id(), 1));
    fetcher_.emplace(2);

    // The lambda itself is passed, not the result of calling it, so that co_spawn keeps its
    // captures alive for as long as the coroutine runs.
    asio::co_spawn(ex_, [&]() -> p2p::Task<void> {
      // Port 0 lets the system pick a free port. The real address is known only once listening has
      // begun, hence the wait before it is read.
      EXPECT_TRUE(seeder_node_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
      while (seeder_node_->swarm().listen_addresses().empty()) co_await p2p::sleep_for(5ms);
      const p2p::Multiaddr address = seeder_node_->swarm().listen_addresses().front();
      // Serving runs on its own until the node closes, alongside the fetch awaited next.
      asio::co_spawn(ex_, serve(*seeding_, seeder_, tamper), asio::detached);
      // Setting outcome_ is what ends the loop below. The hash on the next line is still stored in
      // time, because the coroutine does not suspend between the two and the loop tests its
      // condition only after the handler returns.
      outcome_ = co_await fetch(*fetching_, *fetcher_, seeder_id, address);
      fetcher_hash_ = fetcher_->local_info_hash();
    }, asio::detached);
    // Each run_one_for call runs at most one handler and waits no longer than a second, so the
    // deadline is checked regularly even when nothing happens.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!outcome_ && std::chrono::steady_clock::now() < deadline) io_.run_one_for(1s);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    if (!outcome_) return p2p::make_error("the transfer did not finish in time");
    return *outcome_;
  }

  // Declared first so that they are destroyed last: the nodes below run on this context.
  asio::io_context io_;
  p2p::Executor ex_ = asio::make_strand(io_);
  p2p::KeyPair seeder_key_ = p2p::KeyPair::generate_ed25519();
  p2p::KeyPair fetcher_key_ = p2p::KeyPair::generate_ed25519();
  testing::TempDir seeder_dir_;
  testing::TempDir fetcher_dir_;
  std::unique_ptr<NodeSwarm> seeder_node_;
  std::unique_ptr<NodeSwarm> fetcher_node_;
  std::optional<ShardNodeState> seeding_;
  // Pieces are 256 KiB, the unit the tests use when they work out how many pieces a file has.
  ShardSeeder seeder_{256 * 1024};
  std::optional<ShardNodeState> fetching_;
  std::optional<MultiSourceDownload> fetcher_;
  // Empty until the fetch returns, so it also serves as the sign that the transfer is over.
  std::optional<p2p::Result<std::filesystem::path>> outcome_;
  std::string fetcher_hash_;
  std::vector<TorrentMessage> seen_requests_;
  std::string out_;
  std::string err_;
};

TEST_F(ShardTransferTest, WholeFileArrivesIdentical) {
  // 3.3 pieces' worth: the last piece is short.
  const std::string content = random_content(3 * 256 * 1024 + 77'777);
  seeder_dir_.write_file("shard-2.gguf", content);
  // A second file in the seeder's list makes the fetcher pick out the right entry.
  seeder_dir_.write_file("other.gguf", "not asked for");

  auto written = transfer([](TorrentMessage&) {});
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_EQ(*written, fetcher_dir_.path() / "shard-2.gguf");
  // Compared inside EXPECT_TRUE, so a mismatch does not print the 864209 bytes of each side.
  EXPECT_TRUE(read_file(*written) == content);
  EXPECT_TRUE(fetching_->is_shard_loaded(2));
  // A finished download is removed from the table; what remains is the registered file.
  EXPECT_TRUE(fetching_->downloads.empty());
  EXPECT_NE(out_.find("[TORRENT] \u2713 Tensor file registered for shard 2: " + written->string()),
            std::string::npos);

  // The seeder saw the file list, the metadata and each piece once.
  ASSERT_EQ(seen_requests_.size(), 2u + 4u);
  EXPECT_TRUE(std::holds_alternative<torrent::ListFiles>(seen_requests_[0]));
  const auto* metadata = std::get_if<torrent::RequestMetadata>(&seen_requests_[1]);
  ASSERT_NE(metadata, nullptr);
  // The fetcher asks for the hash the seeder's catalogue gives to this name and size.
  EXPECT_EQ(metadata->info_hash, catalogue_info_hash("shard-2.gguf", content.size()));
  std::vector<std::uint64_t> indexes;
  for (std::size_t i = 2; i < seen_requests_.size(); ++i) {
    const auto* piece = std::get_if<torrent::RequestPiece>(&seen_requests_[i]);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->info_hash, metadata->info_hash);
    indexes.push_back(piece->piece_index);
  }
  // Pieces may be requested in any order, so the indexes are sorted first. A piece asked for twice
  // or left out would still show.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(ShardTransferTest, CorruptedPieceIsCaughtAndNothingIsWrittenUnderTheShardsName) {
  // Exactly five pieces, numbered 0 to 4.
  seeder_dir_.write_file("shard-2.gguf", random_content(5 * 256 * 1024));
  auto written = transfer([](TorrentMessage& answer) {
    if (auto* piece = std::get_if<torrent::PieceData>(&answer); piece && piece->piece_index == 3) {
      // Flips one bit in piece 3 every time it is sent, so asking this seeder again cannot help,
      // and there is no other holder to turn to.
      piece->data[1000] ^= 0x20;
    }
  });
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error_message().find("No holder can send shard-2.gguf any more"), std::string::npos)
      << written.error_message();
  EXPECT_NE(written.error_message().find("piece 3 hash mismatch"), std::string::npos) << written.error_message();
  EXPECT_FALSE(std::filesystem::exists(fetcher_dir_.path() / "shard-2.gguf"));
  EXPECT_FALSE(fetching_->is_shard_loaded(2));
  // The unfinished download stays in the table under its hash. Only an upper bound on its pieces
  // is checked, as the number stored before the failure is not fixed.
  ASSERT_EQ(fetching_->downloads.count(fetcher_hash_), 1u);
  EXPECT_LT(fetching_->downloads.at(fetcher_hash_).received_count, 5u);
}

// The seeder answers the file list, but no entry is for shard 2, so the fetcher itself gives up
// before asking for any piece.
TEST_F(ShardTransferTest, MissingFileIsReportedByTheFetcher) {
  seeder_dir_.write_file("shard-1.gguf", "the wrong shard");
  auto written = transfer([](TorrentMessage&) {});
  ASSERT_FALSE(written.ok());
  // Compared in full: no piece was refused, so no reason follows the message.
  EXPECT_EQ(written.error_message(), "No holder can send shard-2.gguf any more");
  // Nothing may be left in the fetcher's directory, not even a partial file.
  EXPECT_TRUE(std::filesystem::is_empty(fetcher_dir_.path()));
}

}  // namespace
}  // namespace corvane
