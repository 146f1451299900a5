// The packages of a release: the full package (every entry of the new
// version) and the incremental ZIP (what changed since an older version).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CdnLayout.h"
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

// The published versions of "all published": those older than the version
// being published whose folder holds the full package, oldest first.
struct SPublishedChoice {
  std::vector<std::string> items;     // the newest `maxIncremental`: each gets an item
  std::vector<std::string> fullOnly;  // the older ones: their players get the full package
};

// Chooses among the version folders of `component` in `cdnDir` for a publish
// of `version`. Reads only. False with the reason in `error`.
bool chooseFromPublished(const std::string& cdnDir, EComponent component,
                         const std::string& version, int maxIncremental, SPublishedChoice* out,
                         std::string* error);

// "1.0: full package (older than the newest 5)": the line a publish prints
// for a published version left without an item.
std::string fullOnlyLine(const std::string& version, int maxIncremental);

}  // namespace ZibRelease
