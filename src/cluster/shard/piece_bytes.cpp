/*
 * Carves piece buffers out of large blocks and counts the live buffers in each. allocate() moves
 * filling_ on to another block when the current one is too full, and deallocate() gives a block up
 * when its count reaches zero. The preparer thread shares the reserve with both, and mutex_ guards
 * the reserve and the block table.
 */
#include "cluster/shard/piece_bytes.hpp"

#include <system_error>

#include "platform/large_blocks.hpp"

namespace corvane {
namespace {

// Buffers start on cache-line boundaries.
constexpr std::size_t kAlignment = 64;

// Rounds up to a multiple of kAlignment: 100 becomes 128, and 128 stays 128.
std::size_t aligned(std::size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

PieceArena& PieceArena::instance() {
  static PieceArena arena;
  return arena;
}

// The thread must be gone before the spares are freed, as it may still add one. The stop request
// also ends its wait.
PieceArena::~PieceArena() {
  if (preparer_.joinable()) {
    preparer_.request_stop();
    preparer_.join();
  }
  for (void* block : spares_) platform::free_large_block(block, kBlockSize);
}

void* PieceArena::take_block() {
  if (!preparer_.joinable()) {
    try {
      preparer_ = std::jthread([this](std::stop_token stop) { prepare_spares(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: blocks are then cleared as they are first used.
    }
  }
  void* block = nullptr;
  if (!spares_.empty()) {
    block = spares_.back();
    spares_.pop_back();
  } else {
    block = platform::allocate_large_block(kBlockSize);
  }
  wanted_.notify_one();
  return block;
}

void PieceArena::release_block(void* block, std::size_t size) {
  if (size == kBlockSize && spares_.size() < kSpareBlocks) {
    spares_.push_back(block);
    return;
  }
  platform::free_large_block(block, size);
}

void PieceArena::prepare_spares(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (spares_.size() >= kSpareBlocks) {
      wanted_.wait(lock, stop, [this] { return spares_.size() < kSpareBlocks; });
      continue;
    }
    // Map and clear without the lock, so allocations go on meanwhile.
    lock.unlock();
    // Until it is pushed, the block is known to this thread alone, so it can be worked on without
    // the lock.
    void* block = platform::allocate_large_block(kBlockSize);
    if (block != nullptr) platform::populate_large_block(block, kBlockSize);
    lock.lock();
    if (block == nullptr) return;  // out of memory: allocations report it themselves
    // Tested again because release_block() may have filled the reserve while the lock was open.
    if (spares_.size() < kSpareBlocks) {
      spares_.push_back(block);
    } else {
      platform::free_large_block(block, kBlockSize);
    }
  }
}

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
  // The unused tail of the old block is given up. With buffers of 3 MiB, two fit into 8 MiB; the
  // third finds 2 MiB left and starts a new block.
  if (filling == blocks_.end() || filling->second.size - filling->second.used < need) {
    void* fresh = take_block();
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

// `size` must be the one given to allocate(), as it alone decides between heap and blocks.
void PieceArena::deallocate(void* buffer, std::size_t size) {
  if (buffer == nullptr) return;
  if (size < kSmallest) {
    ::operator delete(buffer);
    return;
  }
  std::lock_guard lock(mutex_);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  // Finds the first block that starts after the buffer; the one before it holds the buffer.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return;  // not ours: cannot happen with matching sizes
  --it;
  Block& block = it->second;
  if (--block.live > 0) return;
  // Without this, filling_ would name a block that is no longer in the table.
  if (it->first == filling_) filling_ = 0;
  release_block(reinterpret_cast<void*>(it->first), block.size);
  blocks_.erase(it);
}

std::size_t PieceArena::blocks_held() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace corvane
