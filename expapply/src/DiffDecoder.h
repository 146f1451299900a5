// The blob of a Diff entry (patch format 5): the new file as runs of the old
// file's bytes plus a small difference, and bytes of its own between them,
// the way bsdiff expresses a program whose code moved and whose addresses
// changed everywhere.
//
//   u64 control size | u64 difference size | u64 extra size  (little-endian)
//   control frame | difference frame | extra frame
//
// Each frame is one zstd frame that states its content size; the three sizes
// add up to the blob's size less the 24 bytes before them. The control
// frame's content is a list of records, each three LEB128 numbers:
//   seek (zigzag-signed) | difference length | extra length
// A record moves the old position by the seek, takes `difference length`
// bytes of the difference stream and adds each to the old byte at the old
// position onwards (modulo 256), moving the old position past them, then
// copies `extra length` bytes of the extra stream. The old position starts
// at 0 and may wander, but every run of old bytes lies inside the old file;
// every record makes at least one byte, and the records make exactly the new
// size. The difference and extra frames hold exactly what the records take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "PatchStream.h"

namespace ExpApply {

constexpr size_t kDiffHeaderSize = 24;
// The largest window a stream of a Diff blob may need (its decoder holds one).
constexpr unsigned kDiffWindowLogMax = 27;

// Where a Diff blob is and what it is applied to.
struct SDiffInput {
  const CPatchStream* stream = nullptr;
  uint64_t blobAt = 0;  // offset of the blob in the stream
  uint64_t blobSize = 0;
  size_t bufferSize = 1 << 20;  // read size of the patch channel
  const uint8_t* old = nullptr;
  uint64_t oldSize = 0;
};

// Makes the `size` bytes of the new file in `out` from `in`. `produced(made,
// total)` is called as the bytes before `total` are final; `stopping()`
// ends the work early. Returns 0; EXAPATCH_CORRUPT_PATCH_FILE when the blob
// does not parse, a record reaches outside the old file or past `size`, or a
// stream holds more or less than the records take; EXAPATCH_READ_FAILED;
// EXAPATCH_OUT_OF_MEMORY; EXAPATCH_USER_CANCEL. `out` holds undefined bytes
// after a failure.
[[nodiscard]] int decodeDiff(const SDiffInput& in, uint8_t* out, uint64_t size,
                             const std::function<void(uint64_t, uint64_t)>& produced,
                             const std::function<bool()>& stopping);

}  // namespace ExpApply
