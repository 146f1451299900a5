// The update manifest the launcher downloads for one component:
//   { "update": { "name": "app_game", "version": "1.1.0",
//                 "path": "{{currentPath}}/{{version}}",
//                 "full": { "file": "app_game-1.1.0.zip", "size": 123, "type": "zip" },
//                 "from": { "1.0.0": { "file": "app_game-1.0.0-to-1.1.0.rtp",
//                                      "size": 45, "type": "rtp" } } } }
// A signed release adds "serial", "expires" and "channel" to "update" and
// "sha256" to every item (util/ReleaseSigning.h); an unsigned manifest has none
// of them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZibRelease {

struct SManifestItem {
  std::string file;  // relative to the manifest's resolved path
  uint64_t size = 0;
  std::string type;    // "zip" or "rtp"
  std::string sha256;  // 64 hex digits; not written when empty
};

struct SManifest {
  std::string name;
  std::string version;
  std::string path;
  SManifestItem full;
  // the full package's file index ("index": file, size, sha256 when signed;
  // no type);
  // not written when its file is empty
  SManifestItem index;
  // installed version -> item, in the order given
  std::vector<std::pair<std::string, SManifestItem>> from;
  int64_t serial = -1;  // not written when negative
  std::string expires;  // "YYYY-MM-DDTHH:MM:SSZ"; not written when empty
  std::string channel;  // the channel it is published to; not written when empty
};

// The document, pretty-printed, with a final newline.
std::string manifestJson(const SManifest& manifest);

}  // namespace ZibRelease
