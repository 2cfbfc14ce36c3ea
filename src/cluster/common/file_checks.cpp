/*
 * Answers yes-or-no questions about paths through the error_code overloads of std::filesystem, so
 * a failed lookup becomes false instead of an exception.
 */
#include "cluster/common/file_checks.hpp"

#include <system_error>

namespace corvane {

bool has_readable_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace corvane
