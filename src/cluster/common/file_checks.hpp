#pragma once
// Questions about paths that never fail: an unreadable path simply answers no.

#include <filesystem>

namespace corvane {

// True when the path's metadata can be read (symbolic links followed):
// something exists there, of whatever kind, and is reachable.
bool has_readable_metadata(const std::filesystem::path& path);

// True when the path names an existing regular file (symbolic links followed).
bool is_existing_regular_file(const std::filesystem::path& path);

}  // namespace corvane
