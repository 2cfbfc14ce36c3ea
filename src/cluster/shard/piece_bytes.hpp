#pragma once
// Memory for the pieces of shard files being downloaded. A download holds
// every piece of a file (gigabytes) until it is verified and written, so
// the pieces are carved one after another out of large blocks that the
// system backs with huge pages: the first touch of fresh memory page by page
// would otherwise cost more than receiving the bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <new>
#include <vector>

namespace corvane {

// Hands out buffers from large blocks. Each block is filled front to back;
// space freed inside a block is not handed out again, and the block is
// released when the last buffer carved from it is freed. Buffers below
// kSmallest come from the ordinary heap, buffers above half a block get a
// block of their own. Safe to use from several threads.
//
// Clearing fresh memory is most of what receiving a large file costs the
// receiving thread, so a background thread keeps up to kSpareBlocks blocks
// ready, already backed by memory; released blocks refill that reserve
// first and go back to the system after. A finished download leaves at
// most the reserve behind.
class PieceArena {
 public:
  static constexpr std::size_t kBlockSize = 8 * 1024 * 1024;
  static constexpr std::size_t kSmallest = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 2;

  static PieceArena& instance();
  ~PieceArena();

  void* allocate(std::size_t size);
  void deallocate(void* buffer, std::size_t size);

  // Blocks holding buffers (the reserve not counted).
  std::size_t blocks_held() const;

 private:
  void* take_block();                  // called with mutex_ held
  void release_block(void* block, std::size_t size);  // called with mutex_ held
  void prepare_spares(std::stop_token stop);

  struct Block {
    std::size_t size = 0;  // as asked of the system
    std::size_t used = 0;  // bytes handed out from the front
    std::size_t live = 0;  // buffers not yet freed
  };

  mutable std::mutex mutex_;
  std::map<std::uintptr_t, Block> blocks_;  // by start address
  std::uintptr_t filling_ = 0;              // the block new buffers come from; 0 for none
  std::vector<void*> spares_;               // ready blocks of kBlockSize
  std::condition_variable_any wanted_;      // wakes the preparer when a spare was taken
  std::jthread preparer_;                   // started with the first block
};

template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  PieceAllocator(const PieceAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(PieceArena::instance().allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { PieceArena::instance().deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PieceAllocator<U>&) const {
    return true;
  }
};

// The bytes of one piece of a shard file.
using PieceBytes = std::vector<std::uint8_t, PieceAllocator<std::uint8_t>>;

}  // namespace corvane
