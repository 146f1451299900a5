#pragma once
// ZIP64 entries for unzip. The minizip 1.1 build of the platform compares the
// 32-bit size and offset fields of a central header with a 64-bit all-ones
// value, so it never takes their real values from the ZIP64 extended
// information field: an entry over 4 GiB, or one placed beyond 4 GiB in the
// package, reads as 4 GiB - 1 bytes at a wrong offset. unzip keeps minizip for
// the directory walk and for every other entry, and reads such entries itself
// with what is declared here.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "_base.h"

namespace Launcher {
namespace PatchApply {

// The sizes and the local header offset of an entry, with the ZIP64 values
// applied.
struct _Zip64Entry {
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t crc = 0;
  uint32_t method = 0;
  uint32_t flag = 0;
};

// Whether the central extra field `extra` (`size` bytes) holds a ZIP64
// extended information block (header id 1).
bool _hasZip64Block(const unsigned char* extra, size_t size);

// Reads the central header at `centralOffset` of `package` and applies its
// ZIP64 block (taken from `extra`, the header's extra field). False when the
// header is not where minizip says, or the block is shorter than the fields
// it must carry.
bool _readZip64Entry(FILE* package, uint64_t centralOffset, const unsigned char* extra, size_t size,
                     _Zip64Entry& entry);

// The end (one past the last byte) of `entry`'s local header and stored data,
// read from its local header. False when no local header is at its offset.
bool _readEntrySpanEnd(FILE* package, const _Zip64Entry& entry, uint64_t& end);

// Streams the data of `entry` (stored or deflated) from `package` to
// `consume`, polling `canceled` before every read and every block of output.
// Checks the CRC-32 and the byte count. SUCCESS, USERCANCELED,
// FAIL_TO_OPEN_ZIP_ITEM (bad local header, encrypted, unknown method),
// FAIL_TO_READ_ZIP_ITEM (read error, damaged data, wrong CRC or size), or the
// first code `consume` returns.
RESULT_CODE _readZip64EntryData(FILE* package, const _Zip64Entry& entry, std::vector<char>& buffer,
                                const std::function<bool()>& canceled,
                                const std::function<RESULT_CODE(const char*, size_t)>& consume);

}  // namespace PatchApply
}  // namespace Launcher
