#include "StreamingUnpack.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "PatchApply.h"
#include "UnzipChecks.h"
#include "ZipEntryDecoder.h"
#include "ZipHeaders.h"
#include "ZipRecords.h"
#include "ZipSource.h"
#include "ZipStaging.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"
#include "util/SafePath.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

using namespace ZipRecords;
using _Util::CSafeDir;
using _Util::CSafeFile;
using _Util::Logger;
using _Util::SafeKind;

constexpr size_t kBufferSize = 1 << 20;
// Streamed files are handed to the disk in pieces of this size.
constexpr uint64_t kWriteBackBytes = 32u << 20;

// A folder beneath the staging root, kept open while consecutive entries
// land in it.
class _FolderCache {
 public:
  CSafeDir* open(const CSafeDir& root, const std::vector<std::string>& folders) {
    if (!_folder.isOpen() || folders != _path) {
      _folder = root.openBeneath(folders, true);
      _path = folders;
    }
    return _folder.isOpen() ? &_folder : nullptr;
  }
  void forget() { _folder = CSafeDir(); }

 private:
  CSafeDir _folder;
  std::vector<std::string> _path;
};

// Creates `leaf` anew in `folder` (replacing what a previous entry left there,
// as unzip does).
CSafeFile _createFile(CSafeDir& folder, const std::string& leaf) {
  CSafeFile file = folder.createFile(leaf, 0666);
  if (file.isOpen() || folder.kindOf(leaf) == SafeKind::NONE) return file;
  if (!folder.removeEntry(leaf)) return file;
  return folder.createFile(leaf, 0666);
}

// An entry the walk unpacked, as its local header describes it.
struct _Streamed {
  ZipEntry local;
  bool folderMarker = false;
};

struct _DeferredFolder {
  std::vector<std::string> components;
  uint32_t mode;
  int64_t time;
};

// Gives the listed folders beneath `root` their mode and time, innermost
// last-listed first so that a parent's time is set after its children. Done
// once they are in place: a folder without write permission could not be
// moved to another parent.
void _applyFolderAttributes(const CSafeDir& root, const std::vector<_DeferredFolder>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    CSafeDir folder = root.openBeneath(it->components, false);
    if (!folder.isOpen()) continue;
    const uint32_t mode = it->mode & 0777;
    if (mode != 0) (void)folder.setOwnMode(mode);  // attributes only
    (void)folder.setOwnTimes(it->time);            // attributes only
  }
}
}  // namespace

// ---- the walk over the local headers

// `environment` and `keptEntries` outlive the walk.
struct CStreamingUnpack::SWalk {
  SWalk(const CUpdateEnvironment& environment, const std::string& path, const std::string& staging,
        const KeptEntries& keptEntries, uint64_t expected)
      : env(environment),
        file(path),
        kept(keptEntries),
        expectedSize(expected),
        stagingPath(staging) {
    if (_Util::forceDirectory(staging)) root = CSafeDir::openRoot(staging);
    in.resize(kBufferSize);
    out.resize(kBufferSize);
  }

  bool usable() const { return file.isOpen() && root.isOpen(); }

  // Follows the entries below `available` (the bytes of the file written so
  // far); false once the walk ended (it will not go further while the
  // download runs).
  bool advance(uint64_t available, const std::function<bool()>& stop) {
    file.grow(available);
    while (!ended) {
      if (stop()) return true;
      if (!current) {
        if (!_startEntry(available)) return !ended;
        if (!current) continue;  // a folder: nothing to copy
      }
      if (!_continueEntry(available, stop)) return !ended;
    }
    return false;
  }

  const CUpdateEnvironment& env;
  CGrowingPackageFile file;
  const KeptEntries& kept;
  const uint64_t expectedSize;
  const std::string stagingPath;
  CSafeDir root;
  std::vector<char> in;
  std::vector<char> out;
  std::vector<_Streamed> streamed;
  std::vector<_DeferredFolder> folderAttributes;  // applied after the move
  uint64_t next = 0;                              // the next local header
  bool ended = false;

 private:
  void _end(const char* why) {
    Logger::debug("streaming install stops at byte %llu (%s); the rest follows the download",
                  static_cast<unsigned long long>(next), why);
    ended = true;
  }

  // Opens the entry at `next`; false when it cannot start (yet).
  bool _startEntry(uint64_t available) {
    ZipLocalHeader header;
    const ELocalHeader found = readLocalHeader(file, next, available, header);
    if (found == ELocalHeader::NEED_MORE) return false;
    if (found == ELocalHeader::MISSING) {
      _end("no local header");
      return false;
    }
    const ZipEntry& info = header.entry;
    if ((info.flag & (kFlagEncrypted | kFlagDataDescriptor)) != 0 ||
        (info.method != kMethodStored && info.method != kMethodDeflated) ||
        info.compressedSize == kMarker32 || info.uncompressedSize == kMarker32) {
      _end("an entry to unpack from the central directory");
      return false;
    }
    // a local header carries no mode: only a trailing '/' makes a folder
    PatchApply::UnzipEntry target;
    PatchApply::UnzipRefusal refusal;
    if (PatchApply::describeEntryName(info.name, false, false, kept, target, refusal) != SUCCESS) {
      _end("a name unzip checks");
      return false;
    }
    if (!_roomFor(info.uncompressedSize, available)) {
      _end("free space");
      return false;
    }
    if (target.directory) {
      if (!root.openBeneath(target.folders, true).isOpen()) {
        _end("a folder that cannot be made");
        return false;
      }
      streamed.push_back({info, true});
      next = header.dataOffset + info.compressedSize;
      return true;
    }
    CSafeDir* folder = folders.open(root, target.folders);
    if (folder == nullptr) {
      _end("a folder that cannot be made");
      return false;
    }
    output = _createFile(*folder, target.leaf);
    if (!output.isOpen()) {
      _end("a file that cannot be made");
      return false;
    }
    currentPath = stagingPath;
    for (const std::string& name : target.folders) currentPath += name + "/";
    currentPath += target.leaf;
    currentFolders = std::move(target.folders);
    currentLeaf = std::move(target.leaf);
    unsynced = 0;
    data = std::make_unique<CZipEntryDecoder>(info, header.dataOffset);
    currentInfo = info;
    currentEnd = data->dataEnd();
    current = true;
    return true;
  }

  // Feeds the open entry; false when it needs more bytes or failed.
  bool _continueEntry(uint64_t available, const std::function<bool()>& stop) {
    bool done = false;
    const RESULT_CODE r = data->pump(
        file, available, in, out,
        [this](const char* bytes, size_t length) {
          if (!output.write(bytes, length)) return FAIL_TO_WRITE_FILE;
          unsynced += length;
          if (unsynced >= kWriteBackBytes) {
            unsynced = 0;
            _startWriteBack(currentPath);
          }
          return SUCCESS;
        },
        stop, done);
    if (r == SUCCESS && !done) return false;
    bool ok = r == SUCCESS && output.setTimes(PatchApply::_dosTimeToLocal(currentInfo.dosTime));
    ok = output.close() && ok;
    data.reset();
    current = false;
    if (!ok) {
      _dropLeaf();
      _end(r == USERCANCELED ? "stopped" : "an entry that did not unpack");
      return false;
    }
    if (unsynced > 0) _startWriteBack(currentPath);
    streamed.push_back({currentInfo, false});
    next = currentEnd;
    return true;
  }

  void _dropLeaf() {
    CSafeDir* folder = folders.open(root, currentFolders);
    if (folder != nullptr) (void)folder->removeEntry(currentLeaf);  // a leftover is harmless
  }

  // Whether an entry of `size` bytes fits beside the rest of the download,
  // its reserve and the room unzip leaves.
  bool _roomFor(uint64_t size, uint64_t available) {
    if (size <= budget) {
      budget -= size;
      return true;
    }
    const uint64_t free = env.freeBytes(stagingPath);
    const uint64_t rest = expectedSize > available ? expectedSize - available : 0;
    const uint64_t needed = rest + env.downloadReserveBytes() + env.unpackSpareBytes();
    budget = free > needed ? free - needed : 0;
    if (size > budget) return false;
    budget -= size;
    return true;
  }

  _FolderCache folders;
  bool current = false;
  ZipEntry currentInfo;
  uint64_t currentEnd = 0;
  std::string currentPath;                  // of the open entry's file
  std::vector<std::string> currentFolders;  // its folder beneath the staging root
  std::string currentLeaf;
  uint64_t unsynced = 0;  // its bytes written since the last write-back start
  CSafeFile output;
  std::unique_ptr<CZipEntryDecoder> data;
  uint64_t budget = 0;
};

// ---- the download's side

CStreamingUnpack::CStreamingUnpack(const CUpdateEnvironment& env, std::string partial,
                                   std::string installDir, const KeptEntries& kept,
                                   uint64_t expectedSize)
    : _env(env),
      _partial(std::move(partial)),
      _installDir(std::move(installDir)),
      _staging(stagingFolderOf(_installDir)),
      _kept(kept),
      _expectedSize(expectedSize) {}

CStreamingUnpack::~CStreamingUnpack() {
  _stopHelper();
  _walk.reset();
  if (!_committed) _dropStaging();
}

void CStreamingUnpack::_dropStaging() {
  // a leftover is harmless
  if (!_Util::removeDirectory(_staging)) (void)_Util::removeFile(_Util::trimSlashes(_staging));
}

void CStreamingUnpack::begin(uint64_t heldBytes) {
  if (_begun && heldBytes == _handed + _pending) {
    // the same writer continues its own bytes: hand over what it left
    handOver();
    return;
  }
  _pending = 0;
  _stopHelper();
  _walk.reset();
  _dropStaging();
  _begun = true;
  _handed = heldBytes;
  _startHelper(heldBytes);
}

bool CStreamingUnpack::written(uint64_t bytes) {
  _pending += bytes;
  return _pending >= kHandOverBytes;
}

void CStreamingUnpack::handOver() {
  _handed += _pending;
  _pending = 0;
  std::lock_guard<std::mutex> lock(_mutex);
  _available = _handed;
  _wake.notify_one();
}

void CStreamingUnpack::_startHelper(uint64_t available) {
  _walk = std::make_unique<SWalk>(_env, _partial, _staging, _kept, _expectedSize);
  std::lock_guard<std::mutex> lock(_mutex);
  _available = available;
  _seen = 0;
  _busy = false;
  _ended = !_walk->usable();
  _stop = false;
  if (!_ended) _helper = std::thread([this] { _helperLoop(); });
}

void CStreamingUnpack::_stopHelper() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
    _wake.notify_all();
  }
  if (_helper.joinable()) _helper.join();
  std::lock_guard<std::mutex> lock(_mutex);
  _stop = false;
}

void CStreamingUnpack::_helperLoop() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    _wake.wait(lock, [this] { return _stop || _available != _seen; });
    if (_stop) break;
    _seen = _available;
    _busy = true;
    lock.unlock();
    const bool more = _walk->advance(_seen, [this] { return _stop.load(); });
    lock.lock();
    _busy = false;
    if (!more) _ended = true;
    _idle.notify_all();
    if (_ended) break;
  }
}

size_t CStreamingUnpack::streamedEntries() const { return _walk ? _walk->streamed.size() : 0; }

// ---- after the download

namespace {

// Completes the staging folder from the central directory of the complete
// package; see CStreamingUnpack::finish.
class _Completer {
 public:
  // `folders` receives the mode and time of every listed folder; `env`
  // measures the volume, takes the progress and says when to stop.
  _Completer(const CUpdateEnvironment& env, const CZipSource& file, CSafeDir& root,
             const KeptEntries& kept, std::vector<char>& in, std::vector<char>& out,
             std::vector<_DeferredFolder>& folders)
      : _env(env), _file(file), _root(root), _kept(kept), _in(in), _out(out), _folders(folders) {}

  // SUCCESS; USERCANCELED; NOT_ENOUGH_DISK_FREE_SPACE; the code unzip gives
  // the package; or, with declined() set, a failure that leaves the package
  // to the whole-package unpack.
  RESULT_CODE run(const std::vector<_Streamed>& streamed, const std::string& staging) {
    ZipDirectory directory;
    if (!readCentralDirectory(_file, directory))
      return _fault(FAIL_TO_OPEN_ZIP_FILE, "no central directory read", "");
    // the unpacker's checks, with its verdicts
    PatchApply::UnzipRefusal refusal;
    RESULT_CODE r = PatchApply::readUnzipEntries(directory, _file, _kept, _entries, refusal);
    if (r != SUCCESS) return _fault(r, refusal.api, refusal.name);
    // each streamed file is taken as the last word on its name: a package whose
    // order matters is left to the whole-package unpack, which follows it
    if (PatchApply::hasOrderConflicts(_entries)) return _decline("entries whose order matters", "");
    if (streamed.size() > _entries.size()) return _decline("more local entries than listed", "");
    uint64_t rest = 0;
    for (size_t i = streamed.size(); i < _entries.size(); ++i) {
      const uint64_t size = _entries[i].zip.uncompressedSize;
      rest = size > UINT64_MAX - rest ? UINT64_MAX : rest + size;
    }
    _total = PatchApply::unpackedSize(_entries);
    const uint64_t spare = _env.unpackSpareBytes();
    if (rest > UINT64_MAX - spare || _env.freeBytes(staging) <= rest + spare) {
      Logger::debug("streaming install: %llu bytes left to unpack do not fit beside the game",
                    static_cast<unsigned long long>(rest));
      return NOT_ENOUGH_DISK_FREE_SPACE;
    }
    for (size_t i = 0; i < _entries.size(); ++i) {
      if (_env.isCanceled()) return USERCANCELED;
      r = _complete(_entries[i], i < streamed.size() ? &streamed[i] : nullptr);
      if (r != SUCCESS) return r;
      _done += _entries[i].zip.uncompressedSize;
      if (_total > 0) _env.reportProgress(static_cast<float>(_done) / static_cast<float>(_total));
    }
    return SUCCESS;
  }

  bool declined() const { return _declined; }

 private:
  RESULT_CODE _fault(RESULT_CODE code, const char* why, const std::string& name) {
    Logger::debug("streaming install: the package is damaged (%s) at %s: %s", why, name.c_str(),
                  toString(code));
    return code;
  }
  RESULT_CODE _decline(const char* why, const std::string& name, RESULT_CODE code = FAIL_TO_UNZIP) {
    Logger::debug("streaming install declines the package (%s) at %s", why, name.c_str());
    _declined = true;
    return code;
  }

  // One entry of the central directory; `streamed` when the walk unpacked it.
  RESULT_CODE _complete(const PatchApply::UnzipEntry& entry, const _Streamed* streamed) {
    const ZipEntry& zip = entry.zip;
    if (streamed != nullptr && streamed->local.localHeaderOffset != zip.localHeaderOffset)
      return _decline("a streamed entry listed elsewhere", zip.name);
    if (entry.directory) {
      if (streamed != nullptr &&
          (!streamed->folderMarker || !localAgreesWithCentral(streamed->local, zip)))
        return _decline("a folder streamed otherwise", zip.name);
      if (!entry.folders.empty()) {
        if (!_root.openBeneath(entry.folders, true).isOpen())
          return _decline("a folder that cannot be made", zip.name);
        _folders.push_back({entry.folders, entry.mode, entry.time});
      }
      return SUCCESS;
    }
    if (streamed != nullptr && streamed->folderMarker)
      return _decline("a file streamed as a folder", zip.name);
    CSafeDir* folder = _folderCache.open(_root, entry.folders);
    if (folder == nullptr) return _decline("a folder that cannot be made", zip.name);
    // a streamed file was written from the local header it was streamed from:
    // that header must say what the central one says
    const bool agrees =
        streamed != nullptr ? localAgreesWithCentral(streamed->local, zip) : entry.localAgrees;
    if (!agrees)
      return _fault(FAIL_TO_OPEN_ZIP_ITEM, "a local header the central one contradicts", zip.name);
    if (streamed != nullptr && !entry.symlink) {
      const uint32_t mode = entry.mode & 0777;
      if (mode != 0 && !folder->setMode(entry.leaf, mode))
        return _decline("a mode that cannot be set", zip.name, FAIL_TO_WRITE_FILE);
      if (streamed->local.dosTime != zip.dosTime)
        (void)folder->setTimes(entry.leaf, entry.time);  // attributes only
      return SUCCESS;
    }
    // not streamed, or a link the walk could only take for a file
    return entry.symlink ? _unpackLink(entry, *folder) : _unpackFile(entry, *folder);
  }

  RESULT_CODE _unpackLink(const PatchApply::UnzipEntry& entry, CSafeDir& folder) {
    const ZipEntry& zip = entry.zip;
    std::string link;
    const RESULT_CODE r = decodeZipEntry(
        _file, zip, entry.dataOffset, _in, _out,
        [&link](const char* bytes, size_t length) {
          if (link.size() + length > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
          link.append(bytes, length);
          return SUCCESS;
        },
        [this] { return _env.isCanceled(); });
    if (r == USERCANCELED) return r;
    if (r != SUCCESS) return _fault(r, "a link that does not unpack", zip.name);
    if (!_Util::isContainedLinkTarget(link, entry.folders.size()))
      return _fault(FAIL_TO_UNZIP, "a link leaving the destination", zip.name);
    if (folder.kindOf(entry.leaf) != SafeKind::NONE && !folder.removeEntry(entry.leaf))
      return _decline("a streamed file that cannot be removed", zip.name, FAIL_TO_WRITE_FILE);
    if (!folder.createSymLink(link, entry.leaf))
      return _decline("a link that cannot be made", zip.name, FAIL_TO_WRITE_FILE);
    (void)folder.setTimes(entry.leaf, entry.time);  // attributes only
    return SUCCESS;
  }

  RESULT_CODE _unpackFile(const PatchApply::UnzipEntry& entry, CSafeDir& folder) {
    const ZipEntry& zip = entry.zip;
    CSafeFile output = _createFile(folder, entry.leaf);
    if (!output.isOpen())
      return _decline("a file that cannot be made", zip.name, FAIL_TO_OPEN_FILE);
    RESULT_CODE r = decodeZipEntry(
        _file, zip, entry.dataOffset, _in, _out,
        [&output](const char* bytes, size_t length) {
          return output.write(bytes, length) ? SUCCESS : FAIL_TO_WRITE_FILE;
        },
        [this] { return _env.isCanceled(); });
    if (r == SUCCESS) {
      const uint32_t mode = entry.mode & 0777;
      if (mode != 0) (void)output.setMode(mode);  // attributes only
      (void)output.setTimes(entry.time);          // attributes only
    }
    if (!output.close() && r == SUCCESS) r = FAIL_TO_WRITE_FILE;
    if (r == FAIL_TO_WRITE_FILE) return _decline("a write that failed", zip.name, r);
    if (r != SUCCESS && r != USERCANCELED)
      return _fault(r, "an entry that does not unpack", zip.name);
    return r;
  }

  const CUpdateEnvironment& _env;
  const CZipSource& _file;
  CSafeDir& _root;
  const KeptEntries& _kept;
  std::vector<char>& _in;
  std::vector<char>& _out;
  std::vector<_DeferredFolder>& _folders;
  std::vector<PatchApply::UnzipEntry> _entries;  // the central directory, as unzip writes it
  _FolderCache _folderCache;
  uint64_t _total = 0;
  uint64_t _done = 0;
  bool _declined = false;
};

}  // namespace

uint64_t CStreamingUnpack::settle(const std::string& package) {
  if (_helper.joinable()) {
    // let the helper catch up with the last bytes written
    std::unique_lock<std::mutex> lock(_mutex);
    _available = _Util::fileSize(package);
    _wake.notify_one();
    _idle.wait(lock, [this] { return _ended || (!_busy && _seen == _available); });
  }
  _stopHelper();
  uint64_t staged = 0;
  if (_walk)
    for (const _Streamed& entry : _walk->streamed) staged += entry.local.uncompressedSize;
  return staged;
}

RESULT_CODE CStreamingUnpack::finish(const std::string& package, bool& declined) {
  declined = false;
  const uint64_t size = _Util::fileSize(package);
  (void)settle(package);  // the staged byte count is the caller's business
  if (!_walk || !_walk->usable()) {
    // nothing was followed this time: the whole package is walked here
    _walk = std::make_unique<SWalk>(_env, package, _staging, _kept, 0);
    if (!_walk->usable()) {
      const bool opened = _walk->file.isOpen();
      _walk.reset();
      _dropStaging();
      declined = opened;
      return opened ? FAIL_TO_CREATE_DIRECTORY : FAIL_TO_OPEN_ZIP_FILE;
    }
  }
  _Util::Logger::debug("streaming install: %zu entries unpacked during the download",
                       _walk->streamed.size());
  // what is left is unpacked from the file
  if (!_walk->ended) (void)_walk->advance(size, [this] { return _env.isCanceled(); });
  RESULT_CODE r = _env.isCanceled() ? USERCANCELED : SUCCESS;
  if (r == SUCCESS) {
    CPackageFile file(package);
    if (!file.isOpen()) {
      r = FAIL_TO_OPEN_ZIP_FILE;
    } else {
      _Completer completer(_env, file, _walk->root, _kept, _walk->in, _walk->out,
                           _walk->folderAttributes);
      r = completer.run(_walk->streamed, _staging);
      declined = completer.declined();
    }
  }
  if (r != SUCCESS) {
    _walk.reset();
    _dropStaging();
  }
  return r;
}

RESULT_CODE CStreamingUnpack::commit(const std::function<void()>& beforeMove) {
  std::vector<_DeferredFolder> folders;
  if (_walk) folders.swap(_walk->folderAttributes);
  _walk.reset();
  bool moving = false;
  const RESULT_CODE r = commitStagedFolder(_env, _installDir, [&] {
    moving = true;
    if (beforeMove) beforeMove();
  });
  if (moving) {
    _committed = true;
  } else {
    (void)_Util::removeFile(stagingJournalOf(_installDir));  // a leftover is harmless
  }
  if (r == SUCCESS) _applyFolderAttributes(CSafeDir::openRoot(_installDir), folders);
  return r;
}

}  // namespace Launcher
