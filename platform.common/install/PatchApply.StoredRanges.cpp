// Cutting a large stored entry into ranges for the unpacking threads.

#include "PatchApply.StoredRanges.h"

#include <zlib.h>

#include <atomic>

#include "Crc32.h"

namespace Launcher {
namespace PatchApply {

namespace {

// From 64 MiB on an entry is cut into 16 MiB ranges. A 1 GiB file becomes 64
// ranges, enough for eight threads to end together (the last range handed out
// is at most a sixteenth of a thread's share); each range is still sixteen
// reads of the 1 MiB buffer, so a task, a CRC combination and a write-back hint
// per range cost nothing next to the copy. Below 64 MiB an entry is a few
// ranges at most and finishes quickly on one thread while the others copy the
// rest of the package.
constexpr uint64_t kSplitThreshold = 64ull * 1024 * 1024;
constexpr uint64_t kRangeBytes = 16ull * 1024 * 1024;

std::atomic<uint64_t> gThreshold{kSplitThreshold};
std::atomic<uint64_t> gRangeBytes{kRangeBytes};

}  // namespace

_StoredSplit _storedSplit() { return {gThreshold.load(), gRangeBytes.load()}; }

_ScopedStoredSplit::_ScopedStoredSplit(_StoredSplit split) : _previous(_storedSplit()) {
  gThreshold.store(split.threshold);
  gRangeBytes.store(split.rangeBytes);
}

_ScopedStoredSplit::~_ScopedStoredSplit() {
  gThreshold.store(_previous.threshold);
  gRangeBytes.store(_previous.rangeBytes);
}

std::vector<_StoredRange> _storedRanges(uint64_t size, const _StoredSplit& split) {
  std::vector<_StoredRange> ranges;
  if (split.rangeBytes == 0 || size < split.threshold || size <= split.rangeBytes) return ranges;
  for (uint64_t begin = 0; begin < size; begin += split.rangeBytes) {
    const uint64_t left = size - begin;
    ranges.push_back({begin, left < split.rangeBytes ? left : split.rangeBytes});
  }
  return ranges;
}

uint32_t _combinedCrc(const std::vector<uint32_t>& crcs, const std::vector<_StoredRange>& ranges) {
  // zlib's combination works on the values crc32Update gives
  uLong crc = kCrc32Initial;
  for (size_t i = 0; i < crcs.size() && i < ranges.size(); ++i)
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(ranges[i].length));
  return static_cast<uint32_t>(crc);
}

}  // namespace PatchApply
}  // namespace Launcher
