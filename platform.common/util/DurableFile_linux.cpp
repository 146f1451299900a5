/*
 * Puts a file in place on Linux. create() opens a temporary beside the final name, write() and
 * writeAt() fill it through one retry loop, and commit() flushes it, renames it over the final
 * name and flushes the folder. Opening the folder and every close bypass fileSystem(). _discard()
 * is the single cleanup for destruction, recreation and failed commits.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "DurableFile.h"
#include "FileSystem.h"

namespace _Util {

namespace {

// The folder part of `name`: "" for a bare name, "/" for a name in the root.
std::string _folderPart(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  // For "/x" the slash sits at 0, and substr would give "", which _flushFolder reads as the
  // current folder; so the root is spelled out.
  return slash == 0 ? std::string("/") : name.substr(0, slash);
}

}  // namespace

CDurableFile::~CDurableFile() { _discard(); }

void CDurableFile::_discard() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  // After a commit the temporary name is cleared, so the file now at the final name is never
  // unlinked here.
  if (!_committed && !_temporary.empty()) {
    (void)fileSystem().unlinkAt(_dirFd, _temporary.c_str(), 0);  // best effort: nothing half-made
  }
  _temporary.clear();
}

int CDurableFile::create(int dirFd, const std::string& name, const std::string& temporaryName,
                         mode_t mode, bool exclusive) {
  // An earlier temporary is dropped first, so one object holds at most one file.
  _discard();
  _committed = false;
  _failed = Step::None;
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = fileSystem().openAt(dirFd, temporaryName.c_str(), flags, mode);
  if (fd < 0) return errno;
  _dirFd = dirFd;
  _fd = fd;
  _name = name;
  _temporary = temporaryName;
  return 0;
}

namespace {

// Hands `size` bytes to `put` (one write or pwrite of the rest at an offset
// into the data) until all are written.
template <typename Put>
int _writeAll(const void* data, size_t size, Put put) {
  const char* bytes = static_cast<const char*>(data);
  uint64_t done = 0;
  while (size > 0) {
    const ssize_t wrote = put(bytes, size, done);
    // An interrupted write restarts with the same arguments.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    // A write that accepts nothing would loop forever, so it ends as EIO.
    if (wrote == 0) return EIO;
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
    // `done` moves the pwrite offset. For 10 bytes at 100 written as 4 then 6, the second call
    // writes at 104.
    done += static_cast<uint64_t>(wrote);
  }
  return 0;
}

}  // namespace

int writeAllTo(int fd, const void* data, size_t size) {
  return _writeAll(data, size, [fd](const char* bytes, size_t rest, uint64_t) {
    return fileSystem().write(fd, bytes, rest);
  });
}

int writeAllAt(int fd, const void* data, size_t size, uint64_t offset) {
  return _writeAll(data, size, [fd, offset](const char* bytes, size_t rest, uint64_t done) {
    return fileSystem().pwrite(fd, bytes, rest, static_cast<off_t>(offset + done));
  });
}

int CDurableFile::write(const void* data, size_t size) { return writeAllTo(_fd, data, size); }

int CDurableFile::writeAt(const void* data, size_t size, uint64_t offset) {
  return writeAllAt(_fd, data, size, offset);
}

int CDurableFile::_flushFolder() {
  const std::string folder = _folderPart(_name);
  // A bare name lives in dirFd itself, so that descriptor is flushed directly. AT_FDCWD is no real
  // descriptor, so "." is opened instead.
  if (folder.empty() && _dirFd != AT_FDCWD) {
    return fileSystem().fsync(_dirFd) == 0 ? 0 : errno;
  }
  const int fd =
      ::openat(_dirFd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fileSystem().fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int CDurableFile::commit(bool keepOpen) {
  if (_fd < 0) return EBADF;
  int error = fileSystem().fsync(_fd) == 0 ? 0 : errno;
  if (error == 0 && !keepOpen) {
    const int fd = _fd;
    // _fd is cleared before close, so _discard() will not close it a second time.
    _fd = -1;
    if (::close(fd) != 0) error = errno;
  }
  if (error != 0) {
    _failed = Step::FlushFile;
    _discard();
    return error;
  }
  if (fileSystem().renameAt(_dirFd, _temporary.c_str(), _dirFd, _name.c_str(), 0) != 0) {
    error = errno;
    _failed = Step::Rename;
    _discard();
    return error;
  }
  // Marking the commit stops _discard() from unlinking; a folder flush failure still leaves the
  // new file in place.
  _committed = true;
  _temporary.clear();
  // the rename itself must reach the disk before anything relies on it
  error = _flushFolder();
  if (error != 0) _failed = Step::FlushFolder;
  return error;
}

int CDurableFile::release() {
  const int fd = _fd;
  // The destructor no longer closes what the caller now owns.
  _fd = -1;
  return fd;
}

}  // namespace _Util
