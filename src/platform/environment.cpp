/*
 * Thin wrappers over the C environment calls; each view is copied into a std::string first,
 * because those calls need a terminating null that a view may lack.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace corvane::platform {

std::optional<std::string> get_environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_environment_variable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace corvane::platform
