#pragma once
// The headers of a ZIP package, read one way for every reader of packages
// (the unpacker and the streaming install): the end record (with the ZIP64
// end record and its locator when the package has them: over 65,535 entries,
// or beyond 4 GiB), the central directory with every entry's ZIP64 values
// applied, and the local headers, with the one rule by which a local header
// must agree with its central header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZipSource.h"

namespace Launcher {

// What a central or local header says about an entry. Sizes and the offset
// carry the ZIP64 values when the header has them.
struct ZipEntry {
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flag = 0;
  uint32_t dosTime = 0;  // MS-DOS date (upper half) and time
  std::string name;      // the stored bytes, not NUL-terminated
  // central header only
  uint16_t versionMadeBy = 0;
  uint32_t externalAttributes = 0;
};

// The central directory of a package.
struct ZipDirectory {
  std::vector<ZipEntry> entries;  // in directory order
  uint64_t offset = 0;            // where the directory starts: the end of the entries' data
};

// The largest central directory read (50,000 entries take about 5 MiB).
constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;

// Reads the central directory of the complete package `source` (all of it
// readable). False for a package without an end record, a directory that is
// damaged, spans disks, lies outside the file, is larger than
// kMaxDirectoryBytes, or an entry whose ZIP64 block lacks a field its header
// defers to it.
[[nodiscard]] bool readCentralDirectory(const CZipSource& source, ZipDirectory& directory);

// A local header: the entry as it describes it, where its data starts, and
// whether its sizes sit in a ZIP64 block (the 32-bit fields hold the marker).
struct ZipLocalHeader {
  ZipEntry entry;
  uint64_t dataOffset = 0;
};

enum class ELocalHeader {
  FOUND,      // a whole local header lies below the limit
  NEED_MORE,  // its bytes reach beyond the limit (a growing file: not yet)
  MISSING,    // no local header signature at the offset, or a read error
};

// Reads the local header at `offset`, using only bytes below `limit`.
ELocalHeader readLocalHeader(const CZipSource& source, uint64_t offset, uint64_t limit,
                             ZipLocalHeader& header);

// Whether a local header agrees with its central header: the same method,
// the same encryption and data-descriptor flags, the same name byte for byte,
// and, when the entry has no data descriptor, the same CRC-32 and sizes (a
// local size holding the ZIP64 marker defers to the central value).
bool localAgreesWithCentral(const ZipEntry& local, const ZipEntry& central);

// Applies the ZIP64 extended information block of the extra field `extra`
// (`size` bytes), when it has one, to the fields holding the 32-bit marker, in
// this order: the uncompressed size, the compressed size, the local header
// offset. False when the block is shorter than the fields it must carry
// (`hasDiskMarker`: the disk number is the 16-bit marker, whose 4 bytes
// follow).
bool applyZip64Block(const unsigned char* extra, size_t size, uint64_t& uncompressedSize,
                     uint64_t& compressedSize, uint64_t& localHeaderOffset, bool hasDiskMarker);

}  // namespace Launcher
