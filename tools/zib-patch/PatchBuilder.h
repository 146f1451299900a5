// Builds a patch that turns the tree OLD into the tree NEW.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
  uint32_t format = 1;      // the version the patch declares
  uint64_t patchSize = 0;
};

// Writes the patch to `outPath` (through a temporary file renamed at the end).
// Returns false with `error` set on failure; nothing is left at `outPath` then.
bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& outPath,
                const SBuildOptions& options, SBuildSummary* summary, std::string* error);

// Compresses `src`, with `prefix` as the referenced old version when given,
// the way `zstd --patch-from` does (window over the whole file, long-distance
// matching when the window outgrows the match finder). `workers` > 1 splits a
// large input among that many threads.
bool compressBlob(const uint8_t* src, size_t size, const uint8_t* prefix, size_t prefixSize,
                  int level, std::string* out, unsigned workers = 1);

}  // namespace ZibPatch
