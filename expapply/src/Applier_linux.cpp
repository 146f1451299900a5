#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Applier.h"
#include "BaseSource.h"
#include "Commit.h"
#include "JobRunner.h"
#include "Journal.h"
#include "JournalFile.h"
#include "PatchFormat.h"
#include "Sha256.h"
#include "TreeFs.h"

namespace ExpApply {
namespace {

enum class EState { Old, New, Neither };

// What the apply knows about one entry while it runs.
struct SWork {
  const SEntry* e = nullptr;
  SSplitPath split;
  EState state = EState::Neither;
  uint32_t curMode = 0;  // permission bits found, restored on rollback
  uint64_t curDev = 0;   // identity of what was found
  uint64_t curIno = 0;
  size_t tmp = SIZE_MAX;  // the journal's temporary for this entry's new content
  bool dirMade = false;   // the folder is made before the commit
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

// Hashes the pieces of a result while the decoder is still producing it: a
// piece is taken by a helper thread once the decoder has moved past its end
// (the decoder never writes behind its position again), so the digest covers
// exactly the bytes the commit will put in place. A hashed piece is handed to
// the kernel's writeback at once, which leaves the sync before the commit
// less to wait for.
class _CStreamHasher {
 public:
  _CStreamHasher(const uint8_t* data, uint64_t size, int fd, CProgress& progress)
      : _data(data),
        _size(size),
        _fd(fd),
        _progress(progress),
        _pieces(static_cast<size_t>(pieceCount(size))) {}
  ~_CStreamHasher() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _abort = true;
    }
    _wake.notify_all();
    for (std::thread& t : _pool) t.join();
  }
  _CStreamHasher(const _CStreamHasher&) = delete;
  _CStreamHasher& operator=(const _CStreamHasher&) = delete;

  // Starts up to `helpers` threads; with none (or none startable) every piece
  // is hashed in finish().
  void start(unsigned helpers) {
    helpers = static_cast<unsigned>(std::min<uint64_t>(helpers, _pieces.size()));
    try {
      for (unsigned t = 0; t < helpers; ++t) _pool.emplace_back([this]() { _work(true); });
    } catch (...) {
      // fewer helpers: finish() does the rest
    }
  }

  // The decoder has written everything before `produced`.
  void produced(uint64_t produced) {
    uint64_t ready = produced >= _size ? _pieces.size() : produced / kPieceSize;
    if (ready == _ready.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _ready = ready;
    }
    _wake.notify_all();
  }

  // Hashes what is left on this thread too, waits for the helpers and gives
  // the file's digest.
  int finish(Digest* out) {
    produced(_size);
    _work(false);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _abort = true;
    }
    _wake.notify_all();
    for (std::thread& t : _pool) t.join();
    _pool.clear();
    if (_progress.stopping()) return EXAPATCH_USER_CANCEL;
    *out = fileDigestOfPieces(_pieces);
    return EXAPATCH_SUCCESS;
  }

 private:
  void _work(bool wait) {
    for (;;) {
      uint64_t i;
      {
        std::unique_lock<std::mutex> lock(_mutex);
        if (wait) _wake.wait(lock, [&]() { return _abort || _next < _ready; });
        if (_abort || _next >= _ready || _progress.stopping()) return;
        i = _next++;
      }
      _pieces[i] = pieceDigest(_data, _size, i);
      uint64_t len = std::min(kPieceSize, _size - i * kPieceSize);
      ::sync_file_range(_fd, static_cast<off_t>(i * kPieceSize), static_cast<off_t>(len),
                        SYNC_FILE_RANGE_WRITE);
      _progress.add(len);
    }
  }

  const uint8_t* _data;
  uint64_t _size;
  int _fd;
  CProgress& _progress;
  std::vector<Digest> _pieces;
  std::vector<std::thread> _pool;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::atomic<uint64_t> _ready{0};  // pieces the decoder has finished, written under _mutex
  uint64_t _next = 0;               // first piece no thread has taken
  bool _abort = false;
};

// A hidden name beside `leaf` that carries the run's tag and the entry's index.
std::string _markedName(const std::string& leaf, const char* mark, const std::string& tag,
                        size_t index) {
  return "." + leaf.substr(0, 64) + mark + tag + "." + std::to_string(index);
}

// The first `n` of `dirs` as a relative folder path.
std::string _folderOf(const std::vector<std::string>& dirs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + dirs[i];
  return out;
}

bool _isJournalPath(const std::string& path) {
  const std::string top = path.substr(0, path.find('/'));
  return top == kJournalName || top == kJournalNewName;
}

bool _hasContent(const SEntry& e) {
  return (e.newKind == EKind::File && e.method != EMethod::Same) || e.newKind == EKind::Symlink;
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
  int _plan();
  int _checkSpace();
  int _makeNewDirs();
  int _writeOne(SWork& w);
  int _writeFile(SWork& w, int tmpFd);
  int _commit(CJournalFile& file);
  unsigned _threads() const;
  void _step() const {
    if (_opt.afterStep) _opt.afterStep();
  }

  const CPatchStream& _stream;
  SApplyOptions _opt;
  CProgress _progress;
  SPatchIndex _index;
  CFd _root;
  std::vector<SWork> _work;
  std::unordered_map<std::string, size_t> _byPath;
  SJournal _journal;
};

unsigned CApplier::_threads() const {
  if (_opt.threads) return _opt.threads;
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(1u, std::min(hw, 8u));
}

int CApplier::run(const std::string& targetDir) {
  int err = 0;
  _root = openRootDir(targetDir, &err);
  if (!_root.valid()) return err == ENOENT ? EXAPATCH_FILE_NOT_FOUND : EXAPATCH_OPEN_FAILED;
  // one run at a time in a folder: another would take this run's journal for
  // the journal of a run that died
  if (::flock(_root.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return EXAPATCH_BUSY;
  // before anything is checked, the folder goes back to a version of its own
  // if a run died in it
  if (int rc = recoverTree(_root.get(), _opt.afterStep)) return rc;

  if (int rc = readPatchIndex(_stream, &_index)) return rc;
  _work.resize(_index.entries.size());
  for (size_t i = 0; i < _work.size(); ++i) {
    if (_isJournalPath(_index.entries[i].path)) return EXAPATCH_INVALID_PATCH_FILE;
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

  if (int rc = _plan()) return rc;
  if (int rc = _checkSpace()) return rc;
  if (!_progress.report(EXAPATCH_PHASE_WRITE)) return EXAPATCH_USER_CANCEL;

  // from here on the journal on disk says what to undo should the process die
  CJournalFile file;
  if (int rc = file.create(_root.get(), _journal)) return rc;
  _step();
  int rc = _makeNewDirs();
  if (rc == EXAPATCH_SUCCESS) {
    std::vector<size_t> jobs;
    for (size_t i = 0; i < _work.size(); ++i)
      if (_work[i].tmp != SIZE_MAX) jobs.push_back(i);
    rc = _progress.run(jobs.size(), _threads(), EXAPATCH_PHASE_WRITE,
                       [&](size_t j) { return _writeOne(_work[jobs[j]]); });
  }
  if (rc == EXAPATCH_SUCCESS && _progress.stopping()) rc = EXAPATCH_USER_CANCEL;
  if (rc == EXAPATCH_SUCCESS) rc = _commit(file);
  if (rc != EXAPATCH_SUCCESS) {
    // the old version stays; what cannot be cleared now is cleared by the
    // next run, which finds the journal
    settleJournal(_root.get(), file, _journal, nullptr);
    return rc;
  }
  // the new version is in place: the old copies go
  settleJournal(_root.get(), file, _journal, _opt.afterStep);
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
    // only a link the patch itself replaces (or puts there: a tree that
    // holds the new version already) may stand on the way; nothing is below it
    std::string at;
    for (size_t i = 0; i <= walk.depth && i < w.split.dirs.size(); ++i)
      at += (i ? "/" : "") + w.split.dirs[i];
    auto it = _byPath.find(at);
    if (it == _byPath.end() || (_index.entries[it->second].oldKind != EKind::Symlink &&
                                _index.entries[it->second].newKind != EKind::Symlink))
      return EXAPATCH_INVALID_PATCH_FILE;
  } else if (walk.status == EWalk::Error) {
    return EXAPATCH_GET_ATTRIB_FAILED;
  } else if (walk.status == EWalk::Ok) {
    if (statAt(walk.fd->get(), w.split.leaf, &info) != 0) return EXAPATCH_GET_ATTRIB_FAILED;
  }
  w.curMode = info.mode;
  w.curDev = info.dev;
  w.curIno = info.ino;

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
  need += encodeJournal(_journal).size();
  struct statvfs vfs;
  if (::fstatvfs(_root.get(), &vfs) != 0) return EXAPATCH_SUCCESS;  // cannot tell: try
  uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return freeBytes < need ? EXAPATCH_INSUFFICIENT_DISK_SPACE : EXAPATCH_SUCCESS;
}

int CApplier::_plan() {
  _journal = SJournal();
  _journal.tag = randomHex(12);
  const int root = _root.get();

  // folders new in this version whose parent is there (or made before them)
  // are made before the writing; the others in the commit, after what stands
  // in their way has gone
  std::unordered_set<std::string> made;
  for (SWork& w : _work) {
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.newKind != EKind::Dir || e.oldKind != EKind::None) continue;
    const std::vector<std::string>& dirs = w.split.dirs;
    if (!made.count(_folderOf(dirs, dirs.size())) && walkDir(root, dirs).status != EWalk::Ok)
      continue;
    made.insert(e.path);
    _journal.madeDirs.push_back(e.path);
    w.dirMade = true;
  }

  // new content waits beside its target, or in the deepest folder that is
  // there before the commit
  for (size_t i = 0; i < _work.size(); ++i) {
    SWork& w = _work[i];
    if (w.state != EState::Old || !_hasContent(*w.e)) continue;
    const std::vector<std::string>& dirs = w.split.dirs;
    SDirWalk walk = walkDir(root, dirs);
    if (walk.status == EWalk::Error) return EXAPATCH_CANT_BUILD_TEMPFILE;
    size_t depth = walk.depth;
    while (depth < dirs.size() && made.count(_folderOf(dirs, depth + 1))) ++depth;
    w.tmp = _journal.tmps.size();
    _journal.tmps.push_back(
        {_folderOf(dirs, depth), _markedName(w.split.leaf, kTmpMark, _journal.tag, i)});
  }

  auto opFor = [&](EOpType type, const SWork& w) {
    SJournalOp op;
    op.type = type;
    op.dir = _folderOf(w.split.dirs, w.split.dirs.size());
    op.leaf = w.split.leaf;
    if (w.e->oldKind != EKind::None) {
      op.dev = w.curDev;
      op.ino = w.curIno;
    }
    return op;
  };
  // 1. what the new version no longer has at a path goes aside, deepest first
  for (size_t k = _work.size(); k-- > 0;) {
    const SWork& w = _work[k];
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.oldKind == EKind::None || e.newKind == e.oldKind) continue;
    SJournalOp op = opFor(EOpType::MoveAside, w);
    op.backup = _markedName(w.split.leaf, kOldMark, _journal.tag, k);
    _journal.ops.push_back(std::move(op));
  }
  // 2. the new things go in place, parents first
  for (size_t i = 0; i < _work.size(); ++i) {
    const SWork& w = _work[i];
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.newKind == EKind::None) continue;
    if (e.newKind == EKind::Dir && e.oldKind != EKind::Dir && !w.dirMade) {
      _journal.ops.push_back(opFor(EOpType::MakeDir, w));
    } else if (e.newKind == EKind::File && e.method == EMethod::Same) {
      SJournalOp op = opFor(EOpType::FileMode, w);
      op.oldMode = w.curMode;
      op.newMode = e.mode;
      _journal.ops.push_back(std::move(op));
    } else if (w.tmp != SIZE_MAX) {
      SJournalOp op = opFor(e.oldKind == e.newKind ? EOpType::Replace : EOpType::PutNew, w);
      op.tmp = static_cast<uint32_t>(w.tmp);
      if (op.type == EOpType::Replace)
        op.backup = _markedName(w.split.leaf, kOldMark, _journal.tag, i);
      _journal.ops.push_back(std::move(op));
    }
  }
  // 3. folder permissions last, deepest first, once nothing more goes in
  for (size_t k = _work.size(); k-- > 0;) {
    const SWork& w = _work[k];
    if (w.state != EState::Old || w.e->newKind != EKind::Dir) continue;
    SJournalOp op = opFor(EOpType::DirMode, w);
    if (w.e->oldKind != EKind::Dir) op.dev = op.ino = 0;
    op.oldMode = w.e->oldKind == EKind::Dir ? w.curMode : 0700;
    op.newMode = w.e->mode;
    _journal.ops.push_back(std::move(op));
  }
  return EXAPATCH_SUCCESS;
}

int CApplier::_makeNewDirs() {
  for (const std::string& path : _journal.madeDirs) {
    SSplitPath split = splitPath(path);
    SDirWalk walk = walkDir(_root.get(), split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_UNABLE_TO_CREATE_DIRECTORY;
    if (::mkdirat(walk.fd->get(), split.leaf.c_str(), 0700) != 0)
      return codeForErrno(errno, EXAPATCH_UNABLE_TO_CREATE_DIRECTORY);
    _step();
  }
  return EXAPATCH_SUCCESS;
}

int CApplier::_writeOne(SWork& w) {
  const SEntry& e = *w.e;
  const SJournalTmp& tmp = _journal.tmps[w.tmp];
  SDirWalk walk = walkFolder(_root.get(), tmp.dir);
  if (walk.status != EWalk::Ok) return EXAPATCH_CANT_BUILD_TEMPFILE;
  const char* name = tmp.name.c_str();
  if (e.newKind == EKind::Symlink) {
    if (::symlinkat(e.newLink.c_str(), walk.fd->get(), name) != 0)
      return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
    return EXAPATCH_SUCCESS;
  }
  CFd fd(::openat(walk.fd->get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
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
  CBaseSource bases;  // outlives the prefix that refers to its bytes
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
  } else if (e.method == EMethod::DeltaFrom) {
    if (int rc = bases.open(_root.get(), e, &prefix.p)) return rc;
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
  _CStreamHasher hasher(out.data(), e.newSize, tmpFd, _progress);
  // the result's pieces are hashed by helpers while the decoder goes on; a
  // file of one piece is hashed once it is complete
  hasher.start(pieceCount(e.newSize) > 1 ? _threads() - 1 : 0);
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
    if (made) {
      _progress.add(made);
      hasher.produced(outPos);
    }
  }
  if (outPos != e.newSize || !in.atEnd()) return EXAPATCH_CORRUPT_PATCH_FILE;
  // the file list is intact (its digest matched), so a result other than the
  // one it names comes from a damaged or forged blob
  Digest result{};
  if (int rc = hasher.finish(&result)) return rc;
  if (result != e.newHash) return EXAPATCH_CORRUPT_PATCH_FILE;
  return EXAPATCH_SUCCESS;
}

int CApplier::_commit(CJournalFile& file) {
  if (int rc = file.setStage(EJournalStage::Committing)) return rc;
  _journal.stage = EJournalStage::Committing;
  _step();
  CCommit commit(_root.get(), _journal, _opt.afterStep);
  for (size_t i = 0; i < _journal.ops.size(); ++i)
    if (int rc = commit.apply(i, _opt.exchange)) return rc;
  // every rename is on disk before the journal says the new version is in place
  if (int rc = commit.syncFolders()) return rc;
  if (int rc = file.setStage(EJournalStage::Committed)) {
    file.setStage(EJournalStage::Committing);
    return rc;
  }
  _journal.stage = EJournalStage::Committed;
  _step();
  return EXAPATCH_SUCCESS;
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
