#pragma once
// How many processors this process may run on.

#include <optional>

namespace corvane::platform {

// The logical processors the operating system lets this process use (its CPU
// affinity), or nothing when the system cannot tell.
std::optional<unsigned> available_processor_count();

}  // namespace corvane::platform
