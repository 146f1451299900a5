// The write lock of a CDN folder: an exclusive flock on <cdn>/.zib-release.lock
// (CdnScratch.h), held by every zib-release command that writes the folder
// (publish, release, promote, prune) for its whole run. Two such commands on
// one folder therefore run one after the other, and a command that finds a
// scratch folder while holding the lock knows no running zib-release is
// building in it. The kernel drops the lock when the process ends, however it
// ends: a killed run never leaves the folder locked.
#pragma once

#include <functional>
#include <string>

namespace ZibRelease {

class CCdnWriteLock {
 public:
  CCdnWriteLock() = default;
  ~CCdnWriteLock();  // releases the lock
  CCdnWriteLock(const CCdnWriteLock&) = delete;
  CCdnWriteLock& operator=(const CCdnWriteLock&) = delete;

  // Takes the lock of the existing folder `cdnDir`, creating the lock file
  // (never through a link). When another process holds it, `waiting` is
  // called once and the call waits until that process ends or lets go.
  // False with the reason in `error` when the lock file cannot be opened or
  // locked (a link or a folder in its place, a read-only folder).
  [[nodiscard]] bool acquire(const std::string& cdnDir, const std::function<void()>& waiting,
                             std::string* error);

 private:
  int _fd = -1;
};

// Whether a process holds the write lock of `cdnDir` now. Takes nothing a
// writer needs: the lock file is never created, and a shared lock is taken
// without waiting and dropped at once (a writer starting in that instant waits
// that long).
bool cdnBeingWritten(const std::string& cdnDir);

}  // namespace ZibRelease
