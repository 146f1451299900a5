/*
 * Opens a package read-only with close-on-exec, takes its size from fstat, reads exact byte counts
 * with pread, and closes the descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ZipSource.h"

namespace Launcher {

int _openPackage(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  error = fd < 0 ? errno : 0;
  return fd;
}

uint64_t _packageSize(int fd) {
  struct stat status {};
  // A failed fstat gives size 0, so each later read of one or more bytes from that file fails its
  // bounds check.
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

bool _preadAll(int fd, uint64_t offset, void* into, size_t size) {
  char* at = static_cast<char*>(into);
  while (size > 0) {
    // pread takes a signed off_t. Short reads loop, EINTR retries, and a zero return before all
    // bytes arrive is a failure.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

void _closePackage(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace Launcher
