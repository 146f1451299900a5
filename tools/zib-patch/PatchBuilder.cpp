#define ZSTD_STATIC_LINKING_ONLY
#include "PatchBuilder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BaseFinder.h"
#include "CopyFinder.h"
#include "CopyFrame.h"
#include "DiffEncoder.h"
#include "DurableFile.h"
#include "Fd.h"
#include "MemoryBudget.h"
#include "PatchFormat.h"
#include "ProcessMemory.h"
#include "TreeScan.h"
#include "UsableCores.h"

namespace ZibPatch {
namespace {

using ExpApply::CFd;
using ExpApply::CMapping;
using ExpApply::EBaseSource;
using ExpApply::EKind;
using ExpApply::EMethod;
using ExpApply::SEntry;

struct SCCtx {
  ZSTD_CCtx* p = ZSTD_createCCtx();
  ~SCCtx() { ZSTD_freeCCtx(p); }
};

unsigned _highbit64(uint64_t v) { return v ? 63u - static_cast<unsigned>(__builtin_clzll(v)) : 0; }

bool _mapFile(const std::string& path, uint64_t size, CFd* fd, CMapping* map, std::string* error) {
  *fd = CFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd->valid() || ::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size ||
      !map->map(fd->get(), size, false)) {
    *error = "cannot read '" + path + "' (changed while building?)";
    return false;
  }
  return true;
}

// One path of the union of both trees and what the patch says about it.
struct SJob {
  SEntry entry;
  bool listed = false;
  bool needsBlob = false;
  std::string blob;
  TSketch sketch;         // of the new content, when it needs a blob and bases may be sought
  TSketch wideSketch;     // the same with more features, to find new files as bases
  bool asCopies = false;  // the blob was made from the copies of its base
  bool deferred = false;  // the blob waits in memory: it may go into a shared frame
  bool asDiff = false;    // the blob is a difference against the old file (Diff)
};

// Small files listed one after another, compressed as one frame.
struct SGroup {
  std::vector<size_t> jobs;
  std::vector<ExpApply::SBase> bases;
  std::string frame;  // empty: the files are better off alone
};

// Inputs up to this size are compressed once per way of making them and the
// smallest is kept; larger ones take the way the names point at.
constexpr uint64_t kTryLimit = 16ull << 20;
// The level at which the ways of making a file are compared.
constexpr int kTrialLevel = 5;
// Inputs up to this size are compressed with match chains of up to
// 2^kLongChainLog entries (4 bytes each) when the level's parser is optimal.
constexpr uint64_t kLongChainInput = 16ull << 20;
constexpr int kLongChainLog = 27;
// Inputs from this size on are compressed on several threads.
constexpr uint64_t kSplitSize = 64ull << 20;
// Jobs of a file compressed on several threads are at least this large.
constexpr uint64_t kMinJobSize = 8ull << 20;
// A large file is sent as copies of its base when at most this share of it
// (1/kNearCopyShare) lies outside them.
constexpr uint64_t kNearCopyShare = 32;
// Files up to this size may share a frame with the files listed next to them
// (patch format 4); a frame holds about this much.
constexpr uint64_t kSharedFileLimit = 1ull << 20;
constexpr uint64_t kSharedFrameSize = 8ull << 20;
// The bases of a shared frame joined stay below this.
constexpr uint64_t kSharedJoinLimit = 32ull << 20;
static_assert(kSharedJoinLimit <= ExpApply::kMaxJoinedBases, "the reader refuses larger joins");
// Rounds in which runs are tried: after each but the last, a run better off
// alone is cut in halves that the next round tries.
constexpr size_t kSharedSplits = 3;
static_assert(kSharedFrameSize + kSharedFileLimit <= ExpApply::kMaxSharedFrame,
              "the reader refuses larger frames");
// Files from this size on whose old version is at the same path are also
// made as a difference against it (patch format 5), kept when smaller.
constexpr uint64_t kDiffMinSize = 64ull << 10;
// Jobs of a file compressed on several threads hold this much of it each,
// whatever the thread count: the frame is the same for any count.
constexpr uint64_t kSplitJobs = 16;
// What the builder holds beside its workers' steps: the process, the file
// list, the blobs waiting to be written in list order.
constexpr uint64_t kBaseline = 64ull << 20;
// Several bases joined for one file stay below this.
constexpr uint64_t kJoinLimit = 16ull << 20;
static_assert(kJoinLimit <= ExpApply::kMaxJoinedBases, "the reader refuses larger joins");
// New files just before a file in the list that are tried as its bases too.
constexpr size_t kNeighbours = 3;
// Features of the sketch that finds new files as bases: the files of one
// release share much boilerplate, which fills the smallest hashes of a short
// sketch and is left out of the search (shared by too many files).
constexpr size_t kWideSketchSize = 128;

// A base of a way: an index into the old files or into the new ones.
struct SWayBase {
  bool isNew = false;
  size_t index = 0;
};

// One way of making a new file: its method and, for DeltaFrom and
// DeltaFromAny, the files whose joined bytes are the prefix.
struct SWay {
  EMethod method = EMethod::Full;
  std::vector<SWayBase> bases;
};

// The bytes a way compresses against: the base mapped in place, or several
// joined in memory. Empty for Full.
struct SPrefix {
  std::vector<CFd> fds;
  std::vector<CMapping> maps;
  std::vector<uint8_t> joined;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class CBuilder {
 public:
  CBuilder(const std::string& oldDir, const std::string& newDir, const SBuildOptions& opt)
      : _oldDir(oldDir), _newDir(newDir), _opt(opt) {}

  bool build(const std::string& outPath, SBuildSummary* summary, std::string* error);

 private:
  bool _prepare(std::string* error);
  bool _indexOldFiles(std::string* error);
  bool _describeJob(SJob& job, std::string* error);
  bool _encodeJob(SJob& job, std::string* error);
  bool _encode(SJob& job, const uint8_t* data, std::string* error);
  std::vector<SWay> _waysFor(const SJob& job, bool* strongBase) const;
  std::vector<SWay> _newWaysFor(const SJob& job, const SWay& best) const;
  void _indexNewFiles();
  // Maps the files (path, size) and joins them when there are several.
  bool _mapFiles(const std::vector<std::pair<std::string, uint64_t>>& files, SPrefix* prefix,
                 std::string* error) const;
  bool _openPrefix(const SEntry& e, const SWay& way, SPrefix* prefix, std::string* error) const;
  bool _compressWay(const SEntry& e, const uint8_t* data, const SWay& way, int level,
                    unsigned workers, std::string* out, std::string* error) const;
  // Compresses a file too large to try every way: as copies of its base when
  // it is a near copy, else on several threads when it is large enough.
  bool _compressLarge(const SEntry& e, const uint8_t* data, const SWay& way, std::string* out,
                      bool* asCopies, std::string* error) const;
  bool _appendBlob(SJob& job, std::string* error);
  bool _mayShare(const SJob& job) const;
  std::vector<SGroup> _groupSmallFiles() const;
  std::array<SGroup, 2> _halve(const std::vector<size_t>& jobs) const;
  // `*full`: some bases did not fit the frame's limits.
  std::vector<ExpApply::SBase> _basesOf(const std::vector<size_t>& jobs, bool* full) const;
  bool _compressGroup(SGroup& group, std::string* error) const;
  bool _writeShared(std::string* error);
  bool _appendBytes(const std::string& bytes, uint64_t* offset, std::string* error);
  // Runs `work(i)` for i in [0, count) on the pool; the first failure's text
  // ends up in `error`.
  bool _parallel(size_t count, const std::function<bool(size_t, std::string*)>& work,
                 std::string* error) const;
  // Counts `inputBytes` more of the new tree as read and reports, with the
  // patch data written so far; any thread.
  void _reportProgress(uint64_t inputBytes);
  unsigned _threads() const {
    return _opt.threads ? _opt.threads : static_cast<unsigned>(Launcher::usableCoreCount());
  }
  // Makes the file as a difference against its old version when that is
  // smaller than the blob it has.
  bool _tryDiff(SJob& job, const uint8_t* data, std::string* error) const;
  bool _diffWorthy(const SJob& job) const;
  // Threads for one large file: as many as its compressors' memory allows.
  unsigned _workersFor(const SEntry& e) const;
  // What the prefix of `way` holds: its file mapped, or several joined.
  uint64_t _prefixMemory(const SEntry& e, const SWay& way) const;

  std::string _oldDir, _newDir;
  SBuildOptions _opt;
  TTree _old, _new;
  std::vector<SJob> _jobs;
  std::vector<SOldFile> _oldFiles;
  std::unordered_map<std::string, size_t> _oldFileAt;
  std::unique_ptr<CBaseFinder> _finder;
  // new files that later ones may be compressed against (in path order, the
  // order of the patch's list)
  std::vector<SOldFile> _newFiles;
  std::unique_ptr<CBaseFinder> _newFinder;
  std::mutex _writeMutex;
  std::unique_ptr<CMemoryBudget> _budget;
  _Util::CDurableFile* _out = nullptr;  // the patch being written, during build()
  uint64_t _dataEnd = 0;
  std::mutex _progressMutex;
  SBuildProgress _progress;
};

bool CBuilder::_prepare(std::string* error) {
  if (!scanTree(_oldDir, &_old, error) || !scanTree(_newDir, &_new, error)) return false;
  std::map<std::string, int> paths;
  for (auto& kv : _old) paths[kv.first] |= 1;
  for (auto& kv : _new) paths[kv.first] |= 2;
  for (auto& kv : paths) {
    SJob job;
    SEntry& e = job.entry;
    e.path = kv.first;
    if (!ExpApply::isSafeRelativePath(e.path)) {
      *error = "path '" + e.path + "' cannot be carried by a patch";
      return false;
    }
    if (kv.second & 1) {
      const SNode& o = _old.at(kv.first);
      e.oldKind = o.kind;
      e.oldSize = o.size;
      e.oldLink = o.link;
    }
    if (kv.second & 2) {
      const SNode& n = _new.at(kv.first);
      e.newKind = n.kind;
      e.newSize = n.size;
      e.newLink = n.link;
      e.mode = n.mode;
      if (n.kind == EKind::Symlink && !ExpApply::isLinkTargetInside(e.path, n.link)) {
        *error = "symbolic link '" + e.path + "' -> '" + n.link +
                 "' leaves the tree or climbs after a name; patches only carry relative links "
                 "that stay inside, with any '..' at their start";
        return false;
      }
    }
    _jobs.push_back(std::move(job));
  }
  for (auto& kv : _old) {
    if (kv.second.kind != EKind::File) continue;
    _oldFileAt.emplace(kv.first, _oldFiles.size());
    SOldFile f;
    f.path = kv.first;
    f.size = kv.second.size;
    _oldFiles.push_back(std::move(f));
  }
  return true;
}

// Every old file's digest and, when other paths may use it as base, its sketch.
bool CBuilder::_indexOldFiles(std::string* error) {
  const bool sketches = _opt.maxFormat >= ExpApply::kFormatVersionBases;
  bool ok = _parallel(
      _oldFiles.size(),
      [&](size_t i, std::string* why) {
        SOldFile& f = _oldFiles[i];
        CFd fd;
        CMapping map;
        if (!_mapFile(_oldDir + "/" + f.path, f.size, &fd, &map, why)) return false;
        f.hash = ExpApply::fileDigest(map.data(), f.size);
        if (sketches) f.sketch = contentSketch(map.data(), f.size);
        return true;
      },
      error);
  return ok;
}

// Hashes the new file and decides whether and how the path is listed.
bool CBuilder::_describeJob(SJob& job, std::string* error) {
  SEntry& e = job.entry;
  if (e.oldKind == EKind::File) e.oldHash = _oldFiles[_oldFileAt.at(e.path)].hash;
  if (e.newKind == EKind::File) {
    CFd newFd;
    CMapping newMap;
    if (!_mapFile(_newDir + "/" + e.path, e.newSize, &newFd, &newMap, error)) return false;
    e.newHash = ExpApply::fileDigest(newMap.data(), e.newSize);
  }
  const SNode* o = e.oldKind != EKind::None ? &_old.at(e.path) : nullptr;
  if (e.oldKind == e.newKind) {
    switch (e.newKind) {
      case EKind::File:
        if (e.oldSize == e.newSize && e.oldHash == e.newHash) {
          if (o->mode == e.mode) return true;  // unchanged
          e.method = EMethod::Same;
          job.listed = true;
          return true;
        }
        break;
      case EKind::Dir:
        job.listed = o->mode != e.mode;
        return true;
      case EKind::Symlink:
        job.listed = o->link != e.newLink;
        return true;
      case EKind::None:
        return true;
    }
  }
  job.listed = true;
  e.method = EMethod::Full;
  job.needsBlob = e.newKind == EKind::File && e.newSize > 0;
  if (job.needsBlob && _opt.maxFormat >= ExpApply::kFormatVersionBases) {
    CFd newFd;
    CMapping newMap;
    if (!_mapFile(_newDir + "/" + e.path, e.newSize, &newFd, &newMap, error)) return false;
    job.sketch = contentSketch(newMap.data(), e.newSize);
    if (_opt.maxFormat >= ExpApply::kFormatVersionNewBases)
      job.wideSketch = contentSketch(newMap.data(), e.newSize, kWideSketchSize);
  }
  return true;
}

// The files with blobs, as bases for files listed after them.
void CBuilder::_indexNewFiles() {
  for (const SJob& job : _jobs) {
    if (!job.needsBlob) continue;
    SOldFile f;
    f.path = job.entry.path;
    f.size = job.entry.newSize;
    f.hash = job.entry.newHash;
    f.sketch = job.wideSketch;
    f.usable = true;
    _newFiles.push_back(std::move(f));
  }
  _newFinder.reset(new CBaseFinder(_newFiles));
}

bool CBuilder::_encodeJob(SJob& job, std::string* error) {
  if (!job.needsBlob) return true;
  SEntry& e = job.entry;
  CFd newFd;
  CMapping newMap;
  if (!_mapFile(_newDir + "/" + e.path, e.newSize, &newFd, &newMap, error)) return false;
  if (!_encode(job, newMap.data(), error)) return false;
  if (!_tryDiff(job, newMap.data(), error)) return false;
  // the blob waits for its place in list order (or for a shared frame): the
  // patch's bytes do not depend on which worker finishes first
  job.deferred = _mayShare(job);
  return true;
}

bool CBuilder::_diffWorthy(const SJob& job) const {
  const SEntry& e = job.entry;
  return _opt.maxFormat >= ExpApply::kFormatVersionDiff && e.oldKind == EKind::File &&
         e.oldSize > 0 && e.oldSize < kMaxDiffOld && e.newSize >= kDiffMinSize;
}

uint64_t CBuilder::_prefixMemory(const SEntry& e, const SWay& way) const {
  if (way.method == EMethod::Delta) return e.oldSize;
  uint64_t bytes = 0, largest = 0;
  for (const SWayBase& b : way.bases) {
    const uint64_t size = (b.isNew ? _newFiles[b.index] : _oldFiles[b.index]).size;
    bytes += size;
    largest = std::max(largest, size);
  }
  // several bases are joined in memory, each mapped while it is copied
  return way.bases.size() > 1 ? bytes + largest : bytes;
}

unsigned CBuilder::_workersFor(const SEntry& e) const {
  const uint64_t prefix = e.oldKind == EKind::File ? e.oldSize : 0;
  unsigned workers = _threads();
  while (workers > 1 &&
         e.newSize + prefix +
                 compressMemory(e.newSize, std::max<uint64_t>(prefix, 1), _opt.level, workers) >
             _budget->limit())
    --workers;
  return workers;
}

bool CBuilder::_tryDiff(SJob& job, const uint8_t* data, std::string* error) const {
  if (!_diffWorthy(job)) return true;
  SEntry& e = job.entry;
  // within the budget only: the suffix array is four times the old file
  const uint64_t need = e.newSize + e.oldSize + diffMemory(e.oldSize, e.newSize, _opt.level);
  if (need > _budget->limit()) return true;
  CMemoryShare share(*_budget, need);
  CFd fd;
  CMapping map;
  if (!_mapFile(_oldDir + "/" + e.path, e.oldSize, &fd, &map, error)) return false;
  std::string diff;
  if (!encodeDiff(map.data(), e.oldSize, data, e.newSize, _opt.level, &diff)) {
    *error = "the difference of '" + e.path + "' against its old version failed";
    return false;
  }
  if (diff.size() >= job.blob.size()) return true;
  job.blob.swap(diff);
  e.method = EMethod::Diff;
  e.bases.clear();
  job.asCopies = false;
  job.asDiff = true;
  return true;
}

// The ways worth trying for `e`, the plainest first: the old file at the same
// path, the file alone, then old files elsewhere that names or content point
// at, one by one and joined.
std::vector<SWay> CBuilder::_waysFor(const SJob& job, bool* strongBase) const {
  const SEntry& e = job.entry;
  std::vector<SWay> ways;
  const bool samePath = e.oldKind == EKind::File && e.oldSize > 0;
  if (samePath) ways.push_back({EMethod::Delta, {}});
  ways.push_back({EMethod::Full, {}});
  *strongBase = false;
  if (!_finder) return ways;
  std::vector<SCandidate> found =
      _finder->find(e.path, e.newSize, job.sketch, samePath ? 1 : ExpApply::kMaxBases);
  if (found.empty()) return ways;
  *strongBase = found.front().score >= CBaseFinder::kStrong;
  for (size_t k = 0; k < found.size() && k < 3; ++k)
    ways.push_back({EMethod::DeltaFrom, {{false, found[k].index}}});
  if (found.size() >= 2) {
    SWay joined{EMethod::DeltaFrom, {}};
    uint64_t total = 0;
    for (const SCandidate& c : found) {
      if (total + _oldFiles[c.index].size > kJoinLimit) break;
      total += _oldFiles[c.index].size;
      joined.bases.push_back({false, c.index});
    }
    if (joined.bases.size() >= 2) ways.push_back(std::move(joined));
  }
  return ways;
}

// Ways through new files listed before `job`, tried after the ways above
// (`best` the smallest of those): the new file content points at most, the
// new files it points at joined, and those after `best`'s old files.
std::vector<SWay> CBuilder::_newWaysFor(const SJob& job, const SWay& best) const {
  std::vector<SWay> ways;
  if (!_newFinder) return ways;
  const SEntry& e = job.entry;
  std::vector<SCandidate> found =
      _newFinder->find(e.path, e.newSize, job.wideSketch, ExpApply::kMaxBases,
                       [&](size_t i) { return _newFiles[i].path < e.path; });
  // and the files just before it in the list, neighbours in their folder
  auto at = std::lower_bound(_newFiles.begin(), _newFiles.end(), e.path,
                             [](const SOldFile& f, const std::string& p) { return f.path < p; });
  for (size_t i = static_cast<size_t>(at - _newFiles.begin()), k = 0; i > 0 && k < kNeighbours;
       ++k) {
    --i;
    if (std::none_of(found.begin(), found.end(), [&](const SCandidate& c) { return c.index == i; }))
      found.push_back({i, 0});
  }
  if (found.size() > ExpApply::kMaxBases) found.resize(ExpApply::kMaxBases);
  if (found.empty()) return ways;
  ways.push_back({EMethod::DeltaFromAny, {{true, found.front().index}}});
  // the old files of `best` (the one at the same path for Delta) first
  std::vector<SWayBase> oldBases;
  if (best.method == EMethod::Delta)
    oldBases.push_back({false, _oldFileAt.at(e.path)});
  else if (best.method == EMethod::DeltaFrom)
    oldBases = best.bases;
  auto joinedWith = [&](std::vector<SWayBase> bases) {
    const size_t olds = bases.size();
    uint64_t total = 0;
    for (const SWayBase& b : bases) total += _oldFiles[b.index].size;
    for (const SCandidate& c : found) {
      if (bases.size() >= ExpApply::kMaxBases || total + _newFiles[c.index].size > kJoinLimit)
        break;
      total += _newFiles[c.index].size;
      bases.push_back({true, c.index});
    }
    // the closest in the prefix are the cheapest to copy from: the old files
    // (a file's own earlier version, mostly) last, the best new one before them
    std::reverse(bases.begin() + static_cast<ptrdiff_t>(olds), bases.end());
    std::rotate(bases.begin(), bases.begin() + static_cast<ptrdiff_t>(olds), bases.end());
    return SWay{EMethod::DeltaFromAny, std::move(bases)};
  };
  SWay newOnly = joinedWith({});
  if (newOnly.bases.size() >= 2) ways.push_back(std::move(newOnly));
  if (!oldBases.empty()) {
    SWay mixed = joinedWith(oldBases);
    if (mixed.bases.size() > oldBases.size()) ways.push_back(std::move(mixed));
  }
  return ways;
}

bool CBuilder::_mapFiles(const std::vector<std::pair<std::string, uint64_t>>& files,
                         SPrefix* prefix, std::string* error) const {
  if (files.size() == 1) {
    prefix->fds = std::vector<CFd>(1);
    prefix->maps = std::vector<CMapping>(1);
    if (!_mapFile(files[0].first, files[0].second, &prefix->fds[0], &prefix->maps[0], error))
      return false;
    prefix->data = prefix->maps[0].data();
    prefix->size = prefix->maps[0].size();
  } else if (files.size() > 1) {
    // each file is mapped only while it is copied into the join
    uint64_t total = 0;
    for (const auto& file : files) total += file.second;
    prefix->joined.reserve(total);
    for (const auto& file : files) {
      CFd fd;
      CMapping map;
      if (!_mapFile(file.first, file.second, &fd, &map, error)) return false;
      prefix->joined.insert(prefix->joined.end(), map.data(), map.data() + map.size());
    }
    prefix->data = prefix->joined.data();
    prefix->size = prefix->joined.size();
  }
  return true;
}

bool CBuilder::_openPrefix(const SEntry& e, const SWay& way, SPrefix* prefix,
                           std::string* error) const {
  std::vector<std::pair<std::string, uint64_t>> files;
  if (way.method == EMethod::Delta) {
    files.emplace_back(_oldDir + "/" + e.path, e.oldSize);
  } else if (ExpApply::hasBases(way.method)) {
    for (const SWayBase& b : way.bases) {
      const SOldFile& f = b.isNew ? _newFiles[b.index] : _oldFiles[b.index];
      files.emplace_back((b.isNew ? _newDir : _oldDir) + "/" + f.path, f.size);
    }
  }
  return _mapFiles(files, prefix, error);
}

bool CBuilder::_compressWay(const SEntry& e, const uint8_t* data, const SWay& way, int level,
                            unsigned workers, std::string* out, std::string* error) const {
  // each step holds its share of the budget alone: no step waits for
  // memory while it holds some
  const uint64_t prefixBytes = _prefixMemory(e, way);
  CMemoryShare share(
      *_budget, e.newSize + prefixBytes + compressMemory(e.newSize, prefixBytes, level, workers));
  SPrefix prefix;
  if (!_openPrefix(e, way, &prefix, error)) return false;
  if (!compressBlob(data, e.newSize, prefix.data, prefix.size, level, out, workers,
                    _budget->limit())) {
    *error = "compression of '" + e.path + "' failed";
    return false;
  }
  return true;
}

bool CBuilder::_compressLarge(const SEntry& e, const uint8_t* data, const SWay& way,
                              std::string* out, bool* asCopies, std::string* error) const {
  const uint64_t prefixBytes = _prefixMemory(e, way);
  const unsigned workers = _workersFor(e);
  // the copy finder's index takes about three quarters of the base
  CMemoryShare share(*_budget, e.newSize + prefixBytes +
                                   std::max(compressMemory(e.newSize, prefixBytes, _opt.level,
                                                           e.newSize >= kSplitSize ? workers : 1),
                                            prefixBytes));
  SPrefix prefix;
  if (!_openPrefix(e, way, &prefix, error)) return false;
  *asCopies = false;
  if (prefix.size > 0) {
    // a near copy of its base (an asset pack with a few edits) is sent as
    // copies and the changed bytes: smaller than the library's long-distance
    // matcher makes it, where content recurs, and found in a fraction of the time
    const uint64_t literalLimit = e.newSize / kNearCopyShare;
    std::vector<SCopy> copies =
        findCopies(prefix.data, prefix.size, data, e.newSize, literalLimit, workers);
    *asCopies = !copies.empty() && e.newSize - copiedBytes(copies) <= literalLimit &&
                compressCopies(data, e.newSize, prefix.data, prefix.size, copies, _opt.level, out);
  }
  if (!*asCopies && !compressBlob(data, e.newSize, prefix.data, prefix.size, _opt.level, out,
                                  e.newSize >= kSplitSize ? workers : 1, _budget->limit())) {
    *error = "compression of '" + e.path + "' failed";
    return false;
  }
  return true;
}

bool CBuilder::_encode(SJob& job, const uint8_t* data, std::string* error) {
  SEntry& e = job.entry;
  bool strongBase = false;
  std::vector<SWay> ways = _waysFor(job, &strongBase);
  SWay chosen = ways.front();
  // ways are tried at a quick level, which ranks them much as the final level
  // does; the chosen one is then made at the final level
  const int trialLevel = std::min(_opt.level, kTrialLevel);
  std::string best, trial;
  bool tried = false;
  auto tryWays = [&](const std::vector<SWay>& candidates) {
    for (const SWay& way : candidates) {
      if (!_compressWay(e, data, way, trialLevel, 1, &trial, error)) return false;
      if (best.empty() || trial.size() < best.size()) {
        best.swap(trial);
        chosen = way;
      }
    }
    tried = true;
    return true;
  };
  if (e.newSize <= kTryLimit) {
    if (ways.size() > 1 && !tryWays(ways)) return false;
    // then new files listed before, alone and after the best way's bases
    std::vector<SWay> later = _newWaysFor(job, chosen);
    if (!later.empty() && ((!tried && !tryWays({chosen})) || !tryWays(later))) return false;
  }
  if (tried) {
    if (trialLevel == _opt.level) {
      job.blob.swap(best);
    } else if (!_compressWay(e, data, chosen, _opt.level, 1, &job.blob, error)) {
      return false;
    }
  } else {
    // too large to try every way: the old file at the same path, else a file
    // the names point at clearly
    if (chosen.method != EMethod::Delta && strongBase)
      chosen = *std::find_if(ways.begin(), ways.end(),
                             [](const SWay& w) { return w.method == EMethod::DeltaFrom; });
    if (!_compressLarge(e, data, chosen, &job.blob, &job.asCopies, error)) return false;
  }
  e.method = chosen.method;
  for (const SWayBase& b : chosen.bases) {
    const SOldFile& f = b.isNew ? _newFiles[b.index] : _oldFiles[b.index];
    e.bases.push_back({f.path, f.size, f.hash, b.isNew ? EBaseSource::New : EBaseSource::Old});
  }
  return true;
}

bool CBuilder::_parallel(size_t count, const std::function<bool(size_t, std::string*)>& work,
                         std::string* error) const {
  unsigned threads = std::min<unsigned>(_threads(), std::max<size_t>(1, count));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  auto loop = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= count || failed) return;
      std::string why;
      bool ok;
      try {
        ok = work(i, &why);
      } catch (const std::exception& ex) {
        why = std::string("out of resources: ") + ex.what();
        ok = false;
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true)) *error = why;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(loop);
  loop();
  for (std::thread& t : pool) t.join();
  return !failed;
}

bool CBuilder::_appendBlob(SJob& job, std::string* error) {
  SEntry& e = job.entry;
  e.dataSize = job.blob.size();
  if (!_appendBytes(job.blob, &e.dataOffset, error)) return false;
  std::string().swap(job.blob);
  return true;
}

bool CBuilder::_appendBytes(const std::string& bytes, uint64_t* offset, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(_writeMutex);
    *offset = _dataEnd;
    const int err = _out->writeAt(bytes.data(), bytes.size(), ExpApply::kHeaderSize + _dataEnd);
    if (err != 0) {
      *error = std::string("cannot write the patch: ") + strerror(err);
      return false;
    }
    _dataEnd += bytes.size();
  }
  _reportProgress(0);
  return true;
}

void CBuilder::_reportProgress(uint64_t inputBytes) {
  if (!_opt.onProgress) return;
  uint64_t written;
  {
    std::lock_guard<std::mutex> lock(_writeMutex);
    written = _dataEnd;
  }
  std::lock_guard<std::mutex> lock(_progressMutex);
  _progress.inputDone = std::min(_progress.inputTotal, _progress.inputDone + inputBytes);
  _progress.outputBytes = std::max(_progress.outputBytes, written);
  _opt.onProgress(_progress);
}

bool CBuilder::_mayShare(const SJob& job) const {
  return _opt.maxFormat >= ExpApply::kFormatVersionShared && job.needsBlob && !job.asCopies &&
         !job.asDiff && job.entry.newSize <= kSharedFileLimit;
}

// The files that may share a frame, in list order, cut into runs of about
// kSharedFrameSize bytes.
std::vector<SGroup> CBuilder::_groupSmallFiles() const {
  std::vector<SGroup> groups;
  uint64_t size = 0;
  for (size_t i = 0; i < _jobs.size(); ++i) {
    if (!_jobs[i].deferred) continue;
    if (groups.empty() || size >= kSharedFrameSize) {
      groups.emplace_back();
      size = 0;
    }
    groups.back().jobs.push_back(i);
    size += _jobs[i].entry.newSize;
  }
  // a run whose files use more bases than a frame may list loses the rest,
  // and mostly loses against its files alone: it is halved before trying
  std::vector<SGroup> fitting;
  while (!groups.empty()) {
    SGroup g = std::move(groups.back());
    groups.pop_back();
    bool full = false;
    g.bases = _basesOf(g.jobs, &full);
    if (!full || g.jobs.size() < 4) {
      fitting.push_back(std::move(g));
      continue;
    }
    std::array<SGroup, 2> halves = _halve(g.jobs);
    groups.push_back(std::move(halves[1]));
    groups.push_back(std::move(halves[0]));
  }
  std::reverse(fitting.begin(), fitting.end());  // the list's order again
  return fitting;
}

// The first and the second half of a run of files, each with its bases.
std::array<SGroup, 2> CBuilder::_halve(const std::vector<size_t>& jobs) const {
  const auto half = jobs.begin() + static_cast<ptrdiff_t>(jobs.size() / 2);
  std::array<SGroup, 2> halves;
  halves[0].jobs.assign(jobs.begin(), half);
  halves[1].jobs.assign(half, jobs.end());
  bool full = false;
  for (SGroup& h : halves) h.bases = _basesOf(h.jobs, &full);
  return halves;
}

// The bases of a run of files: its files' bases, each once, in the order they
// are first used, as far as the reader allows: a new file only when listed
// before the run.
std::vector<ExpApply::SBase> CBuilder::_basesOf(const std::vector<size_t>& jobs, bool* full) const {
  std::vector<ExpApply::SBase> bases;
  *full = false;
  const std::string& first = _jobs[jobs.front()].entry.path;
  uint64_t joined = 0;
  for (size_t i : jobs) {
    const SEntry& e = _jobs[i].entry;
    std::vector<ExpApply::SBase> own = e.bases;
    if (e.method == EMethod::Delta) own.push_back({e.path, e.oldSize, e.oldHash, EBaseSource::Old});
    for (const ExpApply::SBase& b : own) {
      if (b.source == EBaseSource::New && !(b.path < first)) continue;
      if (std::any_of(bases.begin(), bases.end(), [&](const ExpApply::SBase& o) {
            return o.path == b.path && o.source == b.source;
          }))
        continue;
      if (bases.size() >= ExpApply::kMaxSharedBases || joined + b.size > kSharedJoinLimit) {
        *full = true;
        continue;
      }
      joined += b.size;
      bases.push_back(b);
    }
  }
  return bases;
}

// Compresses the group's files as one frame against its bases; keeps the
// frame only when it is smaller than the files' own blobs together.
bool CBuilder::_compressGroup(SGroup& group, std::string* error) const {
  if (group.jobs.size() < 2) return true;
  uint64_t joined = 0, contentSize = 0, largest = 0;
  for (const ExpApply::SBase& b : group.bases) {
    joined += b.size;
    largest = std::max(largest, b.size);
  }
  for (size_t i : group.jobs) contentSize += _jobs[i].entry.newSize;
  // the bases joined (and one mapped while it is copied), the content and
  // the frame, beside the compressor's tables, which get what the budget
  // leaves them
  const uint64_t held = joined + largest + 2 * contentSize;
  const uint64_t tables = _budget->limit() > held ? _budget->limit() - held : 0;
  CMemoryShare share(*_budget, held + compressMemory(contentSize, joined, _opt.level, 1));
  SPrefix prefix;
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const ExpApply::SBase& b : group.bases)
    files.emplace_back((b.source == EBaseSource::New ? _newDir : _oldDir) + "/" + b.path, b.size);
  if (!_mapFiles(files, &prefix, error)) return false;
  std::string content;
  uint64_t alone = 0;
  for (size_t i : group.jobs) {
    const SEntry& e = _jobs[i].entry;
    CFd fd;
    CMapping map;
    if (!_mapFile(_newDir + "/" + e.path, e.newSize, &fd, &map, error)) return false;
    content.append(reinterpret_cast<const char*>(map.data()), e.newSize);
    alone += _jobs[i].blob.size();
  }
  std::string frame;
  if (!compressBlob(reinterpret_cast<const uint8_t*>(content.data()), content.size(), prefix.data,
                    prefix.size, _opt.level, &frame, 1, tables + content.size() + prefix.size)) {
    *error = "compression of the small files listed from '" + _jobs[group.jobs.front()].entry.path +
             "' on failed";
    return false;
  }
  if (frame.size() < alone) group.frame.swap(frame);
  return true;
}

// Writes the blobs held back for shared frames: a group's frame once for all
// its files when it is the smaller, else each file's own.
bool CBuilder::_writeShared(std::string* error) {
  std::vector<SGroup> groups = _groupSmallFiles();
  // a run whose files are better off alone may still hold two halves that
  // are better off together
  for (size_t from = 0, round = 0; round < kSharedSplits; ++round) {
    if (!_parallel(
            groups.size() - from,
            [&](size_t k, std::string* why) { return _compressGroup(groups[from + k], why); },
            error))
      return false;
    if (round + 1 == kSharedSplits) break;
    std::vector<SGroup> halves;
    for (size_t k = from; k < groups.size(); ++k) {
      SGroup& g = groups[k];
      if (!g.frame.empty() || g.jobs.size() < 4) continue;
      for (SGroup& h : _halve(g.jobs)) halves.push_back(std::move(h));
      g.jobs.clear();  // its files are in the halves now
    }
    from = groups.size();
    for (SGroup& h : halves) groups.push_back(std::move(h));
  }
  for (SGroup& g : groups) {
    if (g.frame.empty()) {
      for (size_t i : g.jobs)
        if (!_appendBlob(_jobs[i], error)) return false;
      continue;
    }
    uint64_t offset = 0, at = 0;
    if (!_appendBytes(g.frame, &offset, error)) return false;
    for (size_t i : g.jobs) {
      SEntry& e = _jobs[i].entry;
      e.method = EMethod::Shared;
      e.bases = g.bases;
      e.dataOffset = offset;
      e.dataSize = g.frame.size();
      e.frameOffset = at;
      at += e.newSize;
      std::string().swap(_jobs[i].blob);
    }
  }
  return true;
}

bool CBuilder::build(const std::string& outPath, SBuildSummary* summary, std::string* error) {
  if (!_prepare(error)) return false;
  std::string tmpPath = outPath + ".tmp-" + ExpApply::randomHex(8);
  // the patch is written beside its final name and put in place whole: a
  // failed or stopped build leaves an old patch there untouched
  _Util::CDurableFile out;
  int err = out.create(AT_FDCWD, outPath, tmpPath, 0644, true);
  if (err != 0) {
    *error = "cannot create '" + tmpPath + "': " + strerror(err);
    return false;
  }
  _out = &out;
  for (const auto& kv : _new)
    if (kv.second.kind == EKind::File) _progress.inputTotal += kv.second.size;
  _reportProgress(0);
  auto fail = [&](const std::string& why) {
    _out = nullptr;  // `out` removes the temporary
    if (error->empty()) *error = why;
    return false;
  };

  uint64_t oldBytes = 0, newBytes = 0;
  for (auto& kv : _old) oldBytes += kv.second.kind == EKind::File ? kv.second.size : 0;
  for (auto& kv : _new) newBytes += kv.second.kind == EKind::File ? kv.second.size : 0;
  _budget.reset(new CMemoryBudget(memoryBudgetFor(oldBytes, newBytes)));
  if (!_indexOldFiles(error)) return fail(*error);
  // the largest first, so that no big file starts last and runs alone
  std::vector<size_t> order(_jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return _jobs[a].entry.newSize > _jobs[b].entry.newSize;
  });
  if (!_parallel(
          _jobs.size(),
          [&](size_t i, std::string* why) {
            const SJob& job = _jobs[i];
            if (!_describeJob(_jobs[i], why)) return false;
            // a file without data to make is read once hashed
            if (!job.needsBlob && job.entry.newKind == EKind::File)
              _reportProgress(job.entry.newSize);
            return true;
          },
          error))
    return fail(*error);
  // bases only among old files the patch lists, whose old state the applier
  // checks anyway: a file the player changed that the update leaves alone
  // never makes the patch fail
  if (_opt.maxFormat >= ExpApply::kFormatVersionBases) {
    for (SJob& job : _jobs)
      if (job.listed && job.entry.oldKind == EKind::File)
        _oldFiles[_oldFileAt.at(job.entry.path)].usable = true;
    _finder.reset(new CBaseFinder(_oldFiles));
  }
  if (_opt.maxFormat >= ExpApply::kFormatVersionNewBases) _indexNewFiles();
  if (!_parallel(
          order.size(),
          [&](size_t k, std::string* why) {
            SJob& job = _jobs[order[k]];
            if (!_encodeJob(job, why)) return false;
            if (job.needsBlob) _reportProgress(job.entry.newSize);
            return true;
          },
          error))
    return fail(*error);
  if (!_writeShared(error)) return fail(*error);
  for (SJob& job : _jobs)
    if (job.needsBlob && !job.deferred && !_appendBlob(job, error)) return fail(*error);

  std::vector<SEntry> entries;
  for (SJob& job : _jobs) {
    if (!job.listed) continue;
    const SEntry& e = job.entry;
    if (e.oldKind == EKind::None)
      ++summary->added;
    else if (e.newKind == EKind::None)
      ++summary->removed;
    else if (e.oldKind == EKind::File && e.newKind == EKind::File && e.method != EMethod::Same)
      ++summary->changed;
    else
      ++summary->other;
    if (e.newKind == EKind::File &&
        (e.method == EMethod::DeltaFrom || e.method == EMethod::DeltaFromAny))
      ++summary->fromBases;
    if (e.newKind == EKind::File && e.method == EMethod::DeltaFromAny) ++summary->fromNewBases;
    if (job.asCopies) ++summary->fromCopies;
    if (job.asDiff) ++summary->asDiff;
    if (e.newKind == EKind::File && e.method == EMethod::Shared) ++summary->shared;
    entries.push_back(e);
  }
  std::vector<uint8_t> raw = ExpApply::encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 19);
  if (ZSTD_isError(n)) return fail("cannot compress the file list");
  packed.resize(n);

  ExpApply::SHeader h;
  h.version = ExpApply::formatVersionFor(entries);
  summary->format = h.version;
  h.dataOffset = ExpApply::kHeaderSize;
  h.dataSize = _dataEnd;
  h.manifestOffset = h.dataOffset + h.dataSize;
  h.manifestSize = packed.size();
  h.manifestRawSize = raw.size();
  h.manifestHash = ExpApply::sha256(packed.data(), packed.size());
  uint8_t head[ExpApply::kHeaderSize];
  ExpApply::encodeHeader(h, head);
  err = out.writeAt(packed.data(), packed.size(), h.manifestOffset);
  if (err == 0) err = out.writeAt(head, sizeof head, 0);
  if (err == 0) err = out.commit();
  if (out.failedStep() == _Util::CDurableFile::Step::Rename)
    return fail("cannot move the patch to '" + outPath + "': " + strerror(err));
  if (out.failedStep() == _Util::CDurableFile::Step::FlushFolder)
    return fail("cannot flush the folder of '" + outPath + "': " + strerror(err));
  if (err != 0) return fail(std::string("cannot write the patch: ") + strerror(err));
  _out = nullptr;
  summary->patchSize = h.manifestOffset + h.manifestSize;
  return true;
}

}  // namespace

namespace {

// The parameters compressBlob() compresses `size` bytes against a prefix of
// `prefixSize` with (0: none); `*ldm` tells whether it matches over long
// distances.
ZSTD_compressionParameters _paramsFor(uint64_t size, uint64_t prefixSize, int level, bool* ldm) {
  ZSTD_compressionParameters cp = ZSTD_getCParams(level, size, prefixSize);
  *ldm = false;
  if (prefixSize > 0) {
    const unsigned fileWindowLog = _highbit64(std::max<uint64_t>(size, prefixSize)) + 1;
    const unsigned cycleLog = cp.chainLog - (cp.strategy >= ZSTD_btlazy2 ? 1 : 0);
    cp.windowLog = std::min<unsigned>(std::max<unsigned>(fileWindowLog, ZSTD_WINDOWLOG_MIN),
                                      ZSTD_WINDOWLOG_MAX);
    *ldm = fileWindowLog > cycleLog;
    // the optimal parser follows its match chains over the whole prefix,
    // as the zstd tool suggests for patches: a few percent smaller
    if (cp.strategy >= ZSTD_btopt && size <= kLongChainInput) cp.chainLog = kLongChainLog;
    // the library keeps the tables no larger than prefix and input need
    cp = ZSTD_adjustCParams(cp, size, prefixSize);
  }
  return cp;
}

uint64_t _estimate(const ZSTD_compressionParameters& cp, bool ldm, unsigned workers) {
  uint64_t one = ZSTD_estimateCCtxSize_usingCParams(cp);
  // the long-distance matcher's table, and per job its input and output
  if (ldm) one += (8ull << (cp.windowLog > 7 ? cp.windowLog - 7 : 0));
  if (workers <= 1) return one;
  return workers * (one + 3 * std::max<uint64_t>(kMinJobSize, 1ull << cp.windowLog) / 2);
}

}  // namespace

uint64_t memoryBudgetFor(uint64_t oldBytes, uint64_t newBytes) {
  // four times the larger tree and 256 MiB in all: the blobs waiting for
  // their place (at most about the larger tree) and the rest of the process
  // come off the top
  const uint64_t larger = std::max(oldBytes, newBytes);
  return 3 * larger + (256ull << 20) - kBaseline;
}

uint64_t compressMemory(uint64_t size, uint64_t prefixSize, int level, unsigned workers) {
  bool ldm = false;
  return _estimate(_paramsFor(size, prefixSize, level, &ldm), ldm, workers);
}

bool compressBlob(const uint8_t* src, size_t size, const uint8_t* prefix, size_t prefixSize,
                  int level, std::string* out, unsigned workers, uint64_t memoryCap) {
  SCCtx cctx;
  if (cctx.p == nullptr) return false;
  auto set = [&](ZSTD_cParameter p, int v) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.p, p, v));
  };
  bool ok = set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_contentSizeFlag, 1) &&
            set(ZSTD_c_checksumFlag, 0);
  const bool withPrefix = prefix != nullptr && prefixSize > 0;
  bool ldm = false;
  ZSTD_compressionParameters cp = _paramsFor(size, withPrefix ? prefixSize : 0, level, &ldm);
  // within the memory given: shorter match chains and smaller tables, the
  // window (and with it what the prefix can reach) kept
  const uint64_t files = size + (withPrefix ? prefixSize : 0);
  const uint64_t cap = memoryCap > files ? memoryCap - files : 0;
  bool shrunk = false;
  // (one context's: the frame must not depend on the thread count)
  while (_estimate(cp, ldm, 1) > cap && (cp.chainLog > 16 || cp.hashLog > 16)) {
    if (cp.chainLog > 16) --cp.chainLog;
    if (cp.hashLog > 16 && cp.hashLog > cp.chainLog) --cp.hashLog;
    shrunk = true;
  }
  if (ok && withPrefix) {
    ok = set(ZSTD_c_windowLog, static_cast<int>(cp.windowLog));
    if (ok && ldm) {
      // the largest buckets: content that recurs many times over (the same
      // asset in many places) still finds the copy at its own place, not
      // only the latest ones
      ok = set(ZSTD_c_enableLongDistanceMatching, 1) &&
           set(ZSTD_c_ldmBucketSizeLog, ZSTD_LDM_BUCKETSIZELOG_MAX);
    }
    if (ok && (shrunk || (cp.strategy >= ZSTD_btopt && size <= kLongChainInput)))
      ok = set(ZSTD_c_chainLog, static_cast<int>(cp.chainLog));
    ok = ok && !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.p, prefix, prefixSize));
  } else if (ok && shrunk) {
    ok = set(ZSTD_c_chainLog, static_cast<int>(cp.chainLog));
  }
  if (ok && shrunk) ok = set(ZSTD_c_hashLog, static_cast<int>(cp.hashLog));
  if (ok && workers >= 1 && size >= kSplitSize) {
    // the input is cut into jobs of a size that depends on the input alone,
    // so the frame is the same whatever the thread count; the long-distance
    // matcher runs over the whole input and prefix, so edits far apart still
    // find their copies across job boundaries
    const uint64_t jobSize = std::max<uint64_t>(kMinJobSize, size / kSplitJobs);
    // a library built without threads refuses: one thread does it all then
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx.p, ZSTD_c_nbWorkers, static_cast<int>(workers))))
      ok = set(ZSTD_c_jobSize, static_cast<int>(std::min<uint64_t>(jobSize, 1ull << 30)));
  }
  if (!ok) return false;
  out->resize(ZSTD_compressBound(size));
  size_t n = ZSTD_compress2(cctx.p, out->data(), out->size(), src, size);
  if (ZSTD_isError(n)) return false;
  out->resize(n);
  // blobs wait in memory for their place in the patch: none keeps the
  // room of its worst case
  out->shrink_to_fit();
  return true;
}

bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& outPath,
                const SBuildOptions& options, SBuildSummary* summary, std::string* error) {
  try {
    returnFreedMemoryPromptly();
    CBuilder builder(oldDir, newDir, options);
    *summary = SBuildSummary();
    return builder.build(outPath, summary, error);
  } catch (const std::exception& ex) {
    *error = std::string("out of resources: ") + ex.what();
    return false;
  }
}

}  // namespace ZibPatch
