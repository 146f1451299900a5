/*
 * The Linux half of the staging commit: each helper looks at a path with lstat, so a link is
 * reported or skipped and never followed, and writes, renames and permission changes go through
 * _Util::fileSystem().
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZipStaging.h"
#include "util/FileSystem.h"

namespace Launcher {

bool _syncToDisk(const std::string& path) {
  struct stat st {};
  // A link or a path lstat cannot read counts as synced; O_NOFOLLOW below also makes the open fail
  // if a link was swapped in after the lstat.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = _Util::fileSystem().fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool _letOwnerWrite(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWUSR) != 0) return true;
  // Keeps every permission bit the folder had (07777 takes setuid, setgid, sticky and rwx) and
  // adds only the owner's write bit.
  return _Util::fileSystem().fchmodAt(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) ==
         0;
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
  return _Util::fileSystem().renameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0;
}

}  // namespace Launcher
