#pragma once
// The process environment. Values are returned as the raw bytes the
// operating system holds; callers decide what counts as valid text.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> get_environment_variable(std::string_view name);

// Setting and removing are for the process's own configuration and for tests;
// neither is safe while other threads read the environment.
void set_environment_variable(std::string_view name, std::string_view value);
void unset_environment_variable(std::string_view name);

}  // namespace corvane::platform
