// The entries of a package as unzip writes them, and the checks that refuse a
// package before its first write.

#include "UnzipChecks.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "PatchApply.h"
#include "util/Logger.h"

namespace Launcher {
namespace PatchApply {

namespace {

// The entry list is made this large up front at most: the count it is sized
// by is the package's own word.
constexpr size_t kMaxReservedEntries = 200000;

// ---- Host interpretation of the external attributes

class ZipHost {
 public:
  virtual ~ZipHost() = default;
  virtual uint32_t getFileAttr(uint32_t externalAttributes) const {
    return (externalAttributes >> 16) & 0xFFFF;
  }
  bool isDirectory(uint32_t externalAttributes) const {
    return (getFileAttr(externalAttributes) & 0xF000) == 0x4000;
  }
  bool isSymlink(uint32_t externalAttributes) const {
    return (getFileAttr(externalAttributes) & 0xF000) == 0xA000;
  }
};

// MS-DOS and compatible hosts: only the directory and read-only bits count.
class CZipHost_Win : public ZipHost {
 public:
  uint32_t getFileAttr(uint32_t externalAttributes) const override {
    const bool directory = (externalAttributes & 0x10) != 0;
    const bool readOnly = (externalAttributes & 0x01) != 0;
    if (directory) return readOnly ? 040555 : 040777;
    return readOnly ? 0444 : 0666;
  }
};

const ZipHost& _getZipHost(uint32_t versionMadeBy) {
  static const ZipHost unixOrOther;
  static const CZipHost_Win msdos;
  return ((versionMadeBy >> 8) & 0xFF) == 0 ? static_cast<const ZipHost&>(msdos) : unixOrOther;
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

// Where an entry's local header and data lie in the package.
struct _EntrySpan {
  uint64_t begin;
  uint64_t end;
  size_t index;
};

RESULT_CODE _refuse(UnzipRefusal& refusal, RESULT_CODE code, const char* api,
                    const std::string& name) {
  refusal.code = code;
  refusal.api = api;
  // a refused name is reported as far as the name buffer holds it
  refusal.name = name.substr(0, kEntryNameBufferSize);
  return code;
}

RESULT_CODE _checkKeptEntry(const UnzipEntry& entry, const std::string& name,
                            const KeptEntries& kept, UnzipRefusal& refusal) {
  std::string relative = entry.folderKey;
  if (!entry.leaf.empty()) relative += (relative.empty() ? "" : "/") + entry.leaf;
  if (entry.directory && !relative.empty()) relative += '/';
  std::string named = keptEntryNamedBy(relative, kept);
  // a file or link put where a folder holding a kept entry is takes it away
  if (named.empty() && !entry.directory) named = keptEntryBeneath(relative, kept);
  if (named.empty()) return SUCCESS;
  _Util::Logger::debug("unzip: %s names the kept entry %s", name.c_str(), named.c_str());
  return _refuse(refusal, FAIL_TO_UNZIP, "_checkKeptEntry", name);
}

// Fills the place, kind, mode and time of `entry` from its central header.
RESULT_CODE _describe(UnzipEntry& entry, const KeptEntries& kept, _EntryTimes& times,
                      UnzipRefusal& refusal) {
  const ZipHost& host = _getZipHost(entry.zip.versionMadeBy);
  const uint32_t attributes = entry.zip.externalAttributes;
  const RESULT_CODE result = describeEntryName(entry.zip.name, host.isDirectory(attributes),
                                               host.isSymlink(attributes), kept, entry, refusal);
  if (result != SUCCESS) return result;
  entry.mode = host.getFileAttr(attributes);
  entry.time = times.of(entry.zip.dosTime);
  return SUCCESS;
}

// Reads the local header of `entry`: where its data starts, whether it agrees
// with the central header, and the span of the package the entry covers.
RESULT_CODE _checkEntrySpan(UnzipEntry& entry, const CZipSource& headers, size_t index,
                            std::vector<_EntrySpan>& spans, UnzipRefusal& refusal) {
  ZipLocalHeader local;
  const uint64_t offset = entry.zip.localHeaderOffset;
  if (readLocalHeader(headers, offset, headers.readable(), local) != ELocalHeader::FOUND ||
      entry.zip.compressedSize > UINT64_MAX - local.dataOffset) {
    _Util::Logger::debug("unzip: no local header for %s", entry.zip.name.c_str());
    return _refuse(refusal, FAIL_TO_OPEN_ZIP_ITEM, "_checkEntrySpan", entry.zip.name);
  }
  entry.dataOffset = local.dataOffset;
  entry.localAgrees = localAgreesWithCentral(local.entry, entry.zip);
  spans.push_back({offset, local.dataOffset + entry.zip.compressedSize, index});
  return SUCCESS;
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

RESULT_CODE describeEntryName(const std::string& name, bool folderByMode, bool symlink,
                              const KeptEntries& kept, UnzipEntry& entry, UnzipRefusal& refusal) {
  bool folderMarker = false;
  std::vector<std::string> components;
  if (!_splitEntryName(name.data(), name.size(), components, folderMarker)) {
    _Util::Logger::debug("unzip: refused entry name of %zu bytes", name.size());
    return _refuse(refusal, FAIL_TO_UNZIP, "_checkEntryName", name);
  }
  entry.symlink = symlink;
  entry.directory = !symlink && (folderMarker || folderByMode);
  entry.leaf.clear();
  entry.folderKey.clear();
  if (!entry.directory) {
    // "./" as a file: nothing to name
    if (components.empty()) return _refuse(refusal, FAIL_TO_UNZIP, "_checkEntryName", name);
    entry.leaf = components.back();
    components.pop_back();
  }
  entry.folders = std::move(components);
  for (size_t i = 0; i < entry.folders.size(); ++i) {
    if (i > 0) entry.folderKey += '/';
    entry.folderKey += entry.folders[i];
  }
  return _checkKeptEntry(entry, name, kept, refusal);
}

RESULT_CODE readUnzipEntries(const ZipDirectory& directory, const CZipSource& package,
                             const KeptEntries& kept, std::vector<UnzipEntry>& entries,
                             UnzipRefusal& refusal) {
  entries.clear();
  // growing a list of 50,000 entries step by step costs more than reading them
  entries.reserve(std::min(directory.entries.size(), kMaxReservedEntries));
  std::vector<_EntrySpan> spans;
  spans.reserve(entries.capacity());
  _EntryTimes times;
  // local headers lie in directory order in most packages: one read per window
  const CWindowedSource headers(package);
  for (const ZipEntry& zip : directory.entries) {
    UnzipEntry entry;
    entry.zip = zip;
    RESULT_CODE result = _describe(entry, kept, times, refusal);
    if (result == SUCCESS) result = _checkEntrySpan(entry, headers, entries.size(), spans, refusal);
    if (result != SUCCESS) return result;
    entries.push_back(std::move(entry));
  }
  std::sort(spans.begin(), spans.end(),
            [](const _EntrySpan& a, const _EntrySpan& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin >= spans[i - 1].end) continue;
    // shared or nested data: one stored byte unpacked many times over
    const std::string& name = entries[spans[i].index].zip.name;
    _Util::Logger::debug("unzip: %s overlaps %s in the package", name.c_str(),
                         entries[spans[i - 1].index].zip.name.c_str());
    return _refuse(refusal, FAIL_TO_UNZIP, "_checkEntrySpan", name);
  }
  return SUCCESS;
}

uint64_t unpackedSize(const std::vector<UnzipEntry>& entries) {
  uint64_t total = 0;
  for (const UnzipEntry& entry : entries) {
    const uint64_t size = entry.zip.uncompressedSize;
    total = (total + size < total) ? UINT64_MAX : total + size;
  }
  return total;
}

bool hasOrderConflicts(const std::vector<UnzipEntry>& entries) {
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> leaves;
  for (const UnzipEntry& entry : entries) {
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

}  // namespace PatchApply
}  // namespace Launcher
