#include "StreamingUnpack.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "LauncherUtil.h"
#include "PatchApply.h"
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

uint32_t _fileAttr(const ZipEntry& entry) {
  return PatchApply::_entryMode(entry.versionMadeBy, entry.externalAttributes);
}

// Where an entry lands beneath the staging folder, by unzip's rules.
struct _Target {
  std::vector<std::string> folders;
  std::string leaf;  // empty for a folder
  bool folderMarker = false;
};

// False when unzip would refuse the name, or it names a kept entry
// (`directoryByAttr`: the central header's mode makes it a folder).
bool _targetOf(const std::string& name, const KeptEntries& kept, bool directoryByAttr, bool symlink,
               _Target& target) {
  std::vector<std::string> components;
  if (!PatchApply::_splitEntryName(name.data(), name.size(), components, target.folderMarker))
    return false;
  const bool directory = !symlink && (target.folderMarker || directoryByAttr);
  std::string relative;
  for (size_t i = 0; i < components.size(); ++i) relative += (i > 0 ? "/" : "") + components[i];
  std::string named = keptEntryNamedBy(relative, kept);
  if (named.empty() && !directory) named = keptEntryBeneath(relative, kept);
  if (!named.empty()) return false;
  if (!directory) {
    if (components.empty()) return false;
    target.leaf = components.back();
    components.pop_back();
  }
  target.folders = std::move(components);
  return true;
}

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

struct CStreamingUnpack::SWalk {
  SWalk(const std::string& path, const std::string& staging, const KeptEntries& keptEntries,
        uint64_t expected)
      : file(path), kept(keptEntries), expectedSize(expected), stagingPath(staging) {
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
    _Target target;
    if (!_targetOf(info.name, kept, false, false, target)) {
      _end("a name unzip checks");
      return false;
    }
    if (!_roomFor(info.uncompressedSize, available)) {
      _end("free space");
      return false;
    }
    if (target.folderMarker) {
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
    _Target target;
    if (!_targetOf(currentInfo.name, kept, false, false, target)) return;
    CSafeDir* folder = folders.open(root, target.folders);
    if (folder != nullptr) (void)folder->removeEntry(target.leaf);  // a leftover is harmless
  }

  // Whether an entry of `size` bytes fits beside the rest of the download,
  // its reserve and the room unzip leaves.
  bool _roomFor(uint64_t size, uint64_t available) {
    if (size <= budget) {
      budget -= size;
      return true;
    }
    const uint64_t free = _Util::getDiskFreeSpace(stagingPath);
    const uint64_t rest = expectedSize > available ? expectedSize - available : 0;
    const uint64_t needed = rest + DownloadUtil::kDiskReserveBytes + _Util::kUnpackSpareBytes;
    budget = free > needed ? free - needed : 0;
    if (size > budget) return false;
    budget -= size;
    return true;
  }

  _FolderCache folders;
  bool current = false;
  ZipEntry currentInfo;
  uint64_t currentEnd = 0;
  std::string currentPath;  // of the open entry's file
  uint64_t unsynced = 0;    // its bytes written since the last write-back start
  CSafeFile output;
  std::unique_ptr<CZipEntryDecoder> data;
  uint64_t budget = 0;
};

// ---- the download's side

CStreamingUnpack::CStreamingUnpack(std::string partial, std::string installDir,
                                   const KeptEntries& kept, uint64_t expectedSize)
    : _partial(std::move(partial)),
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
  _walk = std::make_unique<SWalk>(_partial, _staging, _kept, _expectedSize);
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

// An entry of the central directory: where it lands, its mode, and its local
// header.
struct _Listed {
  _Target target;
  uint32_t attr = 0;
  bool symlink = false;
  ZipEntry local;
  uint64_t dataOffset = 0;
};

// Whether the order of the entries matters: a name that is a file or link in
// one entry and a folder in another, or a file or link listed twice. The
// completer takes each streamed file as the last word on its name, so such a
// package is left to the whole-package unpack, which follows the order.
bool _orderMatters(const std::vector<_Listed>& listed) {
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> leaves;
  for (const _Listed& entry : listed) {
    std::string path;
    for (const std::string& component : entry.target.folders) {
      if (!path.empty()) path += '/';
      path += component;
      folders.insert(path);
    }
    if (entry.target.leaf.empty()) continue;
    if (!leaves.insert(path.empty() ? entry.target.leaf : path + "/" + entry.target.leaf).second)
      return true;
  }
  for (const std::string& leaf : leaves)
    if (folders.count(leaf) != 0) return true;
  return false;
}

// Completes the staging folder from the central directory of the complete
// package; see CStreamingUnpack::finish.
class _Completer {
 public:
  // `folders` receives the mode and time of every listed folder.
  _Completer(const CZipSource& file, CSafeDir& root, const KeptEntries& kept, std::vector<char>& in,
             std::vector<char>& out, std::vector<_DeferredFolder>& folders)
      : _file(file), _root(root), _kept(kept), _in(in), _out(out), _folders(folders) {}

  // SUCCESS; USERCANCELED; NOT_ENOUGH_DISK_FREE_SPACE; the code unzip gives
  // the package; or, with declined() set, a failure that leaves the package
  // to the whole-package unpack.
  RESULT_CODE run(const std::vector<_Streamed>& streamed, const std::string& staging) {
    ZipDirectory directory;
    if (!readCentralDirectory(_file, directory))
      return _fault(FAIL_TO_OPEN_ZIP_FILE, "no central directory read", "");
    const std::vector<ZipEntry>& entries = directory.entries;
    RESULT_CODE r = _checkAll(entries);
    if (r != SUCCESS) return r;
    if (_orderMatters(_listed)) return _decline("entries whose order matters", "");
    if (streamed.size() > entries.size()) return _decline("more local entries than listed", "");
    uint64_t rest = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t size = entries[i].uncompressedSize;
      if (i >= streamed.size()) rest = size > UINT64_MAX - rest ? UINT64_MAX : rest + size;
      _total = size > UINT64_MAX - _total ? UINT64_MAX : _total + size;
    }
    if (rest > UINT64_MAX - _Util::kUnpackSpareBytes ||
        _Util::getDiskFreeSpace(staging) <= rest + _Util::kUnpackSpareBytes) {
      Logger::debug("streaming install: %llu bytes left to unpack do not fit beside the game",
                    static_cast<unsigned long long>(rest));
      return NOT_ENOUGH_DISK_FREE_SPACE;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (isCanceled()) return USERCANCELED;
      r = _complete(entries[i], _listed[i], i < streamed.size() ? &streamed[i] : nullptr);
      if (r != SUCCESS) return r;
      _done += entries[i].uncompressedSize;
      if (_total > 0) UpdateMainProgress(static_cast<float>(_done) / static_cast<float>(_total));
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

  // Everything unzip checks before its first write, in its order: the names
  // and kept entries, a local header for every entry, and no two entries
  // sharing bytes. Fills _listed.
  RESULT_CODE _checkAll(const std::vector<ZipEntry>& entries) {
    struct Span {
      uint64_t begin;
      uint64_t end;
      size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    _listed.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& entry = entries[i];
      _Listed& listed = _listed[i];
      listed.attr = _fileAttr(entry);
      listed.symlink = (listed.attr & 0xF000) == 0xA000;
      if (!_targetOf(entry.name, _kept, (listed.attr & 0xF000) == 0x4000, listed.symlink,
                     listed.target))
        return _fault(FAIL_TO_UNZIP, "a name unzip refuses", entry.name);
      ZipLocalHeader header;
      if (readLocalHeader(_file, entry.localHeaderOffset, _file.readable(), header) !=
          ELocalHeader::FOUND)
        return _fault(FAIL_TO_OPEN_ZIP_ITEM, "no local header", entry.name);
      listed.local = std::move(header.entry);
      listed.dataOffset = header.dataOffset;
      const uint64_t end = entry.compressedSize > UINT64_MAX - header.dataOffset
                               ? UINT64_MAX
                               : header.dataOffset + entry.compressedSize;
      spans.push_back({entry.localHeaderOffset, end, i});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i)
      if (spans[i].begin < spans[i - 1].end)
        return _fault(FAIL_TO_UNZIP, "entries sharing bytes", entries[spans[i].index].name);
    return SUCCESS;
  }

  // One entry of the central directory; `streamed` when the walk unpacked it.
  RESULT_CODE _complete(const ZipEntry& entry, const _Listed& listed, const _Streamed* streamed) {
    const _Target& target = listed.target;
    if (streamed != nullptr && streamed->local.localHeaderOffset != entry.localHeaderOffset)
      return _decline("a streamed entry listed elsewhere", entry.name);
    if (target.leaf.empty()) {
      if (streamed != nullptr &&
          (!streamed->folderMarker || !localAgreesWithCentral(streamed->local, entry)))
        return _decline("a folder streamed otherwise", entry.name);
      if (!target.folders.empty()) {
        if (!_root.openBeneath(target.folders, true).isOpen())
          return _decline("a folder that cannot be made", entry.name);
        _folders.push_back(
            {target.folders, listed.attr, PatchApply::_dosTimeToLocal(entry.dosTime)});
      }
      return SUCCESS;
    }
    if (streamed != nullptr && streamed->folderMarker)
      return _decline("a file streamed as a folder", entry.name);
    CSafeDir* folder = _folderCache.open(_root, target.folders);
    if (folder == nullptr) return _decline("a folder that cannot be made", entry.name);
    // a streamed file was written from this local header: it must say what
    // the central header says
    if (!localAgreesWithCentral(listed.local, entry))
      return _fault(FAIL_TO_OPEN_ZIP_ITEM, "a local header the central one contradicts",
                    entry.name);
    if (streamed != nullptr && !listed.symlink) {
      const uint32_t mode = listed.attr & 0777;
      if (mode != 0 && !folder->setMode(target.leaf, mode))
        return _decline("a mode that cannot be set", entry.name, FAIL_TO_WRITE_FILE);
      if (streamed->local.dosTime != entry.dosTime)
        (void)folder->setTimes(target.leaf,
                               PatchApply::_dosTimeToLocal(entry.dosTime));  // attributes only
      return SUCCESS;
    }
    // not streamed, or a link the walk could only take for a file
    return listed.symlink ? _unpackLink(entry, listed, *folder)
                          : _unpackFile(entry, listed, *folder);
  }

  RESULT_CODE _unpackLink(const ZipEntry& entry, const _Listed& listed, CSafeDir& folder) {
    const _Target& target = listed.target;
    std::string link;
    const RESULT_CODE r = decodeZipEntry(
        _file, entry, listed.dataOffset, _in, _out,
        [&link](const char* bytes, size_t length) {
          if (link.size() + length > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
          link.append(bytes, length);
          return SUCCESS;
        },
        [] { return isCanceled(); });
    if (r == USERCANCELED) return r;
    if (r != SUCCESS) return _fault(r, "a link that does not unpack", entry.name);
    if (!_Util::isContainedLinkTarget(link, target.folders.size()))
      return _fault(FAIL_TO_UNZIP, "a link leaving the destination", entry.name);
    if (folder.kindOf(target.leaf) != SafeKind::NONE && !folder.removeEntry(target.leaf))
      return _decline("a streamed file that cannot be removed", entry.name, FAIL_TO_WRITE_FILE);
    if (!folder.createSymLink(link, target.leaf))
      return _decline("a link that cannot be made", entry.name, FAIL_TO_WRITE_FILE);
    (void)folder.setTimes(target.leaf,
                          PatchApply::_dosTimeToLocal(entry.dosTime));  // attributes only
    return SUCCESS;
  }

  RESULT_CODE _unpackFile(const ZipEntry& entry, const _Listed& listed, CSafeDir& folder) {
    CSafeFile output = _createFile(folder, listed.target.leaf);
    if (!output.isOpen())
      return _decline("a file that cannot be made", entry.name, FAIL_TO_OPEN_FILE);
    RESULT_CODE r = decodeZipEntry(
        _file, entry, listed.dataOffset, _in, _out,
        [&output](const char* bytes, size_t length) {
          return output.write(bytes, length) ? SUCCESS : FAIL_TO_WRITE_FILE;
        },
        [] { return isCanceled(); });
    if (r == SUCCESS) {
      const uint32_t mode = listed.attr & 0777;
      if (mode != 0) (void)output.setMode(mode);                          // attributes only
      (void)output.setTimes(PatchApply::_dosTimeToLocal(entry.dosTime));  // attributes only
    }
    if (!output.close() && r == SUCCESS) r = FAIL_TO_WRITE_FILE;
    if (r == FAIL_TO_WRITE_FILE) return _decline("a write that failed", entry.name, r);
    if (r != SUCCESS && r != USERCANCELED)
      return _fault(r, "an entry that does not unpack", entry.name);
    return r;
  }

  const CZipSource& _file;
  CSafeDir& _root;
  const KeptEntries& _kept;
  std::vector<char>& _in;
  std::vector<char>& _out;
  std::vector<_DeferredFolder>& _folders;
  std::vector<_Listed> _listed;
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
    _walk = std::make_unique<SWalk>(package, _staging, _kept, 0);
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
  if (!_walk->ended) (void)_walk->advance(size, [] { return isCanceled(); });
  RESULT_CODE r = isCanceled() ? USERCANCELED : SUCCESS;
  if (r == SUCCESS) {
    CPackageFile file(package);
    if (!file.isOpen()) {
      r = FAIL_TO_OPEN_ZIP_FILE;
    } else {
      _Completer completer(file, _walk->root, _kept, _walk->in, _walk->out,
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
  const RESULT_CODE r = commitStagedFolder(_installDir, [&] {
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
