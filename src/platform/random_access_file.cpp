/*
 * Does positioned reads and writes on one owned descriptor, so no call depends on a current file
 * offset. `create` or `open_existing` must succeed before any transfer. Written data counts as
 * durable only once `sync_data` returns 0; `start_writeback` merely gets the disk going early.
 */
#include "platform/random_access_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

int RandomAccessFile::create(const std::filesystem::path& path, std::uint64_t size) {
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd_.get() < 0) return errno;
  if (size == 0) return 0;
  // `posix_fallocate` returns its error instead of setting `errno`. After the `ftruncate` fallback
  // no blocks are reserved, so a later write can still meet ENOSPC.
  int error = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
  // File systems without reservations still take a plain length.
  if (error == EOPNOTSUPP || error == EINVAL) error = ::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
  if (error != 0) fd_.reset();
  return error;
}

int RandomAccessFile::open_existing(const std::filesystem::path& path) {
  fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd_.get() < 0 ? errno : 0;
}

std::int64_t RandomAccessFile::size() const {
  struct stat info {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool RandomAccessFile::read_at(std::span<std::uint8_t> into, std::uint64_t offset) const {
  std::uint8_t* at = into.data();
  std::size_t length = into.size();
  while (length > 0) {
    const ssize_t n = ::pread(fd_.get(), at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file: 100 bytes wanted at offset 50 of a 120-byte file yield 70, then
    // false, with `into` partly filled.
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

int RandomAccessFile::write_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
  const std::uint8_t* from = data.data();
  std::size_t length = data.size();
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_.get(), from, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    from += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

void RandomAccessFile::start_writeback() {
  // Offset 0 with length 0 covers the whole file.
  if (fd_.get() >= 0) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int RandomAccessFile::sync_data() { return ::fdatasync(fd_.get()) == 0 ? 0 : errno; }

void RandomAccessFile::sync_directory(const std::filesystem::path& dir) {
  // An empty `dir`, as the parent of a bare file name, stands for the current directory.
  FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace corvane::platform
