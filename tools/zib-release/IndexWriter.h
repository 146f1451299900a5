// The file index of a published version (index/FileIndex.h), written beside
// its full package: every entry of the package as its central directory says
// (offset, compressed size, method) with the path's kind, permission bits,
// link target and SHA-256 taken from the version's tree.
#pragma once

#include <string>

#include "CdnLayout.h"
#include "ReleaseTree.h"

namespace ZibRelease {

// The index file's name beside the full package `fullName`: the name without
// ".zip" followed by ".index.json".
std::string indexNameOf(const std::string& fullName);

// Reads the central directory of the full package `zipPath` (just written from
// `tree`, rooted at `root`), hashes every file of the tree on all cores and
// writes the index to `outPath`. False with the reason in `error` (a package
// entry that is not in the tree, or a file whose size differs from its entry:
// the tree changed while it was published).
bool writeFileIndex(EComponent component, const std::string& version, const std::string& root,
                    const TTree& tree, const std::string& zipPath, const std::string& outPath,
                    std::string* error);

}  // namespace ZibRelease
