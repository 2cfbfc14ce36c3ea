#include "platform/heap_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

std::size_t free_heap_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

bool release_free_heap(std::size_t slack) {
#if defined(__GLIBC__)
  if (free_heap_bytes() <= slack) return false;
  // Releases the free pages of every chunk, not only the heap's top.
  malloc_trim(0);
  return true;
#else
  (void)slack;
  return false;
#endif
}

}  // namespace platform
