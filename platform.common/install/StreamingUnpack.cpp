#include "StreamingUnpack.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "Crc32.h"
#include "LauncherUtil.h"
#include "PatchApply.ZIP64.h"
#include "PatchApply.h"
#include "RawInflate.h"
#include "ZipStaging.h"
#include "util/ByteOrder.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"
#include "util/SafePath.h"
#include "util/Util_File.h"
#include "ZipRecords.h"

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
// The largest central directory read (50,000 entries take about 5 MiB).
constexpr uint64_t kMaxDirectoryBytes = 32u << 20;

// A file read at offsets; closed with the object.
class _ReadFile {
 public:
  explicit _ReadFile(const std::string& path) : _fd(_openForReading(path)) {}
  ~_ReadFile() { _closeReading(_fd); }
  _ReadFile(const _ReadFile&) = delete;
  _ReadFile& operator=(const _ReadFile&) = delete;
  bool isOpen() const { return _fd >= 0; }
  // Exactly `size` bytes at `offset`.
  bool readAll(void* buffer, size_t size, uint64_t offset) const {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
      const int64_t got = _readAt(_fd, bytes, size, offset);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int _fd;
};

// What a local or a central header says about an entry.
struct _EntryInfo {
  uint64_t offset = 0;  // of the local header
  uint16_t flag = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t dosTime = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  std::string name;
  // central header only
  uint16_t versionMadeBy = 0;
  uint32_t external = 0;
};

// Whether two headers describe the same entry data.
bool _sameEntry(const _EntryInfo& a, const _EntryInfo& b) {
  return a.offset == b.offset && a.flag == b.flag && a.method == b.method && a.crc == b.crc &&
         a.dosTime == b.dosTime && a.compressedSize == b.compressedSize && a.size == b.size &&
         a.name == b.name;
}

uint32_t _fileAttr(const _EntryInfo& info) {
  return PatchApply::_entryMode(info.versionMadeBy, info.external);
}

enum class _Header { NEED_MORE, ENTRY, OTHER };

// The local header at `offset` when its bytes lie below `available`.
_Header _readLocalHeader(const _ReadFile& file, uint64_t offset, uint64_t available,
                         _EntryInfo& info, uint64_t& dataOffset) {
  unsigned char fixed[kLocalHeaderSize];
  if (offset + sizeof(fixed) > available) return _Header::NEED_MORE;
  if (!file.readAll(fixed, sizeof(fixed), offset)) return _Header::OTHER;
  if (_Util::loadLe32(fixed) != kLocalSignature) return _Header::OTHER;
  const uint16_t nameSize = _Util::loadLe16(fixed + 26);
  const uint16_t extraSize = _Util::loadLe16(fixed + 28);
  dataOffset = offset + sizeof(fixed) + nameSize + extraSize;
  if (dataOffset > available) return _Header::NEED_MORE;
  info = _EntryInfo();
  info.offset = offset;
  info.flag = _Util::loadLe16(fixed + 6);
  info.method = _Util::loadLe16(fixed + 8);
  info.dosTime =
      (static_cast<uint32_t>(_Util::loadLe16(fixed + 12)) << 16) | _Util::loadLe16(fixed + 10);
  info.crc = _Util::loadLe32(fixed + 14);
  info.compressedSize = _Util::loadLe32(fixed + 18);
  info.size = _Util::loadLe32(fixed + 22);
  info.name.resize(nameSize);
  if (nameSize > 0 && !file.readAll(&info.name[0], nameSize, offset + sizeof(fixed)))
    return _Header::OTHER;
  return _Header::ENTRY;
}

// Where an entry lands beneath the staging folder, by unzip's rules.
struct _Target {
  std::vector<std::string> folders;
  std::string leaf;  // empty for a folder
  bool folderMarker = false;
};

// False when unzip would refuse the name, or it names a kept entry
// (`directory` tells whether it is a folder).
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

using Consumer = std::function<RESULT_CODE(const char*, size_t)>;

// The data of one entry, stored or deflated, decoded as its bytes become
// readable; the byte count and the CRC-32 are checked at its end.
class _EntryData {
 public:
  _EntryData(const _EntryInfo& info, uint64_t dataOffset) : _info(info), _dataOffset(dataOffset) {
    if (_info.method == kMethodDeflated) _inflater.emplace();
  }
  _EntryData(const _EntryData&) = delete;
  _EntryData& operator=(const _EntryData&) = delete;

  // Decodes what lies below `available` in `file`; `done` once the entry's
  // data is complete and checked. FAIL_TO_READ_ZIP_ITEM for damaged data, a
  // wrong size or CRC; USERCANCELED when `stop` turned true; `consume`'s code.
  RESULT_CODE pump(const _ReadFile& file, uint64_t available, std::vector<char>& in,
                   std::vector<char>& out, const Consumer& consume,
                   const std::function<bool()>& stop, bool& done) {
    done = false;
    if (_inflater && !_inflater->isReady()) return FAIL_TO_OPEN_ZIP_ITEM;
    const uint64_t end = _dataOffset + _info.compressedSize;
    while (_consumed < _info.compressedSize) {
      if (stop()) return USERCANCELED;
      const uint64_t from = _dataOffset + _consumed;
      const uint64_t limit = std::min(end, available);
      if (from >= limit) return SUCCESS;
      const size_t length = static_cast<size_t>(std::min<uint64_t>(in.size(), limit - from));
      if (!file.readAll(in.data(), length, from)) return FAIL_TO_READ_ZIP_ITEM;
      _consumed += length;
      const RESULT_CODE r = _info.method == kMethodStored
                                ? _emit(in.data(), length, consume)
                                : _inflate(in.data(), length, out, consume);
      if (r != SUCCESS) return r;
    }
    if (_info.method == kMethodDeflated && !_streamEnded) return FAIL_TO_READ_ZIP_ITEM;
    if (_produced != _info.size || _crc != _info.crc) return FAIL_TO_READ_ZIP_ITEM;
    done = true;
    return SUCCESS;
  }

 private:
  RESULT_CODE _emit(const char* data, size_t length, const Consumer& consume) {
    _produced += length;
    // more than the header declared: never write what the space check did not count
    if (_produced > _info.size) return FAIL_TO_READ_ZIP_ITEM;
    _crc = crc32Update(_crc, data, length);
    return consume(data, length);
  }

  RESULT_CODE _inflate(const char* data, size_t length, std::vector<char>& out,
                       const Consumer& consume) {
    if (_streamEnded) return FAIL_TO_READ_ZIP_ITEM;  // bytes after the deflate stream
    _inflater->setInput(data, length);
    for (;;) {
      size_t produced = 0;
      const CRawInflate::EStep step = _inflater->inflate(out.data(), out.size(), produced);
      if (step == CRawInflate::EStep::CORRUPT) return FAIL_TO_READ_ZIP_ITEM;
      if (step == CRawInflate::EStep::NEED_INPUT) break;
      _streamEnded = step == CRawInflate::EStep::END;
      if (produced > 0) {
        const RESULT_CODE r = _emit(out.data(), produced, consume);
        if (r != SUCCESS) return r;
      }
      if (_streamEnded) return _inflater->inputLeft() == 0 ? SUCCESS : FAIL_TO_READ_ZIP_ITEM;
    }
    return SUCCESS;
  }

  const _EntryInfo _info;
  const uint64_t _dataOffset;
  std::optional<CRawInflate> _inflater;  // deflated entries only
  bool _streamEnded = false;
  uint64_t _consumed = 0;
  uint64_t _produced = 0;
  uint32_t _crc = kCrc32Initial;
};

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

struct _Streamed {
  _EntryInfo info;
  bool folderMarker = false;
};

// The ZIP64 end record a locator just before the end record at `endOffset`
// points to, when there is one: `zip64` tells so, and `count`,
// `directorySize` and `directoryOffset` are taken from it. False for a
// locator or record that is damaged or names another disk.
bool _readZip64End(const _ReadFile& file, uint64_t endOffset, bool& zip64, uint64_t& count,
                   uint64_t& directorySize, uint64_t& directoryOffset, uint64_t& recordOffset) {
  zip64 = false;
  if (endOffset < kZip64LocatorSize) return true;
  unsigned char locator[kZip64LocatorSize];
  if (!file.readAll(locator, sizeof(locator), endOffset - kZip64LocatorSize)) return false;
  if (_Util::loadLe32(locator) != kZip64LocatorSignature) return true;
  zip64 = true;
  recordOffset = _Util::loadLe64(locator + 8);
  if (_Util::loadLe32(locator + 4) != 0 || _Util::loadLe32(locator + 16) > 1 ||
      recordOffset > endOffset - kZip64LocatorSize ||
      endOffset - kZip64LocatorSize - recordOffset < kZip64EndSize)
    return false;
  unsigned char record[kZip64EndSize];
  if (!file.readAll(record, sizeof(record), recordOffset) ||
      _Util::loadLe32(record) != kZip64EndSignature || _Util::loadLe32(record + 16) != 0 ||
      _Util::loadLe32(record + 20) != 0)
    return false;
  count = _Util::loadLe64(record + 32);
  directorySize = _Util::loadLe64(record + 40);
  directoryOffset = _Util::loadLe64(record + 48);
  return _Util::loadLe64(record + 24) == count;
}

// The entries of the central directory of the complete package (`size`
// bytes), in directory order, with their ZIP64 values applied, and where the
// directory starts (the end of the last entry's data). False for a
// directory that is damaged, spans disks or is larger than kMaxDirectoryBytes.
bool _readCentralDirectory(const _ReadFile& file, uint64_t size, std::vector<_EntryInfo>& entries,
                           uint64_t& directoryOffset) {
  const uint64_t tail = std::min<uint64_t>(size, 0xFFFF + kEndSize);
  if (tail < kEndSize) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(tail));
  if (!file.readAll(bytes.data(), bytes.size(), size - tail)) return false;
  size_t at = bytes.size() - kEndSize + 1;
  do {
    --at;
  } while (at > 0 && _Util::loadLe32(&bytes[at]) != kEndSignature);
  if (_Util::loadLe32(&bytes[at]) != kEndSignature) return false;
  const unsigned char* end = &bytes[at];
  const uint64_t endOffset = size - tail + at;
  uint64_t count = _Util::loadLe16(end + 10);
  uint64_t directorySize = _Util::loadLe32(end + 12);
  directoryOffset = _Util::loadLe32(end + 16);
  if (_Util::loadLe16(end + 4) != 0 || _Util::loadLe16(end + 6) != 0 ||
      _Util::loadLe16(end + 8) != count)
    return false;
  bool zip64 = false;
  uint64_t directoryEnd = endOffset;  // where the records after the directory start
  if (!_readZip64End(file, endOffset, zip64, count, directorySize, directoryOffset, directoryEnd))
    return false;
  if ((!zip64 && (count == kMarker16 || directoryOffset == kMarker32)) ||
      directorySize > kMaxDirectoryBytes || directoryOffset > directoryEnd ||
      directorySize > directoryEnd - directoryOffset || count > directorySize / kCentralHeaderSize)
    return false;
  std::vector<unsigned char> directory(static_cast<size_t>(directorySize));
  if (directorySize > 0 && !file.readAll(directory.data(), directory.size(), directoryOffset))
    return false;
  entries.clear();
  entries.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (pos + kCentralHeaderSize > directory.size()) return false;
    const unsigned char* h = &directory[pos];
    if (_Util::loadLe32(h) != kCentralSignature) return false;
    _EntryInfo info;
    info.versionMadeBy = _Util::loadLe16(h + 4);
    info.flag = _Util::loadLe16(h + 8);
    info.method = _Util::loadLe16(h + 10);
    info.dosTime = (static_cast<uint32_t>(_Util::loadLe16(h + 14)) << 16) | _Util::loadLe16(h + 12);
    info.crc = _Util::loadLe32(h + 16);
    info.compressedSize = _Util::loadLe32(h + 20);
    info.size = _Util::loadLe32(h + 24);
    const size_t nameSize = _Util::loadLe16(h + 28);
    const size_t extraSize = _Util::loadLe16(h + 30);
    const size_t rest = nameSize + extraSize + _Util::loadLe16(h + 32);
    info.external = _Util::loadLe32(h + 38);
    info.offset = _Util::loadLe32(h + 42);
    if (_Util::loadLe16(h + 34) != 0 || pos + kCentralHeaderSize + rest > directory.size())
      return false;
    const unsigned char* extra = h + kCentralHeaderSize + nameSize;
    if (!PatchApply::_applyZip64Block(extra, extraSize, info.size, info.compressedSize, info.offset,
                                      false) ||
        info.compressedSize == kMarker32 || info.size == kMarker32 || info.offset == kMarker32)
      return false;
    info.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameSize);
    entries.push_back(std::move(info));
    pos += kCentralHeaderSize + rest;
  }
  return true;
}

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

  // Follows the entries below `available`; false once the walk ended (it
  // will not go further while the download runs).
  bool advance(uint64_t available, const std::function<bool()>& stop) {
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

  _ReadFile file;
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
    _EntryInfo info;
    uint64_t dataOffset = 0;
    const _Header header = _readLocalHeader(file, next, available, info, dataOffset);
    if (header == _Header::NEED_MORE) return false;
    if (header == _Header::OTHER) {
      _end("no local header");
      return false;
    }
    if ((info.flag & (kFlagEncrypted | kFlagDataDescriptor)) != 0 ||
        (info.method != kMethodStored && info.method != kMethodDeflated) ||
        info.compressedSize == 0xFFFFFFFFu || info.size == 0xFFFFFFFFu) {
      _end("an entry to unpack from the central directory");
      return false;
    }
    _Target target;
    if (!_targetOf(info.name, kept, false, false, target)) {
      _end("a name unzip checks");
      return false;
    }
    if (!_roomFor(info.size, available)) {
      _end("free space");
      return false;
    }
    if (target.folderMarker) {
      if (!root.openBeneath(target.folders, true).isOpen()) {
        _end("a folder that cannot be made");
        return false;
      }
      streamed.push_back({info, true});
      next = dataOffset + info.compressedSize;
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
    data = std::make_unique<_EntryData>(info, dataOffset);
    currentInfo = info;
    currentEnd = dataOffset + info.compressedSize;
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
  _EntryInfo currentInfo;
  uint64_t currentEnd = 0;
  std::string currentPath;  // of the open entry's file
  uint64_t unsynced = 0;    // its bytes written since the last write-back start
  CSafeFile output;
  std::unique_ptr<_EntryData> data;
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

// Completes the staging folder from the central directory of the complete
// package; see CStreamingUnpack::finish.
class _Completer {
 public:
  // `folders` receives the mode and time of every listed folder.
  _Completer(const _ReadFile& file, CSafeDir& root, const KeptEntries& kept, std::vector<char>& in,
             std::vector<char>& out, std::vector<_DeferredFolder>& folders)
      : _file(file), _root(root), _kept(kept), _in(in), _out(out), _folders(folders) {}

  RESULT_CODE run(uint64_t size, const std::vector<_Streamed>& streamed,
                  const std::string& staging) {
    std::vector<_EntryInfo> entries;
    uint64_t directoryOffset = 0;
    if (!_readCentralDirectory(_file, size, entries, directoryOffset))
      return _refuse("a central directory read otherwise");
    if (streamed.size() > entries.size()) return _refuse("more local entries than listed");
    for (size_t i = 0; i < streamed.size(); ++i) {
      _EntryInfo central = entries[i];
      central.versionMadeBy = 0;
      central.external = 0;
      if (!_sameEntry(central, streamed[i].info))
        return _refuse("a streamed entry the central directory describes otherwise");
    }
    uint64_t rest = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t limit = i + 1 < entries.size() ? entries[i + 1].offset : directoryOffset;
      if (entries[i].offset >= limit) return _refuse("entries out of order");
      if (i >= streamed.size()) rest += entries[i].size;
      _total += entries[i].size;
    }
    if (_Util::getDiskFreeSpace(staging) <= rest + _Util::kUnpackSpareBytes) {
      Logger::debug("streaming install: %llu bytes left to unpack do not fit beside the game",
                    static_cast<unsigned long long>(rest));
      return NOT_ENOUGH_DISK_FREE_SPACE;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (isCanceled()) return USERCANCELED;
      const uint64_t limit = i + 1 < entries.size() ? entries[i + 1].offset : directoryOffset;
      const RESULT_CODE r =
          _complete(entries[i], i < streamed.size() ? &streamed[i] : nullptr, limit);
      if (r != SUCCESS) return r;
      _done += entries[i].size;
      if (_total > 0) UpdateMainProgress(static_cast<float>(_done) / static_cast<float>(_total));
    }
    return SUCCESS;
  }

 private:
  static RESULT_CODE _refuse(const char* why) {
    Logger::debug("streaming install refused: %s", why);
    return FAIL_TO_UNZIP;
  }

  // One entry of the central directory; `streamed` when the walk unpacked it.
  RESULT_CODE _complete(const _EntryInfo& entry, const _Streamed* streamed, uint64_t limit) {
    const uint32_t attr = _fileAttr(entry);
    const bool symlink = (attr & 0xF000) == 0xA000;
    _Target target;
    if (!_targetOf(entry.name, _kept, (attr & 0xF000) == 0x4000, symlink, target))
      return _refuse("a name unzip refuses");
    const bool directory = target.leaf.empty();
    if (directory) {
      if (streamed != nullptr && !streamed->folderMarker)
        return _refuse("a folder streamed as a file");
      if (!target.folders.empty()) {
        if (!_root.openBeneath(target.folders, true).isOpen()) return _refuse("no folder");
        _folders.push_back({target.folders, attr, PatchApply::_dosTimeToLocal(entry.dosTime)});
      }
      return SUCCESS;
    }
    if (streamed != nullptr && streamed->folderMarker)
      return _refuse("a file streamed as a folder");
    CSafeDir* folder = _folderCache.open(_root, target.folders);
    if (folder == nullptr) return _refuse("a folder that cannot be opened");
    if (streamed != nullptr && !symlink) {
      const uint32_t mode = attr & 0777;
      if (mode != 0 && !folder->setMode(target.leaf, mode)) return FAIL_TO_WRITE_FILE;
      return SUCCESS;
    }
    // not streamed, or a link the walk could only take for a file
    _EntryInfo local;
    uint64_t dataOffset = 0;
    if (_readLocalHeader(_file, entry.offset, limit, local, dataOffset) != _Header::ENTRY ||
        local.name != entry.name || local.method != entry.method || local.flag != entry.flag ||
        ((entry.flag & kFlagDataDescriptor) == 0 &&
         (local.crc != entry.crc ||
          !PatchApply::_localSizeAgrees(static_cast<uint32_t>(local.compressedSize),
                                        entry.compressedSize) ||
          !PatchApply::_localSizeAgrees(static_cast<uint32_t>(local.size), entry.size))))
      return _refuse("a local header the central directory describes otherwise");
    if ((entry.flag & kFlagEncrypted) != 0 ||
        (entry.method != kMethodStored && entry.method != kMethodDeflated) ||
        dataOffset + entry.compressedSize > limit)
      return _refuse("an entry unpacked otherwise");
    _EntryData data(entry, dataOffset);
    bool done = false;
    auto canceled = [] { return isCanceled(); };
    if (symlink) {
      std::string link;
      RESULT_CODE r = data.pump(
          _file, limit, _in, _out,
          [&link](const char* bytes, size_t length) {
            if (link.size() + length > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
            link.append(bytes, length);
            return SUCCESS;
          },
          canceled, done);
      if (r == USERCANCELED) return r;
      if (r != SUCCESS || !done || !_Util::isContainedLinkTarget(link, target.folders.size()))
        return _refuse("a link unzip refuses");
      if (folder->kindOf(target.leaf) != SafeKind::NONE && !folder->removeEntry(target.leaf))
        return FAIL_TO_WRITE_FILE;
      if (!folder->createSymLink(link, target.leaf)) return FAIL_TO_WRITE_FILE;
      (void)folder->setTimes(target.leaf,
                             PatchApply::_dosTimeToLocal(entry.dosTime));  // attributes only
      return SUCCESS;
    }
    CSafeFile output = _createFile(*folder, target.leaf);
    if (!output.isOpen()) return FAIL_TO_OPEN_FILE;
    RESULT_CODE r = data.pump(
        _file, limit, _in, _out,
        [&output](const char* bytes, size_t length) {
          return output.write(bytes, length) ? SUCCESS : FAIL_TO_WRITE_FILE;
        },
        canceled, done);
    if (r == SUCCESS && !done) r = FAIL_TO_READ_ZIP_ITEM;
    if (r == SUCCESS) {
      const uint32_t mode = attr & 0777;
      if (mode != 0) (void)output.setMode(mode);                          // attributes only
      (void)output.setTimes(PatchApply::_dosTimeToLocal(entry.dosTime));  // attributes only
    }
    if (!output.close() && r == SUCCESS) r = FAIL_TO_WRITE_FILE;
    return r;
  }

  const _ReadFile& _file;
  CSafeDir& _root;
  const KeptEntries& _kept;
  std::vector<char>& _in;
  std::vector<char>& _out;
  std::vector<_DeferredFolder>& _folders;
  _FolderCache _folderCache;
  uint64_t _total = 0;
  uint64_t _done = 0;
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
    for (const _Streamed& entry : _walk->streamed) staged += entry.info.size;
  return staged;
}

RESULT_CODE CStreamingUnpack::finish(const std::string& package) {
  const uint64_t size = _Util::fileSize(package);
  (void)settle(package);  // the staged byte count is the caller's business
  if (!_walk || !_walk->usable()) {
    // nothing was followed this time: the whole package is walked here
    _walk = std::make_unique<SWalk>(package, _staging, _kept, 0);
    if (!_walk->usable()) {
      _dropStaging();
      return FAIL_TO_CREATE_DIRECTORY;
    }
  }
  _Util::Logger::debug("streaming install: %zu entries unpacked during the download",
                       _walk->streamed.size());
  // what is left is unpacked from the file
  if (!_walk->ended) (void)_walk->advance(size, [] { return isCanceled(); });
  RESULT_CODE r = isCanceled() ? USERCANCELED : SUCCESS;
  if (r == SUCCESS) {
    _ReadFile file(package);
    if (!file.isOpen()) {
      r = FAIL_TO_OPEN_ZIP_FILE;
    } else {
      _Completer completer(file, _walk->root, _kept, _walk->in, _walk->out,
                           _walk->folderAttributes);
      r = completer.run(size, _walk->streamed, _staging);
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
