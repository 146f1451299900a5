#pragma once
// The fixed parts of a ZIP archive's records (APPNOTE 6.3): signatures, sizes
// without the variable fields, general-purpose flags and methods. One table
// for every reader and writer of packages: the unpacker, the streaming
// install and the release tool's repair of archive ends.

#include <cstddef>
#include <cstdint>

namespace ZipRecords {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;

// General-purpose flags.
constexpr uint32_t kFlagEncrypted = 0x0001;
// CRC and sizes follow the data (the local header's are 0).
constexpr uint32_t kFlagDataDescriptor = 0x0008;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// The extra-field block holding 64-bit sizes and offsets, and the 32- and
// 16-bit values that say "see the ZIP64 block".
constexpr uint16_t kZip64BlockId = 0x0001;
constexpr uint32_t kMarker32 = 0xFFFFFFFF;
constexpr uint32_t kMarker16 = 0xFFFF;

}  // namespace ZipRecords
