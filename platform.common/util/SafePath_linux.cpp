// The link-safe folder walk on POSIX descriptors: openat with O_NOFOLLOW for
// every component, *at() calls relative to a verified folder for everything
// else. Every writing call goes through fileSystem().

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "DurableFile.h"
#include "FileSystem.h"
#include "SafePath.h"

namespace _Util {

namespace {

// Closes `fd` but restores errno afterwards, so the cause of an earlier failure survives for the
// caller to record; a negative `fd` is skipped and answers 0.
int _closeKeepingErrno(int fd) {
  if (fd < 0) return 0;
  const int saved = errno;
  const int rc = ::close(fd);
  errno = saved;
  return rc;
}

// Fed by stats taken with AT_SYMLINK_NOFOLLOW, so a link is reported as SYMLINK and not as what it
// points at; devices, fifos and sockets come out as OTHER.
SafeKind _kindOfStat(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return SafeKind::SYMLINK;
  if (S_ISDIR(st.st_mode)) return SafeKind::DIRECTORY;
  if (S_ISREG(st.st_mode)) return SafeKind::FILE;
  return SafeKind::OTHER;
}

// Removes everything inside the open directory `fd` (which it closes), never
// following a link. False on the first failure.
bool _removeContents(int fd) {
  // On success fdopendir takes over `fd` and the closing closedir below releases it; on failure
  // `fd` is closed here, so every path closes it exactly once.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    _closeKeepingErrno(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // readdir also lists "." and "..", and descending into either would walk into this folder
    // again or into its parent.
    if ((name[0] == '.' && name[1] == '\0') ||
        (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
      continue;
    struct stat st;
    // A no-follow stat, so a link to a folder is unlinked below and never descended into.
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between readdir and the stat; that counts as removed.
      if (errno == ENOENT) continue;
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // openRealChildFolder checks the entry again, so a folder swapped for a link since the stat
      // is refused. The recursion empties the child and closes it; only then can AT_REMOVEDIR
      // succeed.
      const int child = openRealChildFolder(::dirfd(dir), name);
      if (child < 0 || !_removeContents(child) ||
          fileSystem().unlinkAt(::dirfd(dir), name, AT_REMOVEDIR) != 0) {
        ok = false;
        break;
      }
    } else if (fileSystem().unlinkAt(::dirfd(dir), name, 0) != 0 && errno != ENOENT) {
      ok = false;
      break;
    }
  }
  // closedir may change errno; the first failure's cause is kept for the caller.
  const int saved = errno;
  ::closedir(dir);
  errno = saved;
  return ok;
}

}  // namespace

int openRealChildFolder(int parent, const char* name) {
  // O_NOFOLLOW makes the open fail on a final link, and O_DIRECTORY makes it fail on anything but
  // a folder.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st;
  // The open's error alone does not tell a link from a non-folder, so a no-follow stat decides; if
  // that stat fails, the open's own error is kept.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  } else {
    errno = err;
  }
  return -1;
}

struct timespec timespecOfSeconds(int64_t seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = 0;
  return ts;
}

// ---- CSafeFile

CSafeFile::~CSafeFile() { close(); }

// The source is left at -1, so its destructor's close() does nothing; its error is copied as well.
CSafeFile::CSafeFile(CSafeFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _error(other._error) {}

CSafeFile& CSafeFile::operator=(CSafeFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first so it is not leaked; the self-move check keeps
    // the file from closing its own descriptor.
    close();
    _fd = std::exchange(other._fd, -1);
    _error = other._error;
  }
  return *this;
}

bool CSafeFile::write(const void* data, size_t size) {
  const int error = writeAllTo(_fd, data, size);
  // _error keeps the last failure and is not cleared by a later success.
  if (error != 0) _error = error;
  return error == 0;
}

bool CSafeFile::setTimes(int64_t seconds) {
  // Two equal entries, access then modification time; a null name with flags 0 applies them to the
  // descriptor itself.
  const struct timespec times[2] = {timespecOfSeconds(seconds), timespecOfSeconds(seconds)};
  if (fileSystem().utimensAt(_fd, nullptr, times, 0) == 0) return true;
  _error = errno;
  return false;
}

bool CSafeFile::setMode(uint32_t mode) {
  if (fileSystem().fchmod(_fd, static_cast<mode_t>(mode)) == 0) return true;
  _error = errno;
  return false;
}

bool CSafeFile::close() {
  if (_fd < 0) return true;
  const int rc = ::close(_fd);
  // Cleared whether or not the close succeeded, so neither a second call nor the destructor closes
  // this number again.
  _fd = -1;
  if (rc == 0) return true;
  _error = errno;
  return false;
}

// ---- CSafeDir

CSafeDir::~CSafeDir() {
  if (_fd >= 0) ::close(_fd);
}

CSafeDir::CSafeDir(CSafeDir&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _error(other._error) {}

CSafeDir& CSafeDir::operator=(CSafeDir&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
    _error = other._error;
  }
  return *this;
}

// Must run right after the failing call, before anything else can overwrite errno; it always
// answers false, which is what the `== 0 || _fail()` returns below rely on.
bool CSafeDir::_fail() {
  _error = errno;
  return false;
}

CSafeDir CSafeDir::openRoot(const std::string& root) {
  // No O_NOFOLLOW here: links on the way to the root, and the root itself, are followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return CSafeDir(fd, fd >= 0 ? 0 : errno);
}

CSafeDir CSafeDir::openBeneath(const std::vector<std::string>& components, bool create) const {
  // A closed handle yields EBADF without consulting errno.
  if (_fd < 0) return CSafeDir(-1, EBADF);
  // A duplicate lets the loop close every intermediate descriptor the same way while this handle
  // stays open; with an empty list the duplicate is the result.
  int current = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return CSafeDir(-1, errno);
  for (const std::string& name : components) {
    int next = openRealChildFolder(current, name.c_str());
    // Only a missing component is created; ELOOP and ENOTDIR fall through unchanged. EEXIST is
    // accepted because something may have appeared in between, and the reopen below then checks it
    // is a real folder.
    if (next < 0 && errno == ENOENT && create) {
      if (fileSystem().mkdirAt(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        _closeKeepingErrno(current);
        return CSafeDir(-1, err);
      }
      next = openRealChildFolder(current, name.c_str());
    }
    // Saved before the parent is closed. Example: for {"a","b"} where "b" is a link, opening "b"
    // fails with ELOOP, the descriptor of "a" is closed, and the result carries ELOOP.
    const int err = errno;
    _closeKeepingErrno(current);
    if (next < 0) return CSafeDir(-1, err);
    current = next;
  }
  return CSafeDir(current, 0);
}

SafeKind CSafeDir::kindOf(const std::string& name) {
  struct stat st;
  // Any stat failure, not only a missing entry, gives NONE; error() tells them apart.
  if (::fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    _error = errno;
    return SafeKind::NONE;
  }
  return _kindOfStat(st);
}

bool CSafeDir::removeEntry(const std::string& name) {
  const SafeKind kind = kindOf(name);
  // NONE with ENOENT means nothing is there, which is success; any other stat failure answers
  // false with that error.
  if (kind == SafeKind::NONE) return _error == ENOENT;
  if (kind == SafeKind::DIRECTORY) {
    const int child = openRealChildFolder(_fd, name.c_str());
    if (child < 0 || !_removeContents(child)) return _fail();
    if (fileSystem().unlinkAt(_fd, name.c_str(), AT_REMOVEDIR) != 0) return _fail();
    return true;
  }
  // ENOENT is accepted because the entry is gone either way.
  if (fileSystem().unlinkAt(_fd, name.c_str(), 0) != 0 && errno != ENOENT) return _fail();
  return true;
}

CSafeFile CSafeDir::createFile(const std::string& name, uint32_t mode) {
  // O_CREAT with O_EXCL fails when any entry exists, a dangling link included, and O_NOFOLLOW
  // keeps a link from being followed.
  const int fd = fileSystem().openAt(_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                     static_cast<mode_t>(mode));
  // The returned file is closed with error() 0, so the cause must be read from this folder's
  // error().
  if (fd < 0) _error = errno;
  return CSafeFile(fd);
}

bool CSafeDir::createSymLink(const std::string& target, const std::string& name) {
  return fileSystem().symlinkAt(target.c_str(), _fd, name.c_str()) == 0 || _fail();
}

bool CSafeDir::renameEntry(const std::string& from, const std::string& to) {
  return fileSystem().renameAt(_fd, from.c_str(), _fd, to.c_str(), 0) == 0 || _fail();
}

bool CSafeDir::setTimes(const std::string& name, int64_t seconds) {
  const struct timespec times[2] = {timespecOfSeconds(seconds), timespecOfSeconds(seconds)};
  // AT_SYMLINK_NOFOLLOW sets a link's own times, not its target's.
  return fileSystem().utimensAt(_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || _fail();
}

bool CSafeDir::setMode(const std::string& name, uint32_t mode) {
  const SafeKind kind = kindOf(name);
  // kindOf has already recorded the error.
  if (kind == SafeKind::NONE) return false;
  if (kind == SafeKind::SYMLINK) {
    _error = ELOOP;
    return false;
  }
  return fileSystem().fchmodAt(_fd, name.c_str(), static_cast<mode_t>(mode), 0) == 0 || _fail();
}

bool CSafeDir::setOwnTimes(int64_t seconds) {
  const struct timespec times[2] = {timespecOfSeconds(seconds), timespecOfSeconds(seconds)};
  // A null name with flags 0 applies the times to this folder's descriptor.
  return fileSystem().utimensAt(_fd, nullptr, times, 0) == 0 || _fail();
}

bool CSafeDir::setOwnMode(uint32_t mode) {
  return fileSystem().fchmod(_fd, static_cast<mode_t>(mode)) == 0 || _fail();
}

}  // namespace _Util
