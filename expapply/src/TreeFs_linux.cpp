/*
 * Opens folders of a tree one component at a time with openat and O_NOFOLLOW, starting from a
 * duplicate of the root descriptor, and sorts each failure into missing, link or error. CDirCache
 * keeps those descriptors keyed by their joined path under one mutex, so later walks reuse them.
 * statAt and removeTree also work relative to a folder descriptor and never follow a link.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "TreeFs.h"
#include "expapply.h"

namespace ExpApply {

// Each piece before a slash is a folder and the rest is the leaf: "a/b/c" gives dirs {a,b} and
// leaf "c", "c" gives no dirs, "a//b" gives an empty folder name between a and b, and "a/" gives
// an empty leaf.
SSplitPath splitPath(const std::string& path) {
  SSplitPath out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.leaf = path.substr(start);
      return out;
    }
    out.dirs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

CFd openRootDir(const std::string& path, int* err) {
  CFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  *err = fd.valid() ? 0 : errno;
  return fd;
}

namespace {

// Opens the folder `name` beneath the walk's deepest folder without following
// a link; on failure sets the walk's status and error and gives -1.
int _openChildDir(SDirWalk* w, const std::string& name) {
  // O_DIRECTORY and O_NOFOLLOW make a non-folder or a link fail here instead of being opened or
  // followed.
  const int fd =
      ::openat(w->fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  w->err = err;
  struct stat st;
  if (err == ENOENT) {
    w->status = EWalk::Missing;
  } else if (err == ELOOP || err == ENOTDIR) {
    // ELOOP and ENOTDIR do not by themselves tell a link from a plain file, so the name is looked
    // at again without following it.
    const bool link =
        ::fstatat(w->fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    w->status = link ? EWalk::Symlink : EWalk::Missing;
  } else {
    w->status = EWalk::Error;
  }
  return -1;
}

}  // namespace

SDirWalk walkDir(int rootFd, const std::vector<std::string>& dirs) {
  SDirWalk w;
  // Walking from a duplicate lets the walk's shared descriptor close without closing the caller's
  // root; when this fails the status stays Error.
  int first = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) {
    w.err = errno;
    return w;
  }
  w.fd = std::make_shared<CFd>(first);
  for (const std::string& comp : dirs) {
    const int fd = _openChildDir(&w, comp);
    // The walk keeps the deepest folder opened and its depth, so the caller sees where it stopped.
    if (fd < 0) return w;
    w.fd = std::make_shared<CFd>(fd);
    ++w.depth;
  }
  w.status = EWalk::Ok;
  return w;
}

SDirWalk walkFolder(int rootFd, const std::string& folder) {
  // The folder's own name becomes the last component to open: "a/b" opens a, then b.
  if (folder.empty()) return walkDir(rootFd, {});
  SSplitPath split = splitPath(folder);
  split.dirs.push_back(split.leaf);
  return walkDir(rootFd, split.dirs);
}

SDirWalk CDirCache::walk(const std::vector<std::string>& dirs) {
  SDirWalk w;
  std::string path;
  SharedFd at;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The root is duplicated once, on the first walk, and the same descriptor is shared by every
    // later walk.
    if (!_rootFd) {
      int first = ::fcntl(_root, F_DUPFD_CLOEXEC, 0);
      if (first < 0) {
        w.err = errno;
        return w;
      }
      _rootFd = std::make_shared<CFd>(first);
    }
    at = _rootFd;
  }
  w.fd = at;
  for (const std::string& comp : dirs) {
    // Keys are the components joined by slashes, the form forget() matches against.
    path += (path.empty() ? "" : "/") + comp;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _open.find(path);
      if (it != _open.end()) {
        w.fd = it->second;
        ++w.depth;
        continue;
      }
    }
    // Opened without the lock, so the system call does not hold up other threads' walks.
    const int fd = _openChildDir(&w, comp);
    if (fd < 0) return w;
    w.fd = std::make_shared<CFd>(fd);
    ++w.depth;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_open.size() >= kMaxOpen) _open.clear();  // the walks holding them keep theirs
    auto put = _open.emplace(path, w.fd);
    if (!put.second) w.fd = put.first->second;  // another thread opened it meanwhile
  }
  w.status = EWalk::Ok;
  return w;
}

SDirWalk CDirCache::walkFolder(const std::string& folder) {
  if (folder.empty()) return walk({});
  SSplitPath split = splitPath(folder);
  split.dirs.push_back(split.leaf);
  return walk(split.dirs);
}

void CDirCache::forget(const std::string& folder) {
  std::lock_guard<std::mutex> lock(_mutex);
  // An empty folder is the root itself, and every cached folder lies below it.
  if (folder.empty()) {
    _open.clear();
    return;
  }
  _open.erase(folder);
  // The trailing slash keeps "a/bc" from matching "a/b", and map order places every key starting
  // with "a/b/" together from lower_bound on.
  const std::string below = folder + "/";
  for (auto it = _open.lower_bound(below);
       it != _open.end() && it->first.compare(0, below.size(), below) == 0;)
    it = _open.erase(it);
}

int statAt(int dirFd, const std::string& name, SNodeInfo* out) {
  *out = SNodeInfo();
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing name is not an error: the result stays kind None and 0 is returned.
    return errno == ENOENT ? 0 : errno;
  }
  // Only the permission bits are kept; the file type goes into kind instead.
  out->mode = st.st_mode & 0777;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->links = static_cast<uint64_t>(st.st_nlink);
  if (S_ISREG(st.st_mode)) {
    out->kind = EKind::File;
    out->size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    out->kind = EKind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    out->kind = EKind::Symlink;
    // The buffer is sized from st_size, or 255 when that is 0, plus one byte.
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    buf.resize(static_cast<size_t>(n));
    out->link = std::move(buf);
  } else {
    // a device, socket or fifo: something neither version holds
    out->kind = EKind::None;
    out->size = UINT64_MAX;
    out->mode = UINT32_MAX;
  }
  return 0;
}

bool removeTree(int dirFd, const std::string& name) {
  _Util::FileSystem& fsys = _Util::fileSystem();
  // A file or link goes with a single unlink, and a name already gone counts as removed.
  if (fsys.unlinkAt(dirFd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return true;
  // Only the errors that unlinking a folder gives lead on to emptying it; any other failure ends
  // here.
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // The names are gathered first, so the directory stream is not read while its entries are being
  // removed.
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Every child is tried even after one fails; ok records whether anything stayed.
  for (const std::string& n : names) ok = removeTree(::dirfd(dir), n) && ok;
  ::closedir(dir);
  // The folder itself goes last, with AT_REMOVEDIR, and this fails while anything is left inside.
  return fsys.unlinkAt(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

int codeForErrno(int err, int otherwise) {
  return (err == ENOSPC || err == EDQUOT) ? EXAPATCH_DISK_FULL : otherwise;
}

}  // namespace ExpApply
