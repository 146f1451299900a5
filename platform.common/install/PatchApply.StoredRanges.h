#pragma once
// How unzip cuts one large stored entry into byte ranges that several
// unpacking threads copy at once (each with PatchApply::copyStoredRange into
// one EntryFileWriter through writeAt), and how the ranges' CRC-32 values
// become the entry's again.
//
// Only stored entries are cut: deflated data can only be inflated from its
// start. An entry below the threshold is copied whole by one thread; the pool
// keeps the other threads busy with the other entries then.

#include <cstdint>
#include <vector>

namespace Launcher {
namespace PatchApply {

// Stored entries of at least `threshold` bytes are cut into ranges of
// `rangeBytes` (the last one shorter).
struct _StoredSplit {
  uint64_t threshold;
  uint64_t rangeBytes;
};

// The sizes unzip cuts with (see PatchApply.StoredRanges.cpp for why these).
_StoredSplit _storedSplit();

// For tests: unzip cuts with `split` until the scope ends (scopes nest). Set
// before unzip starts, not while it runs.
class _ScopedStoredSplit {
 public:
  explicit _ScopedStoredSplit(_StoredSplit split);
  ~_ScopedStoredSplit();
  _ScopedStoredSplit(const _ScopedStoredSplit&) = delete;
  _ScopedStoredSplit& operator=(const _ScopedStoredSplit&) = delete;

 private:
  _StoredSplit _previous;
};

// One range of an entry's data: bytes [begin, begin + length).
struct _StoredRange {
  uint64_t begin;
  uint64_t length;
};

// The ranges an entry of `size` bytes is cut into, in order, covering it
// exactly; empty when it stays whole (below the threshold, a range size of 0,
// or a single range).
std::vector<_StoredRange> _storedRanges(uint64_t size, const _StoredSplit& split);

// The CRC-32 of the whole entry from the CRC-32 of each of its `ranges`
// (`crcs[i]` of `ranges[i]`, in order).
uint32_t _combinedCrc(const std::vector<uint32_t>& crcs, const std::vector<_StoredRange>& ranges);

}  // namespace PatchApply
}  // namespace Launcher
