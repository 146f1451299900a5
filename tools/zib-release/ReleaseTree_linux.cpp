/*
 * Opens a scanned file on Linux without following links and checks that it still matches the scan,
 * then reads it in chunks, retrying reads that a signal interrupted.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ReleaseTree.h"

namespace ZibRelease {

CSourceFile::~CSourceFile() {
  if (_fd >= 0) ::close(_fd);
}

bool CSourceFile::open(const std::string& path, uint64_t expectedSize, std::string* error) {
  // Reopening closes the earlier descriptor, so one object can read several files in turn.
  if (_fd >= 0) ::close(_fd);
  _path = path;
  // O_NOFOLLOW makes the open fail when the final component has become a link since the scan.
  _fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // fstat runs on the opened descriptor, so the type and size checks apply to the file actually
  // being read.
  if (_fd < 0 || ::fstat(_fd, &st) != 0) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expectedSize) {
    *error = "'" + path + "' changed while the release was being made";
    return false;
  }
  return true;
}

int64_t CSourceFile::read(void* buffer, size_t size, std::string* error) {
  for (;;) {
    ssize_t n = ::read(_fd, buffer, size);
    // A return of 0 means end of file; an interrupted read is retried rather than reported.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    *error = "cannot read '" + _path + "': " + strerror(errno);
    return -1;
  }
}

}  // namespace ZibRelease
