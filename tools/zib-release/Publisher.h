// Publishes one version of a component into a CDN folder: the full package,
// one incremental item per earlier version and the manifest, laid out as
// CdnLayout.h describes.
//
// Everything is built in a staging folder beside the version folder and moved
// into place in one rename; the manifest is replaced last, through a
// temporary file. A CDN that serves the folder while it is written therefore
// never offers a manifest whose files are missing or incomplete, and a
// failure leaves the CDN folder as it was.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CdnLayout.h"

namespace ZibRelease {

enum class EIncremental { Patch, Zip };

struct SPublishOptions {
  EComponent component = EComponent::AppGame;
  std::string version;
  std::string newDir;
  std::vector<std::pair<std::string, std::string>> from;  // old version, its folder
  std::string cdnDir;
  EIncremental incremental = EIncremental::Patch;
  int patchLevel = 19;  // zstd 1..22
  int zipLevel = 9;     // deflate 0..9
  bool force = false;   // replace an already published version folder
  // Signing (all unused without keyFile): the private key of 'keygen'; the
  // serial (negative: one more than the published manifest's); days until
  // the manifest expires.
  std::string keyFile;
  int64_t serial = -1;
  int expiresDays = 90;
};

// With a key file the manifest also carries the SHA-256 of every item, the
// serial and the expiry, and its signature is written beside it
// (manifest.json.sig); without one, a signature left by an earlier signed
// publish is removed, as it no longer matches.
// False with the reason in `error`; the CDN folder is then unchanged.
bool publish(const SPublishOptions& options, std::string* error);

}  // namespace ZibRelease
