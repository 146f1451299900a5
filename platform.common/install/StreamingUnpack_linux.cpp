#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "StreamingUnpack.h"

namespace Launcher {

int _openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int64_t _readAt(int fd, void* buffer, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return static_cast<int64_t>(got);
  }
}

void _startWriteBack(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a write-back hint only
  (void)::close(fd);  // read or already synced: nothing to report
}

void _closeReading(int fd) {
  if (fd >= 0) (void)::close(fd);  // read or already synced: nothing to report
}

}  // namespace Launcher
