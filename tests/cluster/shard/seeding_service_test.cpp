/*
 * Drives a SeedingService on an asio loop that moves only when the test runs it, which separates
 * accepting a request from answering it. The fixture puts one 2500-byte file into a catalogue;
 * serve() says at once whether a request is taken, and the reply callback comes later from the
 * loop. The tests hold requests in hand by not running the loop, check the limits, then let the
 * answers through or stop the service first.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>

#include "cluster/shard/seeding_service.hpp"
#include "cluster/test_support.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::shard_listener {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;

class SeedingServiceTest : public ::testing::Test {
 protected:
  SeedingServiceTest() {
    dir_.write_file("shard-0.gguf", std::string(2500, 'x'));
    auto info = ShardNodeState::create_torrent_file_info(dir_.path() / "shard-0.gguf");
    catalogue_.dir = dir_.path();
    catalogue_.files.emplace(info->info_hash, *info);
    hash_ = info->info_hash;
  }

  // Runs the loop until `count` replies arrived or the time is up.
  void run_until(const std::size_t& replies, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (replies < count && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped once it runs out of work, and a stopped context would
      // return at once without running later handlers.
      io_.restart();
      io_.run_for(10ms);
    }
  }

  TempDir dir_;
  ShardSeeder::Catalogue catalogue_;
  std::string hash_;
  asio::io_context io_;
};

TEST_F(SeedingServiceTest, AnswersOnTheLoopAndBoundsEachPeersRequestsInHand) {
  SeedingService service(io_.get_executor(), 1000, 4);
  service.offer(catalogue_);
  std::size_t replies = 0;
  std::vector<std::optional<TorrentMessage>> answers;
  auto keep = [&](std::optional<TorrentMessage> answer) {
    answers.push_back(std::move(answer));
    ++replies;
  };
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(service.serve("alice", torrent::RequestPiece{hash_, i % 3}, keep)) << i;
  }
  // Alice's share is in hand; Bob is still served.
  EXPECT_FALSE(service.serve("alice", torrent::RequestPiece{hash_, 0}, keep));
  // Piece 99 does not exist, yet the request is accepted; its answer is the single empty one
  // counted as refused below.
  EXPECT_TRUE(service.serve("bob", torrent::RequestPiece{hash_, 99}, keep));
  EXPECT_EQ(service.in_hand("alice"), 4u);
  // However many peers ask, no more than the service's bound is in hand.
  std::size_t accepted = 5;
  for (int peer = 0; peer < 20; ++peer) {
    for (int k = 0; k < 4; ++k) {
      if (service.serve("peer-" + std::to_string(peer), torrent::RequestPiece{hash_, 1}, keep)) ++accepted;
    }
  }
  EXPECT_EQ(accepted, SeedingService::kMaxRequestsInHand);
  EXPECT_EQ(replies, 0u) << "answers are delivered on the event loop only";

  run_until(replies, accepted);
  ASSERT_EQ(replies, accepted);
  std::size_t pieces = 0;
  std::size_t refused = 0;
  for (const auto& answer : answers) {
    if (!answer) {
      ++refused;
      continue;
    }
    const auto& piece = std::get<torrent::PieceData>(*answer);
    // 2500 bytes in pieces of 1000 leave 500 for index 2.
    EXPECT_EQ(piece.data.size(), piece.piece_index == 2 ? 500u : 1000u);
    ++pieces;
  }
  EXPECT_EQ(pieces, accepted - 1);
  EXPECT_EQ(refused, 1u) << "a piece past the file's end is not offered";
  // Delivering the answers gave Alice her share back, so her next request is accepted.
  EXPECT_EQ(service.in_hand("alice"), 0u);
  EXPECT_TRUE(service.serve("alice", torrent::RequestMetadata{hash_}, keep));
  run_until(replies, accepted + 1);
  ASSERT_EQ(replies, accepted + 1);
  ASSERT_TRUE(answers.back().has_value());
  EXPECT_EQ(std::get<torrent::Metadata>(*answers.back()).metadata.pieces.size(), 3u);
}

TEST_F(SeedingServiceTest, NoReplyAfterStop) {
  std::size_t replies = 0;
  {
    SeedingService service(io_.get_executor(), 1000, 4);
    service.offer(catalogue_);
    EXPECT_TRUE(service.serve("alice", torrent::ListFiles{}, [&](auto) { ++replies; }));
    service.stop();
    EXPECT_FALSE(service.serve("alice", torrent::ListFiles{}, [&](auto) { ++replies; }));
  }
  // The service is destroyed by now, so anything it left on the loop must end without calling the
  // reply.
  io_.run_for(100ms);
  EXPECT_EQ(replies, 0u);
}

}  // namespace
}  // namespace corvane::shard_listener
