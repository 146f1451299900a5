#pragma once
// Two ZIP64 helpers under the names the streaming install still uses, kept
// only until it reads its headers through ZipHeaders.h itself; both forward
// to the one ZIP reader. Nothing new uses them.

#include <cstddef>
#include <cstdint>

#include "ZipHeaders.h"
#include "ZipRecords.h"

namespace Launcher {
namespace PatchApply {

// applyZip64Block (ZipHeaders.h).
inline bool _applyZip64Block(const unsigned char* extra, size_t size, uint64_t& uncompressedSize,
                             uint64_t& compressedSize, uint64_t& localHeaderOffset,
                             bool hasDiskMarker) {
  return applyZip64Block(extra, size, uncompressedSize, compressedSize, localHeaderOffset,
                         hasDiskMarker);
}

// Whether a 32-bit size field of a local header agrees with the central
// value: the ZIP64 marker defers to the central value.
inline bool _localSizeAgrees(uint32_t local, uint64_t central) {
  return local == ZipRecords::kMarker32 || local == static_cast<uint32_t>(central);
}

}  // namespace PatchApply
}  // namespace Launcher
