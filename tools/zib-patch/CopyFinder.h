// Finds where a new version of a large file copies its old version: the long
// runs of bytes the two share, at the same place, shifted by insertions and
// deletions, or moved. An asset pack patched in a few places is mostly such
// copies; sent as copies and the bytes between them, its patch is about as
// large as what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZibPatch {

// `length` bytes of the new version at `at` are the old version's bytes at
// `from`.
struct SCopy {
  uint64_t at = 0;
  uint64_t from = 0;
  uint64_t length = 0;
};

// Copies shorter than this are not looked for.
constexpr size_t kMinCopy = 32;

// The copies of `base` found in `data`: in order of `at`, not overlapping,
// each at least kMinCopy bytes. Every run of at least kMinCopy plus the
// index's stride (16 bytes for a base up to 256 MiB, growing with it) that
// the two share is found, mostly at the place a player's edit left it; where
// content recurs (the same chunk in many places), the copy nearest the one
// before is preferred, so that an insertion does not send the rest of the file
// to a lookalike elsewhere. Gives up, returning no copies, once more than
// about `literalLimit` bytes of `data` lie in no copy: the file is then no
// near copy of `base`, and the search stops before it costs much. `threads`
// scan parts of `data` at once (0: one). Needs memory of about three
// quarters of `base`'s size while it builds its index, half of it after,
// less for a base over 256 MiB: std::bad_alloc when that is not to be had;
// memory that runs out during the scan gives no copies.
std::vector<SCopy> findCopies(const uint8_t* base, size_t baseSize, const uint8_t* data,
                              size_t size, uint64_t literalLimit, unsigned threads);

// The bytes of `data` the copies cover.
uint64_t copiedBytes(const std::vector<SCopy>& copies);

}  // namespace ZibPatch
