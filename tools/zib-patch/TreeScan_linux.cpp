/*
 * Fills a TTree by walking a directory depth-first through descriptors opened relative to each
 * parent folder, never following symbolic links. scanTree opens the root and hands its descriptor
 * to _scanDir, which first reads all names of a folder, then stats each one, records its kind,
 * permission bits, whole seconds of modification time, size for files and target text for links,
 * and descends into subfolders. The first failure stops the walk with `error` set; entries
 * recorded before it stay in `out`.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "TreeScan.h"

namespace ZibPatch {
namespace {

bool _scanDir(int dirFd, const std::string& prefix, TTree* out, std::string* error) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy:
  // `dirFd` must stay open for the fstatat and openat calls below and for the caller to close.
  int fd = ::dup(dirFd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    *error = "cannot read folder '" + prefix + "': " + strerror(errno);
    return false;
  }
  ::rewinddir(dir);
  // Names are gathered and the listing closed before any recursion, so each level keeps only its
  // own folder descriptor open while it descends.
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      return false;
    }
    SNode node;
    node.mode = st.st_mode & 0777;
    node.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) {
      node.kind = ExpApply::EKind::File;
      node.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = ExpApply::EKind::Symlink;
      // The link may have been changed since the stat, so the buffer has room beyond the size it
      // reported; readlinkat writes no terminating NUL, hence the assign of exactly `n` bytes.
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
      ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
      if (n < 0) {
        *error = "cannot read link '" + path + "': " + strerror(errno);
        return false;
      }
      node.link.assign(buf.data(), static_cast<size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      node.kind = ExpApply::EKind::Dir;
    } else {
      *error = "'" + path + "' is neither a file, a folder nor a symbolic link";
      return false;
    }
    (*out)[path] = node;
    if (node.kind == ExpApply::EKind::Dir) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat, instead
      // of walking the link's target.
      int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        *error = "cannot open folder '" + path + "': " + strerror(errno);
        return false;
      }
      bool ok = _scanDir(sub, path, out, error);
      ::close(sub);
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

bool scanTree(const std::string& root, TTree* out, std::string* error) {
  // A tree left from an earlier call is dropped first.
  out->clear();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open folder '" + root + "': " + strerror(errno);
    return false;
  }
  bool ok = _scanDir(fd, "", out, error);
  ::close(fd);
  return ok;
}

}  // namespace ZibPatch
