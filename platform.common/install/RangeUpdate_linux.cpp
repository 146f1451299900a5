/*
 * Creates a file of an exact size with ftruncate, its bytes unwritten and reading as zeros, and
 * closes descriptors, passing over negative ones.
 */
#include <fcntl.h>
#include <unistd.h>

#include "RangeUpdate.h"
#include "util/FileSystem.h"

namespace Launcher {
namespace RangeUpdate {

int _createSparseFile(const std::string& path, uint64_t size) {
  const int fd = _Util::fileSystem().openAt(AT_FDCWD, path.c_str(),
                                            O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // On failure the descriptor is closed, so the caller gets -1 and never an open file.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void _closeFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace RangeUpdate
}  // namespace Launcher
