// Unpacking a ZIP package into an install directory with minizip.
//
// Every entry is placed beneath the destination through folders that are
// opened one by one as real directories (CSafeDir), so neither a hostile entry
// name nor a symbolic link, from this package or an earlier one, can redirect
// a write outside the destination.

#include "PatchApply.h"

#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "LauncherUtil.h"
#include "MainProcess.h"
#include "PatchApply.ZIP64.h"
#include "rum/LogBuilder.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"
#include "util/SafePath.h"
#include "util/Util.h"
#include "util/Util_File.h"

namespace Launcher {
namespace PatchApply {

namespace {

using _Util::CSafeDir;
using _Util::CSafeFile;
using _Util::SafeKind;

// Room the unpacked files may not eat into.
constexpr uint64_t kSpareBytes = 104857600;
// Entries are streamed through this buffer; large reads keep minizip's
// per-call overhead and the write system calls out of the profile.
constexpr size_t kReadBufferSize = 1024 * 1024;
// Longest link target a link entry may carry (the platform's path limit).
// Room for the longest extra field a header can carry.
constexpr size_t kExtraBufferSize = 65536;

// Values of the "api" field in "unzipError" records; each one names the check that refused an
// entry.
const char* const kApiEntryName = "_checkEntryName";
const char* const kApiCurrentFile = "_unZipCurrentFile";
const char* const kApiDirectory = "_createDirectory";
const char* const kApiKeptEntry = "_checkKeptEntry";
const char* const kApiEntrySpan = "_checkEntrySpan";

// ---- Host interpretation of the external attributes

class ZipHost {
 public:
  virtual ~ZipHost() = default;
  // Reads the high 16 bits as a Unix mode: external attributes 0x81A40000 give 0x81A4, a regular
  // file with permission bits 0644.
  virtual uint32_t getFileAttr(uLong externalAttributes) const {
    return static_cast<uint32_t>((externalAttributes >> 16) & 0xFFFF);
  }
  virtual bool isDirectory(uLong externalAttributes) const {
    // 0x4000 is the directory value of the POSIX file-type field 0xF000.
    return (getFileAttr(externalAttributes) & 0xF000) == 0x4000;
  }
  virtual bool isSymlink(uLong externalAttributes) const {
    // 0xA000 is the symbolic-link value of the same file-type field.
    return (getFileAttr(externalAttributes) & 0xF000) == 0xA000;
  }
};

// MS-DOS and compatible hosts: only the directory and read-only bits count.
class CZipHost_Win : public ZipHost {
 public:
  // Builds a Unix-style mode from the DOS bits, so the inherited isDirectory works through it.
  // Attributes 0x11 give 040555. Because the type is never 0xA000, an MS-DOS entry is never a
  // link.
  uint32_t getFileAttr(uLong externalAttributes) const override {
    const bool directory = (externalAttributes & 0x10) != 0;
    const bool readOnly = (externalAttributes & 0x01) != 0;
    if (directory) return readOnly ? 040555 : 040777;
    return readOnly ? 0444 : 0666;
  }
};

// Keeps the base interpretation; a separate type only so _getZipHost can return it for host 3.
class CZipHost_Unix : public ZipHost {};

// The high byte of "version made by" is the host system: 0 for MS-DOS, 3 for Unix. Any other host
// falls back to the base reading. The objects are function-local statics, so the pointers kept in
// _Entry::host stay valid.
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

// ---- minizip handles

// The open archive; closing is all its release does.
class _ZipFile : public _Util::_TSmartPtrEX<unzFile, nullptr> {
 public:
  // unzOpen64 may give null; _open tests the handle before any use.
  explicit _ZipFile(const std::string& path)
      : _TSmartPtrEX(unzOpen64(path.c_str()), [](unzFile file) { unzClose(file); }) {}
};

// The open entry of an archive. close() gives minizip's verdict (a CRC error
// shows only there); release() drops it unread.
class _ZipEntry : public _Util::_TSmartPtrEX<unzFile, nullptr> {
 public:
  _ZipEntry() = default;
  // Call only after unzOpenCurrentFile succeeded. From then on an early return from _readCurrent
  // closes the entry through the deleter.
  void open(unzFile file) {
    _handle = file;
    _deleter = [](unzFile f) { unzCloseCurrentFile(f); };
  }
  // Clears the handle so the destructor does not close the entry a second time; calling it again
  // returns UNZ_OK.
  int close() {
    if (_handle == nullptr) return UNZ_OK;
    const int code = unzCloseCurrentFile(_handle);
    _handle = nullptr;
    return code;
  }
};

// ---- records

const char* _unzipCodeName(int code, char (&scratch)[24]) {
  // Unknown codes are written into the caller's buffer, e.g. -105 becomes "[-105]". The result is
  // valid only while `scratch` lives.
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
  // UNZ_OK maps to SUCCESS with no record, so callers may pass every navigation code through this
  // function.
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

// Without a MainProcess instance the error is simply not reported there.
void _reportFileError(const char* api, int error) {
  MainProcess* process = MainProcess::getInstance();
  if (process != nullptr) process->onFileError(api, error, std::strerror(error));
}

// Local calendar time of the entry's stored date.
int64_t _entryTime(const tm_unz& date) {
  struct tm local {};
  local.tm_sec = static_cast<int>(date.tm_sec);
  local.tm_min = static_cast<int>(date.tm_min);
  local.tm_hour = static_cast<int>(date.tm_hour);
  local.tm_mday = static_cast<int>(date.tm_mday);
  local.tm_mon = static_cast<int>(date.tm_mon);
  // A full year such as 2021 becomes 121, as struct tm requires; a year below 1901 is passed
  // through as it stands.
  local.tm_year = static_cast<int>(date.tm_year >= 1901 ? date.tm_year - 1900 : date.tm_year);
  // -1 lets mktime decide daylight saving for the date in local time.
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

// Permission bits taken from an archive; setuid, setgid and sticky never are.
uint32_t _permissionBits(uint32_t mode) { return mode & 0777; }

// ---- one unzip run

struct _Entry {
  // minizip's header values. For a usable ZIP64 entry, _currentInfo overwrites the sizes with the
  // 64-bit ones.
  unz_file_info64 info{};
  std::string name;                  // as stored
  std::vector<std::string> folders;  // components of its folder
  std::string leaf;                  // last component; empty for the destination
  std::string targetPath;            // destination + cleaned name
  const ZipHost* host = nullptr;
  bool directory = false;
  bool symlink = false;
  // A ZIP64 entry, read without minizip (see PatchApply.ZIP64.h).
  bool direct = false;
  // False when the ZIP64 header could not be read. _readCurrent then refuses the entry instead of
  // using minizip's truncated values.
  bool directUsable = false;
  _Zip64Entry zip64;
};

// A folder entry whose mode and time are set by _applyFolderAttributes once every entry is
// written.
struct _DeferredFolder {
  std::vector<std::string> components;
  uint32_t mode;
  int64_t time;
};

// Where an entry's local header and data lie in the package.
struct _EntrySpan {
  // Offset of the local header; `end` is one past its stored data. _checkAll compares these to
  // find entries that share bytes.
  uint64_t begin;
  uint64_t end;
  std::string name;
};

class _Unzipper {
 public:
  // Adds a missing trailing slash ("/opt/g" becomes "/opt/g/"), so every targetPath begins with
  // _destination and _checkEntry can cut it off by length.
  _Unzipper(const std::string& package, const std::string& destination, const KeptEntries& kept)
      : _package(package),
        _destination(!destination.empty() && destination.back() != '/' ? destination + "/"
                                                                       : destination),
        _kept(kept) {}

  // run checks everything, then extracts. verify only checks, and counts `reclaimable` bytes as
  // free.
  RESULT_CODE run();
  RESULT_CODE verify(uint64_t reclaimable);

 private:
  RESULT_CODE _open();
  RESULT_CODE _checkAll(uint64_t reclaimable);
  RESULT_CODE _checkEntry(_Entry& entry, std::vector<_EntrySpan>& spans);
  int _currentInfo(_Entry& entry, char* name, size_t nameSize);
  bool _openDirect();
  RESULT_CODE _extractAll();
  RESULT_CODE _readInfo(_Entry& entry);
  RESULT_CODE _extractEntry(_Entry& entry);
  RESULT_CODE _extractDirectory(_Entry& entry);
  RESULT_CODE _writeEntry(_Entry& entry, CSafeDir& folder);
  RESULT_CODE _unZipCurrentFile(_Entry& entry, CSafeDir& folder);
  RESULT_CODE _unZipCurrentSymLink(_Entry& entry, CSafeDir& folder);
  RESULT_CODE _readCurrent(const _Entry& entry,
                           const std::function<RESULT_CODE(const char*, size_t)>& consume);
  std::string _tmpLeafFor(const _Entry& entry, std::string& tmpPath) const;
  void _applyFolderAttributes();

  const std::string _package;
  const std::string _destination;
  const KeptEntries& _kept;
  std::unique_ptr<_ZipFile> _zip;
  CSafeDir _root;
  // Sized only in run, so verify never allocates the 1 MiB read buffer.
  std::vector<char> _buffer;
  std::vector<unsigned char> _extra;
  // A second read handle on the package, opened on first use by _openDirect and reused for later
  // entries.
  std::unique_ptr<_Util::FilePtr> _direct;
  // Directory entries in archive order; they are applied in reverse.
  std::vector<_DeferredFolder> _folders;
};

RESULT_CODE _Unzipper::_open() {
  _zip = std::make_unique<_ZipFile>(_package);
  unz_global_info64 global{};
  // An unopenable file and a missing central directory both end here, before any entry is read.
  if (!*_zip || unzGetGlobalInfo64(_zip->get(), &global) != UNZ_OK) {
    RUM::LogFactory::error("unzip.openfail")
        .putValueString("fn", _package)
        .putValueInt("fnSize", static_cast<int32_t>(_Util::fileSize(_package)))
        .enQueue(false);
    return FAIL_TO_OPEN_ZIP_FILE;
  }
  // Sized before any entry is read: _currentInfo passes this buffer to minizip for the extra
  // field.
  _extra.resize(kExtraBufferSize);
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

  // Opened only after every check has passed, so a refused package creates not even the
  // destination.
  _root = CSafeDir::openRoot(_destination);
  if (!_root.isOpen()) {
    _Util::Logger::debug("unzip: cannot open %s : %s", _destination.c_str(),
                         std::strerror(_root.error()));
    return FAIL_TO_CREATE_DIRECTORY;
  }
  _buffer.resize(kReadBufferSize);
  result = _extractAll();
  // Also runs after a failed extraction, so folders already made still get their mode and time.
  _applyFolderAttributes();
  _zip.reset();
  return result;
}

// Everything that can be known before the first byte is written: the names,
// the kept entries, overlapping data, and the room on the volume. A package
// that fails here changes nothing.
RESULT_CODE _Unzipper::_checkAll(uint64_t reclaimable) {
  uint64_t total = 0;
  std::vector<_EntrySpan> spans;
  int code = unzGoToFirstFile(_zip->get());
  for (; code == UNZ_OK; code = unzGoToNextFile(_zip->get())) {
    _Entry entry;
    RESULT_CODE result = _readInfo(entry);
    if (result != SUCCESS) return result;
    result = _checkEntry(entry, spans);
    if (result != SUCCESS) return result;
    const uint64_t size = entry.info.uncompressed_size;
    // Saturates instead of wrapping: with total = UINT64_MAX - 10 and size 20, the sum falls below
    // total and UINT64_MAX is kept.
    total = (total + size < total) ? UINT64_MAX : total + size;
  }
  // Every non-OK code ends the loop, and only the end-of-list code is a normal end.
  if (code != UNZ_END_OF_LIST_OF_FILE) return _reportUnzipError(code, "unzGoToNextFile");

  // Sorted by start, so an entry overlaps its predecessor when it begins before that one ends: A
  // [100,500) and B [300,700) are refused because 300 < 500.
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

  // The total plus 100 MiB of spare, saturating, minus what the caller can reclaim, floored at 0.
  // A total of 50 MiB with 200 MiB reclaimable needs 0 bytes.
  uint64_t required = (total > UINT64_MAX - kSpareBytes) ? UINT64_MAX : total + kSpareBytes;
  required = required > reclaimable ? required - reclaimable : 0;
  return checkDiskFreeSpace(_destination.c_str(), required);
}

RESULT_CODE _Unzipper::_checkEntry(_Entry& entry, std::vector<_EntrySpan>& spans) {
  // With destination "/d/" and entry "saves/a.dat" this gives "saves/a.dat", the form the
  // kept-entry list is matched against.
  const std::string relative = entry.targetPath.substr(_destination.size());
  std::string kept = keptEntryNamedBy(relative, _kept);
  // a file or link put where a folder holding a kept entry is takes it away
  if (kept.empty() && !entry.directory) kept = keptEntryBeneath(relative, _kept);
  if (!kept.empty()) {
    _Util::Logger::debug("unzip: %s names the kept entry %s", entry.name.c_str(), kept.c_str());
    _reportEntryError(FAIL_TO_UNZIP, kApiKeptEntry, entry.name);
    return FAIL_TO_UNZIP;
  }
  // Every entry's local header is located through the direct handle, not only ZIP64 ones. A
  // package that cannot be reopened fails with no entry record.
  if (!_openDirect()) return FAIL_TO_OPEN_ZIP_FILE;
  const size_t extraSize = static_cast<size_t>(entry.info.size_file_extra);
  _Zip64Entry where;
  uint64_t end = 0;
  // unzGetOffset64 gives the current entry's central header offset. The extra field size is
  // clamped to the buffer.
  if (!_readZip64Entry(_direct->get(), unzGetOffset64(_zip->get()), _extra.data(),
                       extraSize < _extra.size() ? extraSize : _extra.size(), where) ||
      !_readEntrySpanEnd(_direct->get(), where, end)) {
    _Util::Logger::debug("unzip: no local header for %s", entry.name.c_str());
    _reportEntryError(FAIL_TO_UNZIP, kApiEntrySpan, entry.name);
    return FAIL_TO_UNZIP;
  }
  spans.push_back({where.localHeaderOffset, end, entry.name});
  return SUCCESS;
}

// The package opened a second time for reading headers and data directly.
bool _Unzipper::_openDirect() {
  if (!_direct)
    _direct = std::make_unique<_Util::FilePtr>(_Util::fopen(_package, _Util::FMODE::READ), false);
  return static_cast<bool>(*_direct);
}

// The current entry's information, with the sizes of a ZIP64 block applied.
int _Unzipper::_currentInfo(_Entry& entry, char* name, size_t nameSize) {
  // A name or extra field longer than its buffer is cut to fit, while info keeps the declared
  // lengths.
  const int code = unzGetCurrentFileInfo64(_zip->get(), &entry.info, name, nameSize, _extra.data(),
                                           _extra.size(), nullptr, 0);
  if (code != UNZ_OK) return code;
  const size_t extraSize = static_cast<size_t>(entry.info.size_file_extra);
  if (!_hasZip64Block(_extra.data(), extraSize < _extra.size() ? extraSize : _extra.size()))
    return UNZ_OK;
  // Set as soon as the block is present, even if reading it fails. The entry then never goes
  // through minizip with the wrong sizes.
  entry.direct = true;
  entry.directUsable = _openDirect() && _readZip64Entry(_direct->get(), unzGetOffset64(_zip->get()),
                                                        _extra.data(), extraSize, entry.zip64);
  if (entry.directUsable) {
    // From here on, the space check, the overlap spans and the byte-count checks all see the
    // 64-bit sizes.
    entry.info.uncompressed_size = entry.zip64.uncompressedSize;
    entry.info.compressed_size = entry.zip64.compressedSize;
  }
  return UNZ_OK;
}

RESULT_CODE _Unzipper::_extractAll() {
  // Stops at the first failing entry; entries written before it stay written.
  RESULT_CODE result = _reportUnzipError(unzGoToFirstFile(_zip->get()), "unzGoToFirstFile");
  while (result == SUCCESS) {
    _Entry entry;
    result = _readInfo(entry);
    if (result != SUCCESS) break;
    result = _extractEntry(entry);
    if (result != SUCCESS) break;
    const int next = unzGoToNextFile(_zip->get());
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    result = _reportUnzipError(next, "unzGoToNextFile");
  }
  return result;
}

RESULT_CODE _Unzipper::_readInfo(_Entry& entry) {
  char name[kEntryNameBufferSize];
  const int code = _currentInfo(entry, name, sizeof(name));
  if (code != UNZ_OK) return _reportUnzipError(code, "unzGetCurrentFileInfo");
  // The declared length, not the bytes copied. A name over the buffer therefore reaches
  // _splitEntryName with a size it refuses.
  const size_t stored = static_cast<size_t>(entry.info.size_filename);
  entry.name.assign(name, stored < sizeof(name) ? stored : sizeof(name));

  bool folderMarker = false;
  std::vector<std::string> components;
  if (!_splitEntryName(name, stored, components, folderMarker)) {
    _Util::Logger::debug("unzip: refused entry name of %zu bytes", stored);
    _reportEntryError(FAIL_TO_UNZIP, kApiEntryName, entry.name);
    return FAIL_TO_UNZIP;
  }
  // A link's type bits win over both a trailing slash and the directory bits.
  entry.host = &_getZipHost(entry.info.version);
  entry.symlink = entry.host->isSymlink(entry.info.external_fa);
  entry.directory =
      !entry.symlink && (folderMarker || entry.host->isDirectory(entry.info.external_fa));
  // Built from the cleaned components: "./a/./b.txt" under "/d/" becomes "/d/a/b.txt".
  entry.targetPath = _destination;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) entry.targetPath += '/';
    entry.targetPath += components[i];
  }
  if (entry.directory) {
    entry.folders = std::move(components);
    // The entry for the destination itself ("./") has no folders and keeps the bare destination
    // path.
    if (!entry.folders.empty()) entry.targetPath += '/';
  } else {
    if (components.empty()) {
      // "./" as a file: nothing to name
      _reportEntryError(FAIL_TO_UNZIP, kApiEntryName, entry.name);
      return FAIL_TO_UNZIP;
    }
    entry.leaf = components.back();
    components.pop_back();
    entry.folders = std::move(components);
  }
  return SUCCESS;
}

RESULT_CODE _Unzipper::_extractEntry(_Entry& entry) {
  if (entry.directory) return _extractDirectory(entry);

  // Creates missing folders. ELOOP means the path crosses a link and becomes FAIL_TO_UNZIP; any
  // other error is a file error, FAIL_TO_OPEN_FILE.
  CSafeDir folder = _root.openBeneath(entry.folders, true);
  if (!folder.isOpen()) {
    const int error = folder.error();
    RESULT_CODE code = FAIL_TO_UNZIP;
    if (error != ELOOP) {
      _reportFileError("ofstream.open", error);
      code = FAIL_TO_OPEN_FILE;
    }
    _Util::Logger::debug("unzip: no folder for %s : %s", entry.targetPath.c_str(),
                         std::strerror(error));
    _reportEntryError(code, kApiCurrentFile, entry.name);
    return code;
  }
  // A directory standing where the file goes is removed first. If it cannot be removed, the result
  // is returned without an entry record.
  if (folder.kindOf(entry.leaf) == SafeKind::DIRECTORY && !folder.removeEntry(entry.leaf)) {
    _Util::Logger::debug("\n\t- exists directory to write file : %s", entry.targetPath.c_str());
    return FAIL_TO_REMOVE_DIRECTORY;
  }

  const RESULT_CODE result = _writeEntry(entry, folder);
  if (result != SUCCESS) {
    // Also removes the leaf itself, so a failed entry leaves nothing at its target. A cancel is
    // not recorded.
    folder.removeEntry(entry.leaf);
    if (result != USERCANCELED) _reportEntryError(result, kApiCurrentFile, entry.name);
    return result;
  }
  // Polled after each complete entry; the entry just written is kept.
  return isCanceled() ? USERCANCELED : SUCCESS;
}

RESULT_CODE _Unzipper::_writeEntry(_Entry& entry, CSafeDir& folder) {
  return entry.symlink ? _unZipCurrentSymLink(entry, folder) : _unZipCurrentFile(entry, folder);
}

RESULT_CODE _Unzipper::_extractDirectory(_Entry& entry) {
  // No components means the destination itself, which _root already opened.
  if (entry.folders.empty()) return isCanceled() ? USERCANCELED : SUCCESS;  // the destination
  CSafeDir folder = _root.openBeneath(entry.folders, true);
  // Only ELOOP fails the package. Other errors are logged and skipped, and that folder gets no
  // deferred attributes.
  if (!folder.isOpen()) {
    _Util::Logger::debug("unzip: cannot create %s : %s", entry.targetPath.c_str(),
                         std::strerror(folder.error()));
    if (folder.error() == ELOOP) {
      _reportEntryError(FAIL_TO_UNZIP, kApiDirectory, entry.name);
      return FAIL_TO_UNZIP;
    }
  } else {
    // Applied once everything is unpacked: a read-only folder must still
    // receive its files, and writing them would move its time stamp.
    _folders.push_back({entry.folders, entry.host->getFileAttr(entry.info.external_fa),
                        _entryTime(entry.info.tmu_date)});
  }
  return isCanceled() ? USERCANCELED : SUCCESS;
}

std::string _Unzipper::_tmpLeafFor(const _Entry& entry, std::string& tmpPath) const {
  // The temporary name must extend the target path. A result "/d/a.txt" + S gives the leaf "a.txt"
  // + S in the same folder. Any other result counts as failure.
  tmpPath = prepareTmpFile(entry.targetPath.c_str(), nullptr, 100);
  if (tmpPath.size() < 4 || tmpPath.compare(0, entry.targetPath.size(), entry.targetPath) != 0)
    return std::string();
  return entry.leaf + tmpPath.substr(entry.targetPath.size());
}

RESULT_CODE _Unzipper::_unZipCurrentFile(_Entry& entry, CSafeDir& folder) {
  std::string tmpPath;
  const std::string tmpLeaf = _tmpLeafFor(entry, tmpPath);
  if (tmpLeaf.empty()) return FAIL_TO_PREPARE_TMP_FILE;

  // Created through the folder handle, so no link on the path can redirect the write.
  CSafeFile file = folder.createFile(tmpLeaf, 0666);
  if (!file.isOpen()) {
    _reportFileError("ofstream.open", folder.error());
    return FAIL_TO_OPEN_FILE;
  }
  // Progress is written/size. An empty entry reports no progress, which also avoids dividing by
  // zero.
  const double size = static_cast<double>(entry.info.uncompressed_size);
  uint64_t written = 0;
  RESULT_CODE result = _readCurrent(entry, [&](const char* data, size_t length) {
    if (!file.write(data, length)) {
      _Util::Logger::debug("[_unZipCurrentFile] fs.write exception!! %s",
                           std::strerror(file.error()));
      return FAIL_TO_WRITE_FILE;
    }
    written += length;
    if (size > 0) UpdateMainProgress(static_cast<float>(static_cast<double>(written) / size));
    return SUCCESS;
  });
  if (result == SUCCESS) {
    const uint32_t mode = _permissionBits(entry.host->getFileAttr(entry.info.external_fa));
    // Mode 0 (no permission bits stored) keeps the creation mode of 0666 as filtered by the umask.
    if (mode != 0) file.setMode(mode);
    file.setTimes(_entryTime(entry.info.tmu_date));
  }
  // Closed before the rename on both paths, so the data is complete under the target name.
  file.close();
  if (result == SUCCESS) {
    // A link at the target is replaced, never written through.
    if (folder.kindOf(entry.leaf) == SafeKind::SYMLINK) folder.removeEntry(entry.leaf);
    // The rename takes full paths; the link check just above is made through the folder handle.
    result = tryToRenameFile(tmpPath.c_str(), entry.targetPath.c_str());
  }
  // Runs on every path, so a failed write or rename leaves no temporary file in the folder.
  folder.removeEntry(tmpLeaf);
  return result;
}

RESULT_CODE _Unzipper::_unZipCurrentSymLink(_Entry& entry, CSafeDir& folder) {
  std::string target;
  const double size = static_cast<double>(entry.info.uncompressed_size);
  RESULT_CODE result = _readCurrent(entry, [&](const char* data, size_t length) {
    // Checked before appending, so the target never grows past kMaxLinkTarget, even from a single
    // read.
    if (target.size() + length > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
    target.append(data, length);
    if (size > 0) UpdateMainProgress(static_cast<float>(static_cast<double>(target.size()) / size));
    return SUCCESS;
  });
  if (result != SUCCESS) return result;
  // Judged against the depth of the link's folder below the destination: 2 for "a/b/link".
  if (!_Util::isContainedLinkTarget(target, entry.folders.size())) {
    _Util::Logger::debug("unzip: link %s leaves the destination", entry.targetPath.c_str());
    return FAIL_TO_UNZIP;
  }
  std::string tmpPath;
  const std::string tmpLeaf = _tmpLeafFor(entry, tmpPath);
  if (tmpLeaf.empty()) return FAIL_TO_PREPARE_TMP_FILE;
  // The link is made under the temporary name and then renamed over the leaf, so whatever was at
  // the leaf is replaced in one step.
  if (!folder.createSymLink(target, tmpLeaf)) {
    _reportFileError("createSymLink", folder.error());
    return FAIL_TO_WRITE_FILE;
  }
  // The link's own time; its permission bits mean nothing and are never
  // passed on to what it points at.
  folder.setTimes(tmpLeaf, _entryTime(entry.info.tmu_date));
  if (!folder.renameEntry(tmpLeaf, entry.leaf)) {
    _reportFileError("renameFile", folder.error());
    folder.removeEntry(tmpLeaf);
    return FAIL_TO_RENAME_FILE;
  }
  return SUCCESS;
}

RESULT_CODE _Unzipper::_readCurrent(
    const _Entry& entry, const std::function<RESULT_CODE(const char*, size_t)>& consume) {
  // ZIP64 entries never go through minizip's read path.
  if (entry.direct) {
    if (!entry.directUsable) {
      _Util::Logger::debug("unzip: unusable ZIP64 header for %s", entry.targetPath.c_str());
      return FAIL_TO_OPEN_ZIP_ITEM;
    }
    return _readZip64EntryData(
        _direct->get(), entry.zip64, _buffer, [] { return isCanceled(); }, consume);
  }
  const int opened = unzOpenCurrentFile(_zip->get());
  if (opened != UNZ_OK) {
    _Util::Logger::debug("unzOpenCurrentFile ret %d", opened);
    return FAIL_TO_OPEN_ZIP_ITEM;
  }
  _ZipEntry current;
  current.open(_zip->get());
  uint64_t total = 0;
  for (;;) {
    // Polled before every read, so a cancel also cuts off a long entry; the caller removes its
    // partial output.
    if (isCanceled()) return USERCANCELED;
    const int count =
        unzReadCurrentFile(_zip->get(), _buffer.data(), static_cast<unsigned>(_buffer.size()));
    if (count == 0) break;
    if (count < 0) {
      _Util::Logger::debug("unzReadCurrentFile ret %d", count);
      return FAIL_TO_READ_ZIP_ITEM;
    }
    total += static_cast<uint64_t>(count);
    if (total > entry.info.uncompressed_size) {
      // more than the header declared: never write what the space check did not count
      _Util::Logger::debug("unzip: %s gives more than its %llu bytes", entry.targetPath.c_str(),
                           static_cast<unsigned long long>(entry.info.uncompressed_size));
      return FAIL_TO_READ_ZIP_ITEM;
    }
    const RESULT_CODE consumed = consume(_buffer.data(), static_cast<size_t>(count));
    if (consumed != SUCCESS) return consumed;
  }
  // Reported only at close: minizip checks the CRC here, once all the data has been read.
  const int closed = current.close();
  if (closed != UNZ_OK) {
    _Util::Logger::debug("unzCloseCurrentFile ret %d", closed);
    return FAIL_TO_READ_ZIP_ITEM;
  }
  // A short entry fails too, so the bytes written always equal the declared size.
  if (total != entry.info.uncompressed_size) {
    _Util::Logger::debug("unzip: %s gave %llu bytes, %llu expected", entry.targetPath.c_str(),
                         static_cast<unsigned long long>(total),
                         static_cast<unsigned long long>(entry.info.uncompressed_size));
    return FAIL_TO_READ_ZIP_ITEM;
  }
  return SUCCESS;
}

void _Unzipper::_applyFolderAttributes() {
  // Innermost last-listed first, so a parent's time is set after its children.
  for (auto it = _folders.rbegin(); it != _folders.rend(); ++it) {
    // false: nothing is created here. A folder that is missing or now a link is skipped.
    CSafeDir folder = _root.openBeneath(it->components, false);
    if (!folder.isOpen()) continue;
    const uint32_t mode = _permissionBits(it->mode);
    // Mode 0 leaves the folder's mode as created.
    if (mode != 0) folder.setOwnMode(mode);
    folder.setOwnTimes(it->time);
  }
}

}  // namespace

bool _splitEntryName(const char* name, size_t size, std::vector<std::string>& components,
                     bool& folderMarker) {
  components.clear();
  folderMarker = false;
  // A name exactly kEntryNameBufferSize bytes long is accepted; one byte more is refused.
  if (name == nullptr || size == 0 || size > kEntryNameBufferSize) return false;
  // An embedded NUL or a backslash could let the name be read differently elsewhere, so either
  // refuses the whole name.
  if (std::memchr(name, '\0', size) != nullptr || std::memchr(name, '\\', size) != nullptr)
    return false;
  if (name[0] == '/') return false;
  size_t start = 0;
  while (start < size) {
    const char* slash = static_cast<const char*>(std::memchr(name + start, '/', size - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - name) : size;
    const size_t length = end - start;
    if (length == 0) return false;  // "a//b"
    // Only exactly ".." is refused; "..." is an ordinary component.
    if (length == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    // "a/./b/" gives ["a", "b"]; "./" gives no components.
    if (!(length == 1 && name[start] == '.')) components.emplace_back(name + start, length);
    // Only a slash as the last byte marks a folder. "a//" is already refused as an empty
    // component.
    if (end == size - 1) folderMarker = true;  // one trailing slash: a folder
    start = end + 1;
  }
  return true;
}

RESULT_CODE unzip(const std::string& package, const std::string& destination,
                  const KeptEntries& kept) {
  _Unzipper unzipper(package, destination, kept);
  // One _Unzipper per call, so no state carries over between packages.
  return unzipper.run();
}

RESULT_CODE verifyPackage(const std::string& package, const std::string& destination,
                          const KeptEntries& kept, uint64_t reclaimable) {
  _Unzipper unzipper(package, destination, kept);
  // Checks only, crediting `reclaimable` bytes to the free space; nothing is written.
  return unzipper.verify(reclaimable);
}

}  // namespace PatchApply
}  // namespace Launcher
