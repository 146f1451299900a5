#include "InstanceLock_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace LinuxHost {

bool InstanceLock::acquire(const std::string& path) {
  if (_fd >= 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  _fd = fd;
  return true;
}

void InstanceLock::release() {
  if (_fd < 0) return;
  ::flock(_fd, LOCK_UN);
  ::close(_fd);
  _fd = -1;
}

}  // namespace LinuxHost
