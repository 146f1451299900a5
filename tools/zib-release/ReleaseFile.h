// The release description of 'zib-release release': every component of one
// release, read from a JSON file.
//
//   {
//     "cdn": "cdn",                      the CDN folder
//     "channel": "beta",                 default channel (default "live")
//     "key": "release.key",             signing key (optional: unsigned)
//     "expires_days": 90,                signed manifests' lifetime (optional)
//     "max_incremental": 5,              default of the components' (optional)
//     "components": [
//       { "component": "app_game", "version": "1.1", "dir": "game-1.1",
//         "from": "all published",       or { "1.0": "game-1.0", ... } (optional)
//         "channel": "beta",             (optional, else the default channel)
//         "incremental": "patch",        or "zip" (optional)
//         "force_incremental": false,    (optional)
//         "max_incremental": 5,          items from "all published" (optional)
//         "notes": "text" }              or { "file": "notes-1.1.md" } (optional)
//     ]
//   }
//
// "max_incremental" (1..1000, default 5) bounds "all published": only the
// newest that many published versions get an item, older ones the full
// package. "notes" are the release notes of the component's manifest: a JSON
// text is the notes themselves, an object names the one file holding them;
// either is checked (Manifest.h: checkNotes) when the description is read.
// Relative paths are taken from the description's own folder. A component
// and channel pair comes at most once.
#pragma once

#include <string>
#include <vector>

#include "Publisher.h"

namespace ZibRelease {

struct SReleaseFile {
  std::string keyFile;                      // empty: unsigned
  std::vector<SPublishOptions> components;  // in the order given
};

// Reads and checks the description at `path`. False with the reason (naming
// the member) in `error`.
bool readReleaseFile(const std::string& path, SReleaseFile* out, std::string* error);

}  // namespace ZibRelease
