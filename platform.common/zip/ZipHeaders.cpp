/*
 * Reads a ZIP package's layout from any CZipSource. The end record is searched for in the file's
 * tail, a ZIP64 locator just before it can replace its values, and the central directory found
 * that way is parsed header by header into ZipEntry values with their ZIP64 blocks applied. Local
 * headers are read separately and only from bytes below a caller's limit, so a file still being
 * written gives NEED_MORE rather than a failure. Each offset and size taken from the file is
 * checked against the bytes present before it is used to read or to size a buffer.
 */
#include "ZipHeaders.h"

#include <algorithm>

#include "ZipRecords.h"
#include "util/ByteOrder.h"

namespace Launcher {

namespace {

using namespace ZipRecords;
using _Util::loadLe16;
using _Util::loadLe32;
using _Util::loadLe64;

// The data of the ZIP64 block inside an extra field, or null.
const unsigned char* _findZip64Block(const unsigned char* extra, size_t size, size_t& blockSize) {
  // Each extra-field record is a 16-bit id and a 16-bit length followed by that many bytes. A
  // record that runs past `size` ends the search with null, so a truncated extra field counts as
  // having no ZIP64 block.
  size_t at = 0;
  while (extra != nullptr && at + 4 <= size) {
    const uint16_t id = loadLe16(extra + at);
    const size_t length = loadLe16(extra + at + 2);
    if (at + 4 + length > size) return nullptr;
    if (id == kZip64BlockId) {
      blockSize = length;
      return extra + at + 4;
    }
    at += 4 + length;
  }
  return nullptr;
}

// Where the central directory is, and how many entries it lists.
struct _DirectoryPlace {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // where the records after the directory start
};

// The ZIP64 end record a locator just before the end record at `endOffset`
// points to, when there is one (`zip64` tells so); its values replace those
// of `place`. False for a locator or record that is damaged or names another
// disk.
bool _readZip64End(const CZipSource& source, uint64_t endOffset, bool& zip64,
                   _DirectoryPlace& place) {
  // No room for a locator, or no locator signature, means a plain package: the result is true with
  // zip64 false, and `place` keeps the end record's values.
  zip64 = false;
  if (endOffset < kZip64LocatorSize) return true;
  unsigned char locator[kZip64LocatorSize];
  if (!source.readAt(endOffset - kZip64LocatorSize, locator, sizeof(locator))) return false;
  if (loadLe32(locator) != kZip64LocatorSignature) return true;
  zip64 = true;
  const uint64_t recordOffset = loadLe64(locator + 8);
  // The ZIP64 end record must lie wholly before the locator. With endOffset 1020 the locator is at
  // 1000, and any record offset above 944 leaves fewer than kZip64EndSize bytes and fails.
  if (loadLe32(locator + 4) != 0 || loadLe32(locator + 16) > 1 ||
      recordOffset > endOffset - kZip64LocatorSize ||
      endOffset - kZip64LocatorSize - recordOffset < kZip64EndSize)
    return false;
  unsigned char record[kZip64EndSize];
  if (!source.readAt(recordOffset, record, sizeof(record)) ||
      loadLe32(record) != kZip64EndSignature || loadLe32(record + 16) != 0 ||
      loadLe32(record + 20) != 0)
    return false;
  place.count = loadLe64(record + 32);
  place.size = loadLe64(record + 40);
  place.offset = loadLe64(record + 48);
  // The directory must then end at or before the ZIP64 end record instead of the plain end record.
  place.end = recordOffset;
  // The value at record + 24 must equal the entry count read at record + 32, or the record is
  // rejected.
  return loadLe64(record + 24) == place.count;
}

// The end record (found within the last 64 KiB + 22 bytes) and, through it,
// where the directory is.
bool _findDirectory(const CZipSource& source, _DirectoryPlace& place) {
  const uint64_t fileSize = source.readable();
  // The search covers at most the last 65,535 + kEndSize bytes. A 100-byte file is read whole, and
  // the backward scan begins at offset 78, the last place a whole end record fits.
  const uint64_t tail = std::min<uint64_t>(fileSize, 0xFFFF + kEndSize);
  if (tail < kEndSize) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(tail));
  if (!source.readAt(fileSize - tail, bytes.data(), bytes.size())) return false;
  size_t at = bytes.size() - kEndSize + 1;
  do {
    --at;
  } while (at > 0 && loadLe32(&bytes[at]) != kEndSignature);
  // The loop stops at 0 without testing a signature there, so this repeats the test for offset 0
  // and for a tail that has no end record at all.
  if (loadLe32(&bytes[at]) != kEndSignature) return false;
  const unsigned char* end = &bytes[at];
  const uint64_t endOffset = fileSize - tail + at;
  place.count = loadLe16(end + 10);
  place.size = loadLe32(end + 12);
  place.offset = loadLe32(end + 16);
  place.end = endOffset;
  // The fields at end + 4 and end + 6 must be zero, and the one at end + 8 must equal the entry
  // count; otherwise the package is rejected.
  if (loadLe16(end + 4) != 0 || loadLe16(end + 6) != 0 || loadLe16(end + 8) != place.count)
    return false;
  bool zip64 = false;
  if (!_readZip64End(source, endOffset, zip64, place)) return false;
  // A marker count or offset is accepted only when a ZIP64 record replaced it. The directory must
  // fit below place.end and under kMaxDirectoryBytes, and the count may not exceed size /
  // kCentralHeaderSize, so a 460-byte directory lists at most 10 entries and reserve() stays
  // bounded.
  return (zip64 || (place.count != kMarker16 && place.offset != kMarker32)) &&
         place.size <= kMaxDirectoryBytes && place.offset <= place.end &&
         place.size <= place.end - place.offset && place.count <= place.size / kCentralHeaderSize;
}

// The fields a local and a central header share, in the same order: from
// the general-purpose flag at `fields` to the uncompressed size.
void _readSharedFields(const unsigned char* fields, ZipEntry& entry) {
  entry.flag = loadLe16(fields);
  entry.method = loadLe16(fields + 2);
  // The half at fields + 6 goes into the upper 16 bits and the half at fields + 4 into the lower.
  entry.dosTime = (static_cast<uint32_t>(loadLe16(fields + 6)) << 16) | loadLe16(fields + 4);
  entry.crc = loadLe32(fields + 8);
  // These 32-bit values may hold kMarker32; central headers replace them from the ZIP64 block, and
  // local headers keep them.
  entry.compressedSize = loadLe32(fields + 12);
  entry.uncompressedSize = loadLe32(fields + 16);
}

// One central header at `at` of `bytes`; `at` moves past it.
bool _parseCentralHeader(const std::vector<unsigned char>& bytes, size_t& at, ZipEntry& entry) {
  // Only the fixed part is bounded here; the variable bytes are bounded once their lengths are
  // known.
  if (at + kCentralHeaderSize > bytes.size()) return false;
  const unsigned char* h = &bytes[at];
  if (loadLe32(h) != kCentralSignature) return false;
  entry.versionMadeBy = loadLe16(h + 4);
  _readSharedFields(h + 8, entry);
  const size_t nameSize = loadLe16(h + 28);
  const size_t extraSize = loadLe16(h + 30);
  // rest counts every variable byte after the fixed header, so advancing by kCentralHeaderSize +
  // rest lands on the next header.
  const size_t rest = nameSize + extraSize + loadLe16(h + 32);
  const uint32_t disk = loadLe16(h + 34);
  entry.externalAttributes = loadLe32(h + 38);
  entry.localHeaderOffset = loadLe32(h + 42);
  // A disk number is accepted only as 0 or as the 16-bit marker, which the ZIP64 block must then
  // back with 4 more bytes.
  if ((disk != 0 && disk != kMarker16) || at + kCentralHeaderSize + rest > bytes.size())
    return false;
  const unsigned char* extra = h + kCentralHeaderSize + nameSize;
  // a marker the block does not replace is no size
  if (!applyZip64Block(extra, extraSize, entry.uncompressedSize, entry.compressedSize,
                       entry.localHeaderOffset, disk == kMarker16) ||
      entry.uncompressedSize == kMarker32 || entry.compressedSize == kMarker32 ||
      entry.localHeaderOffset == kMarker32)
    return false;
  // The name is copied byte for byte, embedded NUL bytes included.
  entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameSize);
  at += kCentralHeaderSize + rest;
  return true;
}

}  // namespace

bool applyZip64Block(const unsigned char* extra, size_t size, uint64_t& uncompressedSize,
                     uint64_t& compressedSize, uint64_t& localHeaderOffset, bool hasDiskMarker) {
  size_t blockSize = 0;
  const unsigned char* block = _findZip64Block(extra, size, blockSize);
  // An extra field without a ZIP64 block leaves every field as it is and succeeds; the caller then
  // rejects any field that still holds the marker.
  if (block == nullptr) return true;
  size_t at = 0;
  // The block carries exactly the fields whose header value is the marker,
  // in this order.
  for (uint64_t* field : {&uncompressedSize, &compressedSize, &localHeaderOffset}) {
    // Fields not holding the marker take no space in the block. If only the uncompressed size and
    // the offset hold it, bytes 0–7 go to the size and bytes 8–15 to the offset, and a disk marker
    // raises the minimum to 20 bytes.
    if (*field != kMarker32) continue;
    if (at + 8 > blockSize) return false;
    *field = loadLe64(block + at);
    at += 8;
  }
  return !hasDiskMarker || at + 4 <= blockSize;
}

bool readCentralDirectory(const CZipSource& source, ZipDirectory& directory) {
  _DirectoryPlace place;
  if (!_findDirectory(source, place)) return false;
  // place.size was already bounded by kMaxDirectoryBytes, so this allocation stays within that
  // limit.
  std::vector<unsigned char> bytes(static_cast<size_t>(place.size));
  // An empty directory skips the read; its count is then 0 because of the size /
  // kCentralHeaderSize bound.
  if (!bytes.empty() && !source.readAt(place.offset, bytes.data(), bytes.size())) return false;
  // Entries are cleared only after the directory bytes were read. A header that fails to parse
  // returns false with the entries before it still in `directory`.
  directory.entries.clear();
  directory.entries.reserve(static_cast<size_t>(place.count));
  directory.offset = place.offset;
  size_t at = 0;
  for (uint64_t i = 0; i < place.count; ++i) {
    ZipEntry entry;
    if (!_parseCentralHeader(bytes, at, entry)) return false;
    directory.entries.push_back(std::move(entry));
  }
  return true;
}

ELocalHeader readLocalHeader(const CZipSource& source, uint64_t offset, uint64_t limit,
                             ZipLocalHeader& header) {
  unsigned char fixed[kLocalHeaderSize];
  // The fixed header must lie below `limit` before anything is read, so a growing file answers
  // NEED_MORE rather than a read failure. offset > limit is tested first so the subtraction cannot
  // wrap.
  if (offset > limit || limit - offset < sizeof(fixed)) return ELocalHeader::NEED_MORE;
  if (!source.readAt(offset, fixed, sizeof(fixed)) || loadLe32(fixed) != kLocalSignature)
    return ELocalHeader::MISSING;
  const uint16_t nameSize = loadLe16(fixed + 26);
  const uint16_t extraSize = loadLe16(fixed + 28);
  const uint64_t dataOffset = offset + sizeof(fixed) + nameSize + extraSize;
  // The name and extra field must lie below the limit too, even though the extra field is not read
  // here, so dataOffset never exceeds `limit`.
  if (dataOffset > limit) return ELocalHeader::NEED_MORE;
  ZipEntry& entry = header.entry;
  // Resetting clears central-only fields and an earlier name when `header` is reused.
  entry = ZipEntry();
  entry.localHeaderOffset = offset;
  // Sizes stay as the local header holds them, marker included, because the extra field is not
  // parsed here; localAgreesWithCentral lets such a marker defer to the central value.
  _readSharedFields(fixed + 6, entry);
  entry.name.resize(nameSize);
  if (nameSize > 0 && !source.readAt(offset + sizeof(fixed), &entry.name[0], nameSize))
    return ELocalHeader::MISSING;
  header.dataOffset = dataOffset;
  return ELocalHeader::FOUND;
}

bool localAgreesWithCentral(const ZipEntry& local, const ZipEntry& central) {
  // Only the encryption and data-descriptor bits must match; other flag bits may differ between
  // the two headers.
  constexpr uint16_t kMeaningfulFlags = kFlagEncrypted | kFlagDataDescriptor;
  if (local.method != central.method || local.name != central.name ||
      (local.flag & kMeaningfulFlags) != (central.flag & kMeaningfulFlags))
    return false;
  // With a data descriptor the local CRC and sizes are not compared, since they follow the data
  // instead.
  if ((central.flag & kFlagDataDescriptor) != 0) return true;
  auto sizeAgrees = [](uint64_t localSize, uint64_t centralSize) {
    return localSize == kMarker32 || localSize == centralSize;
  };
  return local.crc == central.crc && sizeAgrees(local.compressedSize, central.compressedSize) &&
         sizeAgrees(local.uncompressedSize, central.uncompressedSize);
}

}  // namespace Launcher
