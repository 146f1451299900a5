#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Applier.h"
#include "JobRunner.h"
#include "PatchFormat.h"
#include "Sha256.h"
#include "TreeFs.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace ExpApply {
namespace {

enum class EState { Old, New, Neither };

// What the apply knows about one entry while it runs.
struct SWork {
  const SEntry* e = nullptr;
  SSplitPath split;
  EState state = EState::Neither;
  uint32_t curMode = 0;  // permission bits found, restored on rollback
  SharedFd tmpDir;       // where this entry's new content waits for the commit
  std::string tmpName;
  bool dirMade = false;  // the folder was made before the commit
};

struct SDctx {
  ZSTD_DCtx* p = ZSTD_createDCtx();
  ~SDctx() { ZSTD_freeDCtx(p); }
};

struct SDdict {
  ZSTD_DDict* p = nullptr;
  ~SDdict() { ZSTD_freeDDict(p); }
};

// Reads one blob of the patch front to back in pieces of the requested sizes.
class _CBlobReader {
 public:
  _CBlobReader(const CPatchStream& stream, uint64_t base, uint64_t size, size_t bufferSize)
      : _stream(stream), _base(base), _size(size), _buf(bufferSize) {}

  // The first `n` bytes, without taking them.
  int peek(size_t n, const uint8_t** out) { return _fill(n, out); }

  int take(size_t n, const uint8_t** out) {
    if (int rc = _fill(n, out)) return rc;
    _start += n;
    return EXAPATCH_SUCCESS;
  }

  bool atEnd() const { return _pos - (_end - _start) == _size; }

 private:
  // makes `n` bytes available at _buf[_start]
  int _fill(size_t n, const uint8_t** out) {
    if (_end - _start < n) {
      uint64_t left = _size - _pos;
      if (n - (_end - _start) > left) return EXAPATCH_CORRUPT_PATCH_FILE;  // blob too short
      std::memmove(_buf.data(), _buf.data() + _start, _end - _start);
      _end -= _start;
      _start = 0;
      if (_buf.size() < n) _buf.resize(n);
      size_t want = static_cast<size_t>(std::min<uint64_t>(_buf.size() - _end, left));
      if (int rc = _stream.read(_base + _pos, _buf.data() + _end, want))
        return rc == EXAPATCH_READ_FAILED ? rc : EXAPATCH_CORRUPT_PATCH_FILE;
      _pos += want;
      _end += want;
    }
    *out = _buf.data() + _start;
    return EXAPATCH_SUCCESS;
  }

  const CPatchStream& _stream;
  uint64_t _base, _size;
  uint64_t _pos = 0;  // bytes of the blob read into the buffer so far
  std::vector<uint8_t> _buf;
  size_t _start = 0, _end = 0;
};

std::string _tempName(const std::string& leaf, const char* tag) {
  return "." + leaf.substr(0, 64) + tag + randomHex(12);
}

int _renameat2(int fromDir, const std::string& from, int toDir, const std::string& to,
               unsigned flags) {
  return ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags);
}

class CApplier {
 public:
  CApplier(const CPatchStream& stream, const SApplyOptions& opt)
      : _stream(stream), _opt(opt), _progress(opt.callback, opt.userData, opt.progressInterval) {}

  int run(const std::string& targetDir);

 private:
  int _classify();
  int _classifyOne(SWork& w);
  int _hashFile(int dirFd, const std::string& name, uint64_t size, Digest* out);
  int _digest(const uint8_t* data, uint64_t size, Digest* out);
  int _checkSpace();
  int _makeNewDirs();
  int _writeOne(SWork& w);
  int _writeFile(SWork& w, int tmpFd);
  int _commit();
  void _rollback();
  void _finalize();
  unsigned _threads() const;

  const CPatchStream& _stream;
  SApplyOptions _opt;
  CProgress _progress;
  SPatchIndex _index;
  CFd _root;
  std::vector<SWork> _work;
  std::unordered_map<std::string, size_t> _byPath;
  std::vector<std::function<void()>> _undo;
  std::vector<std::function<void()>> _finalizers;
};

unsigned CApplier::_threads() const {
  if (_opt.threads) return _opt.threads;
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(1u, std::min(hw, 8u));
}

int CApplier::run(const std::string& targetDir) {
  if (int rc = readPatchIndex(_stream, &_index)) return rc;
  int err = 0;
  _root = openRootDir(targetDir, &err);
  if (!_root.valid()) return err == ENOENT ? EXAPATCH_FILE_NOT_FOUND : EXAPATCH_OPEN_FAILED;

  _work.resize(_index.entries.size());
  for (size_t i = 0; i < _work.size(); ++i) {
    _work[i].e = &_index.entries[i];
    _work[i].split = splitPath(_index.entries[i].path);
    _byPath.emplace(_index.entries[i].path, i);
  }

  uint64_t verifyBytes = 0, writeBytes = 0;
  for (const SEntry& e : _index.entries) {
    if (e.oldKind == EKind::File) verifyBytes += e.oldSize;
    // written, then read back for its digest
    if (e.newKind == EKind::File && e.method != EMethod::Same) writeBytes += 2 * e.newSize;
  }
  _progress.setTotal(verifyBytes + writeBytes);
  if (!_progress.report(EXAPATCH_PHASE_VERIFY)) return EXAPATCH_USER_CANCEL;

  if (int rc = _classify()) return rc;
  bool allNew = std::all_of(_work.begin(), _work.end(),
                            [](const SWork& w) { return w.state == EState::New; });
  if (allNew) return EXAPATCH_ALREADY_PATCHED;
  for (const SWork& w : _work)
    if (w.state == EState::Neither) return EXAPATCH_INVALID_FILE_FOUND;

  if (int rc = _checkSpace()) return rc;
  if (!_progress.report(EXAPATCH_PHASE_WRITE)) return EXAPATCH_USER_CANCEL;

  int rc = _makeNewDirs();
  if (rc == EXAPATCH_SUCCESS) {
    std::vector<size_t> jobs;
    for (size_t i = 0; i < _work.size(); ++i) {
      const SWork& w = _work[i];
      bool content = (w.e->newKind == EKind::File && w.e->method != EMethod::Same) ||
                     w.e->newKind == EKind::Symlink;
      if (w.state == EState::Old && content) jobs.push_back(i);
    }
    rc = _progress.run(jobs.size(), _threads(), EXAPATCH_PHASE_WRITE,
                       [&](size_t j) { return _writeOne(_work[jobs[j]]); });
  }
  if (rc == EXAPATCH_SUCCESS && _progress.stopping()) rc = EXAPATCH_USER_CANCEL;
  if (rc == EXAPATCH_SUCCESS) rc = _commit();
  if (rc != EXAPATCH_SUCCESS) {
    _rollback();
    return rc;
  }
  _finalize();
  _progress.report(EXAPATCH_PHASE_DONE);
  return EXAPATCH_SUCCESS;
}

int CApplier::_classify() {
  return _progress.run(_work.size(), _threads(), EXAPATCH_PHASE_VERIFY,
                       [&](size_t i) { return _classifyOne(_work[i]); });
}

int CApplier::_digest(const uint8_t* data, uint64_t size, Digest* out) {
  // pieces are shared out among helper threads; a big file is hashed on every
  // core, a small one on this thread
  const uint64_t count = pieceCount(size);
  std::vector<Digest> pieces(static_cast<size_t>(count));
  std::atomic<uint64_t> next{0};
  auto work = [&]() {
    for (uint64_t i; (i = next.fetch_add(1)) < count;) {
      if (_progress.stopping()) return;
      pieces[i] = pieceDigest(data, size, i);
      _progress.add(std::min(kPieceSize, size - i * kPieceSize));
    }
  };
  unsigned helpers = static_cast<unsigned>(std::min<uint64_t>(count, _threads())) - (count ? 1 : 0);
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(work);
  } catch (...) {
    // fewer helpers: this thread does the rest
  }
  work();
  for (std::thread& t : pool) t.join();
  if (_progress.stopping()) return EXAPATCH_USER_CANCEL;
  *out = fileDigestOfPieces(pieces);
  return EXAPATCH_SUCCESS;
}

int CApplier::_hashFile(int dirFd, const std::string& name, uint64_t size, Digest* out) {
  CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return EXAPATCH_OPEN_FAILED;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    return EXAPATCH_INVALID_FILE_FOUND;
  CMapping map;
  if (!map.map(fd.get(), size, false)) return EXAPATCH_READ_FAILED;
  return _digest(map.data(), size, out);
}

int CApplier::_classifyOne(SWork& w) {
  const SEntry& e = *w.e;
  SNodeInfo info;
  SDirWalk walk = walkDir(_root.get(), w.split.dirs);
  if (walk.status == EWalk::Symlink) {
    // only a link the patch itself replaces may stand on the way
    std::string at;
    for (size_t i = 0; i <= walk.depth && i < w.split.dirs.size(); ++i)
      at += (i ? "/" : "") + w.split.dirs[i];
    auto it = _byPath.find(at);
    if (it == _byPath.end() || _index.entries[it->second].oldKind != EKind::Symlink)
      return EXAPATCH_INVALID_PATCH_FILE;
  } else if (walk.status == EWalk::Error) {
    return EXAPATCH_GET_ATTRIB_FAILED;
  } else if (walk.status == EWalk::Ok) {
    if (statAt(walk.fd->get(), w.split.leaf, &info) != 0) return EXAPATCH_GET_ATTRIB_FAILED;
  }
  w.curMode = info.mode;

  Digest digest{};
  bool hashed = false;
  if (info.kind == EKind::File && ((e.oldKind == EKind::File && info.size == e.oldSize) ||
                                   (e.newKind == EKind::File && info.size == e.newSize))) {
    int rc = _hashFile(walk.fd->get(), w.split.leaf, info.size, &digest);
    if (rc == EXAPATCH_USER_CANCEL || rc == EXAPATCH_READ_FAILED || rc == EXAPATCH_INTERNAL_ERROR)
      return rc;
    hashed = rc == EXAPATCH_SUCCESS;
  }
  // a file that is not hashed here is still counted as verified work
  if (e.oldKind == EKind::File && !(hashed && info.size == e.oldSize)) _progress.add(e.oldSize);

  auto matches = [&](EKind kind, uint64_t size, const Digest& hash, const std::string& link) {
    if (info.kind != kind) return false;
    switch (kind) {
      case EKind::File:
        return hashed && info.size == size && digest == hash;
      case EKind::Symlink:
        return info.link == link;
      default:
        return true;
    }
  };
  bool isOld = matches(e.oldKind, e.oldSize, e.oldHash, e.oldLink);
  bool isNew = matches(e.newKind, e.newSize, e.newHash, e.newLink);
  bool modeOnly = (e.newKind == EKind::File && e.method == EMethod::Same) ||
                  (e.oldKind == EKind::Dir && e.newKind == EKind::Dir);
  if (modeOnly && isNew) {
    isNew = info.mode == e.mode;
    isOld = !isNew;
  }
  w.state = isNew ? EState::New : isOld ? EState::Old : EState::Neither;
  return EXAPATCH_SUCCESS;
}

int CApplier::_checkSpace() {
  uint64_t need = 0;
  for (const SWork& w : _work) {
    if (w.state != EState::Old) continue;
    need += 4096;
    if (w.e->newKind == EKind::File && w.e->method != EMethod::Same) need += w.e->newSize;
  }
  struct statvfs vfs;
  if (::fstatvfs(_root.get(), &vfs) != 0) return EXAPATCH_SUCCESS;  // cannot tell: try
  uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return freeBytes < need ? EXAPATCH_INSUFFICIENT_DISK_SPACE : EXAPATCH_SUCCESS;
}

int CApplier::_makeNewDirs() {
  // folders new in this version whose parent exists now; the others are made
  // in the commit, after what stands in their way has gone
  for (SWork& w : _work) {
    if (w.state != EState::Old || w.e->newKind != EKind::Dir || w.e->oldKind != EKind::None)
      continue;
    SDirWalk walk = walkDir(_root.get(), w.split.dirs);
    if (walk.status != EWalk::Ok) continue;
    if (::mkdirat(walk.fd->get(), w.split.leaf.c_str(), 0700) != 0)
      return codeForErrno(errno, EXAPATCH_UNABLE_TO_CREATE_DIRECTORY);
    w.dirMade = true;
    w.tmpDir = walk.fd;
  }
  return EXAPATCH_SUCCESS;
}

int CApplier::_writeOne(SWork& w) {
  const SEntry& e = *w.e;
  // beside the target, or in the deepest folder that exists before the commit
  SDirWalk walk = walkDir(_root.get(), w.split.dirs);
  if (walk.status == EWalk::Error) return EXAPATCH_CANT_BUILD_TEMPFILE;
  std::string name = _tempName(w.split.leaf, ".zibtmp-");
  if (e.newKind == EKind::Symlink) {
    if (::symlinkat(e.newLink.c_str(), walk.fd->get(), name.c_str()) != 0)
      return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
    w.tmpDir = walk.fd;
    w.tmpName = name;
    return EXAPATCH_SUCCESS;
  }
  CFd fd(::openat(walk.fd->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
  if (!fd.valid()) return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
  w.tmpDir = walk.fd;
  w.tmpName = name;
  if (int rc = _writeFile(w, fd.get())) return rc;
  if (::fchmod(fd.get(), e.mode) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
  if (::fdatasync(fd.get()) != 0) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
  return EXAPATCH_SUCCESS;
}

int CApplier::_writeFile(SWork& w, int tmpFd) {
  const SEntry& e = *w.e;
  if (e.newSize == 0) return EXAPATCH_SUCCESS;
  // reserve every block first: the mapping below must never meet a full disk
  int err = ::posix_fallocate(tmpFd, 0, static_cast<off_t>(e.newSize));
  if (err != 0) return codeForErrno(err, EXAPATCH_WRITE_FAILED);
  CMapping out;
  if (!out.map(tmpFd, e.newSize, true)) return EXAPATCH_OUT_OF_MEMORY;

  CMapping old;
  CFd oldFd;
  SDctx dctx;
  if (dctx.p == nullptr) return EXAPATCH_OUT_OF_MEMORY;
  SDdict prefix;
  if (e.method == EMethod::Delta && e.oldSize > 0) {
    SDirWalk walk = walkDir(_root.get(), w.split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_INVALID_FILE_FOUND;
    oldFd = CFd(::openat(walk.fd->get(), w.split.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!oldFd.valid() || ::fstat(oldFd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != e.oldSize)
      return EXAPATCH_INVALID_FILE_FOUND;
    if (!old.map(oldFd.get(), e.oldSize, false)) return EXAPATCH_READ_FAILED;
    // the old file is raw content referenced in place, whatever its first bytes
    prefix.p = ZSTD_createDDict_advanced(old.data(), e.oldSize, ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                         ZSTD_defaultCMem);
    if (prefix.p == nullptr) return EXAPATCH_OUT_OF_MEMORY;
  }

  const uint64_t base = _index.header.dataOffset + e.dataOffset;
  _CBlobReader in(_stream, base, e.dataSize, _opt.bufferSize);
  // the frame must promise exactly the file's size: nothing is written past it
  const uint8_t* head = nullptr;
  size_t headLen = static_cast<size_t>(std::min<uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, e.dataSize));
  if (int rc = in.peek(headLen, &head)) return rc;
  ZSTD_frameHeader fh;
  if (ZSTD_getFrameHeader(&fh, head, headLen) != 0 || fh.frameType != ZSTD_frame ||
      fh.frameContentSize != e.newSize)
    return EXAPATCH_CORRUPT_PATCH_FILE;

  // block by block into the mapped file: earlier output stays addressable, so
  // the decoder needs no window buffer of its own, and each block is counted
  size_t begun =
      prefix.p ? ZSTD_decompressBegin_usingDDict(dctx.p, prefix.p) : ZSTD_decompressBegin(dctx.p);
  if (ZSTD_isError(begun)) return EXAPATCH_INTERNAL_ERROR;
  uint64_t outPos = 0;
  for (size_t need = ZSTD_nextSrcSizeToDecompress(dctx.p); need != 0;
       need = ZSTD_nextSrcSizeToDecompress(dctx.p)) {
    if (_progress.stopping()) return EXAPATCH_USER_CANCEL;
    const uint8_t* src = nullptr;
    if (int rc = in.take(need, &src)) return rc;
    size_t made =
        ZSTD_decompressContinue(dctx.p, out.data() + outPos, e.newSize - outPos, src, need);
    if (ZSTD_isError(made)) return EXAPATCH_CORRUPT_PATCH_FILE;
    outPos += made;
    if (made) _progress.add(made);
  }
  if (outPos != e.newSize || !in.atEnd()) return EXAPATCH_CORRUPT_PATCH_FILE;
  // the file list is intact (its digest matched), so a result other than the
  // one it names comes from a damaged or forged blob
  // start writing the file back while its digest is computed; the sync
  // before the commit then has less to wait for
  ::sync_file_range(tmpFd, 0, 0, SYNC_FILE_RANGE_WRITE);
  Digest result{};
  if (int rc = _digest(out.data(), e.newSize, &result)) return rc;
  if (result != e.newHash) return EXAPATCH_CORRUPT_PATCH_FILE;
  return EXAPATCH_SUCCESS;
}

int CApplier::_commit() {
  // 1. take away what the new version no longer has at a path, deepest first
  for (size_t k = _work.size(); k-- > 0;) {
    SWork& w = _work[k];
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.oldKind == EKind::None || (e.newKind == e.oldKind)) continue;
    SDirWalk walk = walkDir(_root.get(), w.split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_DELETE_FAILED;
    std::string bak = _tempName(w.split.leaf, ".zibold-");
    if (_renameat2(walk.fd->get(), w.split.leaf, walk.fd->get(), bak, RENAME_NOREPLACE) != 0)
      return codeForErrno(errno, EXAPATCH_DELETE_FAILED);
    SharedFd dir = walk.fd;
    std::string leaf = w.split.leaf;
    _undo.push_back([dir, bak, leaf]() { _renameat2(dir->get(), bak, dir->get(), leaf, 0); });
    _finalizers.push_back([dir, bak]() { removeTree(dir->get(), bak); });
  }

  // 2. put the new things in place, parents first
  for (SWork& w : _work) {
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.newKind == EKind::None) continue;
    SDirWalk walk = walkDir(_root.get(), w.split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_RENAME_FAILED;
    SharedFd dir = walk.fd;
    std::string leaf = w.split.leaf;

    if (e.newKind == EKind::Dir && e.oldKind != EKind::Dir && !w.dirMade) {
      if (::mkdirat(dir->get(), leaf.c_str(), 0700) != 0)
        return codeForErrno(errno, EXAPATCH_UNABLE_TO_CREATE_DIRECTORY);
      _undo.push_back([dir, leaf]() { ::unlinkat(dir->get(), leaf.c_str(), AT_REMOVEDIR); });
    } else if (e.newKind == EKind::File && e.method == EMethod::Same) {
      CFd fd(::openat(dir->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid() || ::fchmod(fd.get(), e.mode) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
      auto kept = std::make_shared<CFd>(std::move(fd));
      uint32_t mode = w.curMode;
      _undo.push_back([kept, mode]() { ::fchmod(kept->get(), mode); });
    } else if (!w.tmpName.empty()) {
      SharedFd tmpDir = w.tmpDir;
      std::string tmp = w.tmpName;
      if (e.oldKind == e.newKind) {
        // swap in one step; the temporary name then holds the old version
        if (_renameat2(tmpDir->get(), tmp, dir->get(), leaf, RENAME_EXCHANGE) == 0) {
          _undo.push_back(
              [=]() { _renameat2(tmpDir->get(), tmp, dir->get(), leaf, RENAME_EXCHANGE); });
          _finalizers.push_back([=]() { ::unlinkat(tmpDir->get(), tmp.c_str(), 0); });
          continue;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
          return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
        // no exchange on this file system: move the old one aside first
        std::string bak = _tempName(leaf, ".zibold-");
        if (_renameat2(dir->get(), leaf, dir->get(), bak, RENAME_NOREPLACE) != 0)
          return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
        _undo.push_back([=]() { _renameat2(dir->get(), bak, dir->get(), leaf, 0); });
        _finalizers.push_back([=]() { ::unlinkat(dir->get(), bak.c_str(), 0); });
      }
      if (_renameat2(tmpDir->get(), tmp, dir->get(), leaf, RENAME_NOREPLACE) != 0)
        return codeForErrno(errno, EXAPATCH_RENAME_FAILED);
      _undo.push_back([=]() { _renameat2(dir->get(), leaf, tmpDir->get(), tmp, 0); });
    }
  }

  // 3. folder permissions last, deepest first, once nothing more goes in
  for (size_t k = _work.size(); k-- > 0;) {
    SWork& w = _work[k];
    if (w.state != EState::Old || w.e->newKind != EKind::Dir) continue;
    SDirWalk walk = walkDir(_root.get(), w.split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_SET_ATTRIB_FAILED;
    SharedFd dir = walk.fd;
    std::string leaf = w.split.leaf;
    if (::fchmodat(dir->get(), leaf.c_str(), w.e->mode, 0) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
    uint32_t mode = w.e->oldKind == EKind::Dir ? w.curMode : 0700;
    _undo.push_back([dir, leaf, mode]() { ::fchmodat(dir->get(), leaf.c_str(), mode, 0); });
  }
  return EXAPATCH_SUCCESS;
}

void CApplier::_rollback() {
  for (size_t k = _undo.size(); k-- > 0;) _undo[k]();
  _undo.clear();
  for (SWork& w : _work)
    if (!w.tmpName.empty()) ::unlinkat(w.tmpDir->get(), w.tmpName.c_str(), 0);
  for (size_t k = _work.size(); k-- > 0;) {
    SWork& w = _work[k];
    if (w.dirMade) ::unlinkat(w.tmpDir->get(), w.split.leaf.c_str(), AT_REMOVEDIR);
  }
}

void CApplier::_finalize() {
  // the new version is in place; what is left are the old versions moved aside
  for (auto& f : _finalizers) f();
  _finalizers.clear();
}

}  // namespace

int applyPatch(const CPatchStream& stream, const std::string& targetDir,
               const SApplyOptions& options) {
  try {
    CApplier applier(stream, options);
    return applier.run(targetDir);
  } catch (const std::bad_alloc&) {
    return EXAPATCH_OUT_OF_MEMORY;
  } catch (...) {
    return EXAPATCH_INTERNAL_ERROR;
  }
}

}  // namespace ExpApply
