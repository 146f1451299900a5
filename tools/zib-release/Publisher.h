// Publishes one version of a component into a CDN folder: the full package,
// one incremental item per earlier version and the channel's manifest, laid
// out as CdnLayout.h describes.
//
// Everything is built in a staging folder beside the version folder and moved
// into place in one rename; the manifest is replaced last (ManifestPlacement.h).
// A CDN that serves the folder while it is written therefore never offers a
// manifest whose files are missing or incomplete, and a failure leaves the
// CDN folder as it was. A release of several components places every
// version folder first (publishPackages) and then every manifest
// (publishManifest).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CdnLayout.h"
#include "Manifest.h"
#include "util/Util_Ed25519.h"

namespace ZibRelease {

enum class EIncremental { Patch, Zip };

// How many published versions "all published" builds items from by default.
constexpr int kDefaultMaxIncremental = 5;
constexpr int kMaxMaxIncremental = 1000;  // the range is 1..this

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
  // The channel whose manifest is written (CdnLayout.h).
  std::string channel = CdnLayout::kDefaultChannel;
  // Also build items from the newest `maxIncremental` published versions
  // older than `version` (Packages.h: chooseFromPublished), unpacked from their
  // full packages (a --from folder of the same version wins); older ones get
  // the full package.
  bool fromAllPublished = false;
  int maxIncremental = kDefaultMaxIncremental;
  // Keep an incremental item larger than 90% of the full package (by default
  // it is left out with a line saying so: the full package is as cheap).
  bool forceIncremental = false;
  // An already published version is not refused but taken as it is (its
  // folder is not rebuilt; the manifest points at it). Used by a release.
  bool reusePublished = false;
  // The release notes written into the manifest (checkNotes holds; empty:
  // none), or the file publish() reads them from.
  std::string notes;
  std::string notesFile;
};

// A version folder in place, waiting for its manifest.
struct SPlacedVersion {
  SManifest manifest;   // name, version, path and items; no serial or expiry yet
  bool reused = false;  // the folder was published before and left as it was
};

// Builds and places the version folder. With `key` (a signed release; null:
// unsigned) the entries get their SHA-256, and a launcher folder must pass
// checkLauncherKeys (ReleaseKeyFiles.h) against the newest launcher published
// before, which may write the signature of its key file into the folder
// before it is packed. False with the reason in `error`; the CDN folder is
// then unchanged.
bool publishPackages(const SPublishOptions& options, const _Util::CEd25519PrivateKey* key,
                     SPlacedVersion* placed, std::string* error);

// Writes the channel's manifest for a placed version: signed with `key` (null:
// unsigned) with the next serial of the component (or options.serial, which
// must be higher), the expiry of options.expiresDays and the channel's name.
// A signed manifest for which no serial is left is an error (nothing is
// written). `written` gets the manifest as written.
bool publishManifest(const SPublishOptions& options, const _Util::CEd25519PrivateKey* key,
                     const SPlacedVersion& placed, SManifest* written, std::string* error);

// The checks a publish makes of the new version's folder before it packs
// anything (names, the component's rules: a launcher's version record naming
// options.version, ...), without writing: what a dry run can tell early.
bool checkVersionFolder(const SPublishOptions& options, std::string* error);

// Prints what a publish placed and wrote (standard output).
void printPublished(const SPublishOptions& options, const SManifest& manifest, bool reused);

// Reads options.notesFile first (readNotesFile). With a key file the manifest
// also carries the SHA-256 of every item, the
// serial and the expiry, and its signature is written beside it
// (manifest.json.sig); without one, a signature left by an earlier signed
// publish is removed, as it no longer matches.
// False with the reason in `error`; the CDN folder is then unchanged.
bool publish(const SPublishOptions& options, std::string* error);

}  // namespace ZibRelease
