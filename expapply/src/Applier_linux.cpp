// The platform half of an apply: looks at the tree, writes the new contents
// beside the old ones and carries out the commit that ApplyPlan planned.
#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "Applier.h"
#include "ApplyPlan.h"
#include "BaseSource.h"
#include "BlobReader.h"
#include "ByteBuffer.h"
#include "Commit.h"
#include "DiffDecoder.h"
#include "FileSystem.h"
#include "JobOutcomes.h"
#include "JobRunner.h"
#include "Journal.h"
#include "JournalFile.h"
#include "KeptResults.h"
#include "PatchFormat.h"
#include "PieceHasher.h"
#include "ProgressRelay.h"
#include "Sha256.h"
#include "SharedFrames.h"
#include "TreeFs.h"
#include "VolumeSpace.h"
#include "WorkerPool.h"

namespace ExpApply {
namespace {

// Files up to this size are made in memory and written with one call.
constexpr uint64_t kMadeInMemory = 1ull << 20;
// The most bytes of new files kept in memory at once for the later entries
// compressed against them (KeptResults.h).
constexpr uint64_t kKeptBudget = 256ull << 20;

// Writes `size` bytes at the start of `fd` (room reserved before).
int _writeBytes(int fd, const uint8_t* data, uint64_t size) {
  _Util::FileSystem& fsys = _Util::fileSystem();
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, 1ull << 30));
    ssize_t put = fsys.pwrite(fd, data + at, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
    at += static_cast<uint64_t>(put);
  }
  return EXAPATCH_SUCCESS;
}

// Gives the empty file `fd` `size` bytes that are surely on the disk.
int _reserve(int fd, uint64_t size) {
  _Util::FileSystem& fsys = _Util::fileSystem();
  if (fsys.fallocate(fd, 0, static_cast<off_t>(size)) == 0) return EXAPATCH_SUCCESS;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
  // a file system that cannot reserve: zeros written take the blocks as well
  static const std::vector<uint8_t> zeros(1 << 20);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - at));
    ssize_t put = fsys.pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
    at += static_cast<uint64_t>(put);
  }
  return EXAPATCH_SUCCESS;
}

struct SDctx {
  ZSTD_DCtx* p = ZSTD_createDCtx();
  ~SDctx() { ZSTD_freeDCtx(p); }
};

struct SDdict {
  ZSTD_DDict* p = nullptr;
  ~SDdict() { ZSTD_freeDDict(p); }
};

// The old file a Delta entry's blob was made against, mapped for the decoder.
struct SDeltaBase {
  CFd fd;
  CMapping map;
};

class CApplier {
 public:
  CApplier(const CPatchStream& stream, const SApplyOptions& opt)
      : _stream(stream),
        _opt(opt),
        _relay(opt.callback, opt.userData, opt.progressInterval),
        _pool(CWorkerPool::threadsFor(opt.threads)) {}

  [[nodiscard]] int run(const std::string& targetDir);

 private:
  [[nodiscard]] int _classifyOne(SPlanEntry& w);
  [[nodiscard]] int _hashFile(int dirFd, const std::string& name, uint64_t size, Digest* out);
  [[nodiscard]] int _checkSpace();
  [[nodiscard]] int _makeNewDirs();
  [[nodiscard]] int _writeOne(SPlanEntry& w);
  [[nodiscard]] int _writeFile(SPlanEntry& w, int tmpFd);
  // Whether `e`'s new content is decoded in memory before its file is made.
  static bool _madeInMemory(const SEntry& e);
  // Decodes `w`'s content into memory, checks it and offers it to the later
  // entries made from it.
  [[nodiscard]] int _makeInMemory(SPlanEntry& w, std::shared_ptr<CByteBuffer>* made);
  // Decodes `w`'s blob into the newSize bytes at `out` and checks the result
  // against the file list; `fileFd` is the file those bytes are (handed to
  // the kernel's writeback as they are hashed), or -1 when they are written
  // after.
  [[nodiscard]] int _decodeEntry(SPlanEntry& w, uint8_t* out, int fileFd);
  // A file made as a difference against its old version (format 5): decoded
  // into `out` and checked like _decodeEntry.
  [[nodiscard]] int _decodeDifference(SPlanEntry& w, uint8_t* out, int fileFd);
  [[nodiscard]] int _writeSharedPart(const SEntry& e, int tmpFd);
  [[nodiscard]] int _decodeSharedFrame(const SEntry& e, CByteBuffer* content);
  [[nodiscard]] int _decodeFrame(ZSTD_DCtx* dctx, const ZSTD_DDict* prefix, CBlobReader& in,
                                 uint8_t* out, uint64_t size,
                                 const std::function<void(uint64_t, uint64_t)>& produced);
  [[nodiscard]] int _openDeltaBase(const SPlanEntry& w, SDeltaBase* out);
  [[nodiscard]] int _copyOldFile(const SPlanEntry& w, int tmpFd);
  [[nodiscard]] int _writeAll();
  [[nodiscard]] int _openNewBase(const SBase& base, CFd* out);
  bool _checkedOldBase(const SBase& base) const;
  const SEntry* _memberOfOtherFrame(const SBase& base, uint64_t frame) const;
  // Where an entry's bases come from: new bases from their written files,
  // old ones without a second hash when this run's check hashed them.
  SBaseAccess _baseAccess();
  // Whether entry `index` may be kept in memory for the later entries that
  // were compressed against it (a small file this run decodes).
  bool _keepable(size_t index) const;
  // The kept content of the new base `base`: 0 with `*bytes` set, or
  // kNotInMemory (its written file is read then).
  int _keptBase(const SBase& base, std::shared_ptr<const void>* keep, const uint8_t** bytes);
  [[nodiscard]] int _checkServedFiles();
  [[nodiscard]] int _checkWrittenFile(const SEntry& e);
  [[nodiscard]] int _syncTree();
  // Runs job(0) .. job(count - 1) on the pool and this thread; returns once
  // all have returned. `job` must not throw.
  void _onPool(size_t count, const std::function<void(size_t)>& job);
  [[nodiscard]] int _commit(CJournalFile& file);
  void _step() const {
    if (_opt.afterStep) _opt.afterStep();
  }

  const CPatchStream& _stream;
  SApplyOptions _opt;
  CProgressRelay _relay;
  CWorkerPool _pool;
  SPatchIndex _index;
  CFd _root;
  std::unique_ptr<CDirCache> _dirs;
  SPlanInput _plan;
  SJournal _journal;
  // while the new contents are written: which are done, and for the new
  // bases whose permissions keep this process from reading them back, a
  // descriptor kept open from their writing
  std::unique_ptr<CJobOutcomes> _written;
  std::vector<bool> _isNewBase;
  std::vector<CFd> _keptFds;
  std::unique_ptr<CSharedFrames> _sharedFrames;
  std::unique_ptr<CKeptResults> _kept;
  // per shared frame: the frames its bases take from, released once it is decoded
  std::unordered_map<uint64_t, std::vector<uint64_t>> _baseFramesOf;
};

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
  _dirs = std::make_unique<CDirCache>(_root.get());

  if (int rc = readPatchIndex(_stream, &_index)) return rc;
  if (int rc = preparePlan(_index.entries, &_plan)) return rc;
  _relay.setTotal(workTotal(_index.entries));
  if (!_relay.report(EXAPATCH_PHASE_VERIFY)) return EXAPATCH_USER_CANCEL;

  if (int rc = runJobs(_pool, _relay, _plan.work.size(), EXAPATCH_PHASE_VERIFY,
                       [&](size_t i) { return _classifyOne(_plan.work[i]); }))
    return rc;
  if (int rc = checkStates(_plan.work)) return rc;

  auto there = [&](const std::vector<std::string>& dirs) {
    SDirWalk walk = _dirs->walk(dirs);
    SFoldersThere t;
    t.error = walk.status == EWalk::Error;
    t.depth = walk.status == EWalk::Ok ? dirs.size() : walk.depth;
    return t;
  };
  if (int rc = planCommit(_plan.work, randomHex(12), there, &_journal)) return rc;
  if (int rc = _checkSpace()) return rc;
  if (!_relay.report(EXAPATCH_PHASE_WRITE)) return EXAPATCH_USER_CANCEL;

  // from here on the journal on disk says what to undo should the process die
  CJournalFile file;
  if (int rc = file.create(_root.get(), _journal)) return rc;
  _step();
  int rc = _makeNewDirs();
  if (rc == EXAPATCH_SUCCESS) rc = _writeAll();
  if (rc == EXAPATCH_SUCCESS && _relay.stopping()) rc = EXAPATCH_USER_CANCEL;
  // every new content is on disk before anything is renamed into place
  if (rc == EXAPATCH_SUCCESS) rc = _syncTree();
  if (rc == EXAPATCH_SUCCESS) rc = _commit(file);
  if (rc != EXAPATCH_SUCCESS) {
    // the old version stays; what cannot be cleared now is cleared by the
    // next run, which finds the journal
    (void)settleJournal(_root.get(), file, _journal, nullptr);  // best effort: rc tells
    return rc;
  }
  // the new version is in place: the old copies go (a failure here leaves the
  // journal, and the next run finishes the clearing)
  (void)settleJournal(_root.get(), file, _journal, _opt.afterStep,
                      [this](size_t count, const std::function<void(size_t)>& job) {
                        _onPool(count, job);
                      });                    // committed already
  (void)_relay.report(EXAPATCH_PHASE_DONE);  // done: a cancel comes too late
  return EXAPATCH_SUCCESS;
}

// Writes every new content to its temporary. An entry whose bases include new
// files waits for them: they come earlier in the list and so start earlier.
int CApplier::_writeAll() {
  std::vector<size_t> inPatchOrder;
  for (size_t i = 0; i < _plan.work.size(); ++i)
    if (_plan.work[i].tmp != SIZE_MAX) inPatchOrder.push_back(i);
  const std::vector<size_t> jobs = writeOrder(_plan, inPatchOrder, _pool.size());
  _isNewBase.assign(_plan.work.size(), false);
  _keptFds.resize(_plan.work.size());
  for (const SPlanEntry& w : _plan.work)
    for (const SBase& b : w.e->bases)
      if (b.source == EBaseSource::New) _isNewBase[_plan.byPath.at(b.path)] = true;
  _written = std::make_unique<CJobOutcomes>(_plan.work.size());
  _sharedFrames = std::make_unique<CSharedFrames>();
  _kept = std::make_unique<CKeptResults>(kKeptBudget);
  for (size_t i : jobs)
    for (const SBase& b : _plan.work[i].e->bases) {
      if (b.source != EBaseSource::New) continue;
      auto base = _plan.byPath.find(b.path);
      if (base != _plan.byPath.end() && _keepable(base->second)) _kept->expect(base->second);
    }
  _baseFramesOf.clear();
  for (size_t i : jobs) {
    const SEntry& e = *_plan.work[i].e;
    if (e.method != EMethod::Shared) continue;
    _sharedFrames->expect(e.dataOffset);
    // the frame is decoded once: what its bases take from other frames is
    // counted once, for the first of its entries
    if (_baseFramesOf.count(e.dataOffset)) continue;
    std::vector<uint64_t>& owed = _baseFramesOf[e.dataOffset];
    for (const SBase& b : e.bases)
      if (const SEntry* member = _memberOfOtherFrame(b, e.dataOffset)) {
        _sharedFrames->expect(member->dataOffset);
        owed.push_back(member->dataOffset);
      }
  }
  int rc = runJobs(_pool, _relay, jobs.size(), EXAPATCH_PHASE_WRITE, [&](size_t j) {
    int code = EXAPATCH_INTERNAL_ERROR;
    try {
      code = _writeOne(_plan.work[jobs[j]]);
    } catch (const std::bad_alloc&) {
      code = EXAPATCH_OUT_OF_MEMORY;
    } catch (...) {
    }
    // whatever came of it, an entry waiting for this one goes on
    _kept->settle(jobs[j]);
    _written->finish(jobs[j], code);
    return code;
  });
  if (rc == EXAPATCH_SUCCESS) rc = _checkServedFiles();
  _keptFds.clear();
  _sharedFrames.reset();
  _kept.reset();
  return rc;
}

// Later entries were made from the kept content of these new files: the
// files the commit puts in place must still hold exactly that content.
int CApplier::_checkServedFiles() {
  const std::vector<size_t> served = _kept->served();
  std::atomic<int> failure{EXAPATCH_SUCCESS};
  _onPool(served.size(), [&](size_t k) {
    if (failure.load() != EXAPATCH_SUCCESS) return;
    const SEntry& e = *_plan.work[served[k]].e;
    int rc = EXAPATCH_OUT_OF_MEMORY;
    try {
      rc = _checkWrittenFile(e);
    } catch (const std::bad_alloc&) {
    }
    int none = EXAPATCH_SUCCESS;
    if (rc != EXAPATCH_SUCCESS) failure.compare_exchange_strong(none, rc);
  });
  return failure.load();
}

int CApplier::_checkWrittenFile(const SEntry& e) {
  SBase written;
  written.path = e.path;
  written.size = e.newSize;
  written.hash = e.newHash;
  written.source = EBaseSource::New;
  CFd fd;
  if (int rc = _openNewBase(written, &fd)) return rc;
  CByteBuffer bytes;
  if (!bytes.allocate(static_cast<size_t>(e.newSize))) return EXAPATCH_OUT_OF_MEMORY;
  for (uint64_t at = 0; at < e.newSize;) {
    ssize_t n = ::pread(fd.get(), bytes.data() + at, static_cast<size_t>(e.newSize - at),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EXAPATCH_READ_FAILED;
    if (n == 0) return EXAPATCH_INVALID_FILE_FOUND;  // cut short behind the run's back
    at += static_cast<uint64_t>(n);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EXAPATCH_READ_FAILED;
  if (static_cast<uint64_t>(st.st_size) != e.newSize ||
      fileDigest(bytes.data(), bytes.size()) != e.newHash)
    return EXAPATCH_INVALID_FILE_FOUND;
  return EXAPATCH_SUCCESS;
}

// The written content of the new base `base` (an earlier entry of the patch).
int CApplier::_openNewBase(const SBase& base, CFd* out) {
  auto it = _plan.byPath.find(base.path);
  if (it == _plan.byPath.end()) return EXAPATCH_INVALID_PATCH_FILE;  // the reader refuses it
  const size_t index = it->second;
  const SPlanEntry& w = _plan.work[index];
  // a tree that holds this file's new version already
  if (w.state == EState::New) return openTreeFile(*_dirs, base.path, out);
  if (w.tmp == SIZE_MAX || _written == nullptr) return EXAPATCH_INTERNAL_ERROR;
  // the base's own failure, reported once by its job
  if (int rc = _written->waitFor(index)) return rc;
  if (_keptFds[index].valid()) {
    *out = CFd(::fcntl(_keptFds[index].get(), F_DUPFD_CLOEXEC, 0));
    return out->valid() ? EXAPATCH_SUCCESS : EXAPATCH_READ_FAILED;
  }
  const SJournalTmp& tmp = _journal.tmps[w.tmp];
  SDirWalk walk = _dirs->walkFolder(tmp.dir);
  if (walk.status != EWalk::Ok) return EXAPATCH_READ_FAILED;
  *out = CFd(_Util::fileSystem().openAt(walk.fd->get(), tmp.name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!out->valid())
    return errno == ENOENT || errno == ELOOP ? EXAPATCH_INVALID_FILE_FOUND : EXAPATCH_READ_FAILED;
  return EXAPATCH_SUCCESS;
}

// The old file at the base's path was hashed by this run's check and is the
// one the base names (its entry found the old version there).
bool CApplier::_checkedOldBase(const SBase& base) const {
  if (base.source != EBaseSource::Old) return false;
  auto it = _plan.byPath.find(base.path);
  if (it == _plan.byPath.end()) return false;
  const SPlanEntry& w = _plan.work[it->second];
  return w.state == EState::Old && w.e->oldKind == EKind::File && w.e->oldSize == base.size &&
         w.e->oldHash == base.hash;
}

// The entry whose new content the new base `base` is when this run writes it
// from a shared frame other than `frame`; else null.
const SEntry* CApplier::_memberOfOtherFrame(const SBase& base, uint64_t frame) const {
  const size_t member = otherFrameMemberOf(_plan, base, frame);
  return member == SIZE_MAX ? nullptr : _plan.work[member].e;
}

int CApplier::_hashFile(int dirFd, const std::string& name, uint64_t size, Digest* out) {
  CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return EXAPATCH_OPEN_FAILED;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    return EXAPATCH_INVALID_FILE_FOUND;
  if (size <= kMadeInMemory) {
    // read rather than mapped: a mapping costs more than the bytes of a small
    // file, and its unmapping stops every thread of the process
    CByteBuffer bytes;
    if (!bytes.allocate(static_cast<size_t>(size))) return EXAPATCH_OUT_OF_MEMORY;
    for (uint64_t at = 0; at < size;) {
      ssize_t n = ::pread(fd.get(), bytes.data() + at, static_cast<size_t>(size - at),
                          static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return EXAPATCH_READ_FAILED;
      if (n == 0) return EXAPATCH_INVALID_FILE_FOUND;  // shorter than it said a moment ago
      at += static_cast<uint64_t>(n);
    }
    if (_relay.stopping()) return EXAPATCH_USER_CANCEL;
    *out = fileDigest(bytes.data(), size);
    _relay.add(size);
    return EXAPATCH_SUCCESS;
  }
  CMapping map;
  if (!map.map(fd.get(), size, false)) return EXAPATCH_READ_FAILED;
  return digestOnPool(_pool, _relay, map.data(), size, out);
}

int CApplier::_classifyOne(SPlanEntry& w) {
  const SEntry& e = *w.e;
  SNodeInfo info;
  SDirWalk walk = _dirs->walk(w.split.dirs);
  if (walk.status == EWalk::Symlink) {
    std::string at;
    for (size_t i = 0; i <= walk.depth && i < w.split.dirs.size(); ++i)
      at += (i ? "/" : "") + w.split.dirs[i];
    if (!mayPassLink(_plan, at)) return EXAPATCH_INVALID_PATCH_FILE;
  } else if (walk.status == EWalk::Error) {
    return EXAPATCH_GET_ATTRIB_FAILED;
  } else if (walk.status == EWalk::Ok) {
    if (statAt(walk.fd->get(), w.split.leaf, &info) != 0) return EXAPATCH_GET_ATTRIB_FAILED;
  }
  w.curMode = info.mode;
  w.curDev = info.dev;
  w.curIno = info.ino;
  w.curLinks = info.links;

  Digest digest{};
  bool hashed = false;
  if (needsDigest(e, info)) {
    int rc = _hashFile(walk.fd->get(), w.split.leaf, info.size, &digest);
    if (rc == EXAPATCH_USER_CANCEL || rc == EXAPATCH_READ_FAILED || rc == EXAPATCH_INTERNAL_ERROR ||
        rc == EXAPATCH_OUT_OF_MEMORY)
      return rc;
    hashed = rc == EXAPATCH_SUCCESS;
  }
  // a file that is not hashed here is still counted as verified work
  if (e.oldKind == EKind::File && !(hashed && info.size == e.oldSize)) _relay.add(e.oldSize);
  w.state = classifyEntry(e, info, hashed, digest);
  return EXAPATCH_SUCCESS;
}

int CApplier::_checkSpace() {
  const uint64_t need = spaceNeeded(_plan.work, _journal);
  // a volume that does not tell its free space is tried (VolumeSpace.h)
  const uint64_t freeBytes =
      _opt.freeBytes ? _opt.freeBytes() : _Util::getDiskFreeSpace(_root.get());
  return freeBytes < need ? EXAPATCH_INSUFFICIENT_DISK_SPACE : EXAPATCH_SUCCESS;
}

int CApplier::_makeNewDirs() {
  for (const std::string& path : _journal.madeDirs) {
    SSplitPath split = splitPath(path);
    SDirWalk walk = _dirs->walk(split.dirs);
    if (walk.status != EWalk::Ok) return EXAPATCH_UNABLE_TO_CREATE_DIRECTORY;
    if (_Util::fileSystem().mkdirAt(walk.fd->get(), split.leaf.c_str(), 0700) != 0)
      return codeForErrno(errno, EXAPATCH_UNABLE_TO_CREATE_DIRECTORY);
    _step();
  }
  return EXAPATCH_SUCCESS;
}

int CApplier::_writeOne(SPlanEntry& w) {
  const SEntry& e = *w.e;
  const SJournalTmp& tmp = _journal.tmps[w.tmp];
  SDirWalk walk = _dirs->walkFolder(tmp.dir);
  if (walk.status != EWalk::Ok) return EXAPATCH_CANT_BUILD_TEMPFILE;
  const char* name = tmp.name.c_str();
  _Util::FileSystem& fsys = _Util::fileSystem();
  if (e.newKind == EKind::Symlink) {
    if (fsys.symlinkAt(e.newLink.c_str(), walk.fd->get(), name) != 0)
      return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
    return EXAPATCH_SUCCESS;
  }
  // a small file is made in memory first and written with one call: later
  // entries made from it need not wait for its file (KeptResults.h)
  std::shared_ptr<CByteBuffer> made;
  if (_madeInMemory(e)) {
    if (int rc = _makeInMemory(w, &made)) return rc;
  }
  CFd fd(
      fsys.openAt(walk.fd->get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return codeForErrno(errno, EXAPATCH_CANT_BUILD_TEMPFILE);
  if (made != nullptr) {
    // every block reserved before the write: a full disk is met here
    if (int rc = _reserve(fd.get(), e.newSize)) return rc;
    if (int rc = _writeBytes(fd.get(), made->data(), e.newSize)) return rc;
  } else if (int rc = _writeFile(w, fd.get())) {
    return rc;
  }
  const size_t index = _plan.byPath.at(e.path);
  if (_isNewBase[index] && (e.mode & S_IRUSR) == 0) {
    // its permissions would keep later entries from reading it back
    _keptFds[index] = CFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!_keptFds[index].valid()) return EXAPATCH_OPEN_FAILED;
  }
  if (fsys.fchmod(fd.get(), e.mode) != 0) return EXAPATCH_SET_ATTRIB_FAILED;
  // made durable with the whole tree before the commit (_syncTree)
  return EXAPATCH_SUCCESS;
}

// Where a Delta entry's old file is opened, and a kept file's copy is read
// from: the file the entry replaces.
int CApplier::_openDeltaBase(const SPlanEntry& w, SDeltaBase* out) {
  const SEntry& e = *w.e;
  SDirWalk walk = _dirs->walk(w.split.dirs);
  if (walk.status != EWalk::Ok) return EXAPATCH_INVALID_FILE_FOUND;
  out->fd = CFd(::openat(walk.fd->get(), w.split.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!out->fd.valid() || ::fstat(out->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != e.oldSize)
    return EXAPATCH_INVALID_FILE_FOUND;
  if (!out->map.map(out->fd.get(), e.oldSize, false)) return EXAPATCH_READ_FAILED;
  return EXAPATCH_SUCCESS;
}

SBaseAccess CApplier::_baseAccess() {
  SBaseAccess access;
  access.dirs = _dirs.get();
  access.openNew = [this](const SBase& b, CFd* fd) { return _openNewBase(b, fd); };
  access.checked = [this](const SBase& b) { return _checkedOldBase(b); };
  access.inMemory = [this](const SBase& b, std::shared_ptr<const void>* keep,
                           const uint8_t** bytes) { return _keptBase(b, keep, bytes); };
  return access;
}

bool CApplier::_keepable(size_t index) const {
  const SPlanEntry& w = _plan.work[index];
  const SEntry& e = *w.e;
  return w.tmp != SIZE_MAX && _madeInMemory(e);
}

int CApplier::_keptBase(const SBase& base, std::shared_ptr<const void>* keep,
                        const uint8_t** bytes) {
  auto it = _plan.byPath.find(base.path);
  if (_kept == nullptr || it == _plan.byPath.end()) return kNotInMemory;
  TKeptContent content = _kept->take(it->second);
  // content that is not the base named is left to the check of the written file
  const SEntry& e = *_plan.work[it->second].e;
  if (content == nullptr || content->size() != base.size || e.newHash != base.hash)
    return kNotInMemory;
  *bytes = content->data();
  *keep = std::move(content);
  return EXAPATCH_SUCCESS;
}

int CApplier::_writeFile(SPlanEntry& w, int tmpFd) {
  const SEntry& e = *w.e;
  if (e.newSize == 0) return EXAPATCH_SUCCESS;
  // reserve every block first: neither the mapping nor the writes below may
  // meet a full disk
  if (int rc = _reserve(tmpFd, e.newSize)) return rc;
  if (e.method == EMethod::Shared) return _writeSharedPart(e, tmpFd);
  if (e.method == EMethod::Same) return _copyOldFile(w, tmpFd);
  // a large file is decoded straight into its mapped temporary
  CMapping mapped;
  if (!mapped.map(tmpFd, e.newSize, true)) return EXAPATCH_OUT_OF_MEMORY;
  return _decodeEntry(w, mapped.data(), tmpFd);
}

int CApplier::_decodeDifference(SPlanEntry& w, uint8_t* out, int fileFd) {
  const SEntry& e = *w.e;
  SDeltaBase old;
  if (int rc = _openDeltaBase(w, &old)) return rc;
  CResultHasher hasher(_pool, _relay, out, e.newSize, fileFd);
  SDiffInput in{&_stream, _index.header.dataOffset + e.dataOffset, e.dataSize, _opt.bufferSize,
                old.map.data(), e.oldSize};
  if (int rc = decodeDiff(
          in, out, e.newSize,
          [&](uint64_t made, uint64_t total) {
            _relay.add(made);
            hasher.produced(total);
          },
          [&] { return _relay.stopping(); }))
    return rc;
  Digest result{};
  if (int rc = hasher.finish(&result)) return rc;
  return result == e.newHash ? EXAPATCH_SUCCESS : EXAPATCH_CORRUPT_PATCH_FILE;
}

bool CApplier::_madeInMemory(const SEntry& e) {
  return e.newKind == EKind::File && e.newSize > 0 && e.newSize <= kMadeInMemory &&
         e.method != EMethod::Shared && e.method != EMethod::Same;
}

int CApplier::_makeInMemory(SPlanEntry& w, std::shared_ptr<CByteBuffer>* made) {
  const SEntry& e = *w.e;
  // bytes in memory rather than a mapping, which would cost more than they
  // do (page faults, and an unmapping that stops every thread of the process)
  auto content = std::make_shared<CByteBuffer>();
  if (!content->allocate(static_cast<size_t>(e.newSize))) return EXAPATCH_OUT_OF_MEMORY;
  if (int rc = _decodeEntry(w, content->data(), -1)) return rc;
  // the later entries made from this file go on before it is written
  if (_kept != nullptr) _kept->offer(_plan.byPath.at(e.path), content);
  *made = std::move(content);
  return EXAPATCH_SUCCESS;
}

int CApplier::_decodeEntry(SPlanEntry& w, uint8_t* out, int fileFd) {
  const SEntry& e = *w.e;
  if (e.method == EMethod::Diff) return _decodeDifference(w, out, fileFd);
  SDctx dctx;
  if (dctx.p == nullptr) return EXAPATCH_OUT_OF_MEMORY;
  SDeltaBase base;
  CBaseSource bases;  // outlives the prefix that refers to its bytes
  SDdict prefix;
  if (e.method == EMethod::Delta && e.oldSize > 0) {
    if (int rc = _openDeltaBase(w, &base)) return rc;
    // the old file is raw content referenced in place, whatever its first bytes
    prefix.p = ZSTD_createDDict_advanced(base.map.data(), e.oldSize, ZSTD_dlm_byRef,
                                         ZSTD_dct_rawContent, ZSTD_defaultCMem);
    if (prefix.p == nullptr) return EXAPATCH_OUT_OF_MEMORY;
  } else if (hasBases(e.method)) {
    SBaseAccess access = _baseAccess();
    if (int rc = bases.open(_root.get(), e, access, &prefix.p)) return rc;
  }

  const uint64_t blobAt = _index.header.dataOffset + e.dataOffset;
  CBlobReader in(_stream, blobAt, e.dataSize, _opt.bufferSize);
  // the frame must promise exactly the file's size: nothing is written past it
  const uint8_t* head = nullptr;
  size_t headLen = static_cast<size_t>(std::min<uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, e.dataSize));
  if (int rc = in.peek(headLen, &head)) return rc;
  ZSTD_frameHeader fh;
  if (ZSTD_getFrameHeader(&fh, head, headLen) != 0 || fh.frameType != ZSTD_frame ||
      fh.frameContentSize != e.newSize)
    return EXAPATCH_CORRUPT_PATCH_FILE;

  // the result's pieces are hashed on the pool while the decoder goes on
  CResultHasher hasher(_pool, _relay, out, e.newSize, fileFd);
  auto produced = [&](uint64_t made, uint64_t total) {
    _relay.add(made);
    hasher.produced(total);
  };
  if (int rc = _decodeFrame(dctx.p, prefix.p, in, out, e.newSize, produced)) return rc;
  // the file list is intact (its digest matched), so a result other than the
  // one it names comes from a damaged or forged blob
  Digest result{};
  if (int rc = hasher.finish(&result)) return rc;
  return result == e.newHash ? EXAPATCH_SUCCESS : EXAPATCH_CORRUPT_PATCH_FILE;
}

// A Shared entry's file: its part of the frame it shares with other entries,
// which the first of them to get here decodes for all.
int CApplier::_writeSharedPart(const SEntry& e, int tmpFd) {
  struct SRelease {
    CSharedFrames& frames;
    uint64_t at;
    ~SRelease() { frames.release(at); }
  } release{*_sharedFrames, e.dataOffset};
  TFrameContent content;
  auto decode = [&](CByteBuffer* into) { return _decodeSharedFrame(e, into); };
  if (int rc = _sharedFrames->take(e.dataOffset, decode, &content)) return rc;
  if (e.frameOffset > content->size() || e.newSize > content->size() - e.frameOffset)
    return EXAPATCH_CORRUPT_PATCH_FILE;
  const uint8_t* part = content->data() + e.frameOffset;
  CResultHasher hasher(_pool, _relay, part, e.newSize, tmpFd);
  _relay.add(e.newSize);
  hasher.produced(e.newSize);
  Digest result{};
  if (int rc = hasher.finish(&result)) return rc;
  if (result != e.newHash) return EXAPATCH_CORRUPT_PATCH_FILE;
  return _writeBytes(tmpFd, part, e.newSize);
}

// The whole content of the frame `e` names as its blob, decoded against the
// bases it lists; at most kMaxSharedFrame bytes.
int CApplier::_decodeSharedFrame(const SEntry& e, CByteBuffer* content) {
  SDctx dctx;
  if (dctx.p == nullptr) return EXAPATCH_OUT_OF_MEMORY;
  CBaseSource bases;  // outlives the prefix that refers to its bytes
  SDdict prefix;
  // the frames whose content this one's bases take from are released once
  // it is decoded (or has failed)
  struct SReleaseBaseFrames {
    CSharedFrames& frames;
    const std::vector<uint64_t>* offsets;
    ~SReleaseBaseFrames() {
      if (offsets)
        for (uint64_t at : *offsets) frames.release(at);
    }
  } releaseBaseFrames{*_sharedFrames, nullptr};
  auto owed = _baseFramesOf.find(e.dataOffset);
  if (owed != _baseFramesOf.end()) releaseBaseFrames.offsets = &owed->second;
  if (!e.bases.empty()) {
    SBaseAccess access = _baseAccess();
    // a new base from another shared frame is taken from that frame's
    // content, without waiting for its file to be written and read back
    access.inMemory = [this, &e](const SBase& b, std::shared_ptr<const void>* keep,
                                 const uint8_t** bytes) {
      const SEntry* member = _memberOfOtherFrame(b, e.dataOffset);
      if (member == nullptr) return _keptBase(b, keep, bytes);
      TFrameContent content;
      auto decode = [this, member](CByteBuffer* into) { return _decodeSharedFrame(*member, into); };
      if (int rc = _sharedFrames->take(member->dataOffset, decode, &content)) return rc;
      if (member->frameOffset > content->size() || b.size != member->newSize ||
          b.size > content->size() - member->frameOffset)
        return EXAPATCH_CORRUPT_PATCH_FILE;
      *bytes = content->data() + member->frameOffset;
      *keep = std::move(content);
      return EXAPATCH_SUCCESS;
    };
    if (int rc = bases.open(_root.get(), e, access, &prefix.p)) return rc;
  }
  CBlobReader in(_stream, _index.header.dataOffset + e.dataOffset, e.dataSize, _opt.bufferSize);
  const uint8_t* head = nullptr;
  size_t headLen = static_cast<size_t>(std::min<uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, e.dataSize));
  if (int rc = in.peek(headLen, &head)) return rc;
  ZSTD_frameHeader fh;
  if (ZSTD_getFrameHeader(&fh, head, headLen) != 0 || fh.frameType != ZSTD_frame ||
      fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || fh.frameContentSize > kMaxSharedFrame)
    return EXAPATCH_CORRUPT_PATCH_FILE;
  if (!content->allocate(static_cast<size_t>(fh.frameContentSize))) return EXAPATCH_OUT_OF_MEMORY;
  return _decodeFrame(dctx.p, prefix.p, in, content->data(), content->size(),
                      [](uint64_t, uint64_t) {});
}

// A Same entry's own copy of the file it keeps (planned for a file with
// other names, whose mode must not change through them). The digest is taken
// of the copy as written, so what the commit puts in place is the old version
// even if the other names are written to meanwhile.
int CApplier::_copyOldFile(const SPlanEntry& w, int tmpFd) {
  const SEntry& e = *w.e;
  SDeltaBase old;
  if (int rc = _openDeltaBase(w, &old)) return rc;
  if (int rc = _writeBytes(tmpFd, old.map.data(), e.newSize)) return rc;
  CMapping copy;
  if (!copy.map(tmpFd, e.newSize, false)) return EXAPATCH_READ_FAILED;
  Digest result{};
  if (int rc = digestOnPool(_pool, _relay, copy.data(), e.newSize, &result)) return rc;
  return result == e.newHash ? EXAPATCH_SUCCESS : EXAPATCH_INVALID_FILE_FOUND;
}

// Block by block into `out`: earlier output stays addressable, so the decoder
// needs no window buffer of its own. `produced(made, total)` follows every
// block that made bytes. The frame must fill exactly `size` bytes and end
// where the blob does.
int CApplier::_decodeFrame(ZSTD_DCtx* dctx, const ZSTD_DDict* prefix, CBlobReader& in, uint8_t* out,
                           uint64_t size, const std::function<void(uint64_t, uint64_t)>& produced) {
  size_t begun =
      prefix ? ZSTD_decompressBegin_usingDDict(dctx, prefix) : ZSTD_decompressBegin(dctx);
  if (ZSTD_isError(begun)) return EXAPATCH_INTERNAL_ERROR;
  uint64_t outPos = 0;
  for (size_t need = ZSTD_nextSrcSizeToDecompress(dctx); need != 0;
       need = ZSTD_nextSrcSizeToDecompress(dctx)) {
    if (_relay.stopping()) return EXAPATCH_USER_CANCEL;
    const uint8_t* src = nullptr;
    if (int rc = in.take(need, &src)) return rc;
    size_t made = ZSTD_decompressContinue(dctx, out + outPos, size - outPos, src, need);
    if (ZSTD_isError(made)) return EXAPATCH_CORRUPT_PATCH_FILE;
    outPos += made;
    if (made) produced(made, outPos);
  }
  if (outPos != size || !in.atEnd()) return EXAPATCH_CORRUPT_PATCH_FILE;
  return EXAPATCH_SUCCESS;
}

void CApplier::_onPool(size_t count, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto loop = [&]() {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  CTaskGroup group(_pool);
  try {
    for (unsigned t = 0; t < _pool.size() && t + 1 < count; ++t) group.submit(loop);
  } catch (const std::bad_alloc&) {
    // fewer helpers: this thread takes what they would have
  }
  loop();
  group.wait();
}

int CApplier::_syncTree() {
  // one flush of the volume instead of one per written file
  if (_Util::fileSystem().syncfs(_root.get()) != 0)
    return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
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
  if (int rc = commit.syncTree()) return rc;
  if (int rc = file.setStage(EJournalStage::Committed)) {
    // the byte may have reached the file without being synced: it must not
    // say committed while the commit is undone
    (void)file.setStage(EJournalStage::Committing);  // best effort: the undo moves it on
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
