// The Linux half of the file layer: POSIX and Linux calls. Every failure the
// kernel reports leaves this file through _fail(), the one place where errno
// becomes a report.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Logger.h"
#include "Util_File.h"
#include "Util_String.h"

namespace _Util {

namespace {

std::string _errorText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error, buffer, sizeof(buffer));
}

// Reports `error` as a failure of `operation`; always false.
bool _fail(const char* operation, int error) {
  _onFileError(operation, error, _errorText(error).c_str());
  return false;
}

// Closes a descriptor on scope exit.
class _Fd {
 public:
  explicit _Fd(int fd) : _fd(fd) {}
  ~_Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  _Fd(const _Fd&) = delete;
  _Fd& operator=(const _Fd&) = delete;
  int get() const { return _fd; }
  // Closes now; the close error is part of a write's result.
  int close() {
    const int result = ::close(_fd);
    _fd = -1;
    return result;
  }

 private:
  int _fd;
};

// Closes a directory stream (and its descriptor) on scope exit.
class _Dir {
 public:
  explicit _Dir(DIR* dir) : _dir(dir) {}
  ~_Dir() {
    if (_dir != nullptr) ::closedir(_dir);
  }
  _Dir(const _Dir&) = delete;
  _Dir& operator=(const _Dir&) = delete;
  DIR* get() const { return _dir; }

 private:
  DIR* _dir;
};

// Entry names of an open directory stream, "." and ".." left out, hidden
// entries included.
std::vector<std::string> _entries(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

// `path` without trailing slashes, so that the last component itself (a link
// too) is what gets examined and removed, never what a link points to.
std::string _withoutTrailingSlashes(const std::string& path) {
  std::string copy = path;
  trimR(copy, "/");
  return copy;
}

bool _lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes `name` (relative to `dirFd`) and, for a directory, everything in
// it. Links are removed, never followed. Goes on past entries that fail and
// returns the first error, 0 when all is gone (a missing item is gone).
int _removeTreeAt(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  }
  int first = 0;
  {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    _Dir dir(::fdopendir(fd));
    if (dir.get() == nullptr) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    for (const std::string& entry : _entries(dir.get())) {
      const int error = _removeTreeAt(::dirfd(dir.get()), entry.c_str());
      if (error != 0 && first == 0) first = error;
    }
  }
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

int _removeTree(const std::string& path) {
  return _removeTreeAt(AT_FDCWD, _withoutTrailingSlashes(path).c_str());
}

int _setTimes(int dirFd, const char* name, const struct stat& st, int flags) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(dirFd, name, times, flags) == 0 ? 0 : errno;
}

int _copyRegular(const std::string& from, const std::string& to, const struct stat& st,
                 bool& created) {
  _Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  _Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  created = true;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return errno;
  if (out.close() != 0) return errno;
  return 0;
}

// Copies `from` to `to`, which must not exist: a file with its mode and times,
// a link as a link, a directory with everything inside. `created` tells
// whether `to` was made (and so whether a failed copy left something behind).
int _copyItem(const std::string& from, const std::string& to, bool& created) {
  created = false;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) return _copyRegular(from, to, st, created);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t length = 0;
    while ((length = ::readlink(from.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<size_t>(length) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (length < 0) return errno;
    if (::symlink(std::string(target.data(), static_cast<size_t>(length)).c_str(), to.c_str()) !=
        0) {
      return errno;
    }
    created = true;
    _setTimes(AT_FDCWD, to.c_str(), st, AT_SYMLINK_NOFOLLOW);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return EOPNOTSUPP;  // devices, pipes and sockets are not copied

  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  created = true;
  std::vector<std::string> names;
  {
    _Dir dir(::opendir(from.c_str()));
    if (dir.get() == nullptr) return errno;
    names = _entries(dir.get());
  }
  const std::string fromDir = _withoutTrailingSlashes(from) + "/";
  const std::string toDir = _withoutTrailingSlashes(to) + "/";
  for (const std::string& name : names) {
    bool made = false;
    const int error = _copyItem(fromDir + name, toDir + name, made);
    if (error != 0) return error;
  }
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return errno;
  return _setTimes(AT_FDCWD, to.c_str(), st, 0);
}

// _copyItem that removes what it made when it fails.
int _copyWhole(const std::string& from, const std::string& to) {
  bool created = false;
  const int error = _copyItem(from, to, created);
  if (error != 0 && created) _removeTree(to);
  return error;
}

// A name beside `to` (same folder) that nothing uses yet, for a copy that is
// swapped into place. Not reserved: the exclusive creation of the copy is
// what claims it.
std::string _nameBeside(const std::string& to, const char* tag, unsigned attempt) {
  return formatString("%s.%s-%d-%u", _withoutTrailingSlashes(to).c_str(), tag,
                      static_cast<int>(::getpid()), attempt);
}

// Puts `from` in the place of `to` on one file system and removes the old
// item. Sets `crossDevice` and reports nothing when the two lie on different
// file systems; reports every other failure. `to` is unchanged on failure.
bool _swap(const std::string& from, const std::string& to, bool& crossDevice) {
  crossDevice = false;
  struct stat fromSt;
  if (::lstat(from.c_str(), &fromSt) != 0) return _fail("replaceFile", errno);
  struct stat toSt;
  const bool toExists = ::lstat(to.c_str(), &toSt) == 0;
  // One item under two names: it already is in place (an exchange would
  // swap it with itself and then remove it).
  if (toExists && fromSt.st_dev == toSt.st_dev && fromSt.st_ino == toSt.st_ino) return true;

  if (!toExists || (!S_ISDIR(fromSt.st_mode) && !S_ISDIR(toSt.st_mode))) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EXDEV) {
      crossDevice = true;
      return false;
    }
    return _fail("replaceFile", errno);
  }

  // A directory on either side: exchange the two names in one step, then the
  // old item sits at `from` and is removed.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    if (error == EXDEV) {
      crossDevice = true;
      return false;
    }
    if (error != EINVAL) return _fail("replaceFile", error);
    // The file system cannot exchange: move the old item aside, move the new
    // one in, put the old one back if that fails.
    std::string aside;
    for (unsigned attempt = 0;; ++attempt) {
      aside = _nameBeside(to, "replaced", attempt);
      if (!_lexists(aside)) break;
    }
    if (::rename(to.c_str(), aside.c_str()) != 0) return _fail("replaceFile", errno);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int moveError = errno;
      ::rename(aside.c_str(), to.c_str());
      return _fail("replaceFile", moveError);
    }
    const int removeError = _removeTree(aside);
    if (removeError != 0) _fail("replaceFile", removeError);
    return true;
  }
  // The new item is in place; an old tree that cannot be removed completely is
  // reported, but the replace itself succeeded.
  const int removeError = _removeTree(from);
  if (removeError != 0) _fail("replaceFile", removeError);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

bool FilePtr::setEOF(int64_t size) {
  if (_stream == nullptr) return false;
  std::fflush(_stream);  // buffered bytes must not land past the new end
  (void)::ftruncate(::fileno(_stream), static_cast<off_t>(size));
  return true;
}

// ---------------------------------------------------------------------------
// Queries

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool existsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

uint64_t getDiskFreeSpace(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail);
}

int64_t getModifyTimeStampFromFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

std::string getModuleName() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(length));
      // After the executable was replaced on disk (a self-update), the kernel
      // marks the old name; the running program still belongs to that path.
      static const std::string kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.erase(path.size() - kDeleted.size());
      }
      return getParentPath(path);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// Platform steps of Util_File.cpp

namespace _platform {

bool makeDirectory(const char* path) {
  if (::mkdir(path, 0777) == 0) return true;
  return _fail("createDirectory", errno);
}

bool makeSymLink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) == 0) return true;
  return _fail("createSymLink", errno);
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool move(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL && !_lexists(to)) {
    // A file system without the no-replace flag: the destination was free a
    // moment ago, a plain rename does.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
  } else if (error == EINVAL) {
    error = EEXIST;
  }
  if (error != EXDEV) return _fail("renameFile", error);

  // Across file systems: copy, then remove the source. Never over an existing
  // destination; the exclusive creation of the copy keeps it so.
  if (_lexists(to)) return _fail("renameFile", EEXIST);
  error = _copyWhole(from, to);
  if (error != 0) return _fail("renameFile", error);
  error = _removeTree(from);
  if (error != 0) return _fail("renameFile", error);
  return true;
}

bool copy(const std::string& from, const std::string& to) {
  const int error = _copyWhole(from, to);
  return error == 0 || _fail("copyFile", error);
}

void unlink(const char* path) { ::unlink(path); }

bool replace(const std::string& from, const std::string& to) {
  bool crossDevice = false;
  if (_swap(from, to, crossDevice)) return true;
  return crossDevice && _replaceFileByCopy(from, to);
}

bool removeTree(const char* path) {
  const int error = _removeTree(path);
  return error == 0 || _fail("removeItemAtPath", error);
}

bool removeEntries(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  _Dir dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
  if (dir.get() == nullptr) {
    if (fd >= 0) ::close(fd);
    Logger::debug("fail contentsOfDirectoryAtPath");
    return false;
  }
  bool ok = true;
  for (const std::string& entry : _entries(dir.get())) {
    const int error = _removeTreeAt(::dirfd(dir.get()), entry.c_str());
    if (error != 0) ok = _fail("removeItemAtPath", error);
  }
  return ok;
}

bool changeDirectory(const char* path) { return ::chdir(path) == 0; }

bool examine(const std::string& path, bool& isDirectory, uint64_t& size, bool& hasEntries) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  isDirectory = S_ISDIR(st.st_mode);
  size = static_cast<uint64_t>(st.st_size);
  hasEntries = false;
  if (isDirectory) {
    _Dir dir(::opendir(path.c_str()));
    hasEntries = dir.get() != nullptr && !_entries(dir.get()).empty();
  }
  return true;
}

bool setTimes(const std::string& path, int64_t accessTime, int64_t modifyTime) {
  const struct timespec times[2] = {{static_cast<time_t>(accessTime), 0},
                                    {static_cast<time_t>(modifyTime), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace _platform

// ---------------------------------------------------------------------------

bool _replaceFileByCopy(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  struct stat fromSt, toSt;
  if (::lstat(from.c_str(), &fromSt) == 0 && ::lstat(to.c_str(), &toSt) == 0 &&
      fromSt.st_dev == toSt.st_dev && fromSt.st_ino == toSt.st_ino) {
    return true;  // one item under two names: already in place
  }
  std::string copy;
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    copy = _nameBeside(to, "replacing", attempt);
    if (_lexists(copy)) continue;
    bool created = false;
    error = _copyItem(from, copy, created);
    if (error != 0 && created) _removeTree(copy);
    if (error != EEXIST || created) break;  // else the name was taken meanwhile
  }
  if (error != 0) return _fail("replaceFile", error);

  bool crossDevice = false;
  if (!_swap(copy, to, crossDevice)) {
    _removeTree(copy);
    return crossDevice ? _fail("replaceFile", EXDEV) : false;
  }
  // `from` is consumed; what cannot be removed of it is reported, but the
  // replace itself succeeded.
  error = _removeTree(from);
  if (error != 0) _fail("replaceFile", error);
  return true;
}

}  // namespace _Util
