/*
 * Hands out buffers from large platform blocks and gives a block back once its last buffer is
 * freed. Blocks are kept by start address with a fill position and a count of live buffers; space
 * freed inside a block is not reused before then. One mutex guards this state.
 */
#include "cluster/piece_bytes.hpp"

#include "platform/large_blocks.hpp"

namespace corvane {
namespace {

// Buffers start on cache-line boundaries.
constexpr std::size_t kAlignment = 64;

// Rounds up to a multiple of 64: 100 becomes 128, and 128 stays 128.
std::size_t aligned(std::size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

PieceArena& PieceArena::instance() {
  static PieceArena arena;
  return arena;
}

// deallocate must get the same size, since size alone decides between operator new and the blocks.
void* PieceArena::allocate(std::size_t size) {
  if (size < kSmallest) return ::operator new(size);
  std::lock_guard lock(mutex_);
  if (size > kBlockSize / 2) {
    void* own = platform::allocate_large_block(size);
    if (own == nullptr) throw std::bad_alloc();
    blocks_.emplace(reinterpret_cast<std::uintptr_t>(own), Block{size, size, 1});
    return own;
  }
  const std::size_t need = aligned(size);
  auto filling = blocks_.find(filling_);
  // When the rest is too small, it is abandoned and a fresh block becomes the filling one.
  if (filling == blocks_.end() || filling->second.size - filling->second.used < need) {
    void* fresh = platform::allocate_large_block(kBlockSize);
    if (fresh == nullptr) throw std::bad_alloc();
    filling_ = reinterpret_cast<std::uintptr_t>(fresh);
    filling = blocks_.emplace(filling_, Block{kBlockSize, 0, 0}).first;
  }
  Block& block = filling->second;
  void* out = reinterpret_cast<void*>(filling->first + block.used);
  block.used += need;
  ++block.live;
  return out;
}

void PieceArena::deallocate(void* buffer, std::size_t size) {
  if (buffer == nullptr) return;
  if (size < kSmallest) {
    ::operator delete(buffer);
    return;
  }
  std::lock_guard lock(mutex_);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  // The owner is the last block starting at or below the address, hence one step back.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return;  // not ours: cannot happen with matching sizes
  --it;
  Block& block = it->second;
  if (--block.live > 0) return;
  if (it->first == filling_) filling_ = 0;
  platform::free_large_block(reinterpret_cast<void*>(it->first), block.size);
  blocks_.erase(it);
}

std::size_t PieceArena::blocks_held() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace corvane
