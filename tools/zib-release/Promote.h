// Points a channel at a version already published, without repacking:
// promotion (beta's version to live) and rollback (live back to an earlier
// version). The new manifest offers the version's full package and its items
// from older versions (VersionFolder.h), so a player ahead of the version gets
// the full package and is never patched backwards. Signed with the next serial
// of the component, so launchers take it over the manifest they hold.
#pragma once

#include <cstdint>
#include <string>

#include "CdnLayout.h"

namespace ZibRelease {

struct SPromoteOptions {
  std::string cdnDir;
  EComponent component = EComponent::AppGame;
  std::string version;
  std::string channel;
  std::string keyFile;  // empty: unsigned (refused when the channel's manifest is signed)
  int64_t serial = -1;  // negative: the next one
  int expiresDays = 90;
};

// False with the reason in `error`; the channel is then unchanged. Prints
// what the channel served before and serves now.
bool promote(const SPromoteOptions& options, std::string* error);

}  // namespace ZibRelease
