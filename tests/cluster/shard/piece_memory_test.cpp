// Memory for pieces: the arena hands out sound buffers and gives its blocks
// back once their buffers are freed; pieces are hashed in parallel without
// changing any result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <thread>

#include "cluster/shard/piece_bytes.hpp"
#include "cluster/shard/shard_hashing.hpp"

namespace corvane {
namespace {

PieceBytes filled(std::size_t size, std::uint8_t seed) {
  PieceBytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

bool holds(const PieceBytes& b, std::uint8_t seed) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 13)) return false;
  }
  return true;
}

TEST(PieceArenaTest, BuffersKeepTheirBytesAndBlocksGoBackWhenFreed) {
  PieceArena& arena = PieceArena::instance();
  const std::size_t blocks_before = arena.blocks_held();
  {
    // Sizes around each path: the heap, blocks shared by many buffers, and a
    // block of its own.
    std::vector<PieceBytes> pieces;
    const std::size_t sizes[] = {1,       PieceArena::kSmallest - 1, PieceArena::kSmallest, 1 << 20, 3 << 20,
                                 1 << 20, PieceArena::kBlockSize / 2 + 1, 5,                    1 << 20};
    std::uint8_t seed = 0;
    for (std::size_t size : sizes) pieces.push_back(filled(size, ++seed));
    EXPECT_GT(arena.blocks_held(), blocks_before);
    seed = 0;
    for (const PieceBytes& p : pieces) EXPECT_TRUE(holds(p, ++seed)) << p.size();
    // Every buffer still holds its own pattern after all were written, so
    // none overlaps another; arena buffers start on 64-byte boundaries.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].size() >= PieceArena::kSmallest) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[i].data()) % 64, 0u);
      }
    }
    // Freeing out of order keeps the others intact.
    pieces.erase(pieces.begin() + 3);
    EXPECT_TRUE(holds(pieces[3], 5));
    EXPECT_TRUE(holds(pieces.back(), 9));
  }
  EXPECT_EQ(arena.blocks_held(), blocks_before);
}

TEST(PieceArenaTest, ManyThreadsAllocateAndFreeAtOnce) {
  PieceArena& arena = PieceArena::instance();
  const std::size_t blocks_before = arena.blocks_held();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<std::pair<std::uint8_t, PieceBytes>> kept;
      for (int i = 0; i < 40; ++i) {
        const auto seed = static_cast<std::uint8_t>(t * 50 + i);
        kept.emplace_back(seed, filled(256 * 1024 + static_cast<std::size_t>(i) * 4096, seed));
        if (i % 3 == 0) kept.erase(kept.begin());
      }
      for (const auto& [seed, piece] : kept) {
        if (!holds(piece, seed)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(arena.blocks_held(), blocks_before);
}

TEST(PieceHashingTest, ParallelHashesMatchOneByOneInOrder) {
  std::vector<PieceBytes> pieces;
  for (std::size_t i = 0; i < 37; ++i) pieces.push_back(filled(i * 7919 % 200000, static_cast<std::uint8_t>(i)));
  pieces.push_back(PieceBytes{});
  std::vector<p2p::ByteView> views;
  for (const auto& p : pieces) views.emplace_back(p.data(), p.size());
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const std::vector<std::string> all = sha256_hex_all(views, threads);
    ASSERT_EQ(all.size(), views.size());
    for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(all[i], sha256_hex(views[i])) << i;
  }
  EXPECT_TRUE(sha256_hex_all({}).empty());
  EXPECT_EQ(sha256_hex_all({p2p::ByteView{}}).front(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvane
