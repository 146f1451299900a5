#pragma once
// The file-system seam: the writing operations the update engine and the
// patch library call, in one replaceable object. Production code calls
// `_Util::fileSystem().renameAt(...)` where it would call `::renameat`; tests
// install a wrapper that fails the Nth write, rename or sync, or reports a
// full disk, and drive the real code through its failure paths without root
// or special mounts.
//
// Every call behaves as the POSIX call of the same name: it returns what that
// call returns (-1 with errno set on failure). Reads, stats and directory
// listings are not part of the seam: failing them proves nothing about
// what a crash or a full disk leaves behind.
//
// Built on its own (the zibfs library) so the patch library carries it too;
// the shared library then holds its own instance, which its tests reach by
// linking the library's static core.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace _Util {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int openAt(int dirFd, const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
  virtual int ftruncate(int fd, off_t size);
  virtual int fallocate(int fd, off_t offset, off_t size);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  // Flushes the whole file system holding `fd`.
  virtual int syncfs(int fd);
  // renameat2: `flags` 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
  virtual int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to,
                       unsigned flags);
  virtual int mkdirAt(int dirFd, const char* path, mode_t mode);
  virtual int unlinkAt(int dirFd, const char* path, int flags);
  virtual int symlinkAt(const char* target, int dirFd, const char* path);
  virtual int fchmod(int fd, mode_t mode);
  // fchmodat: permission bits of `path` beneath `dirFd`.
  virtual int fchmodAt(int dirFd, const char* path, mode_t mode, int flags);
  // utimensat with a null `path` is futimens on `dirFd`.
  virtual int utimensAt(int dirFd, const char* path, const struct timespec times[2], int flags);
};

// The installed file system; the real one unless a test installed another.
// Safe from any thread.
FileSystem& fileSystem();

// Installs `replacement` for every thread until the returned scope ends; for
// tests, before the threads that use it start and after they stop. Scopes
// nest (the previous one is restored).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* _previous;
};

}  // namespace _Util
