/*
 * Patches the end records and central directory of a finished archive in place. repairArchiveEnd
 * reads the end record from the file's last bytes, together with the bytes just before it where a
 * ZIP64 locator would sit. With a locator, the directory's size and offset come from the ZIP64 end
 * record it points at. Without one, and with a count needing ZIP64, a ZIP64 end record and locator
 * are written where the end record was, and the end record follows them. Every central header then
 * gets `madeBy` as its version made by.
 */
#include "ZipRepair.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "ByteOrder.h"
#include "ZipRecords.h"

namespace ZibRelease {
namespace {

using namespace ZipRecords;

}  // namespace

bool repairArchiveEnd(const std::string& path, uint64_t entries, uint16_t madeBy,
                      std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "cannot finish '" + path + "': " + why;
    return false;
  };
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r+b"), fclose);
  if (!file) return fail(strerror(errno));
  auto readAt = [&](uint64_t pos, void* out, size_t size) {
    return fseeko(file.get(), static_cast<off_t>(pos), SEEK_SET) == 0 &&
           fread(out, 1, size, file.get()) == size;
  };
  auto writeAt = [&](uint64_t pos, const void* data, size_t size) {
    return fseeko(file.get(), static_cast<off_t>(pos), SEEK_SET) == 0 &&
           fwrite(data, 1, size, file.get()) == size;
  };

  if (fseeko(file.get(), 0, SEEK_END) != 0) return fail(strerror(errno));
  const uint64_t size = static_cast<uint64_t>(ftello(file.get()));
  unsigned char tail[kZip64LocatorSize + kEndSize];
  if (size < sizeof tail) return fail("the archive is too short");
  // With no archive comment the end record is the file's last bytes.
  const uint64_t endPos = size - kEndSize;
  if (!readAt(endPos - kZip64LocatorSize, tail, sizeof tail)) return fail(strerror(errno));
  const unsigned char* end = tail + kZip64LocatorSize;
  if (_Util::loadLittleEndian(end, 4) != kEndSignature)
    return fail("no end of central directory record");

  // End record fields: directory size at offset 12 and start at 16, both 32-bit, replaced below
  // when a ZIP64 record exists.
  uint64_t cdSize = _Util::loadLittleEndian(end + 12, 4);
  uint64_t cdOffset = _Util::loadLittleEndian(end + 16, 4);
  if (_Util::loadLittleEndian(tail, 4) == kZip64LocatorSignature) {
    unsigned char record[kZip64EndSize];
    if (!readAt(_Util::loadLittleEndian(tail + 8, 8), record, sizeof record) ||
        _Util::loadLittleEndian(record, 4) != kZip64EndSignature)
      return fail("damaged ZIP64 end record");
    // In the ZIP64 end record the size is at offset 40 and the start at 48, both 64-bit.
    cdSize = _Util::loadLittleEndian(record + 40, 8);
    cdOffset = _Util::loadLittleEndian(record + 48, 8);
  } else if (entries >= 0xFFFF) {
    std::vector<unsigned char> records;
    _Util::appendLittleEndian(records, kZip64EndSignature, 4);
    // The size field leaves out the 4-byte signature and its own 8 bytes, hence minus 12.
    _Util::appendLittleEndian(records, kZip64EndSize - 12, 8);  // size of the rest of the record
    _Util::appendLittleEndian(records, madeBy, 2);
    _Util::appendLittleEndian(records, 45, 2);       // needed to extract
    _Util::appendLittleEndian(records, 0, 4);        // this disk
    _Util::appendLittleEndian(records, 0, 4);        // disk of the central directory
    _Util::appendLittleEndian(records, entries, 8);  // entries on this disk
    _Util::appendLittleEndian(records, entries, 8);  // entries in all
    _Util::appendLittleEndian(records, cdSize, 8);
    _Util::appendLittleEndian(records, cdOffset, 8);
    _Util::appendLittleEndian(records, kZip64LocatorSignature, 4);
    _Util::appendLittleEndian(records, 0, 4);       // disk of the ZIP64 record
    // The new ZIP64 record begins where the end record was, so that position is its offset.
    _Util::appendLittleEndian(records, endPos, 8);  // its offset
    _Util::appendLittleEndian(records, 1, 4);       // disks in all
    // The old end record is copied unchanged after the locator, as the archive's last bytes.
    records.insert(records.end(), end, end + kEndSize);
    if (!writeAt(endPos, records.data(), records.size())) return fail(strerror(errno));
  }

  // Written as a difference so that a huge offset cannot overflow a sum.
  if (cdOffset > size || cdSize > size - cdOffset) return fail("damaged central directory");
  std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
  if (!readAt(cdOffset, cd.data(), cd.size())) return fail(strerror(errno));
  bool changed = false;
  for (size_t pos = 0; pos < cd.size();) {
    if (cd.size() - pos < kCentralHeaderSize ||
        _Util::loadLittleEndian(&cd[pos], 4) != kCentralSignature)
      return fail("damaged central directory");
    // Version made by is the little-endian field at offset 4 of each central header.
    if (_Util::loadLittleEndian(&cd[pos + 4], 2) != madeBy) {
      cd[pos + 4] = static_cast<unsigned char>(madeBy & 0xFF);
      cd[pos + 5] = static_cast<unsigned char>(madeBy >> 8);
      changed = true;
    }
    // A header is followed by its name, extra field and comment, with lengths at offsets 28, 30
    // and 32. A length running past the end fails the check above on the next pass.
    pos += kCentralHeaderSize + _Util::loadLittleEndian(&cd[pos + 28], 2) +
           _Util::loadLittleEndian(&cd[pos + 30], 2) + _Util::loadLittleEndian(&cd[pos + 32], 2);
  }
  // The directory is written back only if some header changed.
  if (changed && !writeAt(cdOffset, cd.data(), cd.size())) return fail(strerror(errno));
  if (fflush(file.get()) != 0) return fail(strerror(errno));
  // release() hands the stream to fclose so its result can be checked and the unique_ptr does not
  // close it a second time.
  if (fclose(file.release()) != 0) return fail(strerror(errno));
  return true;
}

}  // namespace ZibRelease
