// The packages of a release: the full package (every entry of the new
// version) and the incremental ZIP (what changed since an older version).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ReleaseTree.h"

namespace ZibRelease {

// Entries of `tree` in archive order: path order, so every folder comes
// before what it holds. An unpacker creates the folder from its own entry
// (Info-ZIP unzip restores the mode and time only of folders it created that
// way) and sets them once everything inside was written.
std::vector<std::string> archiveOrder(const TTree& tree, const std::vector<std::string>& paths);

// Writes a ZIP of the entries `paths` of `tree` (rooted at `root`) to `outPath`
// at deflate level `level`, with a progress bar labelled `label`.
bool writeZip(const std::string& root, const TTree& tree, const std::vector<std::string>& paths,
              const std::string& outPath, int level, const std::string& label, std::string* error);

// What a ZIP must carry to turn the tree `oldTree` into `newTree`.
struct SZipChanges {
  std::vector<std::string> entries;  // new or changed paths of the new tree
  // Old paths a ZIP cannot remove: gone in the new tree, or turned from a
  // file or link into a folder. A ZIP item is impossible when not empty.
  std::vector<std::string> removals;
};

// Compares the two trees: content (byte by byte where the sizes match), type,
// permission bits and link targets; modification times alone are no change.
bool diffForZip(const std::string& oldRoot, const TTree& oldTree, const std::string& newRoot,
                const TTree& newTree, SZipChanges* out, std::string* error);

}  // namespace ZibRelease
