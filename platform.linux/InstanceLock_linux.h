#pragma once
// A single-instance guard: an exclusive flock on a lock file. Two launchers of
// one bundle never update the same files at once.

#include <string>
#include <vector>

namespace LinuxHost {

enum class ELockResult {
  ACQUIRED,        // this object holds the lock
  HELD_ELSEWHERE,  // another open lock file (another launcher) holds it
  UNAVAILABLE,     // the lock file cannot be opened or locked at all
};

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on `path` without waiting (the file is created, never
  // followed through a symbolic link). Taking it twice is ACQUIRED; a holder in
  // another process, or another InstanceLock of this one, is HELD_ELSEWHERE;
  // a path that cannot be opened (missing or unwritable folder, a folder or a
  // link in the way) or a lock file of another user is UNAVAILABLE.
  [[nodiscard]] ELockResult tryAcquire(const std::string& path);
  // tryAcquire(path) == ACQUIRED.
  [[nodiscard]] bool acquire(const std::string& path);
  void release();
  bool held() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

// Takes `lock` on the first of `paths` that can be opened, trying the next
// only when one is UNAVAILABLE. HELD_ELSEWHERE as soon as another holder is
// met (the caller ends without a word: the other launcher carries on);
// UNAVAILABLE when no path could be opened (the caller goes on unguarded and
// lets its own checks report what is wrong with the folders).
[[nodiscard]] ELockResult acquireFirstOpenable(InstanceLock& lock,
                                               const std::vector<std::string>& paths);

}  // namespace LinuxHost
