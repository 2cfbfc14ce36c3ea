#pragma once
// Lists of directories held in one text, as in the PATH environment variable.

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The separator between entries of a path list on this system.
char path_list_separator();

// The entries of a path list, in order, by this system's rules. On POSIX an
// empty entry stands for the current directory and comes back as an empty
// path (so joining it with a name gives a path relative to the current
// directory).
std::vector<std::filesystem::path> split_path_list(std::string_view list);

}  // namespace corvane::platform
