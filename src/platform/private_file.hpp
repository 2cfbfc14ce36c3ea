#pragma once
// Small files that hold secrets (a node's private key): read only when no
// other user can get at them, created whole and only for their owner.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace corvane::platform {

struct PrivateFileMissing {};
struct PrivateFileError {
  std::string message;  // says what is wrong and, where it helps, how to fix it
};

// The file's bytes. Refuses, with a message naming the path: a file that
// cannot be opened or read, that is not a regular file, that is larger than
// `max_size`, or whose permissions let anyone but its owner read or change it.
// A file that does not exist is reported as missing, not as an error.
std::variant<std::string, PrivateFileMissing, PrivateFileError> read_private_file(
    const std::filesystem::path& path, std::size_t max_size);

struct PrivateFileCreated {};
struct PrivateFileExists {};

// Creates `path` with `contents`, readable and writable by the owner alone.
// The file appears whole or not at all (written to a temporary name in the
// same folder, synced, then linked into place), and an existing file is
// never replaced: when another process got there first the answer is
// `PrivateFileExists` and that file stays as it is.
std::variant<PrivateFileCreated, PrivateFileExists, PrivateFileError> create_private_file(
    const std::filesystem::path& path, const std::string& contents);

}  // namespace corvane::platform
