#pragma once
// A file read and written at given offsets, for data that arrives out of
// order (a shard's pieces): space reserved up front, writes handed to the
// disk as they go, and a flush that makes the data durable. Errors are the
// system's error numbers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/file_descriptor.hpp"

namespace corvane::platform {

class RandomAccessFile {
 public:
  RandomAccessFile() = default;

  // Creates (or empties) the file at `path` and reserves `size` bytes for
  // it; 0 on success, else the error number (ENOSPC: the disk is too small).
  int create(const std::filesystem::path& path, std::uint64_t size);
  // Opens an existing file for reading and writing; 0 or the error number.
  int open_existing(const std::filesystem::path& path);

  bool is_open() const { return fd_.get() >= 0; }
  // The file's length in bytes, or -1.
  std::int64_t size() const;

  // Reads exactly `into.size()` bytes at `offset`; false on a short read.
  bool read_at(std::span<std::uint8_t> into, std::uint64_t offset) const;
  // Writes all of `data` at `offset`; 0 or the error number.
  int write_at(std::span<const std::uint8_t> data, std::uint64_t offset);

  // Starts writing what has been written so far to the disk without
  // waiting, so that the final flush finds little left to do.
  void start_writeback();
  // Waits until the data is on the disk; 0 or the error number.
  int sync_data();
  void close() { fd_.reset(); }

  // Makes a rename or removal inside `dir` durable (best effort).
  static void sync_directory(const std::filesystem::path& dir);

 private:
  FileDescriptor fd_;
};

}  // namespace corvane::platform
