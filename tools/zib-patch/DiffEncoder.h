// Makes the blob of a Diff entry (expapply/src/DiffDecoder.h has its layout):
// bsdiff's matching over a suffix array of the old file, whose approximate
// matches leave a difference stream of mostly zeros where a program's code
// moved and its addresses changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZibPatch {

// Old files from this size on are not indexed (the suffix array's entries
// are 32 bits).
constexpr uint64_t kMaxDiffOld = (1ull << 31) - 1;

// Memory that encodeDiff() holds at most beside the two files' bytes: the
// suffix array (4 bytes per old byte), freed before the streams' compressor
// (one at a time) starts.
uint64_t diffMemory(uint64_t oldSize, uint64_t size, int level);

// Makes the Diff blob of `data` (`size` > 0 bytes) against `old` (0 <
// `oldSize` < kMaxDiffOld bytes), its streams compressed at `level`. Single
// threaded; the same inputs give the same bytes. False (`out` undefined) when
// the sizes are out of range or memory runs out.
bool encodeDiff(const uint8_t* old, size_t oldSize, const uint8_t* data, size_t size, int level,
                std::string* out);

}  // namespace ZibPatch
