/*
 * Linux filesystem steps for zip staging: flushing one entry to disk, classifying an entry without
 * following symlinks, and renaming one path onto another.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "ZipStaging.h"

namespace Launcher {

bool _syncToDisk(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined, or a symlink, counts as done: true is returned without opening
  // or syncing anything.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  // O_NOFOLLOW makes the open fail if the path has become a symlink since lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

_Util::SafeKind _entryKindAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return _Util::SafeKind::NONE;
  if (S_ISLNK(st.st_mode)) return _Util::SafeKind::SYMLINK;
  if (S_ISDIR(st.st_mode)) return _Util::SafeKind::DIRECTORY;
  if (S_ISREG(st.st_mode)) return _Util::SafeKind::FILE;
  return _Util::SafeKind::OTHER;
}

bool _renameOnto(const std::string& from, const std::string& to) {
  // On POSIX, rename replaces an existing destination file in one step.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace Launcher
