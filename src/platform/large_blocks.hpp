#pragma once
// Big blocks of memory straight from the operating system, for buffers of
// many megabytes that are held for a long time (a shard file's pieces while
// it downloads). The system is asked to back them with huge pages where it
// can: touching fresh memory one 4 KiB page at a time costs more than
// copying it, and on virtual machines far more.

#include <cstddef>

namespace platform {

// Blocks are multiples of, and aligned to, this size (a huge page on x86-64).
inline constexpr std::size_t kLargeBlockAlignment = 2 * 1024 * 1024;

// A zeroed block of `size` bytes rounded up to kLargeBlockAlignment, or
// nullptr when the system refuses.
void* allocate_large_block(std::size_t size);
// Returns a block; `size` is the size it was asked for.
void free_large_block(void* block, std::size_t size);

// Makes the system back the whole block with memory now (clearing it), so
// that the first writes to it later cost nothing extra.
void populate_large_block(void* block, std::size_t size);

// `size` rounded up to a multiple of kLargeBlockAlignment.
std::size_t large_block_size(std::size_t size);

}  // namespace platform
