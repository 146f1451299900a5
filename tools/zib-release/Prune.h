// Removes version folders that are no longer needed: those no channel's
// manifest names and that are not among the newest `keep` versions of their
// component. A component whose manifests cannot all be read is left alone
// (what they name is unknown).
#pragma once

#include <cstdint>
#include <string>

namespace ZibRelease {

struct SPruneResult {
  size_t removed = 0;
  uint64_t bytesFreed = 0;
};

// Prints each folder removed (or, with `dryRun`, that would be) with its
// bytes. False with the reason in `error` when a folder cannot be read or
// removed (what was removed before stays removed).
bool prune(const std::string& cdnDir, size_t keep, bool dryRun, SPruneResult* result,
           std::string* error);

}  // namespace ZibRelease
