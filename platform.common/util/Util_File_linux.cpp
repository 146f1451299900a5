// The Linux half of the file layer: POSIX and Linux calls. Every writing call
// goes through fileSystem() (the seam tests replace); reads, stats and
// listings are direct. Every failure the kernel reports to a reporting
// operation leaves this file through _fail(), the one place where errno
// becomes a report.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "DurableFile.h"
#include "FileSystem.h"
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
  // Takes `fd` in place of the one held (closed).
  void reset(int fd) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }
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
    return fileSystem().unlinkAt(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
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
  if (fileSystem().unlinkAt(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0)
    first = errno;
  return first;
}

int _removeTree(const std::string& path) {
  return _removeTreeAt(AT_FDCWD, _withoutTrailingSlashes(path).c_str());
}

int _setTimes(int dirFd, const char* name, const struct stat& st, int flags) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return fileSystem().utimensAt(dirFd, name, times, flags) == 0 ? 0 : errno;
}

// Opens (creates) `path` for writing through the seam.
int _openForWriting(const std::string& path, int flags, mode_t mode) {
  return fileSystem().openAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | flags, mode);
}

int _copyRegular(const std::string& from, const std::string& to, const struct stat& st,
                 bool& created) {
  _Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  _Fd out(_openForWriting(to, O_EXCL, 0600));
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
    const int error = writeAllTo(out.get(), buffer.data(), static_cast<size_t>(got));
    if (error != 0) return error;
  }
  if (fileSystem().fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (fileSystem().utimensAt(out.get(), nullptr, times, 0) != 0) return errno;
  if (out.close() != 0) return errno;
  return 0;
}

// Permission bits of the folder `path` (not a link).
int _setFolderMode(const std::string& path, mode_t mode) {
  _Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return fileSystem().fchmod(dir.get(), mode) == 0 ? 0 : errno;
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
    if (fileSystem().symlinkAt(std::string(target.data(), static_cast<size_t>(length)).c_str(),
                               AT_FDCWD, to.c_str()) != 0) {
      return errno;
    }
    created = true;
    (void)_setTimes(AT_FDCWD, to.c_str(), st, AT_SYMLINK_NOFOLLOW);  // best effort: a link's times
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return EOPNOTSUPP;  // devices, pipes and sockets are not copied

  if (fileSystem().mkdirAt(AT_FDCWD, to.c_str(), 0700) != 0) return errno;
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
  const int modeError = _setFolderMode(to, st.st_mode & 07777);
  if (modeError != 0) return modeError;
  return _setTimes(AT_FDCWD, to.c_str(), st, 0);
}

// _copyItem that removes what it made when it fails.
int _copyWhole(const std::string& from, const std::string& to) {
  bool created = false;
  const int error = _copyItem(from, to, created);
  if (error != 0 && created) (void)_removeTree(to);  // best effort: a half copy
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
// rename(2) through the seam.
int _rename(const std::string& from, const std::string& to, unsigned flags) {
  return fileSystem().renameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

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
    if (_rename(from, to, 0) == 0) return true;
    if (errno == EXDEV) {
      crossDevice = true;
      return false;
    }
    return _fail("replaceFile", errno);
  }

  // A directory on either side: exchange the two names in one step, then the
  // old item sits at `from` and is removed.
  if (_rename(from, to, RENAME_EXCHANGE) != 0) {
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
    if (_rename(to, aside, 0) != 0) return _fail("replaceFile", errno);
    if (_rename(from, to, 0) != 0) {
      const int moveError = errno;
      (void)_rename(aside, to, 0);  // best effort: the old item back at its name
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
  (void)fileSystem().ftruncate(::fileno(_stream), static_cast<off_t>(size));  // contract: unchecked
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
  if (fileSystem().mkdirAt(AT_FDCWD, path, 0777) == 0) return true;
  return _fail("createDirectory", errno);
}

bool makeSymLink(const std::string& target, const std::string& linkPath) {
  if (fileSystem().symlinkAt(target.c_str(), AT_FDCWD, linkPath.c_str()) == 0) return true;
  return _fail("createSymLink", errno);
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool move(const std::string& from, const std::string& to) {
  if (_rename(from, to, RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL && !_lexists(to)) {
    // A file system without the no-replace flag: the destination was free a
    // moment ago, a plain rename does.
    if (_rename(from, to, 0) == 0) return true;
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

void unlink(const char* path) {
  (void)fileSystem().unlinkAt(AT_FDCWD, path, 0);  // a leftover is harmless
}  // checked by the caller

bool writeWhole(const std::string& path, const char* bytes, size_t length) {
  // what fopen "w" could not open gives false without a report, as before
  if (existsDirectory(path)) return false;
  _Fd probe(_openForWriting(path + ".new", O_TRUNC | O_NOFOLLOW, 0666));
  if (probe.get() < 0) return false;
  (void)probe.close();  // only proved the folder takes the temporary
  const int error = writeFileDurably(path, std::string(bytes, length), 0666);
  return error == 0 || _fail("writeFile", error);
}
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
  return fileSystem().utimensAt(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool regularStreamSize(FILE* stream, uint64_t& size) {
  struct stat st;
  if (::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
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
    if (error != 0 && created) (void)_removeTree(copy);  // best effort: a half copy
    if (error != EEXIST || created) break;               // else the name was taken meanwhile
  }
  if (error != 0) return _fail("replaceFile", error);

  bool crossDevice = false;
  if (!_swap(copy, to, crossDevice)) {
    (void)_removeTree(copy);  // best effort: the copy that could not be placed
    return crossDevice ? _fail("replaceFile", EXDEV) : false;
  }
  // `from` is consumed; what cannot be removed of it is reported, but the
  // replace itself succeeded.
  error = _removeTree(from);
  if (error != 0) _fail("replaceFile", error);
  return true;
}

// ---------------------------------------------------------------------------
// Durable writes, listings and trees

namespace {

int _syncPath(const std::string& path, int flags) {
  _Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (fd.get() < 0) return errno;
  return fileSystem().fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

int writeFileDurably(const std::string& path, const std::string& bytes, uint32_t mode) {
  CDurableFile file;
  int error = file.create(AT_FDCWD, path, path + ".new", static_cast<mode_t>(mode), false);
  if (error == 0) error = file.write(bytes.data(), bytes.size());
  if (error == 0) error = file.commit();
  return error;
}

int writeNewPrivateFile(const std::string& path, const std::string& bytes) {
  _Fd fd(_openForWriting(path, O_EXCL | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno;
  int error = writeAllTo(fd.get(), bytes.data(), bytes.size());
  if (error == 0 && fileSystem().fsync(fd.get()) != 0) error = errno;
  if (fd.close() != 0 && error == 0) error = errno;
  if (error != 0) (void)fileSystem().unlinkAt(AT_FDCWD, path.c_str(), 0);  // nothing half-made
  return error;
}

int readFileWithLimit(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  _Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    out.append(buffer, static_cast<size_t>(got));
    if (out.size() > limit) return EFBIG;
  }
}

namespace {

// 0 for a regular file, else what readSmallFile answers for the type.
int _regularOnly(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Opens the regular file at `path` for reading into `fd`, its figures into
// `st`. What is no regular file is refused before it is opened (a device is
// never opened), and once more on the open descriptor (something swapped in
// meanwhile); a FIFO's open never waits for a writer.
int _openRegular(const std::string& path, _Fd& fd, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return errno;
  int error = _regularOnly(st);
  if (error != 0) return error;
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  return _regularOnly(st);
}

}  // namespace

uint64_t fileSize(const std::string& path) {
  _Fd fd(-1);
  struct stat st;
  if (_openRegular(path, fd, st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int readSmallFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  _Fd fd(-1);
  struct stat st;
  int error = _openRegular(path, fd, st);
  if (error != 0) return error;
  if (static_cast<uint64_t>(st.st_size) > limit) return EFBIG;
  // O_NONBLOCK stays set: a regular file's reads ignore it
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), &out[got], out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      out.clear();
      return error;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

int listNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  _Dir dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) return errno;
  names = _entries(dir.get());
  std::sort(names.begin(), names.end());
  return 0;
}

int makeDirectories(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && part.back() != '/' &&
        fileSystem().mkdirAt(AT_FDCWD, part.c_str(), 0777) != 0 && errno != EEXIST) {
      return errno;
    }
    if (end == std::string::npos) break;
  }
  if (path.empty()) return ENOENT;
  return existsDirectory(path) ? 0 : ENOTDIR;
}

int removeTree(const std::string& path) { return _removeTree(path); }

int unlinkFile(const std::string& path) {
  return fileSystem().unlinkAt(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

int fileSizeOf(const std::string& path, uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

bool existsEntry(const std::string& path) { return _lexists(path); }

uint64_t treeBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::vector<std::string> names;
  if (listNames(path, names) != 0) return 0;
  uint64_t total = 0;
  for (const std::string& name : names) total += treeBytes(path + "/" + name);
  return total;
}

int syncFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  return _syncPath(path, 0);
}

int syncFolder(const std::string& path) {
  std::vector<std::string> names;
  int error = listNames(path, names);
  if (error != 0) return error;
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    error = _syncPath(child, 0);
    if (error != 0) return error;
  }
  return _syncPath(path, O_DIRECTORY);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  return _rename(from, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int exchangePaths(const std::string& a, const std::string& b) {
  return _rename(a, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace _Util
