#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "Commit.h"
#include "FileSystem.h"
#include "TreeFs.h"
#include "expapply.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace ExpApply {
namespace {

int _renameat2(int fromDir, const std::string& from, int toDir, const std::string& to,
               unsigned flags) {
  return _Util::fileSystem().renameAt(fromDir, from.c_str(), toDir, to.c_str(), flags);
}

// What stands at `name` in `dirFd`, links not followed.
struct SAt {
  bool exists = false;
  bool error = false;  // neither there nor surely absent
  struct stat st {};
};

SAt _at(int dirFd, const std::string& name) {
  SAt at;
  if (::fstatat(dirFd, name.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) == 0) {
    at.exists = true;
  } else if (errno != ENOENT) {
    at.error = true;
  }
  return at;
}

bool _isOld(const SAt& at, const SJournalOp& op) {
  return at.exists && static_cast<uint64_t>(at.st.st_dev) == op.dev &&
         static_cast<uint64_t>(at.st.st_ino) == op.ino;
}

// The folder of a walk is not there as a folder of the tree.
bool _gone(const SDirWalk& walk) {
  return walk.status == EWalk::Missing || walk.status == EWalk::Symlink;
}

// What a mode change is meant for.
enum class EModeOf { Folder, File };

// Whether the mode of `st` may be changed as `what`. A file with more than
// one name is refused: its other names may lie outside the tree (a hard link
// made into it), and they would change with it. Folders cannot be hard
// linked.
bool _mayChangeMode(const struct stat& st, EModeOf what) {
  if (what == EModeOf::Folder) return S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Sets the permission bits of `name` in `dirFd`, which must be `what`
// (_mayChangeMode(); never a link, never followed). The check and the change
// are made on one descriptor, so nothing put at the name meanwhile is
// changed. Returns 0, or -1 with errno set (EMLINK for a file with other
// names, EINVAL for anything else that may not be changed).
int _chmodAt(int dirFd, const std::string& name, uint32_t mode, EModeOf what) {
  CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // a folder or file its owner may not read cannot be opened for reading; a
  // path descriptor of it can, and its mode is set through that descriptor
  const bool pathOnly = !fd.valid() && errno == EACCES;
  if (pathOnly) fd = CFd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!_mayChangeMode(st, what)) {
    errno = S_ISREG(st.st_mode) && what == EModeOf::File ? EMLINK : EINVAL;
    return -1;
  }
  if (!pathOnly) return _Util::fileSystem().fchmod(fd.get(), mode);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (_Util::fileSystem().fchmodAt(AT_FDCWD, self.c_str(), mode, 0) == 0) return 0;
  if (errno != ENOENT) return -1;
  // without /proc only the name is left; what stands there was looked at
  // just now
  return _Util::fileSystem().fchmodAt(dirFd, name.c_str(), mode, 0);
}

int _failCode(EOpType type) {
  switch (type) {
    case EOpType::MoveAside:
      return EXAPATCH_DELETE_FAILED;
    case EOpType::MakeDir:
      return EXAPATCH_UNABLE_TO_CREATE_DIRECTORY;
    case EOpType::FileMode:
    case EOpType::DirMode:
      return EXAPATCH_SET_ATTRIB_FAILED;
    case EOpType::Replace:
    case EOpType::PutNew:
      break;
  }
  return EXAPATCH_RENAME_FAILED;
}

}  // namespace

void CCommit::_forgetFolders(const SJournalOp& op) {
  if (op.type == EOpType::MoveAside || op.type == EOpType::MakeDir)
    _dirs.forget(op.dir.empty() ? op.leaf : op.dir + "/" + op.leaf);
}

int CCommit::apply(size_t i, bool exchange) {
  const SJournalOp& op = _j.ops[i];
  _forgetFolders(op);
  SDirWalk at = _dirs.walkFolder(op.dir);
  if (at.status != EWalk::Ok) return _failCode(op.type);
  const int d = at.fd->get();
  SDirWalk tmpAt;
  const SJournalTmp* tmp = nullptr;
  if (op.type == EOpType::Replace || op.type == EOpType::PutNew) {
    tmp = &_j.tmps[op.tmp];
    tmpAt = _dirs.walkFolder(tmp->dir);
    if (tmpAt.status != EWalk::Ok) return EXAPATCH_RENAME_FAILED;
  }

  switch (op.type) {
    case EOpType::MoveAside:
      if (_renameat2(d, op.leaf, d, op.backup, RENAME_NOREPLACE) != 0)
        return codeForErrno(errno, EXAPATCH_DELETE_FAILED);
      break;
    case EOpType::MakeDir:
      if (_Util::fileSystem().mkdirAt(d, op.leaf.c_str(), 0700) != 0)
        return codeForErrno(errno, EXAPATCH_UNABLE_TO_CREATE_DIRECTORY);
      break;
    case EOpType::FileMode:
      // a file found with other names was given a copy instead; one that
      // gained a name since the check is refused, and the run is undone
      if (_chmodAt(d, op.leaf, op.newMode, EModeOf::File) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
      break;
    case EOpType::Replace: {
      const int td = tmpAt.fd->get();
      if (exchange) {
        // swap in one step; the temporary name then holds the old version
        if (_renameat2(td, tmp->name, d, op.leaf, RENAME_EXCHANGE) == 0) break;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
          return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
      }
      // no exchange on this file system: move the old one aside first
      if (_renameat2(d, op.leaf, d, op.backup, RENAME_NOREPLACE) != 0)
        return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
      _stepDone();
      if (_renameat2(td, tmp->name, d, op.leaf, RENAME_NOREPLACE) != 0)
        return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
      break;
    }
    case EOpType::PutNew:
      if (_renameat2(tmpAt.fd->get(), tmp->name, d, op.leaf, RENAME_NOREPLACE) != 0)
        return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
      break;
    case EOpType::DirMode:
      if (_chmodAt(d, op.leaf, op.newMode, EModeOf::Folder) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
      break;
  }
  _stepDone();
  return EXAPATCH_SUCCESS;
}

bool CCommit::undo() {
  bool ok = true;
  for (size_t k = _j.ops.size(); k-- > 0;) {
    if (_undo(_j.ops[k])) {
      _stepDone();
    } else {
      ok = false;
    }
  }
  return ok;
}

bool CCommit::_undo(const SJournalOp& op) {
  _forgetFolders(op);
  SDirWalk at = _dirs.walkFolder(op.dir);
  // a folder that is not there (or is a link again) holds nothing this
  // operation made: the commit never goes through links
  if (_gone(at)) return true;
  if (at.status != EWalk::Ok) return false;
  const int d = at.fd->get();
  const SAt leaf = _at(d, op.leaf);
  if (leaf.error) return false;

  switch (op.type) {
    case EOpType::MoveAside: {
      const SAt bak = _at(d, op.backup);
      if (bak.error) return false;
      if (!bak.exists) return true;  // never moved, or back already
      if (!_isOld(bak, op) || leaf.exists) return false;
      return _renameat2(d, op.backup, d, op.leaf, RENAME_NOREPLACE) == 0;
    }
    case EOpType::MakeDir:
      // the old thing here (if any) was never a folder
      if (!leaf.exists || !S_ISDIR(leaf.st.st_mode)) return true;
      return _Util::fileSystem().unlinkAt(d, op.leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    case EOpType::FileMode:
      if (!_isOld(leaf, op) || !S_ISREG(leaf.st.st_mode)) return true;
      if ((leaf.st.st_mode & 07777) == op.oldMode) return true;
      // a name made for the file after the change (perhaps outside the tree)
      // would change with it: the file keeps the new mode, which the next
      // run takes for that entry's new version
      if (leaf.st.st_nlink > 1) return true;
      return _chmodAt(d, op.leaf, op.oldMode, EModeOf::File) == 0;
    case EOpType::DirMode: {
      if (!leaf.exists || !S_ISDIR(leaf.st.st_mode)) return true;
      // a folder new in this version only has to stay open until it goes
      uint32_t mode = op.ino != 0 ? op.oldMode : 0700;
      if (op.ino != 0 && !_isOld(leaf, op)) return true;
      return _chmodAt(d, op.leaf, mode, EModeOf::Folder) == 0;
    }
    case EOpType::Replace:
    case EOpType::PutNew:
      break;
  }

  const SJournalTmp& tmp = _j.tmps[op.tmp];
  SDirWalk tmpAt = _dirs.walkFolder(tmp.dir);
  if (tmpAt.status != EWalk::Ok) return false;
  const int td = tmpAt.fd->get();
  const SAt t = _at(td, tmp.name);
  if (t.error) return false;

  if (op.type == EOpType::PutNew) {
    // every temporary was there when the commit began: one that is gone was
    // renamed into place
    if (t.exists || !leaf.exists) return true;
    return _renameat2(d, op.leaf, td, tmp.name, RENAME_NOREPLACE) == 0;
  }

  // Replace: the old thing is at the temporary name after an exchange, at
  // the backup name after the two-rename way, else still in place
  if (_isOld(t, op)) return _renameat2(td, tmp.name, d, op.leaf, RENAME_EXCHANGE) == 0;
  const SAt bak = _at(d, op.backup);
  if (bak.error) return false;
  if (!_isOld(bak, op)) return true;
  if (leaf.exists) {
    if (t.exists) return false;
    if (_renameat2(d, op.leaf, td, tmp.name, RENAME_NOREPLACE) != 0) return false;
  }
  return _renameat2(d, op.backup, d, op.leaf, RENAME_NOREPLACE) == 0;
}

bool CCommit::removeTemporaries(bool keepMadeDirs) {
  bool ok = true;
  for (const SJournalTmp& tmp : _j.tmps) {
    SDirWalk at = _dirs.walkFolder(tmp.dir);
    if (_gone(at)) continue;
    if (at.status != EWalk::Ok) {
      ok = false;
      continue;
    }
    if (_Util::fileSystem().unlinkAt(at.fd->get(), tmp.name.c_str(), 0) != 0 && errno != ENOENT)
      ok = false;
  }
  if (keepMadeDirs) return ok;
  for (size_t k = _j.madeDirs.size(); k-- > 0;) {
    SSplitPath split = splitPath(_j.madeDirs[k]);
    SDirWalk at = _dirs.walk(split.dirs);
    if (_gone(at)) continue;
    if (at.status != EWalk::Ok) {
      ok = false;
      continue;
    }
    // something else standing there now is not ours to remove
    _dirs.forget(_j.madeDirs[k]);
    if (_Util::fileSystem().unlinkAt(at.fd->get(), split.leaf.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT && errno != ENOTDIR)
      ok = false;
  }
  return ok;
}

bool CCommit::removeOldCopy(size_t i) {
  const SJournalOp& op = _j.ops[i];
  if (op.type != EOpType::MoveAside && op.type != EOpType::Replace) return true;
  SDirWalk at = _dirs.walkFolder(op.dir);
  bool ok = _gone(at) || (at.status == EWalk::Ok && removeTree(at.fd->get(), op.backup));
  if (op.type == EOpType::Replace) {
    // after an exchange the temporary name holds the old version
    SDirWalk tmpAt = _dirs.walkFolder(_j.tmps[op.tmp].dir);
    if (tmpAt.status == EWalk::Ok) {
      if (_Util::fileSystem().unlinkAt(tmpAt.fd->get(), _j.tmps[op.tmp].name.c_str(), 0) != 0 &&
          errno != ENOENT)
        ok = false;
    } else if (!_gone(tmpAt)) {
      ok = false;
    }
  }
  return ok;
}

int CCommit::syncTree() {
  if (_Util::fileSystem().syncfs(_root) != 0) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
  return EXAPATCH_SUCCESS;
}

int settleJournal(int rootFd, CJournalFile& file, SJournal& journal, const TStepHook& step,
                  const TForEach& forEach) {
  CCommit commit(rootFd, journal, step);
  auto stepDone = [&]() {
    if (step) step();
  };
  switch (journal.stage) {
    case EJournalStage::Committed: {
      // the journal stays until every old copy is gone, or nobody would remove
      // what stayed; the copies are removed in any order (freeing a file's
      // blocks may wait for the disk, so they go on several threads)
      bool cleared = true;
      std::mutex stepMutex;
      auto removeOne = [&](size_t i) {
        const bool removed = commit.removeOldCopy(i);
        std::lock_guard<std::mutex> lock(stepMutex);
        cleared = removed && cleared;
        stepDone();
      };
      if (forEach) {
        forEach(journal.ops.size(), removeOne);
      } else {
        for (size_t i = 0; i < journal.ops.size(); ++i) removeOne(i);
      }
      cleared = commit.removeTemporaries(true) && cleared;
      if (!cleared || file.remove() != EXAPATCH_SUCCESS) return EXAPATCH_FILE_MANIPULATION_FAILED;
      stepDone();
      return EXAPATCH_SUCCESS;
    }
    case EJournalStage::Committing:
      // the old version comes back; it must be on disk before the journal says so
      if (!commit.undo() || commit.syncTree() != EXAPATCH_SUCCESS ||
          file.setStage(EJournalStage::RolledBack) != EXAPATCH_SUCCESS)
        return EXAPATCH_FILE_MANIPULATION_FAILED;
      journal.stage = EJournalStage::RolledBack;
      stepDone();
      break;
    case EJournalStage::Writing:
    case EJournalStage::RolledBack:
      break;
  }
  if (!commit.removeTemporaries(false) || file.remove() != EXAPATCH_SUCCESS)
    return EXAPATCH_FILE_MANIPULATION_FAILED;
  stepDone();
  return EXAPATCH_SUCCESS;
}

int recoverTree(int rootFd, const TStepHook& step) {
  // a journal still under its new name was never complete: nothing was
  // changed after it (looked at first: a read-only folder refuses any unlink)
  const SAt unfinished = _at(rootFd, kJournalNewName);
  if (unfinished.exists && _Util::fileSystem().unlinkAt(rootFd, kJournalNewName, 0) != 0 &&
      errno != ENOENT)
    return EXAPATCH_FILE_MANIPULATION_FAILED;
  CJournalFile file;
  SJournal journal;
  bool found = false;
  if (int rc = file.open(rootFd, &journal, &found)) return rc;
  if (!found) return EXAPATCH_SUCCESS;
  return settleJournal(rootFd, file, journal, step);
}

}  // namespace ExpApply
