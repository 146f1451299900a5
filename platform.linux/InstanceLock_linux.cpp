/*
 * Takes an exclusive, non-blocking flock on a lock file and keeps that descriptor open in the
 * object, so the lock lasts until release or destruction. acquireFirstOpenable tries candidate
 * paths in order and moves on only when a path cannot be used at all.
 */
#include "InstanceLock_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LinuxHost {

ELockResult InstanceLock::tryAcquire(const std::string& path) {
  if (_fd >= 0) return ELockResult::ACQUIRED;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ELockResult::UNAVAILABLE;
  // another user's file in a shared folder (/tmp): its holder is no launcher of ours
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return ELockResult::UNAVAILABLE;
  }
  // flock locks belong to the open file description, so a second open of the same path in this
  // process still gets EWOULDBLOCK.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? ELockResult::HELD_ELSEWHERE : ELockResult::UNAVAILABLE;
  }
  _fd = fd;
  return ELockResult::ACQUIRED;
}

bool InstanceLock::acquire(const std::string& path) {
  return tryAcquire(path) == ELockResult::ACQUIRED;
}

void InstanceLock::release() {
  if (_fd < 0) return;
  ::flock(_fd, LOCK_UN);
  ::close(_fd);
  _fd = -1;
}

ELockResult acquireFirstOpenable(InstanceLock& lock, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const ELockResult result = lock.tryAcquire(path);
    if (result != ELockResult::UNAVAILABLE) return result;
  }
  return ELockResult::UNAVAILABLE;
}

}  // namespace LinuxHost
