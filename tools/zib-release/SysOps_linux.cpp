/*
 * Implements the SysOps operations on Linux with POSIX calls and renameat2. Every failing
 * operation goes through _fail, which formats "<what> '<path>': <system reason>" and returns false
 * so callers can return its result directly. Writes either go through a flushed temporary file
 * that is renamed into place, or create a new file that must not exist yet. Tree work (removeTree,
 * treeBytes) uses lstat-style lookups, so links are handled as links and their targets are left
 * alone.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "SysOps.h"

namespace ZibRelease {
namespace SysOps {
namespace {

// Takes err as a parameter because callers often save errno before a close that may change it.
bool _fail(const std::string& what, const std::string& path, int err, std::string* error) {
  *error = what + " '" + path + "': " + strerror(err);
  return false;
}

// Removes what `dirFd` holds under `name`; `path` names it in messages.
bool _removeAt(int dirFd, const std::string& name, const std::string& path, std::string* error) {
  // AT_SYMLINK_NOFOLLOW makes a link to a folder be removed as a link, leaving its target
  // untouched. A name that has already vanished counts as removed.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? true : _fail("cannot read", path, errno, error);
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail rather than descend if the name has become a link since the
    // stat.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return _fail("cannot open folder", path, errno, error);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return _fail("cannot read folder", path, errno, error);
    }
    // All names are read before any is removed, so deleting entries cannot disturb the directory
    // listing being read.
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
      std::string n = d->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    bool ok = true;
    for (const std::string& n : names)
      if (!(ok = _removeAt(::dirfd(dir), n, path + "/" + n, error))) break;
    ::closedir(dir);
    if (!ok) return false;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return _fail("cannot remove folder", path, errno, error);
    return true;
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
    return _fail("cannot remove", path, errno, error);
  return true;
}

}  // namespace

// Creates each prefix ending before a slash: "a/b/c" tries "a", "a/b", then "a/b/c". The search
// starts after position 0, so a leading "/" is not a part, and doubled slashes give parts ending
// in '/', which are skipped.
bool makeDirs(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return _fail("cannot create folder", part, errno, error);
  }
  // EEXIST is accepted for every part, so this check catches a non-folder already sitting at the
  // final path.
  if (!isDirectory(path)) return _fail("cannot create folder", path, ENOTDIR, error);
  return true;
}

bool removeTree(const std::string& path, std::string* error) {
  return _removeAt(AT_FDCWD, path, path, error);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to, std::string* error) {
  // RENAME_NOREPLACE makes the existence check and the move one step, so an existing target is
  // never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return _fail("cannot move '" + from + "' to", to, errno, error);
  return true;
}

bool exchange(const std::string& a, const std::string& b, std::string* error) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return _fail("cannot swap '" + a + "' with", b, errno, error);
  return true;
}

bool syncFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return _fail("cannot open", path, errno, error);
  const bool ok = ::fsync(fd) == 0;
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  return ok ? true : _fail("cannot flush", path, err, error);
}

bool fileSize(const std::string& path, uint64_t* size, std::string* error) {
  struct stat st;
  // stat follows links, so a link reports its target's size.
  if (::stat(path.c_str(), &st) != 0) return _fail("cannot read", path, errno, error);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The limit is checked after each chunk of up to 16384 bytes. A file of exactly limit bytes is
// accepted, and a larger one fails as soon as a chunk pushes the total past the limit. Interrupted
// reads are retried.
bool readFile(const std::string& path, size_t limit, std::string* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return _fail("cannot open", path, errno, error);
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return _fail("cannot read", path, err, error);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) {
      ::close(fd);
      *error = "'" + path + "' is larger than expected";
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& text, std::string* error) {
  // The random 12-character suffix together with O_EXCL keeps an existing file from being reused
  // as the temporary. On every failure below, the temporary is unlinked and the target is left as
  // it was.
  const std::string tmp = path + ".tmp-" + randomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return _fail("cannot create", tmp, errno, error);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return _fail("cannot write", tmp, err, error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return _fail("cannot flush", tmp, err, error);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return _fail("cannot move a new file to", path, err, error);
  }
  // the rename itself must reach the disk before anything that relies on it
  const size_t slash = path.rfind('/');
  // The folder keeps its trailing slash ("a/b.json" gives "a/"); a bare name uses ".". A failure
  // to open or flush the folder is not reported, because the file is already in place.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string* error) {
  // O_EXCL refuses an existing path and O_NOFOLLOW refuses a link there. If writing or flushing
  // fails, the file just created is unlinked.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return _fail("cannot create", path, errno, error);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int err = errno;
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return _fail("cannot write", path, err, error);
  }
  return true;
}

bool removeFile(const std::string& path, std::string* error) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return _fail("cannot remove", path, errno, error);
  return true;
}

std::string randomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    // Each call contributes one byte, written as two hex digits, for example 0x3a as "3a".
    const unsigned v = device() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

bool listFolder(const std::string& path, std::vector<std::string>* names, std::string* error) {
  names->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return _fail("cannot read folder", path, errno, error);
  while (struct dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(dir);
  // Sorted so callers get the same order on every run, whatever order readdir returns.
  std::sort(names->begin(), names->end());
  return true;
}

uint64_t treeBytes(const std::string& path) {
  struct stat st;
  // lstat makes links count 0 and never be followed. Unreadable or vanished entries add 0 rather
  // than failing.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::vector<std::string> names;
  std::string ignored;
  if (!listFolder(path, &names, &ignored)) return 0;
  uint64_t total = 0;
  for (const std::string& n : names) total += treeBytes(path + "/" + n);
  return total;
}

// Only regular files directly in the folder are flushed; subfolders are not descended. The folder
// itself is flushed last, after its files.
bool syncFolder(const std::string& path, std::string* error) {
  std::vector<std::string> names;
  if (!listFolder(path, &names, error)) return false;
  for (const std::string& n : names) {
    struct stat st;
    const std::string child = path + "/" + n;
    if (::lstat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !syncFile(child, error))
      return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return _fail("cannot open folder", path, errno, error);
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  return ok ? true : _fail("cannot flush folder", path, err, error);
}

bool runProgram(const std::vector<std::string>& argv, std::string* error) {
  std::vector<char*> args;
  // The pointers stay valid while argv lives; posix_spawnp's signature needs non-const char*.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected to /dev/null; standard error and the environment are
  // inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so rc is passed on.
  if (rc != 0) return _fail("cannot start", argv[0], rc, error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return _fail("cannot wait for", argv[0], errno, error);
  }
  // Anything but a normal exit with status 0 fails, and the message names the exit status or the
  // signal.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *error = "'" + argv[0] + "' failed (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           ")";
  return false;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace SysOps
}  // namespace ZibRelease
