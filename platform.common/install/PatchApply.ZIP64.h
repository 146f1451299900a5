#pragma once
// Reading the entries of a package without minizip. unzip keeps minizip for
// the walk over the central directory and reads every entry's headers and
// data itself, with what is declared here:
// - The minizip 1.1 build of the platform compares the 32-bit size and offset
//   fields of a central header with a 64-bit all-ones value, so it never takes
//   their real values from the ZIP64 extended information field: an entry
//   over 4 GiB, or one placed beyond 4 GiB, reads as 4 GiB - 1 bytes at a
//   wrong offset. The central header is read here and its ZIP64 block applied.
// - minizip reads an entry's data in small pieces through its one stream and
//   copies stored data byte by byte, and its handle cannot be shared between
//   threads. The data is read here with large pread calls on a descriptor
//   that any number of threads share; stored data is handed on straight from
//   the read buffer, deflated data goes through ISA-L's raw inflate
//   (CRawInflate) and the CRC-32 through ISA-L's (crc32Update), both several
//   times faster than zlib's.
// The checks minizip makes stay, and the name is compared whole: the local
// header must agree with the central one (signature, method, the name byte for
// byte, and CRC and sizes when the entry has no data descriptor), else
// FAIL_TO_OPEN_ZIP_ITEM; the CRC-32 and the byte count
// of the data must match, else FAIL_TO_READ_ZIP_ITEM.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "_base.h"

namespace Launcher {
namespace PatchApply {

// The sizes and offsets of an entry, with the ZIP64 values applied.
struct _Zip64Entry {
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  uint64_t localHeaderOffset = 0;
  // First byte of the stored data (after the local header); set by
  // _readEntrySpanEnd.
  uint64_t dataOffset = 0;
  uint32_t crc = 0;
  uint32_t method = 0;
  uint32_t flag = 0;
  // Length of the name in the central header.
  uint32_t nameLength = 0;
  // The name in the central header (up to 64 KiB); set by _readZip64Entry.
  std::string name;
  // Whether the local header agrees with the central one (see above); set by
  // _readEntrySpanEnd.
  bool localMatches = false;
};

// Reads small pieces of a package (headers) through a window of the file:
// headers read in file order cost one pread per window instead of one each.
// One thread at a time.
class _PackageWindow {
 public:
  explicit _PackageWindow(int fd, size_t windowSize = 256 * 1024) : _fd(fd), _window(windowSize) {}
  // Exactly `size` bytes at `offset`; false on an error or the end of the file.
  bool read(uint64_t offset, void* into, size_t size);

 private:
  int _fd;
  std::vector<unsigned char> _window;
  uint64_t _start = 0;
  size_t _filled = 0;
};

// Whether the central extra field `extra` (`size` bytes) holds a ZIP64
// extended information block (header id 1).
bool _hasZip64Block(const unsigned char* extra, size_t size);

// Applies the ZIP64 extended information block of the extra field `extra`
// (`size` bytes), when it has one, to the fields of a central header that
// hold the 32-bit marker: in this order the uncompressed size, the compressed
// size and the local header offset. False when the block is shorter than
// the fields it must carry (`hasDiskMarker`: the disk number is the 16-bit
// marker, whose 4 bytes follow).
bool _applyZip64Block(const unsigned char* extra, size_t size, uint64_t& uncompressedSize,
                      uint64_t& compressedSize, uint64_t& localHeaderOffset, bool hasDiskMarker);

// Whether a 32-bit size field of a local header agrees with the central
// value: the ZIP64 marker defers to the central value.
bool _localSizeAgrees(uint32_t local, uint64_t central);

// Reads the central header at `centralOffset` of `package` and
// applies its ZIP64 block (taken from `extra`, the header's extra field, when
// it has one). False when the header is not where minizip says, or the block
// is shorter than the fields it must carry.
bool _readZip64Entry(_PackageWindow& package, uint64_t centralOffset, const unsigned char* extra,
                     size_t size, _Zip64Entry& entry);

// The end (one past the last byte) of `entry`'s local header and stored data,
// read from its local header; also sets entry.dataOffset and
// entry.localMatches. False when no local header is at its offset.
bool _readEntrySpanEnd(_PackageWindow& package, _Zip64Entry& entry, uint64_t& end);

// Streams the data of `entry` (stored or deflated; _readEntrySpanEnd ran on
// it) from the package at `fd` to `consume`, polling `canceled` before every
// read and every block of output. `buffer` is the caller's scratch (its size
// sets the read size; at least 2 bytes). Checks the CRC-32 and the byte
// count. SUCCESS, USERCANCELED, FAIL_TO_OPEN_ZIP_ITEM (local header missing or
// not matching, encrypted, unknown method), FAIL_TO_READ_ZIP_ITEM (read error,
// damaged data, wrong CRC or size), or the first code `consume` returns.
// Safe to call from several threads at once on one `fd`.
RESULT_CODE _readZip64EntryData(int fd, const _Zip64Entry& entry, std::vector<char>& buffer,
                                const std::function<bool()>& canceled,
                                const std::function<RESULT_CODE(const char*, size_t)>& consume);

// Streams bytes [begin, begin + length) of a stored entry's data to `consume`
// (given the offset of each piece inside the entry), polling `canceled`
// before every read, and gives the CRC-32 of the range in `crc`. Lets several
// threads copy parts of one large stored entry; the caller combines the parts'
// CRCs (crc32_combine) and compares with entry.crc. SUCCESS, USERCANCELED,
// FAIL_TO_READ_ZIP_ITEM (read error), or the first code `consume` returns.
RESULT_CODE _readStoredRange(
    int fd, const _Zip64Entry& entry, uint64_t begin, uint64_t length, std::vector<char>& buffer,
    const std::function<bool()>& canceled,
    const std::function<RESULT_CODE(uint64_t offset, const char*, size_t)>& consume, uint32_t& crc);

}  // namespace PatchApply
}  // namespace Launcher
