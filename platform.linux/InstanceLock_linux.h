#pragma once
// A single-instance guard: an exclusive flock on a lock file. Two launchers of
// one bundle never update the same files at once.

#include <string>

namespace LinuxHost {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on `path` without waiting (the file is created, never
  // followed through a symbolic link). False when another process holds it or
  // the file cannot be opened. Taking it twice is true.
  bool acquire(const std::string& path);
  void release();
  bool held() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

}  // namespace LinuxHost
