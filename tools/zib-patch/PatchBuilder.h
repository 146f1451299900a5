// Builds a patch that turns the tree OLD into the tree NEW.
#pragma once

#include <cstdint>
#include <string>

namespace ZibPatch {

struct SBuildOptions {
  int level = 19;        // zstd level, 1..22
  unsigned threads = 0;  // 0: one per processor
};

struct SBuildSummary {
  size_t added = 0, changed = 0, removed = 0, other = 0;
  uint64_t patchSize = 0;
};

// Writes the patch to `outPath` (through a temporary file renamed at the end).
// Returns false with `error` set on failure; nothing is left at `outPath` then.
bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& outPath,
                const SBuildOptions& options, SBuildSummary* summary, std::string* error);

// Compresses `src`, with `prefix` as the referenced old version when given,
// the way `zstd --patch-from` does (window over the whole file, long-distance
// matching when the window outgrows the match finder).
bool compressBlob(const uint8_t* src, size_t size, const uint8_t* prefix, size_t prefixSize,
                  int level, std::string* out);

}  // namespace ZibPatch
