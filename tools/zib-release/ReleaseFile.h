// The release description of 'zib-release release': every component of one
// release, read from a JSON file.
//
//   {
//     "cdn": "cdn",                      the CDN folder
//     "channel": "beta",                 default channel (default "live")
//     "key": "release.key",             signing key (optional: unsigned)
//     "expires_days": 90,                signed manifests' lifetime (optional)
//     "components": [
//       { "component": "app_game", "version": "1.1", "dir": "game-1.1",
//         "from": "all published",       or { "1.0": "game-1.0", ... } (optional)
//         "channel": "beta",             (optional, else the default channel)
//         "incremental": "patch",        or "zip" (optional)
//         "force_incremental": false }   (optional)
//     ]
//   }
//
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
