#include "platform/large_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

std::size_t large_block_size(std::size_t size) {
  return (size + kLargeBlockAlignment - 1) / kLargeBlockAlignment * kLargeBlockAlignment;
}

void* allocate_large_block(std::size_t size) {
  const std::size_t length = large_block_size(size);
  if (length == 0) return nullptr;
  // Map one alignment more and cut the ends off, so that the block starts on
  // a huge-page boundary.
  const std::size_t mapped = length + kLargeBlockAlignment;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargeBlockAlignment - 1) & ~(std::uintptr_t{kLargeBlockAlignment} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + mapped;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Advice only: without transparent huge pages the block still works.
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void populate_large_block(void* block, std::size_t size) {
  const std::size_t length = large_block_size(size);
#ifdef MADV_POPULATE_WRITE
  if (madvise(block, length, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older systems: touch every page.
  auto* bytes = static_cast<volatile unsigned char*>(block);
  for (std::size_t at = 0; at < length; at += 4096) bytes[at] = 0;
}

void free_large_block(void* block, std::size_t size) {
  if (block != nullptr) munmap(block, large_block_size(size));
}

}  // namespace platform
