#pragma once
// The write phase of unzip, once the package is checked (UnzipChecks.h):
// folders first, then a pool of one thread per usable core writing the
// files while the calling thread follows the entries in archive order,
// creates the links, reports progress and decides the result as one walk in
// archive order would. Undoes what the pool wrote beyond the entry that
// failed first. See PatchApply::unzip for the guarantees it gives.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "EntryFileWriter.h"
#include "PatchApply.StoredRanges.h"
#include "UnzipChecks.h"
#include "UnzipEntryWriter.h"
#include "UpdateEnvironment.h"
#include "ZipSource.h"
#include "_base.h"
#include "util/SafePath.h"

namespace Launcher {
namespace PatchApply {

// Queues the "unzipError" record of entry `name` (api: the step that failed).
void _reportEntryError(RESULT_CODE code, const char* api, const std::string& name);

struct _FileSlot;
struct _SplitFile;

// One write phase. Runs on the calling thread (the update worker), which
// reports progress and file errors to `env`; every thread, the pool's too,
// asks `env` whether to stop; the pool threads only read `package` and write
// files. `env`, `package` and `entries` outlive it.
class CUnzipScheduler {
 public:
  // `destination` ends with a slash and exists.
  CUnzipScheduler(const CUpdateEnvironment& env, const CPackageFile& package,
                  const std::string& destination, const std::vector<UnzipEntry>& entries);
  ~CUnzipScheduler();
  CUnzipScheduler(const CUnzipScheduler&) = delete;
  CUnzipScheduler& operator=(const CUnzipScheduler&) = delete;

  // Writes every entry; the result of the first entry in archive order that
  // failed (its records queued, its target removed), else SUCCESS.
  // FAIL_TO_CREATE_DIRECTORY when the destination cannot be opened.
  [[nodiscard]] RESULT_CODE run();

 private:
  // State of one pool thread.
  struct _Worker {
    UnzipBuffers buffers;
    std::string folderKey;
    OpenFolder folder;
    bool folderOpen = false;
  };
  // One task of the pool: a whole file entry, or one range of a split one.
  struct _Task {
    static constexpr size_t kWhole = SIZE_MAX;
    size_t index;  // of the entry
    size_t range;  // in its split file, or kWhole
  };
  struct _DeferredFolder {
    std::vector<std::string> components;
    uint32_t mode;
    int64_t time;
  };
  class _EntryProgress;

  RESULT_CODE _extractAll();
  void _prepareFolder(size_t index);
  RESULT_CODE _walkEntry(size_t index);
  RESULT_CODE _finishDirectory(size_t index);
  RESULT_CODE _finishFile(size_t index);
  RESULT_CODE _reportFileFailure(size_t index);
  RESULT_CODE _extractLink(const UnzipEntry& entry);
  void _removeTarget(const UnzipEntry& entry);
  void _undoAfter(size_t index);
  void _applyFolderAttributes();

  static void _spreadOverFolders(std::vector<_Task>& tasks, const std::vector<UnzipEntry>& entries);
  std::vector<_StoredRange> _rangesOf(const UnzipEntry& entry) const;
  void _startPool(size_t threads);
  void _stopPool();
  void _workerLoop(_Worker& worker);
  void _writeFile(size_t index, _Worker& worker, _EntryProgress* progress);
  void _writeRange(size_t index, size_t range, _Worker& worker);
  RESULT_CODE _openFolder(size_t index, OpenFolder& folder);
  const OpenFolder* _heldFolderOf(const UnzipEntry& entry) const;
  RESULT_CODE _createFile(size_t index, int folderFd, EntryFileWriter& writer);
  RESULT_CODE _openSplitFile(size_t index, _SplitFile& split);
  void _endSplitFile(size_t index);
  RESULT_CODE _commitFile(size_t index, EntryFileWriter& writer);
  void _settleFile(size_t index, EntryFileWriter& writer, RESULT_CODE result);
  bool _stopped(size_t index) const { return index > _stopAfter.load(std::memory_order_relaxed); }
  void _stopAfterIndex(size_t index);

  const CUpdateEnvironment& _env;
  const CPackageFile& _package;
  const std::string _destination;
  const std::vector<UnzipEntry>& _entries;

  _Util::CSafeDir _root;
  OpenFolder _rootFolder;
  std::vector<_DeferredFolder> _folders;
  // Per entry: the error of opening (or making) its folder, 0 when it opened.
  std::vector<int> _folderErrors;
  std::unordered_map<std::string, int> _folderResults;
  // With the folder-first plan: folders kept open from their making for the
  // writing threads (read only once the pool runs).
  std::unordered_map<std::string, OpenFolder> _heldFolders;
  // Folders this run made, each with the first entry that needed it.
  std::vector<std::pair<std::vector<std::string>, size_t>> _madeFolders;

  // Folders are made first and opened once each (no order conflicts).
  bool _foldersFirst = false;
  bool _parallel = false;
  std::unique_ptr<_FileSlot[]> _slots;
  _StoredSplit _split = _storedSplit();
  std::vector<_Task> _tasks;
  std::atomic<size_t> _nextTask{0};
  std::atomic<size_t> _stopAfter{SIZE_MAX};
  std::vector<std::unique_ptr<_Worker>> _workers;
  std::vector<std::thread> _threads;
  std::mutex _doneMutex;
  std::condition_variable _doneSignal;
  _Worker _inline;  // the calling thread, when it writes files itself
};

}  // namespace PatchApply
}  // namespace Launcher
