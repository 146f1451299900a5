/*
 * Implements the CDN write lock with flock on the lock file. acquire first tries a non-blocking
 * exclusive lock, then calls waiting and blocks; the destructor's close releases it.
 * cdnBeingWritten probes with a non-blocking shared lock and never creates the file.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "CdnScratch.h"
#include "CdnWriteLock.h"
#include "FileErrors.h"

namespace ZibRelease {

CCdnWriteLock::~CCdnWriteLock() {
  if (_fd >= 0) ::close(_fd);  // closing the only descriptor drops the flock
}

bool CCdnWriteLock::acquire(const std::string& cdnDir, const std::function<void()>& waiting,
                            std::string* error) {
  const std::string path = cdnLockFile(cdnDir);
  // A second acquire on an object that already holds the lock returns true without opening the
  // file again.
  if (_fd >= 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fileOk(errno, "cannot open the lock file", path, error);
  int result = ::flock(fd, LOCK_EX | LOCK_NB);
  if (result != 0 && errno == EWOULDBLOCK) {
    if (waiting) waiting();
    // Retries only when a signal interrupts the blocking wait; any other failure falls through to
    // the error below.
    while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (result != 0) {
    const int err = errno;
    ::close(fd);
    return fileOk(err, "cannot lock", path, error);
  }
  _fd = fd;
  return true;
}

bool cdnBeingWritten(const std::string& cdnDir) {
  const int fd = ::open(cdnLockFile(cdnDir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops the shared lock when it was taken
  return held;
}

}  // namespace ZibRelease
