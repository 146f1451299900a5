// Unpacking a ZIP package into an install directory.
//
// minizip walks the central directory (names, attributes, dates), reading the
// package through PackageFileFunctions (a window filled by large preads, so
// its many small reads and seeks cost no system call); the headers and data
// of the entries are read with PatchApply.ZIP64 (large preads on a descriptor
// every thread shares). Every entry is placed beneath the
// destination through folders that are opened one by one as real directories,
// so neither a hostile entry name nor a symbolic link, from this package or an
// earlier one, can redirect a write outside the destination.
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

#include "PatchApply.h"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "EntryFileWriter.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "PackageFileFunctions.h"
#include "PatchApply.StoredRanges.h"
#include "PatchApply.ZIP64.h"
#include "UsableCores.h"
#include "rum/LogBuilder.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"
#include "util/SafePath.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "ZipRecords.h"

namespace Launcher {
namespace PatchApply {

namespace {

using _Util::CSafeDir;
using _Util::CSafeFile;
using _Util::SafeKind;

// Each thread streams its entries through a buffer of this size (large
// preads and writes keep the system calls out of the profile); progress is
// reported in steps of this many bytes.
constexpr size_t kReadBufferSize = 1024 * 1024;
// Entries at least this large, and the ranges of split stored entries, are
// handed to the pool first, so one of them does not hold up the small ones
// behind it at the end.
constexpr uint64_t kLargeEntryBytes = 4 * 1024 * 1024;
// Folders made or opened before the files are written stay open for the
// writing threads up to this many (descriptors are a limited resource); the
// files of any further folder are written through a folder each thread opens.
constexpr size_t kMaxHeldFolders = 256;
// Longest link target a link entry may carry (the platform's path limit).
// Room for the longest extra field a header can carry.
constexpr size_t kExtraBufferSize = 65536;
// The entry list is made this large up front at most: the count it is sized
// by is the package's own word.
constexpr uint64_t kMaxReservedEntries = 200000;

const char* const kApiEntryName = "_checkEntryName";
const char* const kApiCurrentFile = "_unZipCurrentFile";
const char* const kApiDirectory = "_createDirectory";
const char* const kApiKeptEntry = "_checkKeptEntry";
const char* const kApiEntrySpan = "_checkEntrySpan";

// ---- Host interpretation of the external attributes

class ZipHost {
 public:
  virtual ~ZipHost() = default;
  virtual uint32_t getFileAttr(uLong externalAttributes) const {
    return static_cast<uint32_t>((externalAttributes >> 16) & 0xFFFF);
  }
  virtual bool isDirectory(uLong externalAttributes) const {
    return (getFileAttr(externalAttributes) & 0xF000) == 0x4000;
  }
  virtual bool isSymlink(uLong externalAttributes) const {
    return (getFileAttr(externalAttributes) & 0xF000) == 0xA000;
  }
};

// MS-DOS and compatible hosts: only the directory and read-only bits count.
class CZipHost_Win : public ZipHost {
 public:
  uint32_t getFileAttr(uLong externalAttributes) const override {
    const bool directory = (externalAttributes & 0x10) != 0;
    const bool readOnly = (externalAttributes & 0x01) != 0;
    if (directory) return readOnly ? 040555 : 040777;
    return readOnly ? 0444 : 0666;
  }
};

class CZipHost_Unix : public ZipHost {};

const ZipHost& _getZipHost(uLong versionMadeBy) {
  static const ZipHost other;
  static const CZipHost_Win msdos;
  static const CZipHost_Unix unix;
  switch ((versionMadeBy >> 8) & 0xFF) {
    case 0:
      return msdos;
    case 3:
      return unix;
    default:
      return other;
  }
}

}  // namespace

uint32_t _entryMode(uint32_t versionMadeBy, uint32_t externalAttributes) {
  return _getZipHost(versionMadeBy).getFileAttr(externalAttributes);
}

int64_t _dosTimeToLocal(uint32_t dosDateTime) {
  const uint32_t date = dosDateTime >> 16;
  struct tm local {};
  local.tm_mday = static_cast<int>(date & 0x1f);
  local.tm_mon = static_cast<int>((date & 0x1E0) / 0x20) - 1;
  local.tm_year = static_cast<int>((date & 0xFE00) / 0x200) + 1980 - 1900;
  local.tm_hour = static_cast<int>((dosDateTime & 0xF800) / 0x800);
  local.tm_min = static_cast<int>((dosDateTime & 0x7E0) / 0x20);
  local.tm_sec = static_cast<int>(2 * (dosDateTime & 0x1f));
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

namespace {

// ---- minizip handles

// The open archive, read through `functions` (which must outlive it);
// closing is all its release does.
class _ZipFile : public _Util::_TSmartPtrEX<unzFile, nullptr> {
 public:
  _ZipFile(const std::string& path, PackageFileFunctions& functions)
      : _TSmartPtrEX(unzOpen2_64(path.c_str(), functions.functions()),
                     [](unzFile file) { unzClose(file); }) {}
};

// ---- records

const char* _unzipCodeName(int code, char (&scratch)[24]) {
  switch (code) {
    case UNZ_ERRNO:
      return "UNZ_ERRNO";
    case UNZ_END_OF_LIST_OF_FILE:
      return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_PARAMERROR:
      return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE:
      return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR:
      return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR:
      return "UNZ_CRCERROR";
    default:
      snprintf(scratch, sizeof(scratch), "[%d]", code);
      return scratch;
  }
}

// Maps a minizip navigation code; anything but UNZ_OK is reported.
RESULT_CODE _reportUnzipError(int code, const char* api) {
  if (code == UNZ_OK) return SUCCESS;
  char scratch[24];
  RUM::LogFactory::error("unzipError")
      .putValueString("result", _unzipCodeName(code, scratch))
      .putValueString("api", api)
      .enQueue(false);
  return FAIL_TO_UNZIP;
}

void _reportEntryError(RESULT_CODE code, const char* api, const std::string& entryName) {
  RUM::LogFactory::error("unzipError")
      .putValueString("result", toString(code))
      .putValueString("api", api)
      .putValueString("fn", entryName)
      .enQueue(false);
}

void _reportFileError(const char* api, int error) {
  MainProcess* process = MainProcess::getInstance();
  if (process != nullptr) process->onFileError(api, error, std::strerror(error));
}

// _dosTimeToLocal, remembered: mktime reads the time zone file for every
// call, and the entries of a package share few dates.
class _EntryTimes {
 public:
  int64_t of(uint32_t dosDateTime) {
    auto known = _times.find(dosDateTime);
    if (known != _times.end()) return known->second;
    const int64_t time = _dosTimeToLocal(dosDateTime);
    _times.emplace(dosDateTime, time);
    return time;
  }

 private:
  std::unordered_map<uint32_t, int64_t> _times;
};

// Permission bits taken from an archive; setuid, setgid and sticky never are.
uint32_t _permissionBits(uint32_t mode) { return mode & 0777; }

// ---- one unzip run

struct _Entry {
  std::string name;                  // as stored
  std::vector<std::string> folders;  // components of its folder
  std::string leaf;                  // last component; empty for a folder entry
  std::string folderKey;             // the folder's components joined with '/'
  const ZipHost* host = nullptr;
  uint32_t attributes = 0;  // the host's mode
  int64_t time = 0;
  bool directory = false;
  bool symlink = false;
  _Zip64Entry data;  // sizes and offsets, with ZIP64 values applied
};

struct _DeferredFolder {
  std::vector<std::string> components;
  uint32_t mode;
  int64_t time;
};

// Where an entry's local header and data lie in the package.
struct _EntrySpan {
  uint64_t begin;
  uint64_t end;
  std::string name;
};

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
  const char* fileApi = nullptr;  // for onFileError
  int fileError = 0;
  std::string writtenName;  // the temporary name of a failed rename
  // Set when the entry is copied in ranges (before the pool starts).
  std::unique_ptr<_SplitFile> split;
};

// One task of the pool: a whole file entry, or one range of a split one.
struct _Task {
  static constexpr size_t kWhole = SIZE_MAX;
  size_t index;  // of the entry
  size_t range;  // in its _SplitFile, or kWhole
};

// Reports one entry's progress as the single-threaded walk did: the bytes
// written of the entry over its size, in steps of kReadBufferSize, 1.0 at the
// end. Polls the cancel flag after every value it reports.
class _EntryProgress {
 public:
  explicit _EntryProgress(uint64_t size) : _size(size) {}
  // Reports every step up to `written`; false once the user canceled.
  bool advance(uint64_t written) {
    while (_size > 0 && _reported + kReadBufferSize <= written &&
           _reported + kReadBufferSize < _size) {
      _reported += kReadBufferSize;
      UpdateMainProgress(static_cast<float>(static_cast<double>(_reported) / _size));
      if (isCanceled()) return false;
    }
    return true;
  }
  void finish() {
    if (_size > 0) UpdateMainProgress(1.0f);
  }

 private:
  const uint64_t _size;
  uint64_t _reported = 0;
};

class _Unzipper {
 public:
  _Unzipper(const std::string& package, const std::string& destination, const KeptEntries& kept)
      : _package(package),
        _destination(!destination.empty() && destination.back() != '/' ? destination + "/"
                                                                       : destination),
        _kept(kept) {}
  ~_Unzipper() {
    if (_packageFd >= 0) ::close(_packageFd);
  }

  RESULT_CODE run();
  RESULT_CODE verify(uint64_t reclaimable);

 private:
  // State of one pool thread.
  struct _Worker {
    std::vector<char> buffer;
    std::string folderKey;
    OpenFolder folder;
    bool folderOpen = false;
  };

  RESULT_CODE _open();
  RESULT_CODE _checkAll(uint64_t reclaimable);
  RESULT_CODE _readInfo(_Entry& entry);
  RESULT_CODE _checkEntry(_Entry& entry, std::vector<_EntrySpan>& spans);
  bool _hasOrderConflicts() const;

  RESULT_CODE _extractAll();
  void _prepareFolder(size_t index);
  RESULT_CODE _walkEntry(size_t index);
  RESULT_CODE _finishDirectory(size_t index);
  RESULT_CODE _finishFile(size_t index);
  RESULT_CODE _reportFileFailure(size_t index);
  RESULT_CODE _extractLink(_Entry& entry);
  RESULT_CODE _unZipCurrentSymLink(_Entry& entry, CSafeDir& folder);
  void _removeTarget(const _Entry& entry);
  void _undoAfter(size_t index);
  void _applyFolderAttributes();

  std::vector<_StoredRange> _rangesOf(const _Entry& entry) const;
  void _startPool(size_t threads);
  void _stopPool();
  void _workerLoop(_Worker& worker);
  void _writeFile(size_t index, _Worker& worker, _EntryProgress* progress);
  void _writeRange(size_t index, size_t range, _Worker& worker);
  RESULT_CODE _openFolder(size_t index, OpenFolder& folder);
  const OpenFolder* _heldFolderOf(const _Entry& entry) const;
  RESULT_CODE _createFile(size_t index, int folderFd, EntryFileWriter& writer);
  RESULT_CODE _openSplitFile(size_t index, _SplitFile& split);
  void _endSplitFile(size_t index);
  RESULT_CODE _commitFile(size_t index, EntryFileWriter& writer);
  void _settleFile(size_t index, EntryFileWriter& writer, RESULT_CODE result);
  bool _stopped(size_t index) const { return index > _stopAfter.load(std::memory_order_relaxed); }
  void _stopAfterIndex(size_t index);

  const std::string _package;
  const std::string _destination;
  const KeptEntries& _kept;
  PackageFileFunctions _fileFunctions;  // declared before _zip, which uses it
  std::unique_ptr<_ZipFile> _zip;
  int _packageFd = -1;
  // Header reads of the checks: the central headers, and the local ones.
  std::unique_ptr<_PackageWindow> _centralWindow;
  std::unique_ptr<_PackageWindow> _localWindow;
  std::vector<unsigned char> _extra;
  uint64_t _declaredEntries = 0;  // as the end of the central directory says
  std::vector<_Entry> _entries;
  _EntryTimes _times;

  CSafeDir _root;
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

  // Folders are made first and opened once each (the package names no path
  // both as a folder and as a file or link, nor one file twice).
  bool _foldersFirst = false;
  // The pool.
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

RESULT_CODE _Unzipper::_open() {
  _zip = std::make_unique<_ZipFile>(_package, _fileFunctions);
  unz_global_info64 global{};
  if (!*_zip || unzGetGlobalInfo64(_zip->get(), &global) != UNZ_OK) {
    RUM::LogFactory::error("unzip.openfail")
        .putValueString("fn", _package)
        .putValueInt("fnSize", static_cast<int32_t>(_Util::fileSize(_package)))
        .enQueue(false);
    return FAIL_TO_OPEN_ZIP_FILE;
  }
  _extra.resize(kExtraBufferSize);
  _declaredEntries = global.number_entry;
  // The package opened a second time for the entries' headers and data.
  _packageFd = ::open(_package.c_str(), O_RDONLY | O_CLOEXEC);
  if (_packageFd < 0) return FAIL_TO_OPEN_ZIP_FILE;
  _centralWindow = std::make_unique<_PackageWindow>(_packageFd);
  _localWindow = std::make_unique<_PackageWindow>(_packageFd);
  return SUCCESS;
}

RESULT_CODE _Unzipper::verify(uint64_t reclaimable) {
  const RESULT_CODE result = _open();
  if (result != SUCCESS) return result;
  return _checkAll(reclaimable);
}

RESULT_CODE _Unzipper::run() {
  RESULT_CODE result = _open();
  if (result != SUCCESS) return result;
  result = _checkAll(0);
  if (result != SUCCESS) return result;
  _zip.reset();  // the directory is read; the rest goes through _packageFd

  _root = CSafeDir::openRoot(_destination);
  _rootFolder = OpenFolder::openRoot(_destination);
  if (!_root.isOpen() || !_rootFolder.isOpen()) {
    _Util::Logger::debug("unzip: cannot open %s : %s", _destination.c_str(),
                         std::strerror(_root.isOpen() ? _rootFolder.error() : _root.error()));
    return FAIL_TO_CREATE_DIRECTORY;
  }
  result = _extractAll();
  _applyFolderAttributes();
  return result;
}

// Everything that can be known before the first byte is written: the names,
// the kept entries, overlapping data, and the room on the volume. A package
// that fails here changes nothing. Keeps the entries for the unpacking.
RESULT_CODE _Unzipper::_checkAll(uint64_t reclaimable) {
  uint64_t total = 0;
  std::vector<_EntrySpan> spans;
  _entries.clear();
  // growing a list of 50,000 entries step by step costs more than reading them
  const size_t expected = static_cast<size_t>(std::min(_declaredEntries, kMaxReservedEntries));
  _entries.reserve(expected);
  spans.reserve(expected);
  int code = unzGoToFirstFile(_zip->get());
  for (; code == UNZ_OK; code = unzGoToNextFile(_zip->get())) {
    _Entry entry;
    RESULT_CODE result = _readInfo(entry);
    if (result != SUCCESS) return result;
    result = _checkEntry(entry, spans);
    if (result != SUCCESS) return result;
    const uint64_t size = entry.data.uncompressedSize;
    total = (total + size < total) ? UINT64_MAX : total + size;
    _entries.push_back(std::move(entry));
  }
  if (code != UNZ_END_OF_LIST_OF_FILE) return _reportUnzipError(code, "unzGoToNextFile");

  std::sort(spans.begin(), spans.end(),
            [](const _EntrySpan& a, const _EntrySpan& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin >= spans[i - 1].end) continue;
    // shared or nested data: one stored byte unpacked many times over
    _Util::Logger::debug("unzip: %s overlaps %s in the package", spans[i].name.c_str(),
                         spans[i - 1].name.c_str());
    _reportEntryError(FAIL_TO_UNZIP, kApiEntrySpan, spans[i].name);
    return FAIL_TO_UNZIP;
  }

  uint64_t required = (total > UINT64_MAX - _Util::kUnpackSpareBytes)
                          ? UINT64_MAX
                          : total + _Util::kUnpackSpareBytes;
  required = required > reclaimable ? required - reclaimable : 0;
  return checkDiskFreeSpace(_destination.c_str(), required);
}

RESULT_CODE _Unzipper::_readInfo(_Entry& entry) {
  char name[kEntryNameBufferSize];
  unz_file_info64 info{};
  const int code = unzGetCurrentFileInfo64(_zip->get(), &info, name, sizeof(name), _extra.data(),
                                           _extra.size(), nullptr, 0);
  if (code != UNZ_OK) return _reportUnzipError(code, "unzGetCurrentFileInfo");
  const size_t stored = static_cast<size_t>(info.size_filename);
  entry.name.assign(name, stored < sizeof(name) ? stored : sizeof(name));

  bool folderMarker = false;
  std::vector<std::string> components;
  if (!_splitEntryName(name, stored, components, folderMarker)) {
    _Util::Logger::debug("unzip: refused entry name of %zu bytes", stored);
    _reportEntryError(FAIL_TO_UNZIP, kApiEntryName, entry.name);
    return FAIL_TO_UNZIP;
  }
  entry.host = &_getZipHost(info.version);
  entry.attributes = entry.host->getFileAttr(info.external_fa);
  entry.time = _times.of(static_cast<uint32_t>(info.dosDate));
  entry.symlink = entry.host->isSymlink(info.external_fa);
  entry.directory = !entry.symlink && (folderMarker || entry.host->isDirectory(info.external_fa));
  if (!entry.directory) {
    if (components.empty()) {
      // "./" as a file: nothing to name
      _reportEntryError(FAIL_TO_UNZIP, kApiEntryName, entry.name);
      return FAIL_TO_UNZIP;
    }
    entry.leaf = components.back();
    components.pop_back();
  }
  entry.folders = std::move(components);
  for (size_t i = 0; i < entry.folders.size(); ++i) {
    if (i > 0) entry.folderKey += '/';
    entry.folderKey += entry.folders[i];
  }
  // The central header read again for its ZIP64 values and the local header
  // offset (see PatchApply.ZIP64.h); _checkEntry needs the extra field.
  const size_t extraSize = static_cast<size_t>(info.size_file_extra);
  if (!_readZip64Entry(*_centralWindow, unzGetOffset64(_zip->get()), _extra.data(),
                       extraSize < _extra.size() ? extraSize : _extra.size(), entry.data)) {
    entry.data.localHeaderOffset = UINT64_MAX;  // refused by _checkEntry
  }
  return SUCCESS;
}

RESULT_CODE _Unzipper::_checkEntry(_Entry& entry, std::vector<_EntrySpan>& spans) {
  std::string relative = entry.folderKey;
  if (!entry.leaf.empty()) relative += (relative.empty() ? "" : "/") + entry.leaf;
  if (entry.directory && !relative.empty()) relative += '/';
  std::string kept = keptEntryNamedBy(relative, _kept);
  // a file or link put where a folder holding a kept entry is takes it away
  if (kept.empty() && !entry.directory) kept = keptEntryBeneath(relative, _kept);
  if (!kept.empty()) {
    _Util::Logger::debug("unzip: %s names the kept entry %s", entry.name.c_str(), kept.c_str());
    _reportEntryError(FAIL_TO_UNZIP, kApiKeptEntry, entry.name);
    return FAIL_TO_UNZIP;
  }
  uint64_t end = 0;
  if (entry.data.localHeaderOffset == UINT64_MAX ||
      !_readEntrySpanEnd(*_localWindow, entry.data, end)) {
    _Util::Logger::debug("unzip: no local header for %s", entry.name.c_str());
    _reportEntryError(FAIL_TO_UNZIP, kApiEntrySpan, entry.name);
    return FAIL_TO_UNZIP;
  }
  spans.push_back({entry.data.localHeaderOffset, end, entry.name});
  return SUCCESS;
}

// Whether the order of the entries matters beyond what the folder-first plan
// keeps: a name that is a file or link in one entry and a folder in another,
// or one file or link named twice. Such a package is unpacked in archive order
// by the calling thread alone, exactly as listed.
bool _Unzipper::_hasOrderConflicts() const {
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> leaves;
  for (const _Entry& entry : _entries) {
    std::string path;
    for (const std::string& component : entry.folders) {
      if (!path.empty()) path += '/';
      path += component;
      folders.insert(path);
    }
    if (entry.directory) continue;
    if (!leaves.insert(entry.folderKey.empty() ? entry.leaf : entry.folderKey + "/" + entry.leaf)
             .second)
      return true;
  }
  for (const std::string& leaf : leaves)
    if (folders.count(leaf) != 0) return true;
  return false;
}

// ---- the walk in archive order

RESULT_CODE _Unzipper::_extractAll() {
  const size_t count = _entries.size();
  _folderErrors.assign(count, 0);
  _slots.reset(new _FileSlot[count]);
  _inline.buffer.resize(kReadBufferSize);

  // what the pool could work on at once: the files, a split one counted
  // once per range
  size_t tasks = 0;
  for (const _Entry& entry : _entries)
    if (!entry.directory && !entry.symlink) tasks += std::max<size_t>(1, _rangesOf(entry).size());
  const size_t threads = std::min(usableCoreCount(), tasks);
  _foldersFirst = !_hasOrderConflicts();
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
void _Unzipper::_prepareFolder(size_t index) {
  const _Entry& entry = _entries[index];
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

RESULT_CODE _Unzipper::_walkEntry(size_t index) {
  _Entry& entry = _entries[index];
  if (entry.symlink) return _extractLink(entry);
  if (!_foldersFirst) _prepareFolder(index);
  if (entry.directory) return _finishDirectory(index);
  return _finishFile(index);
}

RESULT_CODE _Unzipper::_finishDirectory(size_t index) {
  const _Entry& entry = _entries[index];
  if (entry.folders.empty()) return isCanceled() ? USERCANCELED : SUCCESS;  // the destination
  const int error = _folderErrors[index];
  if (error != 0) {
    _Util::Logger::debug("unzip: cannot create %s%s : %s", _destination.c_str(),
                         entry.folderKey.c_str(), std::strerror(error));
    if (error == ELOOP) {
      _reportEntryError(FAIL_TO_UNZIP, kApiDirectory, entry.name);
      return FAIL_TO_UNZIP;
    }
  } else {
    // Applied once everything is unpacked: a read-only folder must still
    // receive its files, and writing them would move its time stamp.
    _folders.push_back({entry.folders, entry.attributes, entry.time});
  }
  return isCanceled() ? USERCANCELED : SUCCESS;
}

RESULT_CODE _Unzipper::_finishFile(size_t index) {
  const _Entry& entry = _entries[index];
  _FileSlot& slot = _slots[index];
  _EntryProgress progress(entry.data.uncompressedSize);
  if (_folderErrors[index] != 0) {
    slot.result = _folderErrors[index] == ELOOP ? FAIL_TO_UNZIP : FAIL_TO_OPEN_FILE;
    if (slot.result == FAIL_TO_OPEN_FILE) {
      slot.fileApi = "ofstream.open";
      slot.fileError = _folderErrors[index];
    }
    _Util::Logger::debug("unzip: no folder for %s : %s", entry.name.c_str(),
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
  if (!progress.advance(entry.data.uncompressedSize)) {
    _removeTarget(entry);
    return USERCANCELED;
  }
  progress.finish();
  return isCanceled() ? USERCANCELED : SUCCESS;
}

// The records and clean-up of a failed file entry, as the walk reaches it.
RESULT_CODE _Unzipper::_reportFileFailure(size_t index) {
  const _Entry& entry = _entries[index];
  const _FileSlot& slot = _slots[index];
  if (slot.result == FAIL_TO_REMOVE_DIRECTORY) {
    _Util::Logger::debug("\n\t- exists directory to write file : %s%s%s%s", _destination.c_str(),
                         entry.folderKey.c_str(), entry.folderKey.empty() ? "" : "/",
                         entry.leaf.c_str());
    return FAIL_TO_REMOVE_DIRECTORY;
  }
  if (slot.fileApi != nullptr) _reportFileError(slot.fileApi, slot.fileError);
  if (slot.result == FAIL_TO_RENAME_DST) {
    const std::string folder =
        _destination + entry.folderKey + (entry.folderKey.empty() ? "" : "/");
    RUM::LogFactory::error("FAIL_TO_RENAME_DST")
        .putValueString("src", folder + slot.writtenName)
        .putValueString("dst", folder + entry.leaf)
        .enQueue(false);
  }
  _removeTarget(entry);
  if (slot.result != USERCANCELED) _reportEntryError(slot.result, kApiCurrentFile, entry.name);
  return slot.result;
}

// Deletes the target of a failed entry (a file or link already there is lost
// too, as the entry was to replace it).
void _Unzipper::_removeTarget(const _Entry& entry) {
  CSafeDir folder = _root.openBeneath(entry.folders, false);
  if (folder.isOpen()) (void)folder.removeEntry(entry.leaf);  // (void): best effort
}

// After the walk ended on entry `index`: folders were made ahead for later
// entries, and the pool may have finished files that come later in the
// archive. Those written under a formerly free name are removed, and so are
// the folders made only for later entries, so the destination holds what a
// walk in archive order would have left.
void _Unzipper::_undoAfter(size_t index) {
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

RESULT_CODE _Unzipper::_extractLink(_Entry& entry) {
  CSafeDir folder = _root.openBeneath(entry.folders, true);
  if (!folder.isOpen()) {
    const int error = folder.error();
    RESULT_CODE code = FAIL_TO_UNZIP;
    if (error != ELOOP) {
      _reportFileError("ofstream.open", error);
      code = FAIL_TO_OPEN_FILE;
    }
    _Util::Logger::debug("unzip: no folder for %s : %s", entry.name.c_str(), std::strerror(error));
    _reportEntryError(code, kApiCurrentFile, entry.name);
    return code;
  }
  if (folder.kindOf(entry.leaf) == SafeKind::DIRECTORY && !folder.removeEntry(entry.leaf)) {
    _Util::Logger::debug("\n\t- exists directory to write file : %s", entry.name.c_str());
    return FAIL_TO_REMOVE_DIRECTORY;
  }
  const RESULT_CODE result = _unZipCurrentSymLink(entry, folder);
  if (result != SUCCESS) {
    (void)folder.removeEntry(entry.leaf);  // (void): best effort, the failure is reported
    if (result != USERCANCELED) _reportEntryError(result, kApiCurrentFile, entry.name);
    return result;
  }
  return isCanceled() ? USERCANCELED : SUCCESS;
}

RESULT_CODE _Unzipper::_unZipCurrentSymLink(_Entry& entry, CSafeDir& folder) {
  std::string target;
  _EntryProgress progress(entry.data.uncompressedSize);
  RESULT_CODE result = _readZip64EntryData(
      _packageFd, entry.data, _inline.buffer, [] { return isCanceled(); },
      [&](const char* data, size_t length) {
        if (target.size() + length > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
        target.append(data, length);
        return progress.advance(target.size()) ? SUCCESS : USERCANCELED;
      });
  if (result != SUCCESS) return result;
  progress.finish();
  if (!_Util::isContainedLinkTarget(target, entry.folders.size())) {
    _Util::Logger::debug("unzip: link %s leaves the destination", entry.name.c_str());
    return FAIL_TO_UNZIP;
  }
  const std::string targetPath =
      _destination + entry.folderKey + (entry.folderKey.empty() ? "" : "/") + entry.leaf;
  const std::string tmpPath = prepareTmpFile(targetPath.c_str(), nullptr, 100);
  if (tmpPath.size() < 4 || tmpPath.compare(0, targetPath.size(), targetPath) != 0)
    return FAIL_TO_PREPARE_TMP_FILE;
  const std::string tmpLeaf = entry.leaf + tmpPath.substr(targetPath.size());
  if (!folder.createSymLink(target, tmpLeaf)) {
    _reportFileError("createSymLink", folder.error());
    return FAIL_TO_WRITE_FILE;
  }
  // The link's own time; its permission bits mean nothing and are never
  // passed on to what it points at.
  (void)folder.setTimes(tmpLeaf, entry.time);  // (void): a link keeps its own time then
  if (!folder.renameEntry(tmpLeaf, entry.leaf)) {
    _reportFileError("renameFile", folder.error());
    (void)folder.removeEntry(tmpLeaf);  // (void): best effort, the failure is reported
    return FAIL_TO_RENAME_FILE;
  }
  return SUCCESS;
}

void _Unzipper::_applyFolderAttributes() {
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

void _spreadOverFolders(std::vector<_Task>& tasks, const std::vector<_Entry>& entries) {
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
std::vector<_StoredRange> _Unzipper::_rangesOf(const _Entry& entry) const {
  const _Zip64Entry& data = entry.data;
  if (data.method != 0 || (data.flag & ZipRecords::kFlagEncrypted) != 0 || !data.localMatches ||
      data.compressedSize != data.uncompressedSize)
    return {};
  return _storedRanges(data.uncompressedSize, _split);
}

void _Unzipper::_startPool(size_t threads) {
  // Large files and the ranges of split ones first, largest first (a split
  // file's ranges in order), each on a thread of its own while the others
  // work through the small ones near archive order (spread over folders, see
  // _spreadOverFolders).
  std::vector<_Task> large;
  for (size_t i = 0; i < _entries.size(); ++i) {
    const _Entry& entry = _entries[i];
    if (entry.directory || entry.symlink || _folderErrors[i] != 0) continue;
    std::vector<_StoredRange> ranges = _rangesOf(entry);
    if (!ranges.empty()) {
      for (size_t r = 0; r < ranges.size(); ++r) large.push_back({i, r});
      _slots[i].split = std::make_unique<_SplitFile>(std::move(ranges));
    } else if (entry.data.uncompressedSize >= kLargeEntryBytes) {
      large.push_back({i, _Task::kWhole});
    } else {
      _tasks.push_back({i, _Task::kWhole});
    }
  }
  auto bytesOf = [this](const _Task& task) {
    return task.range == _Task::kWhole ? _entries[task.index].data.uncompressedSize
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

void _Unzipper::_stopPool() {
  for (std::thread& thread : _threads) thread.join();
  _threads.clear();
  _workers.clear();
}

void _Unzipper::_stopAfterIndex(size_t index) {
  size_t current = _stopAfter.load();
  while (index < current && !_stopAfter.compare_exchange_weak(current, index)) {
  }
}

void _Unzipper::_workerLoop(_Worker& worker) {
  worker.buffer.resize(kReadBufferSize);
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
void _Unzipper::_writeFile(size_t index, _Worker& worker, _EntryProgress* progress) {
  const _Entry& entry = _entries[index];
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
    std::atomic<uint64_t>& written = slot.written;
    result = _readZip64EntryData(
        _packageFd, entry.data, worker.buffer,
        [this, index] { return isCanceled() || _stopped(index); },
        [&](const char* data, size_t length) {
          const RESULT_CODE r = writer.write(data, length);
          if (r != SUCCESS) {
            _Util::Logger::debug("[_unZipCurrentFile] fs.write exception!! %s",
                                 std::strerror(writer.error()));
            return r;
          }
          const uint64_t total = written.fetch_add(length, std::memory_order_relaxed) + length;
          if (progress != nullptr && !progress->advance(total)) return USERCANCELED;
          return SUCCESS;
        });
    if (result == SUCCESS) result = _commitFile(index, writer);
  }
  _settleFile(index, writer, result);
}

// Copies range `range` of the split file entry `index`; the first range to
// run opens the file, the last to end settles it (_endSplitFile).
void _Unzipper::_writeRange(size_t index, size_t range, _Worker& worker) {
  const _Entry& entry = _entries[index];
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
    result = _readStoredRange(
        _packageFd, entry.data, part.begin, part.length, worker.buffer,
        [&] {
          return isCanceled() || _stopped(index) || split.failed.load(std::memory_order_relaxed);
        },
        [&](uint64_t offset, const char* data, size_t length) {
          const RESULT_CODE r = split.writer.writeAt(offset, data, length);
          if (r != SUCCESS) {
            _Util::Logger::debug("[_unZipCurrentFile] fs.write exception!! %s",
                                 std::strerror(split.writer.error()));
            return r;
          }
          slot.written.fetch_add(length, std::memory_order_relaxed);
          return SUCCESS;
        },
        split.crcs[range]);
    if (result == SUCCESS) {
      split.writer.startWriteback(part.begin, part.length);
    } else if (result == USERCANCELED) {
      // stopped for a failed sibling range: that one's code decides
      if (!isCanceled() && !_stopped(index)) result = SUCCESS;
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
const OpenFolder* _Unzipper::_heldFolderOf(const _Entry& entry) const {
  if (!_foldersFirst) return nullptr;
  if (entry.folders.empty()) return &_rootFolder;
  auto held = _heldFolders.find(entry.folderKey);
  return held != _heldFolders.end() ? &held->second : nullptr;
}

// Opens the folder of entry `index` into `folder`; fills the slot's file
// error when it fails.
RESULT_CODE _Unzipper::_openFolder(size_t index, OpenFolder& folder) {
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
RESULT_CODE _Unzipper::_createFile(size_t index, int folderFd, EntryFileWriter& writer) {
  const _Entry& entry = _entries[index];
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
RESULT_CODE _Unzipper::_openSplitFile(size_t index, _SplitFile& split) {
  if (_stopped(index)) return USERCANCELED;
  RESULT_CODE result = _openFolder(index, split.folder);
  if (result == SUCCESS) result = _createFile(index, split.folder.fd(), split.writer);
  if (result == SUCCESS) {
    result = split.writer.reserve(_entries[index].data.uncompressedSize);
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
void _Unzipper::_endSplitFile(size_t index) {
  const _Entry& entry = _entries[index];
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
    if (written != entry.data.uncompressedSize || crc != entry.data.crc) {
      _Util::Logger::debug("unzip: entry gave %llu bytes crc %08x, %llu crc %08x expected",
                           static_cast<unsigned long long>(written), static_cast<unsigned>(crc),
                           static_cast<unsigned long long>(entry.data.uncompressedSize),
                           entry.data.crc);
      result = FAIL_TO_READ_ZIP_ITEM;
    }
  }
  if (result == SUCCESS) result = _commitFile(index, split.writer);
  _settleFile(index, split.writer, result);
}

// Sets the entry's mode and time on its written file and puts it in place.
RESULT_CODE _Unzipper::_commitFile(size_t index, EntryFileWriter& writer) {
  const _Entry& entry = _entries[index];
  const RESULT_CODE result = writer.commit(_permissionBits(entry.attributes), entry.time);
  if (result == FAIL_TO_RENAME_DST) _slots[index].writtenName = writer.writtenName();
  if (result == FAIL_TO_WRITE_FILE) {
    _Util::Logger::debug("[_unZipCurrentFile] close: %s", std::strerror(writer.error()));
  }
  return result;
}

// Records the end of file entry `index` in its slot for the calling thread;
// a failed file is removed, and a real failure stops the later entries.
void _Unzipper::_settleFile(size_t index, EntryFileWriter& writer, RESULT_CODE result) {
  _FileSlot& slot = _slots[index];
  if (result == USERCANCELED && !isCanceled()) slot.aborted = true;
  if (result != SUCCESS) {
    writer.discard();
    if (!slot.aborted && result != USERCANCELED) _stopAfterIndex(index);
  }
  slot.createdLeaf = result == SUCCESS && writer.createdLeaf();
  slot.result = result;
  slot.done.store(true, std::memory_order_release);
}

}  // namespace

bool _splitEntryName(const char* name, size_t size, std::vector<std::string>& components,
                     bool& folderMarker) {
  components.clear();
  folderMarker = false;
  if (name == nullptr || size == 0 || size > kEntryNameBufferSize) return false;
  if (std::memchr(name, '\0', size) != nullptr || std::memchr(name, '\\', size) != nullptr)
    return false;
  if (name[0] == '/') return false;
  size_t start = 0;
  while (start < size) {
    const char* slash = static_cast<const char*>(std::memchr(name + start, '/', size - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - name) : size;
    const size_t length = end - start;
    if (length == 0) return false;  // "a//b"
    if (length == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    if (!(length == 1 && name[start] == '.')) components.emplace_back(name + start, length);
    if (end == size - 1) folderMarker = true;  // one trailing slash: a folder
    start = end + 1;
  }
  return true;
}

RESULT_CODE unzip(const std::string& package, const std::string& destination,
                  const KeptEntries& kept) {
  _Unzipper unzipper(package, destination, kept);
  return unzipper.run();
}

RESULT_CODE flushToDisk(const std::string& destination) {
  OpenFolder folder = OpenFolder::openRoot(destination);
  if (folder.isOpen() && folder.syncFileSystem()) return SUCCESS;
  _Util::Logger::debug("flush %s : %s", destination.c_str(), std::strerror(folder.error()));
  _reportFileError("syncfs", folder.error());
  return FAIL_TO_WRITE_FILE;
}

RESULT_CODE verifyPackage(const std::string& package, const std::string& destination,
                          const KeptEntries& kept, uint64_t reclaimable) {
  _Unzipper unzipper(package, destination, kept);
  return unzipper.verify(reclaimable);
}

}  // namespace PatchApply
}  // namespace Launcher
