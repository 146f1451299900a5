// Writing one file into an open folder on POSIX descriptors; every writing
// call goes through the file-system seam.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "EntryFileWriter.h"
#include "util/DurableFile.h"
#include "util/FileSystem.h"
#include "util/SafePath.h"

namespace Launcher {

namespace {

// Temporary names "<leaf>.tmp00" to "<leaf>.tmp99", as the other writers of
// the install folder name theirs.
constexpr int kTemporaryNames = 100;

void _closeKeepingErrno(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

// ---- OpenFolder

OpenFolder::~OpenFolder() { _closeKeepingErrno(_fd); }

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : _fd(other._fd), _error(other._error) {
  other._fd = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    _closeKeepingErrno(_fd);
    _fd = other._fd;
    _error = other._error;
    other._fd = -1;
  }
  return *this;
}

OpenFolder OpenFolder::openRoot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return OpenFolder(fd, fd >= 0 ? 0 : errno);
}

OpenFolder OpenFolder::openBeneath(const std::vector<std::string>& components, bool create,
                                   size_t* created) const {
  if (created != nullptr) *created = 0;
  if (_fd < 0) return OpenFolder(-1, EBADF);
  int current = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return OpenFolder(-1, errno);
  for (const std::string& name : components) {
    int next = _Util::openRealChildFolder(current, name.c_str());
    if (next < 0 && errno == ENOENT && create) {
      if (_Util::fileSystem().mkdirAt(current, name.c_str(), 0777) == 0) {
        if (created != nullptr) ++*created;
      } else if (errno != EEXIST) {
        const int err = errno;
        _closeKeepingErrno(current);
        return OpenFolder(-1, err);
      }
      next = _Util::openRealChildFolder(current, name.c_str());
    } else if (created != nullptr) {
      *created = 0;  // only a run of made folders at the end counts
    }
    const int err = errno;
    _closeKeepingErrno(current);
    if (next < 0) return OpenFolder(-1, err);
    current = next;
  }
  return OpenFolder(current, 0);
}

bool OpenFolder::syncFileSystem() {
  if (_Util::fileSystem().syncfs(_fd) == 0) return true;
  _error = errno;
  return false;
}

bool OpenFolder::removeEmptyFolder(const std::string& name) {
  if (_Util::fileSystem().unlinkAt(_fd, name.c_str(), AT_REMOVEDIR) == 0) return true;
  _error = errno;
  return false;
}

bool OpenFolder::removeFile(const std::string& name) {
  if (_Util::fileSystem().unlinkAt(_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  _error = errno;
  return false;
}

// ---- EntryFileWriter

RESULT_CODE EntryFileWriter::_fail(RESULT_CODE code) {
  _error = errno;
  return code;
}

RESULT_CODE EntryFileWriter::open(int folderFd, const std::string& leaf) {
  discard();
  _appended = 0;
  _handedBack = 0;
  _folderFd = folderFd;
  _leaf = leaf;
  _error = 0;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  _Util::FileSystem& fs = _Util::fileSystem();
  // creates `name` when it is free; false with errno set otherwise
  auto create = [&](const std::string& name, bool direct) {
    _fd = fs.openAt(folderFd, name.c_str(), flags, 0666);
    if (_fd < 0) return false;
    _name = name;
    _direct = direct;
    _pending = true;
    return true;
  };
  if (create(leaf, true)) return SUCCESS;
  if (errno != EEXIST) return _fail(FAIL_TO_OPEN_FILE);
  struct stat st;
  if (::fstatat(folderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    _error = EISDIR;
    return FAIL_TO_REMOVE_DIRECTORY;
  }
  for (int i = 0; i < kTemporaryNames; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof(suffix), ".tmp%02d", i);
    const std::string name = leaf + suffix;
    if (create(name, false)) return SUCCESS;
    if (errno != EEXIST) return _fail(FAIL_TO_OPEN_FILE);
  }
  _error = EEXIST;
  return FAIL_TO_PREPARE_TMP_FILE;
}

RESULT_CODE EntryFileWriter::write(const char* data, size_t size) {
  const int error = _Util::writeAllTo(_fd, data, size);
  if (error != 0) {
    errno = error;
    return _fail(FAIL_TO_WRITE_FILE);
  }
  _appended += size;
  if (_appended - _handedBack >= kWritebackBytes) {
    // a hint, not a write: starts write-back of what is written so far and
    // returns at once; the durable point is the caller's sync
    (void)::sync_file_range(_fd, static_cast<off_t>(_handedBack),
                            static_cast<off_t>(_appended - _handedBack), SYNC_FILE_RANGE_WRITE);
    _handedBack = _appended;
  }
  return SUCCESS;
}

RESULT_CODE EntryFileWriter::writeAt(uint64_t offset, const char* data, size_t size) {
  const int error = _Util::writeAllAt(_fd, data, size, offset);
  if (error == 0) return SUCCESS;
  errno = error;
  return _fail(FAIL_TO_WRITE_FILE);
}

RESULT_CODE EntryFileWriter::reserve(uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return SUCCESS;
  if (_Util::fileSystem().fallocate(_fd, 0, static_cast<off_t>(size)) == 0) return SUCCESS;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return SUCCESS;
  return _fail(FAIL_TO_WRITE_FILE);
}

void EntryFileWriter::startWriteback(uint64_t offset, uint64_t size) {
  // a hint, not a write (see write())
  (void)::sync_file_range(_fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
}

RESULT_CODE EntryFileWriter::commit(uint32_t mode, int64_t seconds) {
  _Util::FileSystem& fs = _Util::fileSystem();
  // Mode and time are what the archive says; a failure to apply them leaves
  // the created ones, as a file copied by hand would have.
  if (mode != 0) (void)fs.fchmod(_fd, static_cast<mode_t>(mode));
  const struct timespec times[2] = {_Util::timespecOfSeconds(seconds),
                                    _Util::timespecOfSeconds(seconds)};
  // glibc's utimensat refuses a null path (EINVAL) before the kernel sees it;
  // the descriptor's own call does the same thing then.
  if (fs.utimensAt(_fd, nullptr, times, 0) != 0 && errno == EINVAL) (void)::futimens(_fd, times);
  const int fd = _fd;
  _fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return _fail(FAIL_TO_WRITE_FILE);
  if (!_direct && fs.renameAt(_folderFd, _name.c_str(), _folderFd, _leaf.c_str(), 0) != 0)
    return _fail(FAIL_TO_RENAME_DST);
  _pending = false;
  return SUCCESS;
}

void EntryFileWriter::discard() {
  if (_fd >= 0) {
    _closeKeepingErrno(_fd);
    _fd = -1;
  }
  if (_pending) {
    const int saved = errno;
    // (void): a file that cannot be removed stays as a stray, the failure
    // that brought us here is what the caller reports
    (void)_Util::fileSystem().unlinkAt(_folderFd, _name.c_str(), 0);
    errno = saved;
    _pending = false;
  }
}

}  // namespace Launcher
