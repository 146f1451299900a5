#pragma once
// A file system that fails on request, wrapping the real one (installed with
// _Util::ScopedFileSystem). Each kind of operation is counted from 1 across
// all threads; failNth(kind, n, err) makes the nth call of that kind fail with
// `err` and do nothing. A byte budget makes writes fail with ENOSPC once it is
// spent, as a full disk does (a write that does not fit writes nothing).
// failName() pins a failure on an entry name (an immutable file, a folder
// that refuses a new name) and setOtherVolume() makes a folder behave as a
// second file system, so tests need neither root nor mounts.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "FileSystem.h"

namespace ZibTest {

enum class FsOp { Open, Write, Truncate, Sync, Rename, Mkdir, Unlink, Symlink, Attr, Count };

const char* fsOpName(FsOp op);

class FaultyFileSystem : public _Util::FileSystem {
 public:
  // The nth (from 1) call of `op` fails with `err`; 0 disarms.
  void failNth(FsOp op, uint64_t n, int err = EIO);
  // As failNth, and every later call of `op` fails as well.
  void failFrom(FsOp op, uint64_t n, int err = EIO);
  // From now on writes fail with ENOSPC after `bytes` more bytes.
  void setDiskBudget(uint64_t bytes);
  // Every call of `op` on an entry whose last path component is `name` fails
  // with `err` (a rename when either side matches); an empty name disarms.
  void failName(FsOp op, const std::string& name, int err = EPERM);
  // A rename between a path inside the absolute `folder` and one outside it
  // fails with EXDEV, as between two file systems; "" ends it.
  void setOtherVolume(const std::string& folder);
  // Calls of `op` so far (failed ones included).
  uint64_t calls(FsOp op) const;
  // Whether an armed failure has fired.
  bool fired() const { return _fired.load(); }

  int openAt(int dirFd, const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
  int ftruncate(int fd, off_t size) override;
  int fallocate(int fd, off_t offset, off_t size) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int syncfs(int fd) override;
  int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to,
               unsigned flags) override;
  int mkdirAt(int dirFd, const char* path, mode_t mode) override;
  int unlinkAt(int dirFd, const char* path, int flags) override;
  int symlinkAt(const char* target, int dirFd, const char* path) override;
  int fchmod(int fd, mode_t mode) override;
  int fchmodAt(int dirFd, const char* path, mode_t mode, int flags) override;
  int utimensAt(int dirFd, const char* path, const struct timespec times[2], int flags) override;

 private:
  // Counts the call; true (errno set) when it must fail.
  bool _shouldFail(FsOp op);
  // True (errno set) when `path` is the entry failName() pinned for `op`.
  bool _nameFails(FsOp op, const char* path);
  // True (errno EXDEV) when the two paths lie on different simulated volumes.
  bool _crossesVolume(int fromDirFd, const char* from, int toDirFd, const char* to);
  // Takes `bytes` from the budget; false (errno ENOSPC) when they do not fit.
  bool _spendBudget(size_t bytes);

  std::array<std::atomic<uint64_t>, static_cast<size_t>(FsOp::Count)> _calls{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(FsOp::Count)> _failAt{};
  std::array<std::atomic<int>, static_cast<size_t>(FsOp::Count)> _failErr{};
  std::array<std::atomic<bool>, static_cast<size_t>(FsOp::Count)> _failAfter{};
  std::atomic<bool> _fired{false};
  std::mutex _nameMutex;
  std::array<std::string, static_cast<size_t>(FsOp::Count)> _failName{};
  std::array<int, static_cast<size_t>(FsOp::Count)> _failNameErr{};
  std::string _otherVolume;
  std::mutex _budgetMutex;
  bool _budgeted = false;
  uint64_t _budget = 0;
};

}  // namespace ZibTest
