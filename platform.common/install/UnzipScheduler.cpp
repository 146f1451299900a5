// The write phase of unzip: folders first, the pool of writing threads, the
// walk in archive order that decides the result, and the undo after a
// failure.
//
// Files are written by a pool of threads (one per usable core) while the
// calling thread walks the entries in archive order: it creates the folders
// first, then follows the files as the pool finishes them, reports their
// progress, creates the links itself when it reaches them, and decides the
// result: the first entry in archive order that failed, as a walk in one
// thread would have met it. Entries after that one that the pool had already
// written under a new name are removed again.
//
// A task is one file, or one range of a large stored file: such a file is
// opened once, its ranges are copied by whichever threads take them (pwrite
// at their offsets), and the thread that ends the last range checks the
// combined CRC-32 and commits it, so one large file does not hold up the
// package on one thread.

#include "UnzipScheduler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "UsableCores.h"
#include "ZipRecords.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"

namespace Launcher {
namespace PatchApply {

namespace {

using _Util::CSafeDir;
using _Util::SafeKind;

// Progress is reported in steps of this many bytes.
constexpr uint64_t kProgressStep = 1024 * 1024;
// Entries at least this large, and the ranges of split stored entries, are
// handed to the pool first, so one of them does not hold up the small ones
// behind it at the end.
constexpr uint64_t kLargeEntryBytes = 4 * 1024 * 1024;
// Folders made or opened before the files are written stay open for the
// writing threads up to this many (descriptors are a limited resource); the
// files of any further folder are written through a folder each thread opens.
constexpr size_t kMaxHeldFolders = 256;

const char* const kApiCurrentFile = "_unZipCurrentFile";
const char* const kApiDirectory = "_createDirectory";

// Permission bits taken from an archive; setuid, setgid and sticky never are.
uint32_t _permissionBits(uint32_t mode) { return mode & 0777; }

}  // namespace

void _reportEntryError(RESULT_CODE code, const char* api, const std::string& entryName) {
  RUM::LogFactory::error("unzipError")
      .putValueString("result", toString(code))
      .putValueString("api", api)
      .putValueString("fn", entryName)
      .enQueue(false);
}

// A large stored entry whose ranges several pool threads copy: one writer,
// opened by the first of its ranges to run, committed by the last to end.
struct _SplitFile {
  explicit _SplitFile(std::vector<_StoredRange> cut)
      : ranges(std::move(cut)),
        crcs(ranges.size(), 0),
        results(ranges.size(), SUCCESS),
        left(ranges.size()) {}

  const std::vector<_StoredRange> ranges;
  // Per range, set by its task before it counts down `left`.
  std::vector<uint32_t> crcs;
  std::vector<RESULT_CODE> results;
  // Opening: done once, by whichever range comes first.
  std::mutex openMutex;
  bool openTried = false;            // under openMutex
  RESULT_CODE openResult = SUCCESS;  // under openMutex
  OpenFolder folder;                 // its own: the writer renames in it at the end
  EntryFileWriter writer;
  // A range failed: the others stop before their next read.
  std::atomic<bool> failed{false};
  // Ranges not ended yet; the task that takes it to 0 ends the file.
  std::atomic<size_t> left;
};

// What became of one file entry written by the pool.
struct _FileSlot {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> written{0};
  // Set before `done`, read after it.
  RESULT_CODE result = SUCCESS;
  bool aborted = false;           // stopped because an earlier entry failed
  bool createdLeaf = false;       // written under its own, formerly free name
  const char* fileApi = nullptr;  // for the environment's file-error report
  int fileError = 0;
  std::string writtenName;  // the temporary name of a failed rename
  // Set when the entry is copied in ranges (before the pool starts).
  std::unique_ptr<_SplitFile> split;
};

// Reports one entry's progress as the single-threaded walk did: the bytes
// written of the entry over its size, in steps of kProgressStep, 1.0 at the
// end. Polls the cancel flag after every value it reports.
class CUnzipScheduler::_EntryProgress {
 public:
  _EntryProgress(const CUpdateEnvironment& env, uint64_t size) : _env(env), _size(size) {}
  // Reports every step up to `written`; false once the user canceled.
  bool advance(uint64_t written) {
    while (_size > 0 && _reported + kProgressStep <= written && _reported + kProgressStep < _size) {
      _reported += kProgressStep;
      _env.reportProgress(static_cast<float>(static_cast<double>(_reported) / _size));
      if (_env.isCanceled()) return false;
    }
    return true;
  }
  void finish() {
    if (_size > 0) _env.reportProgress(1.0f);
  }

 private:
  const CUpdateEnvironment& _env;
  const uint64_t _size;
  uint64_t _reported = 0;
};

CUnzipScheduler::CUnzipScheduler(const CUpdateEnvironment& env, const CPackageFile& package,
                                 const std::string& destination,
                                 const std::vector<UnzipEntry>& entries)
    : _env(env), _package(package), _destination(destination), _entries(entries) {}

CUnzipScheduler::~CUnzipScheduler() = default;

RESULT_CODE CUnzipScheduler::run() {
  _root = CSafeDir::openRoot(_destination);
  _rootFolder = OpenFolder::openRoot(_destination);
  if (!_root.isOpen() || !_rootFolder.isOpen()) {
    _Util::Logger::debug("unzip: cannot open %s : %s", _destination.c_str(),
                         std::strerror(_root.isOpen() ? _rootFolder.error() : _root.error()));
    return FAIL_TO_CREATE_DIRECTORY;
  }
  const RESULT_CODE result = _extractAll();
  _applyFolderAttributes();
  return result;
}

// ---- the walk in archive order

RESULT_CODE CUnzipScheduler::_extractAll() {
  const size_t count = _entries.size();
  _folderErrors.assign(count, 0);
  _slots.reset(new _FileSlot[count]);

  // what the pool could work on at once: the files, a split one counted
  // once per range
  size_t tasks = 0;
  for (const UnzipEntry& entry : _entries)
    if (!entry.directory && !entry.symlink) tasks += std::max<size_t>(1, _rangesOf(entry).size());
  const size_t threads = std::min(usableCoreCount(), tasks);
  _foldersFirst = !hasOrderConflicts(_entries);
  _parallel = threads >= 2 && _foldersFirst;
  if (_foldersFirst) {
    // Folders first, in archive order; then the pool (or this thread alone)
    // writes the files.
    for (size_t i = 0; i < count; ++i) _prepareFolder(i);
  }
  if (_parallel) _startPool(threads);

  RESULT_CODE result = SUCCESS;
  size_t last = count;  // the entry the walk ended on
  for (size_t i = 0; i < count; ++i) {
    result = _walkEntry(i);
    if (result != SUCCESS) {
      last = i;
      break;
    }
  }
  if (_parallel) {
    _stopAfterIndex(last);
    _stopPool();
  }
  if (_foldersFirst && last < count) _undoAfter(last);
  return result;
}

// Opens (and makes) the folder of entry `index` once per folder; remembers the
// error and the folders it made.
void CUnzipScheduler::_prepareFolder(size_t index) {
  const UnzipEntry& entry = _entries[index];
  if (entry.folders.empty()) return;
  // Without the folder-first plan the folder is opened for every entry: an
  // earlier entry may have replaced it.
  auto known = _foldersFirst ? _folderResults.find(entry.folderKey) : _folderResults.end();
  if (known != _folderResults.end()) {
    _folderErrors[index] = known->second;
    return;
  }
  size_t made = 0;
  OpenFolder folder = _rootFolder.openBeneath(entry.folders, true, &made);
  const int error = folder.isOpen() ? 0 : folder.error();
  _folderResults.emplace(entry.folderKey, error);
  if (_foldersFirst && error == 0 && _heldFolders.size() < kMaxHeldFolders)
    _heldFolders.emplace(entry.folderKey, std::move(folder));
  _folderErrors[index] = error;
  for (size_t depth = entry.folders.size() - made; depth < entry.folders.size(); ++depth)
    _madeFolders.emplace_back(
        std::vector<std::string>(entry.folders.begin(), entry.folders.begin() + depth + 1), index);
}

RESULT_CODE CUnzipScheduler::_walkEntry(size_t index) {
  const UnzipEntry& entry = _entries[index];
  if (entry.symlink) return _extractLink(entry);
  if (!_foldersFirst) _prepareFolder(index);
  if (entry.directory) return _finishDirectory(index);
  return _finishFile(index);
}

RESULT_CODE CUnzipScheduler::_finishDirectory(size_t index) {
  const UnzipEntry& entry = _entries[index];
  if (entry.folders.empty()) return _env.isCanceled() ? USERCANCELED : SUCCESS;  // the destination
  const int error = _folderErrors[index];
  if (error != 0) {
    _Util::Logger::debug("unzip: cannot create %s%s : %s", _destination.c_str(),
                         entry.folderKey.c_str(), std::strerror(error));
    if (error == ELOOP) {
      _reportEntryError(FAIL_TO_UNZIP, kApiDirectory, entry.zip.name);
      return FAIL_TO_UNZIP;
    }
  } else {
    // Applied once everything is unpacked: a read-only folder must still
    // receive its files, and writing them would move its time stamp.
    _folders.push_back({entry.folders, entry.mode, entry.time});
  }
  return _env.isCanceled() ? USERCANCELED : SUCCESS;
}

RESULT_CODE CUnzipScheduler::_finishFile(size_t index) {
  const UnzipEntry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  _EntryProgress progress(_env, entry.zip.uncompressedSize);
  if (_folderErrors[index] != 0) {
    slot.result = _folderErrors[index] == ELOOP ? FAIL_TO_UNZIP : FAIL_TO_OPEN_FILE;
    if (slot.result == FAIL_TO_OPEN_FILE) {
      slot.fileApi = "ofstream.open";
      slot.fileError = _folderErrors[index];
    }
    _Util::Logger::debug("unzip: no folder for %s : %s", entry.zip.name.c_str(),
                         std::strerror(_folderErrors[index]));
    return _reportFileFailure(index);
  }
  if (!_parallel) {
    if (!_foldersFirst) _inline.folderOpen = false;  // see _prepareFolder
    _writeFile(index, _inline, &progress);
  } else {
    // Follow the pool: report what it wrote of this entry until it is done.
    std::unique_lock<std::mutex> lock(_doneMutex);
    while (!slot.done.load(std::memory_order_acquire)) {
      if (!progress.advance(slot.written.load(std::memory_order_relaxed))) {
        // canceled while this entry is written: the pool stops it before its
        // next read; its target goes as a single walk would have removed it
        _stopAfterIndex(index);
        _doneSignal.wait(lock, [&] { return slot.done.load(std::memory_order_acquire); });
        lock.unlock();
        _removeTarget(entry);
        return USERCANCELED;
      }
      _doneSignal.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  if (slot.result != SUCCESS) return _reportFileFailure(index);
  if (!progress.advance(entry.zip.uncompressedSize)) {
    _removeTarget(entry);
    return USERCANCELED;
  }
  progress.finish();
  return _env.isCanceled() ? USERCANCELED : SUCCESS;
}

// The records and clean-up of a failed file entry, as the walk reaches it.
RESULT_CODE CUnzipScheduler::_reportFileFailure(size_t index) {
  const UnzipEntry& entry = _entries[index];
  const _FileSlot& slot = _slots[index];
  if (slot.result == FAIL_TO_REMOVE_DIRECTORY) {
    _Util::Logger::debug("\n\t- exists directory to write file : %s%s%s%s", _destination.c_str(),
                         entry.folderKey.c_str(), entry.folderKey.empty() ? "" : "/",
                         entry.leaf.c_str());
    return FAIL_TO_REMOVE_DIRECTORY;
  }
  if (slot.fileApi != nullptr) _reportFileError(_env, slot.fileApi, slot.fileError);
  if (slot.result == FAIL_TO_RENAME_DST) {
    const std::string folder =
        _destination + entry.folderKey + (entry.folderKey.empty() ? "" : "/");
    RUM::LogFactory::error("FAIL_TO_RENAME_DST")
        .putValueString("src", folder + slot.writtenName)
        .putValueString("dst", folder + entry.leaf)
        .enQueue(false);
  }
  _removeTarget(entry);
  if (slot.result != USERCANCELED) _reportEntryError(slot.result, kApiCurrentFile, entry.zip.name);
  return slot.result;
}

// Deletes the target of a failed entry (a file or link already there is lost
// too, as the entry was to replace it).
void CUnzipScheduler::_removeTarget(const UnzipEntry& entry) {
  CSafeDir folder = _root.openBeneath(entry.folders, false);
  if (folder.isOpen()) (void)folder.removeEntry(entry.leaf);  // (void): best effort
}

// After the walk ended on entry `index`: folders were made ahead for later
// entries, and the pool may have finished files that come later in the
// archive. Those written under a formerly free name are removed, and so are
// the folders made only for later entries, so the destination holds what a
// walk in archive order would have left.
void CUnzipScheduler::_undoAfter(size_t index) {
  for (size_t i = index + 1; i < _entries.size(); ++i) {
    const _FileSlot& slot = _slots[i];
    if (!slot.done.load() || slot.result != SUCCESS || !slot.createdLeaf) continue;
    OpenFolder folder = _rootFolder.openBeneath(_entries[i].folders, false);
    if (folder.isOpen()) (void)folder.removeFile(_entries[i].leaf);  // (void): best effort
  }
  for (auto it = _madeFolders.rbegin(); it != _madeFolders.rend(); ++it) {
    if (it->second <= index) continue;
    std::vector<std::string> parent(it->first.begin(), it->first.end() - 1);
    OpenFolder folder = _rootFolder.openBeneath(parent, false);
    // (void): a folder that holds something else stays
    if (folder.isOpen())
      (void)folder.removeEmptyFolder(it->first.back());  // a leftover is harmless
  }
}

// ---- links, in archive order on the calling thread

RESULT_CODE CUnzipScheduler::_extractLink(const UnzipEntry& entry) {
  CSafeDir folder = _root.openBeneath(entry.folders, true);
  if (!folder.isOpen()) {
    const int error = folder.error();
    RESULT_CODE code = FAIL_TO_UNZIP;
    if (error != ELOOP) {
      _reportFileError(_env, "ofstream.open", error);
      code = FAIL_TO_OPEN_FILE;
    }
    _Util::Logger::debug("unzip: no folder for %s : %s", entry.zip.name.c_str(),
                         std::strerror(error));
    _reportEntryError(code, kApiCurrentFile, entry.zip.name);
    return code;
  }
  if (folder.kindOf(entry.leaf) == SafeKind::DIRECTORY && !folder.removeEntry(entry.leaf)) {
    _Util::Logger::debug("\n\t- exists directory to write file : %s", entry.zip.name.c_str());
    return FAIL_TO_REMOVE_DIRECTORY;
  }
  _EntryProgress progress(_env, entry.zip.uncompressedSize);
  const RESULT_CODE result = writeLinkEntry(
      _env, _package, entry, _destination, folder, _inline.buffers,
      [this] { return _env.isCanceled(); }, [&](uint64_t read) { return progress.advance(read); });
  if (result != SUCCESS) {
    (void)folder.removeEntry(entry.leaf);  // (void): best effort, the failure is reported
    if (result != USERCANCELED) _reportEntryError(result, kApiCurrentFile, entry.zip.name);
    return result;
  }
  progress.finish();
  return _env.isCanceled() ? USERCANCELED : SUCCESS;
}

void CUnzipScheduler::_applyFolderAttributes() {
  // Innermost last-listed first, so a parent's time is set after its children.
  for (auto it = _folders.rbegin(); it != _folders.rend(); ++it) {
    CSafeDir folder = _root.openBeneath(it->components, false);
    if (!folder.isOpen()) continue;
    const uint32_t mode = _permissionBits(it->mode);
    if (mode != 0) (void)folder.setOwnMode(mode);  // (void): the folder keeps its mode
    (void)folder.setOwnTimes(it->time);            // (void): and its time
  }
}

// ---- the pool

// Small files handed out in archive order would keep every thread in one
// folder at a time (packages list a folder's files together), and creating a
// file locks its folder. So within each block of kSpreadBlock tasks the files
// are dealt out one folder after another: the first file of each folder in
// the block, then the second of each, and so on. Blocks keep the pool close
// to archive order, which the calling thread follows.
constexpr size_t kSpreadBlock = 4096;

void CUnzipScheduler::_spreadOverFolders(std::vector<_Task>& tasks,
                                         const std::vector<UnzipEntry>& entries) {
  std::vector<_Task> dealt;
  std::vector<std::vector<_Task>> byFolder;
  std::unordered_map<std::string, size_t> folderOf;
  for (size_t begin = 0; begin < tasks.size(); begin += kSpreadBlock) {
    const size_t end = std::min(tasks.size(), begin + kSpreadBlock);
    byFolder.clear();
    folderOf.clear();
    for (size_t i = begin; i < end; ++i) {
      auto found = folderOf.emplace(entries[tasks[i].index].folderKey, byFolder.size());
      if (found.second) byFolder.emplace_back();
      byFolder[found.first->second].push_back(tasks[i]);
    }
    if (byFolder.size() < 2) continue;
    dealt.clear();
    for (size_t round = 0; dealt.size() < end - begin; ++round)
      for (const std::vector<_Task>& folder : byFolder)
        if (round < folder.size()) dealt.push_back(folder[round]);
    std::copy(dealt.begin(), dealt.end(), tasks.begin() + static_cast<std::ptrdiff_t>(begin));
  }
}

// The ranges a file entry is copied in by several threads; empty when one
// thread copies it whole. Only stored data whose headers agree is cut; any
// other entry is read whole, where its faults are found as for every entry.
std::vector<_StoredRange> CUnzipScheduler::_rangesOf(const UnzipEntry& entry) const {
  const ZipEntry& data = entry.zip;
  if (data.method != ZipRecords::kMethodStored || (data.flag & ZipRecords::kFlagEncrypted) != 0 ||
      !entry.localAgrees || data.compressedSize != data.uncompressedSize)
    return {};
  return _storedRanges(data.uncompressedSize, _split);
}

void CUnzipScheduler::_startPool(size_t threads) {
  // Large files and the ranges of split ones first, largest first (a split
  // file's ranges in order), each on a thread of its own while the others
  // work through the small ones near archive order (spread over folders, see
  // _spreadOverFolders).
  std::vector<_Task> large;
  for (size_t i = 0; i < _entries.size(); ++i) {
    const UnzipEntry& entry = _entries[i];
    if (entry.directory || entry.symlink || _folderErrors[i] != 0) continue;
    std::vector<_StoredRange> ranges = _rangesOf(entry);
    if (!ranges.empty()) {
      for (size_t r = 0; r < ranges.size(); ++r) large.push_back({i, r});
      _slots[i].split = std::make_unique<_SplitFile>(std::move(ranges));
    } else if (entry.zip.uncompressedSize >= kLargeEntryBytes) {
      large.push_back({i, _Task::kWhole});
    } else {
      _tasks.push_back({i, _Task::kWhole});
    }
  }
  auto bytesOf = [this](const _Task& task) {
    return task.range == _Task::kWhole ? _entries[task.index].zip.uncompressedSize
                                       : _slots[task.index].split->ranges[task.range].length;
  };
  std::stable_sort(large.begin(), large.end(),
                   [&](const _Task& a, const _Task& b) { return bytesOf(a) > bytesOf(b); });
  _spreadOverFolders(_tasks, _entries);
  _tasks.insert(_tasks.begin(), large.begin(), large.end());
  for (size_t t = 0; t < threads; ++t) {
    _workers.push_back(std::make_unique<_Worker>());
    _Worker* worker = _workers.back().get();
    _threads.emplace_back([this, worker] { _workerLoop(*worker); });
  }
}

void CUnzipScheduler::_stopPool() {
  for (std::thread& thread : _threads) thread.join();
  _threads.clear();
  _workers.clear();
}

void CUnzipScheduler::_stopAfterIndex(size_t index) {
  size_t current = _stopAfter.load();
  while (index < current && !_stopAfter.compare_exchange_weak(current, index)) {
  }
}

void CUnzipScheduler::_workerLoop(_Worker& worker) {
  for (;;) {
    const size_t task = _nextTask.fetch_add(1);
    if (task >= _tasks.size()) return;
    if (_tasks[task].range == _Task::kWhole)
      _writeFile(_tasks[task].index, worker, nullptr);
    else
      _writeRange(_tasks[task].index, _tasks[task].range, worker);
    { std::lock_guard<std::mutex> lock(_doneMutex); }
    _doneSignal.notify_all();
  }
}

// Writes file entry `index` (its folder exists) and fills its slot. With
// `progress` (the calling thread writing alone) it reports as it goes.
void CUnzipScheduler::_writeFile(size_t index, _Worker& worker, _EntryProgress* progress) {
  const UnzipEntry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  RESULT_CODE result = SUCCESS;
  EntryFileWriter writer;
  int folderFd = -1;
  if (_stopped(index)) {
    slot.aborted = true;
    result = USERCANCELED;
  } else if (const OpenFolder* held = _heldFolderOf(entry)) {
    folderFd = held->fd();
  } else {
    if (!worker.folderOpen || worker.folderKey != entry.folderKey) {
      worker.folderKey = entry.folderKey;
      result = _openFolder(index, worker.folder);
      worker.folderOpen = result == SUCCESS;
    }
    folderFd = worker.folder.fd();
  }
  if (result == SUCCESS) result = _createFile(index, folderFd, writer);
  if (result == SUCCESS) {
    result = writeEntryData(
        _package, entry, worker.buffers,
        [this, index] { return _env.isCanceled() || _stopped(index); }, writer,
        [&](uint64_t total) {
          slot.written.store(total, std::memory_order_relaxed);
          return progress == nullptr || progress->advance(total);
        });
    if (result == SUCCESS) result = _commitFile(index, writer);
  }
  _settleFile(index, writer, result);
}

// Copies range `range` of the split file entry `index`; the first range to
// run opens the file, the last to end settles it (_endSplitFile).
void CUnzipScheduler::_writeRange(size_t index, size_t range, _Worker& worker) {
  const UnzipEntry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  _SplitFile& split = *slot.split;
  RESULT_CODE result;
  {
    std::lock_guard<std::mutex> lock(split.openMutex);
    if (!split.openTried) {
      split.openTried = true;
      split.openResult = _openSplitFile(index, split);
    }
    result = split.openResult;
  }
  if (result == SUCCESS) {
    const _StoredRange& part = split.ranges[range];
    result = copyStoredRange(
        _package, entry, part, worker.buffers.in,
        [&] {
          return _env.isCanceled() || _stopped(index) ||
                 split.failed.load(std::memory_order_relaxed);
        },
        split.writer, slot.written, split.crcs[range]);
    if (result == SUCCESS) {
      split.writer.startWriteback(part.begin, part.length);
    } else if (result == USERCANCELED) {
      // stopped for a failed sibling range: that one's code decides
      if (!_env.isCanceled() && !_stopped(index)) result = SUCCESS;
    } else {
      split.failed.store(true, std::memory_order_relaxed);
      _stopAfterIndex(index);  // later entries need not start
    }
  }
  split.results[range] = result;
  if (split.left.fetch_sub(1, std::memory_order_acq_rel) == 1) _endSplitFile(index);
}

// The folder of `entry` kept open since it was made (the destination itself
// for an entry at the top), or null when a thread must open it.
const OpenFolder* CUnzipScheduler::_heldFolderOf(const UnzipEntry& entry) const {
  if (!_foldersFirst) return nullptr;
  if (entry.folders.empty()) return &_rootFolder;
  auto held = _heldFolders.find(entry.folderKey);
  return held != _heldFolders.end() ? &held->second : nullptr;
}

// Opens the folder of entry `index` into `folder`; fills the slot's file
// error when it fails.
RESULT_CODE CUnzipScheduler::_openFolder(size_t index, OpenFolder& folder) {
  _FileSlot& slot = _slots[index];
  folder = _rootFolder.openBeneath(_entries[index].folders, false);
  if (folder.isOpen()) return SUCCESS;
  const int error = folder.error();
  if (error == ELOOP) return FAIL_TO_UNZIP;
  slot.fileApi = "ofstream.open";
  slot.fileError = error;
  return FAIL_TO_OPEN_FILE;
}

// Creates the file of entry `index` in the folder open at `folderFd`, a
// folder at its name removed first; fills the slot's file error when it fails.
RESULT_CODE CUnzipScheduler::_createFile(size_t index, int folderFd, EntryFileWriter& writer) {
  const UnzipEntry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  RESULT_CODE result = writer.open(folderFd, entry.leaf);
  if (result == FAIL_TO_REMOVE_DIRECTORY) {
    // a folder where the file goes: removed with what it holds, then written
    CSafeDir folder = _root.openBeneath(entry.folders, false);
    if (folder.isOpen() && folder.removeEntry(entry.leaf))
      result = writer.open(folderFd, entry.leaf);
  }
  if (result == FAIL_TO_OPEN_FILE) {
    slot.fileApi = "ofstream.open";
    slot.fileError = writer.error();
  }
  return result;
}

// Opens the file of the split entry `index` once for all its ranges, with
// its whole size reserved.
RESULT_CODE CUnzipScheduler::_openSplitFile(size_t index, _SplitFile& split) {
  if (_stopped(index)) return USERCANCELED;
  RESULT_CODE result = _openFolder(index, split.folder);
  if (result == SUCCESS) result = _createFile(index, split.folder.fd(), split.writer);
  if (result == SUCCESS) {
    result = split.writer.reserve(_entries[index].zip.uncompressedSize);
    if (result != SUCCESS) {
      _Util::Logger::debug("[_unZipCurrentFile] fallocate: %s",
                           std::strerror(split.writer.error()));
    }
  }
  return result;
}

// After the last range of the split entry `index` ended: the first failure in
// the order of the ranges decides, else the bytes and the CRC-32 of the whole
// are checked and the file is committed.
void CUnzipScheduler::_endSplitFile(size_t index) {
  const UnzipEntry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  _SplitFile& split = *slot.split;
  RESULT_CODE result = SUCCESS;
  for (const RESULT_CODE range : split.results) {
    if (range != SUCCESS) {
      result = range;
      break;
    }
  }
  if (result == SUCCESS) {
    const uint64_t written = slot.written.load(std::memory_order_relaxed);
    const uint32_t crc = _combinedCrc(split.crcs, split.ranges);
    if (written != entry.zip.uncompressedSize || crc != entry.zip.crc) {
      _Util::Logger::debug("unzip: entry gave %llu bytes crc %08x, %llu crc %08x expected",
                           static_cast<unsigned long long>(written), static_cast<unsigned>(crc),
                           static_cast<unsigned long long>(entry.zip.uncompressedSize),
                           entry.zip.crc);
      result = FAIL_TO_READ_ZIP_ITEM;
    }
  }
  if (result == SUCCESS) result = _commitFile(index, split.writer);
  _settleFile(index, split.writer, result);
}

// Sets the entry's mode and time on its written file and puts it in place.
RESULT_CODE CUnzipScheduler::_commitFile(size_t index, EntryFileWriter& writer) {
  const UnzipEntry& entry = _entries[index];
  const RESULT_CODE result = writer.commit(_permissionBits(entry.mode), entry.time);
  if (result == FAIL_TO_RENAME_DST) _slots[index].writtenName = writer.writtenName();
  if (result == FAIL_TO_WRITE_FILE) {
    _Util::Logger::debug("[_unZipCurrentFile] close: %s", std::strerror(writer.error()));
  }
  return result;
}

// Records the end of file entry `index` in its slot for the calling thread;
// a failed file is removed, and a real failure stops the later entries.
void CUnzipScheduler::_settleFile(size_t index, EntryFileWriter& writer, RESULT_CODE result) {
  _FileSlot& slot = _slots[index];
  if (result == USERCANCELED && !_env.isCanceled()) slot.aborted = true;
  if (result != SUCCESS) {
    writer.discard();
    if (!slot.aborted && result != USERCANCELED) _stopAfterIndex(index);
  }
  slot.createdLeaf = result == SUCCESS && writer.createdLeaf();
  slot.result = result;
  slot.done.store(true, std::memory_order_release);
}

}  // namespace PatchApply
}  // namespace Launcher
