// Writes a file made mostly of copies of its old version as one zstd frame,
// the same kind of frame the applier decodes for any delta: the copies become
// the frame's matches into the old version (its prefix), the bytes between
// them its literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CopyFinder.h"

namespace ZibPatch {

// Compresses `data` against `prefix` as the copies say (`copies` as
// findCopies(prefix, prefixSize, data, size) returns them), with the entropy
// coding of `level`. Checks the result by decoding it against `prefix`.
// Returns false, `out` undefined, when the library refuses the copies, the
// sizes outgrow the frame's match distances (together 2 GiB or more), or the
// frame does not decode back to `data`.
bool compressCopies(const uint8_t* data, size_t size, const uint8_t* prefix, size_t prefixSize,
                    const std::vector<SCopy>& copies, int level, std::string* out);

}  // namespace ZibPatch
