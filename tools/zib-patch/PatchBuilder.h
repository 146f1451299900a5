// Builds a patch that turns the tree OLD into the tree NEW.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PatchFormat.h"

namespace ZibPatch {

// Where a build stands. Input is the file content of the new tree: a file
// counts as read once it is compressed, or found to need no data. Output is
// the patch data written so far (the file list and header come at the end).
struct SBuildProgress {
  uint64_t inputDone = 0;
  uint64_t inputTotal = 0;
  uint64_t outputBytes = 0;
};

struct SBuildOptions {
  int level = 19;        // zstd level, 1..22
  unsigned threads = 0;  // 0: one per processor
  // The newest patch format the patch may use. 1 keeps every file's base at
  // its own path (readers of format 1 take the patch); 2 lets a file be
  // compressed against files of the old tree at other paths when that makes
  // it smaller; 3 also against new files of the patch listed before it; 4
  // also compresses small files listed one after another as one frame when
  // that is smaller (asked for: a tree where one of the files a frame is
  // compressed against already holds its new version cannot take such a
  // patch). The patch declares the lowest version its entries need.
  // 5 also makes a file of 64 KiB or more from its old version at the same
  // path as bsdiff does, runs of old bytes plus a byte difference, when that
  // is smaller (asked for, as 4: readers of formats 1 to 4 refuse it).
  uint32_t maxFormat = 3;
  // Told where the build stands once before the first file and after each
  // file; called on the builder's threads, one call at a time, and must
  // return quickly. Empty: nothing is reported.
  std::function<void(const SBuildProgress&)> onProgress;
};

struct SBuildSummary {
  size_t added = 0, changed = 0, removed = 0, other = 0;
  size_t fromBases = 0;     // files compressed against files at other paths
  size_t fromNewBases = 0;  // of those, files with new files among their bases
  size_t fromCopies = 0;    // large files sent as the copies of their base and the changed bytes
  size_t shared = 0;        // small files compressed together with their neighbours
  size_t asDiff = 0;        // large files made as a difference against their old version
  uint32_t format = 1;      // the version the patch declares
  uint64_t patchSize = 0;
};

// Writes the patch to `outPath` (through a temporary file renamed at the end).
// Returns false with `error` set on failure; nothing is left at `outPath` then.
bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& outPath,
                const SBuildOptions& options, SBuildSummary* summary, std::string* error);

// Compresses `src`, with `prefix` as the referenced old version when given,
// the way `zstd --patch-from` does (window over the whole file, long-distance
// matching when the window outgrows the match finder). An input of 64 MiB or
// more is cut into jobs by its size alone and compressed on `workers`
// threads: the frame is the same for any count. `memoryCap` bounds the
// compressor's tables with both inputs (their match chains are shortened to
// fit, never below what a level of 1 to 3 uses), whatever `workers` is.
bool compressBlob(const uint8_t* src, size_t size, const uint8_t* prefix, size_t prefixSize,
                  int level, std::string* out, unsigned workers = 1,
                  uint64_t memoryCap = UINT64_MAX);

// The memory the builder's workers may hold at once for trees of these sizes
// (file bytes): three times the larger and 256 MiB, less what the process
// holds beside them, so that a build stays within four times the larger tree
// and 256 MiB. Steps that need more (a compressor's tables, a suffix array)
// wait for others, shrink (shorter match chains, fewer threads) or are left
// out (a difference whose suffix array does not fit).
uint64_t memoryBudgetFor(uint64_t oldBytes, uint64_t newBytes);

// What compressBlob() holds at most for such an input, without its bytes.
uint64_t compressMemory(uint64_t size, uint64_t prefixSize, int level, unsigned workers);

}  // namespace ZibPatch
