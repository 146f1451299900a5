/*
 * Wraps the real file system so that tests can make chosen calls fail. Each override first runs
 * its checks and returns -1 with errno set, without touching the real file system, as soon as one
 * trips: the counted nth-call failure, a failure pinned on an entry name, a rename across the
 * simulated volume, or the disk budget. Otherwise it forwards to FileSystem. Per-kind counters and
 * triggers are atomics; name and volume settings share _nameMutex, and the budget has
 * _budgetMutex. Because the counted check always runs first, every call is counted, including
 * calls that a later check fails.
 */
#include "FaultyFileSystem.h"

#include <cstring>

namespace ZibTest {

// Gives a printable name for a kind of operation; Count, or any value outside the enum, gives "?".
const char* fsOpName(FsOp op) {
  switch (op) {
    case FsOp::Open:
      return "open";
    case FsOp::Write:
      return "write";
    case FsOp::Truncate:
      return "truncate";
    case FsOp::Sync:
      return "sync";
    case FsOp::Rename:
      return "rename";
    case FsOp::Mkdir:
      return "mkdir";
    case FsOp::Unlink:
      return "unlink";
    case FsOp::Symlink:
      return "symlink";
    case FsOp::Attr:
      return "attr";
    case FsOp::Count:
      break;
  }
  return "?";
}

// n is counted from now, not from the first call ever: after 3 opens, failNth(Open, 2) stores 5,
// so the second open from now fails. 0 stores 0, which _shouldFail reads as disarmed.
void FaultyFileSystem::failNth(FsOp op, uint64_t n, int err) {
  const auto i = static_cast<size_t>(op);
  _failErr[i] = err;
  _failAt[i] = n == 0 ? 0 : _calls[i].load() + n;
  // Cleared so that an earlier failFrom on this kind does not keep failing every call past the new
  // trigger.
  _failAfter[i] = false;
}

void FaultyFileSystem::failFrom(FsOp op, uint64_t n, int err) {
  failNth(op, n, err);
  // Only an armed trigger fails later calls; failFrom(op, 0) disarms just as failNth does.
  _failAfter[static_cast<size_t>(op)] = n != 0;
}

// Replaces any remaining budget instead of adding to it.
void FaultyFileSystem::setDiskBudget(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(_budgetMutex);
  _budgeted = true;
  _budget = bytes;
}

void FaultyFileSystem::failName(FsOp op, const std::string& name, int err) {
  std::lock_guard<std::mutex> lock(_nameMutex);
  // Each kind keeps one pinned name; a later call replaces it, and an empty name is what
  // _nameFails reads as disarmed.
  _failName[static_cast<size_t>(op)] = name;
  _failNameErr[static_cast<size_t>(op)] = err;
}

void FaultyFileSystem::setOtherVolume(const std::string& folder) {
  std::lock_guard<std::mutex> lock(_nameMutex);
  _otherVolume = folder;
  while (!_otherVolume.empty() && _otherVolume.back() == '/') _otherVolume.pop_back();
}

namespace {

std::string _lastComponent(const char* path) {
  // A null path counts as "". Trailing slashes go but one character is kept, so "a/b/" gives "b",
  // "name" gives "name" and "/" gives "".
  std::string text = path != nullptr ? path : "";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Whether the absolute `path` lies inside `folder` (the folder itself too).
bool _inside(const char* path, const std::string& folder) {
  if (path == nullptr || std::strncmp(path, folder.c_str(), folder.size()) != 0) return false;
  // Read only after the whole folder matched as a prefix. The next character must end the path or
  // start a component, so "/data/vol" does not contain "/data/volume".
  const char next = path[folder.size()];
  return next == '\0' || next == '/';
}

}  // namespace

bool FaultyFileSystem::_nameFails(FsOp op, const char* path) {
  std::lock_guard<std::mutex> lock(_nameMutex);
  const size_t i = static_cast<size_t>(op);
  // Only the last component is compared, so a pinned name fails in every folder.
  if (_failName[i].empty() || _lastComponent(path) != _failName[i]) return false;
  _fired = true;
  errno = _failNameErr[i];
  return true;
}

bool FaultyFileSystem::_crossesVolume(int fromDirFd, const char* from, int toDirFd,
                                      const char* to) {
  std::lock_guard<std::mutex> lock(_nameMutex);
  // Only paths relative to the working directory are judged. They are compared as text, so only an
  // absolute path can be recognised as inside the folder.
  if (_otherVolume.empty() || fromDirFd != AT_FDCWD || toDirFd != AT_FDCWD) return false;
  // Both inside or both outside count as one volume: with folder "/v", "/v/a" to "/w/a" fails,
  // while "/v/a" to "/v/b" passes.
  if (_inside(from, _otherVolume) == _inside(to, _otherVolume)) return false;
  errno = EXDEV;
  return true;
}

uint64_t FaultyFileSystem::calls(FsOp op) const { return _calls[static_cast<size_t>(op)].load(); }

bool FaultyFileSystem::_shouldFail(FsOp op) {
  const auto i = static_cast<size_t>(op);
  // Incremented before any test, so calls() counts failed calls too.
  const uint64_t call = ++_calls[i];
  const uint64_t at = _failAt[i].load();
  // 0 means disarmed. With a trigger of 5, call 5 fails and call 6 passes, unless failFrom set
  // _failAfter; in that case calls 5, 6, 7 and on all fail.
  if (at == 0 || call < at || (call > at && !_failAfter[i].load())) return false;
  _fired = true;
  errno = _failErr[i].load();
  return true;
}

bool FaultyFileSystem::_spendBudget(size_t bytes) {
  std::lock_guard<std::mutex> lock(_budgetMutex);
  if (!_budgeted) return true;
  // A write that does not fit writes nothing and empties the budget. With 100 left, a 60-byte
  // write leaves 40, a 50-byte write fails and leaves 0, and every later write of one byte or more
  // fails. Zero-byte writes still pass.
  if (bytes > _budget) {
    _budget = 0;
    _fired = true;
    errno = ENOSPC;
    return false;
  }
  _budget -= bytes;
  return true;
}

int FaultyFileSystem::openAt(int dirFd, const char* path, int flags, mode_t mode) {
  if (_shouldFail(FsOp::Open) || _nameFails(FsOp::Open, path)) return -1;
  return FileSystem::openAt(dirFd, path, flags, mode);
}

ssize_t FaultyFileSystem::write(int fd, const void* data, size_t size) {
  // The budget is spent only when the counted check passed. It is taken before the real write, so
  // a real write that fails or writes less still used the full size.
  if (_shouldFail(FsOp::Write) || !_spendBudget(size)) return -1;
  return FileSystem::write(fd, data, size);
}

ssize_t FaultyFileSystem::pwrite(int fd, const void* data, size_t size, off_t offset) {
  // pwrite shares the Write counter and the budget with write.
  if (_shouldFail(FsOp::Write) || !_spendBudget(size)) return -1;
  return FileSystem::pwrite(fd, data, size, offset);
}

int FaultyFileSystem::ftruncate(int fd, off_t size) {
  if (_shouldFail(FsOp::Truncate)) return -1;
  return FileSystem::ftruncate(fd, size);
}

int FaultyFileSystem::fallocate(int fd, off_t offset, off_t size) {
  // Counted as Truncate, yet it reserves `size` bytes of the budget, as a write of that size
  // would.
  if (_shouldFail(FsOp::Truncate) || !_spendBudget(static_cast<size_t>(size))) return -1;
  return FileSystem::fallocate(fd, offset, size);
}

int FaultyFileSystem::fsync(int fd) {
  // fsync, fdatasync and syncfs share one Sync counter, so an nth Sync failure can fall on any of
  // them.
  if (_shouldFail(FsOp::Sync)) return -1;
  return FileSystem::fsync(fd);
}

int FaultyFileSystem::fdatasync(int fd) {
  if (_shouldFail(FsOp::Sync)) return -1;
  return FileSystem::fdatasync(fd);
}

int FaultyFileSystem::syncfs(int fd) {
  if (_shouldFail(FsOp::Sync)) return -1;
  return FileSystem::syncfs(fd);
}

int FaultyFileSystem::renameAt(int fromDirFd, const char* from, int toDirFd, const char* to,
                               unsigned flags) {
  // A name pinned for Rename fails when it matches either the source or the target.
  if (_shouldFail(FsOp::Rename) || _nameFails(FsOp::Rename, from) ||
      _nameFails(FsOp::Rename, to) || _crossesVolume(fromDirFd, from, toDirFd, to)) {
    return -1;
  }
  return FileSystem::renameAt(fromDirFd, from, toDirFd, to, flags);
}

int FaultyFileSystem::mkdirAt(int dirFd, const char* path, mode_t mode) {
  if (_shouldFail(FsOp::Mkdir) || _nameFails(FsOp::Mkdir, path)) return -1;
  return FileSystem::mkdirAt(dirFd, path, mode);
}

int FaultyFileSystem::unlinkAt(int dirFd, const char* path, int flags) {
  if (_shouldFail(FsOp::Unlink) || _nameFails(FsOp::Unlink, path)) return -1;
  return FileSystem::unlinkAt(dirFd, path, flags);
}

int FaultyFileSystem::symlinkAt(const char* target, int dirFd, const char* path) {
  if (_shouldFail(FsOp::Symlink) || _nameFails(FsOp::Symlink, path)) return -1;
  return FileSystem::symlinkAt(target, dirFd, path);
}

int FaultyFileSystem::fchmod(int fd, mode_t mode) {
  // fchmod, fchmodAt and utimensAt share the Attr counter, and none of them checks pinned names.
  if (_shouldFail(FsOp::Attr)) return -1;
  return FileSystem::fchmod(fd, mode);
}

int FaultyFileSystem::fchmodAt(int dirFd, const char* path, mode_t mode, int flags) {
  if (_shouldFail(FsOp::Attr)) return -1;
  return FileSystem::fchmodAt(dirFd, path, mode, flags);
}

int FaultyFileSystem::utimensAt(int dirFd, const char* path, const struct timespec times[2],
                                int flags) {
  if (_shouldFail(FsOp::Attr)) return -1;
  return FileSystem::utimensAt(dirFd, path, times, flags);
}

}  // namespace ZibTest
