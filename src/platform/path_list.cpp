/*
 * Cuts the text at each separator, so n separators give n + 1 entries, and empty text gives one.
 */
#include "platform/path_list.hpp"

namespace corvane::platform {

char path_list_separator() { return ':'; }

std::vector<std::filesystem::path> split_path_list(std::string_view list) {
  std::vector<std::filesystem::path> entries;
  while (true) {
    const std::size_t separator = list.find(path_list_separator());
    const std::string_view entry = list.substr(0, separator);
    // "/a::/b" yields "/a", "." and "/b".
    entries.emplace_back(entry.empty() ? std::string_view(".") : entry);
    if (separator == std::string_view::npos) break;
    list.remove_prefix(separator + 1);
  }
  return entries;
}

}  // namespace corvane::platform
