#pragma once
// Lists of directories held in one text, as in the PATH environment variable.

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The separator between entries of a path list on this system.
char path_list_separator();

// The entries of a path list, in order, by this system's rules. On POSIX an
// empty entry stands for the current directory and comes back as ".", so a
// name joined to it reads as a path ("./name"), never as a bare name that a
// later search might look up elsewhere.
std::vector<std::filesystem::path> split_path_list(std::string_view list);

}  // namespace corvane::platform
