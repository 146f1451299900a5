/*
 * Classifies a single bundle entry with lstat, so a symbolic link is seen as itself and never
 * followed. A missing file is a fault only when required. A missing folder is no fault. Any other
 * lstat failure becomes a fault whose found text says the entry cannot be examined.
 */
#include <errno.h>
#include <sys/stat.h>

#include "LauncherBundleFiles.h"

namespace _Util {

namespace {

// Names the kind of entry for `found`; "a file" appears when a regular file stands where a folder
// is expected.
const char* _kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of entry";
}

}  // namespace

ShippedFileFault shippedFileFault(const std::string& path, bool required, const char** found) {
  *found = "";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR: a folder on the way is a file, so nothing is at the path
    if (errno == ENOENT || errno == ENOTDIR)
      return required ? ShippedFileFault::MISSING : ShippedFileFault::NONE;
    *found = "an entry that cannot be examined";
    return ShippedFileFault::NOT_REGULAR;
  }
  if (S_ISREG(st.st_mode)) return ShippedFileFault::NONE;
  *found = _kindOf(st.st_mode);
  return ShippedFileFault::NOT_REGULAR;
}

ShippedFileFault shippedFolderFault(const std::string& path, const char** found) {
  *found = "";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent here, so a parent that is a file (ENOTDIR) yields NOT_FOLDER.
    if (errno == ENOENT) return ShippedFileFault::NONE;
    *found = "an entry that cannot be examined";
    return ShippedFileFault::NOT_FOLDER;
  }
  if (S_ISDIR(st.st_mode)) return ShippedFileFault::NONE;
  *found = _kindOf(st.st_mode);
  return ShippedFileFault::NOT_FOLDER;
}

}  // namespace _Util
