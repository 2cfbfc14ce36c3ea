/*
 * Counts the CPUs in the calling thread's affinity mask, else those online.
 */
#include "platform/processors.hpp"

#include <sched.h>
#include <unistd.h>

namespace corvane::platform {

std::optional<unsigned> available_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached, for example, when the kernel's mask is larger than the fixed-size `cpu_set_t`.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<unsigned>(online);
  return std::nullopt;
}

}  // namespace corvane::platform
