// Where a release lies in the CDN folder, and what the launcher requests.
//
//   <cdn>/<component>/linux/manifest.json                        the manifest
//   <cdn>/<component>/linux/<version>/<component>-<version>.zip  full package
//   <cdn>/<component>/linux/<version>/<component>-<old>-to-<version>.rtp|.zip
//                                                                 one per earlier version
//
// The URL configuration names "/<component>/{{os}}/manifest.json" as the
// manifest's request path ({{os}} is "linux"), so the launcher resolves the
// manifest's "path" of "{{currentPath}}/{{version}}" to
// "/<component>/linux/<version>/" and fetches every item from the CDN base URL
// followed by that folder and the item's file name.
//
// Channels: the "live" channel's manifest is the one above, where every
// launcher's shipped URL configuration reads it; another channel NAME keeps
// its own manifest in <cdn>/<component>/linux/NAME/manifest.json, whose
// "path" names the shared version folders directly
// ("/<component>/linux/{{version}}"). Packages are shared by all channels.
// A name is either a channel or a version, never both.
//
// The tool also keeps hidden names of its own there (a lock file, the scratch
// folders of a publish): CdnScratch.h.
//
// Every file name carries the component and the versions: the launcher keeps
// a download under its bare file name in one temporary folder and resumes a
// partial one, so two different items must never share a name.
#pragma once

#include <string>

namespace ZibRelease {

enum class EComponent { Launcher, AppLoader, AppGame };

namespace CdnLayout {

// "linux": the launcher's {{os}} on this platform.
extern const char* const kOs;

// "launcher", "app_loader", "app_game"; false for any other name.
bool parseComponent(const std::string& name, EComponent* out);
const char* componentName(EComponent component);

// Versions are file and folder names on the CDN: 1 to 64 characters of
// letters, digits, '.', '_', '-' and '+', starting with a letter or digit.
bool isValidVersion(const std::string& version);

// "live": the channel every launcher reads unless its URL configuration names
// another.
extern const char* const kDefaultChannel;

// Channel names: 1 to 32 lower-case letters, digits and '-', starting with a
// letter.
bool isValidChannel(const std::string& channel);

// The manifest's request path as the URL configuration names it, with the
// {{os}} placeholder the launcher fills in.
std::string manifestRequestPath(EComponent component, const std::string& channel = kDefaultChannel);

// <cdn>/<component>/linux
std::string componentFolder(const std::string& cdnDir, EComponent component);
// <component folder>/manifest.json (live), <component folder>/<channel>/manifest.json
std::string manifestFile(const std::string& cdnDir, EComponent component,
                         const std::string& channel = kDefaultChannel);
// <component folder>/<version>
std::string versionFolder(const std::string& cdnDir, EComponent component,
                          const std::string& version);

// The "path" value of the live manifest.
extern const char* const kItemPath;
// The "path" value of a channel's manifest: kItemPath for live, the version
// folder named from the CDN base for any other.
std::string itemPath(EComponent component, const std::string& channel);

std::string fullPackageName(EComponent component, const std::string& version);
// `extension` is "rtp" or "zip".
std::string incrementalName(EComponent component, const std::string& fromVersion,
                            const std::string& version, const char* extension);

}  // namespace CdnLayout
}  // namespace ZibRelease
