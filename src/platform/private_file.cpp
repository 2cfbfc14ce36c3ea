/*
 * Reads and creates small secret files, telling missing, existing and failed ones apart by the
 * type returned. The reader opens first and then checks type, mode and size on the descriptor, so
 * the checks concern the same file the bytes come from. The creator fills and syncs a temporary
 * file beside the target, then links it to the final name, so that name never shows partial
 * contents.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace corvane::platform {
namespace {

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

std::string system_error(int error) { return std::strerror(error); }

// Keeps the permission and set-id bits and drops the file type: 0100644 becomes "0644".
std::string octal_mode(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error close() may give for a file just written.
  int close() {
    int result = ::close(fd_);
    // Cleared even when close() fails, so the destructor cannot close a number that may since
    // belong to another file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool write_all(int fd, const std::string& contents) {
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, hence the loop; a result of zero counts as failure
    // so that it cannot spin forever.
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string temporary_name(const std::filesystem::path& path) {
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
  // The suffix goes on the full path, which keeps the temporary file in the target's folder:
  // link() cannot cross file systems. A random value of 42 gives ".0000002a.tmp".
  return path.string() + suffix;
}

}  // namespace

std::variant<std::string, PrivateFileMissing, PrivateFileError> read_private_file(
    const std::filesystem::path& path, std::size_t max_size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the regular-file check below
  // then rejects it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing parent folder gives ENOENT too, and so counts as a missing file.
    if (errno == ENOENT) return PrivateFileMissing{};
    return PrivateFileError{"cannot open " + quoted(path) + ": " + system_error(errno)};
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return PrivateFileError{"cannot read " + quoted(path) + ": " + system_error(errno)};
  }
  if (!S_ISREG(status.st_mode)) return PrivateFileError{quoted(path) + " is not a regular file"};
  // The same rule as ssh applies to private keys: any access for the group
  // or for others means the secret may already be known or replaced.
  if ((status.st_mode & 077) != 0) {
    return PrivateFileError{quoted(path) + " is accessible by other users (mode " + octal_mode(status.st_mode) +
                            "); restrict it with: chmod 600 " + path.string()};
  }
  if (static_cast<std::uintmax_t>(status.st_size) > max_size) {
    return PrivateFileError{quoted(path) + " is too large (" + std::to_string(status.st_size) +
                            " bytes, at most " + std::to_string(max_size) + ")"};
  }
  // One byte more than allowed, to notice a file that grew after fstat: with a limit of 100,
  // reading 101 bytes proves it too large.
  std::string contents(max_size + 1, '\0');
  std::size_t size = 0;
  while (size < contents.size()) {
    ssize_t n = ::read(fd.get(), contents.data() + size, contents.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PrivateFileError{"cannot read " + quoted(path) + ": " + system_error(errno)};
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_size) {
    return PrivateFileError{quoted(path) + " is too large (at most " + std::to_string(max_size) + " bytes)"};
  }
  contents.resize(size);
  return contents;
}

std::variant<PrivateFileCreated, PrivateFileExists, PrivateFileError> create_private_file(
    const std::filesystem::path& path, const std::string& contents) {
  const std::string temporary = temporary_name(path);
  // O_EXCL fails if the temporary name is already taken, so no existing file is opened or
  // overwritten.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return PrivateFileError{"cannot create " + quoted(path) + ": " + system_error(errno)};
  auto fail = [&](const std::string& what) {
    // Saved before unlink, which may change errno.
    int error = errno;
    ::unlink(temporary.c_str());
    return PrivateFileError{what + " " + quoted(path) + ": " + system_error(error)};
  };
  // The creation mode is already 0600 less the umask; this makes it exact.
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set the permissions of");
  if (!write_all(fd.get(), contents)) return fail("cannot write");
  // The bytes must reach the disk before the final name exists, or a crash could leave that name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("cannot write");
  if (fd.close() != 0) return fail("cannot write");
  // link() never replaces an existing name, so two nodes started at once
  // with the same file agree on one key.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      ::unlink(temporary.c_str());
      // The existing file is untouched and `contents` was not stored; the caller has to read the
      // file to learn what it holds.
      return PrivateFileExists{};
    }
    return fail("cannot create");
  }
  ::unlink(temporary.c_str());
  // The new name must survive a power cut as well as the bytes behind it.
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the file already stands under its final name, so a failure here does not change
  // the result.
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return PrivateFileCreated{};
}

}  // namespace corvane::platform
