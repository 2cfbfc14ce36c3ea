#pragma once
// Starting outside programs. A program is started directly with an argument
// vector (never through a shell), its standard output is captured, and the
// caller blocks until it ends. This file and process.cpp are the only place
// that knows how the operating system starts processes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/result.hpp"

namespace corvane::platform {

struct ProcessOutput {
  // True when the program ended by itself; false when a signal ended it.
  bool exited = false;
  // The exit status when `exited`.
  int exit_code = -1;
  // Standard output, at most the requested number of bytes.
  std::string stdout_text;
  // True when the program wrote more than was kept.
  bool stdout_truncated = false;
};

// Runs `program` with `args` (not including the program name itself), with
// standard input and standard error connected to nothing. Output beyond
// `max_output` bytes is read and dropped, so the program never blocks on a
// full pipe. Fails only when the program could not be started.
p2p::Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::size_t max_output = 1 << 20);

// The first executable file called `name` in the directories of the PATH
// environment variable, in order; nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace corvane::platform
