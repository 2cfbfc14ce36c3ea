#pragma once
// Giving freed heap memory back to the system. The C library keeps memory a
// program freed for later allocations; after a burst (thousands of
// handshakes that came and went) that can be many times what the program
// holds in use, and the resident size never comes down by itself, because
// the freed chunks lie scattered between ones still in use.

#include <cstddef>

namespace platform {

// Bytes the heap holds free, or 0 where the C library does not say.
std::size_t free_heap_bytes();

// Returns free heap pages to the system when more than `slack` bytes are
// free; true when it tried. Costs a walk over the heap, so call it now and
// then (every few seconds), not per allocation.
bool release_free_heap(std::size_t slack);

}  // namespace platform
