// A published version folder read back: its full package and incremental
// items as manifest entries, and its full package unpacked.
#pragma once

#include <string>

#include "CdnLayout.h"
#include "Manifest.h"

namespace ZibRelease {

// The manifest entries of version `version` as its folder holds them: the
// full package, and an item from every version older than `version`
// (VersionOrder.h) whose incremental file is there, oldest first. An item to
// a version is never offered to a player ahead of it: that player gets the
// full package. With `withHashes` every entry gets its SHA-256.
// Name, version and path are set; serial and expiry are not. False when the
// folder or its full package is missing.
bool manifestOfVersionFolder(const std::string& cdnDir, EComponent component,
                             const std::string& version, bool withHashes, SManifest* out,
                             std::string* error);

// Unpacks the published full package of `version` into the new folder `into`
// (Info-ZIP unzip: modes, links and times as a player's copy has them).
bool unpackPublished(const std::string& cdnDir, EComponent component, const std::string& version,
                     const std::string& into, std::string* error);

}  // namespace ZibRelease
