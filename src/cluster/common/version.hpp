#pragma once
// The release of the cluster software, shown in agent texts and help output.

#include <string_view>

namespace corvane {

std::string_view version();

}  // namespace corvane
