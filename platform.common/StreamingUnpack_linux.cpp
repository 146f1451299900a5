/*
 * Linux file access for streaming unpack: opens a file read-only, reads at an absolute offset with
 * pread so no shared file position moves, and closes the descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "StreamingUnpack.h"

namespace Launcher {

int _openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int64_t _readAt(int fd, void* buffer, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    // An interrupted call is retried; any other failure returns -1 with errno set, and 0 means end
    // of file.
    if (got >= 0 || errno != EINTR) return static_cast<int64_t>(got);
  }
}

void _closeReading(int fd) {
  if (fd >= 0) (void)::close(fd);
}

}  // namespace Launcher
