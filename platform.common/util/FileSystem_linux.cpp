/*
 * Implements the file-system seam on Linux. Each virtual call forwards to the system call of the
 * same name. fileSystem() returns the object a ScopedFileSystem installed, or else a
 * function-local real instance. Opening, writing, truncating and allocating are repeated while a
 * signal interrupts them; the other calls return their result and errno untouched. The installed
 * pointer is one atomic shared by all threads: a scope swaps it in when built and restores its
 * predecessor when destroyed, so scopes must end in the reverse order of their creation.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "FileSystem.h"

namespace _Util {

namespace {

// A function-local static is built on first use, so it exists whenever fileSystem() is called,
// whatever the order of static initialization.
FileSystem& _realFileSystem() {
  static FileSystem real;
  return real;
}

// Null means no replacement is installed.
std::atomic<FileSystem*> s_installed{nullptr};

// Calls interrupted by a signal are repeated: callers see only real failures.
template <typename Call>
auto _retryOnInterrupt(Call call) {
  // Only -1 with EINTR loops; any other result, a short write included, goes back to the caller as
  // it is.
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

int FileSystem::openAt(int dirFd, const char* path, int flags, mode_t mode) {
  // O_CLOEXEC is always added, so no descriptor opened here survives into a program this process
  // executes.
  return _retryOnInterrupt([&] { return ::openat(dirFd, path, flags | O_CLOEXEC, mode); });
}

ssize_t FileSystem::write(int fd, const void* data, size_t size) {
  return _retryOnInterrupt([&] { return ::write(fd, data, size); });
}

ssize_t FileSystem::pwrite(int fd, const void* data, size_t size, off_t offset) {
  return _retryOnInterrupt([&] { return ::pwrite(fd, data, size, offset); });
}

int FileSystem::ftruncate(int fd, off_t size) {
  return _retryOnInterrupt([&] { return ::ftruncate(fd, size); });
}

int FileSystem::fallocate(int fd, off_t offset, off_t size) {
  // Mode 0 reserves the range and grows the file size when the range passes the current end.
  return _retryOnInterrupt([&] { return ::fallocate(fd, 0, offset, size); });
}

int FileSystem::fsync(int fd) { return ::fsync(fd); }

int FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }

int FileSystem::syncfs(int fd) { return ::syncfs(fd); }

int FileSystem::renameAt(int fromDirFd, const char* from, int toDirFd, const char* to,
                         unsigned flags) {
  // The flags pass straight through, so RENAME_NOREPLACE fails with EEXIST when `to` already
  // exists.
  return ::renameat2(fromDirFd, from, toDirFd, to, flags);
}

int FileSystem::mkdirAt(int dirFd, const char* path, mode_t mode) {
  return ::mkdirat(dirFd, path, mode);
}

int FileSystem::unlinkAt(int dirFd, const char* path, int flags) {
  return ::unlinkat(dirFd, path, flags);
}

int FileSystem::symlinkAt(const char* target, int dirFd, const char* path) {
  return ::symlinkat(target, dirFd, path);
}

int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FileSystem::fchmodAt(int dirFd, const char* path, mode_t mode, int flags) {
  return ::fchmodat(dirFd, path, mode, flags);
}

int FileSystem::utimensAt(int dirFd, const char* path, const struct timespec times[2], int flags) {
  // glibc refuses a null path (EINVAL) although the kernel takes it as futimens
  if (path == nullptr) return ::futimens(dirFd, times);
  return ::utimensat(dirFd, path, times, flags);
}

FileSystem& fileSystem() {
  // The acquire load pairs with the scopes' release operations, so a thread that sees the
  // replacement also sees its fully built contents.
  FileSystem* installed = s_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : _realFileSystem();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : _previous(s_installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { s_installed.store(_previous, std::memory_order_release); }

}  // namespace _Util
