// The file reading of the install check: lstat, readlink and a read loop that
// hashes (POSIX).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Verify.h"
#include "util/Util_Sha256.h"

namespace Launcher {

namespace {

PathState _stateOf(const struct stat& st) {
  PathState state;
  // Only a regular file carries a size. Links, folders and other kinds keep size 0.
  if (S_ISREG(st.st_mode)) {
    state.kind = PathState::Kind::File;
    state.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    state.kind = PathState::Kind::Link;
  } else if (S_ISDIR(st.st_mode)) {
    state.kind = PathState::Kind::Directory;
  } else {
    state.kind = PathState::Kind::Other;
  }
  return state;
}

}  // namespace

PathState statPath(const std::string& path) {
  struct stat st;
  // Any lstat failure, not only a missing entry, reads as Missing.
  if (::lstat(path.c_str(), &st) != 0) return PathState();
  return _stateOf(st);
}

CInstallFolder::CInstallFolder(const std::string& path)
    : _fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

CInstallFolder::~CInstallFolder() {
  if (_fd >= 0) ::close(_fd);
}

bool CInstallFolder::openBeneath(const CInstallFolder& parent, const std::string& relative) {
  // The held descriptor is closed before the new one is opened. On failure the object holds none.
  if (_fd >= 0) ::close(_fd);
  _fd = ::openat(parent._fd, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return _fd >= 0;
}

PathState CInstallFolder::stat(const char* relative) const {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW gives the same verdict as statPath's lstat: a link is reported as Link,
  // not as its target.
  if (::fstatat(_fd, relative, &st, AT_SYMLINK_NOFOLLOW) != 0) return PathState();
  return _stateOf(st);
}

bool hashFile(const std::string& path, std::vector<unsigned char>& buffer, std::string& hex) {
  // O_NOFOLLOW: a link put where a file was is no file of the package
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
  // The buffer is allocated once, at 1 MiB, and then reused by later calls on the same thread.
  if (buffer.empty()) buffer.resize(1 << 20);
  _Util::CSha256 hasher;
  bool ok = hasher.ok();
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried. A return of 0 ends the file successfully, and a negative one
    // fails the hash.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    hasher.update(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  if (ok) hex = _Util::toHex(hasher.finish());
  return ok;
}

bool readLinkAt(const std::string& path, std::string& target) {
  char text[4096];
  const ssize_t size = ::readlink(path.c_str(), text, sizeof(text));
  // A result that fills the whole buffer may be cut short, so it is refused rather than returned
  // as a shorter target.
  if (size < 0 || static_cast<size_t>(size) >= sizeof(text)) return false;
  target.assign(text, static_cast<size_t>(size));
  return true;
}

}  // namespace Launcher
