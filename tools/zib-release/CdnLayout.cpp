/*
 * Pure string rules for the CDN layout: component names, valid version and channel names, file and
 * folder paths, and the manifest "path" and request values. None of it touches the file system.
 * The default channel's manifest sits directly in the component folder, while any other channel
 * gets a subfolder and points at the shared version folders.
 */
#include "CdnLayout.h"

#include "util/ReleaseSigning.h"

namespace ZibRelease {
namespace CdnLayout {
namespace {

constexpr size_t kMaxVersion = 64;
constexpr size_t kMaxChannel = 32;

// Plain ASCII ranges, so the result does not depend on the locale the way isalnum can.
bool _isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const char* const kOs = "linux";
const char* const kItemPath = "{{currentPath}}/{{version}}";
const char* const kDefaultChannel = _Util::kLiveChannel;

// Example: "beta-2" passes. "2beta" and "Beta" fail, on the first character and on the upper case.
bool isValidChannel(const std::string& channel) {
  if (channel.empty() || channel.size() > kMaxChannel || channel[0] < 'a' || channel[0] > 'z')
    return false;
  for (char c : channel)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Example: AppLoader on a non-default channel gives "/app_loader/linux/{{version}}", which
// _itemFolder resolves to the same folder as the live placeholder path.
std::string itemPath(EComponent component, const std::string& channel) {
  if (channel == kDefaultChannel) return kItemPath;
  return std::string("/") + componentName(component) + "/" + kOs + "/{{version}}";
}

// The match is exact and case-sensitive, and *out is left untouched on false.
bool parseComponent(const std::string& name, EComponent* out) {
  if (name == "launcher") {
    *out = EComponent::Launcher;
  } else if (name == "app_loader") {
    *out = EComponent::AppLoader;
  } else if (name == "app_game") {
    *out = EComponent::AppGame;
  } else {
    return false;
  }
  return true;
}

const char* componentName(EComponent component) {
  switch (component) {
    case EComponent::Launcher:
      return "launcher";
    case EComponent::AppLoader:
      return "app_loader";
    case EComponent::AppGame:
      return "app_game";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// The first character must be a letter or digit, so a version never starts with '.' and cannot
// collide with the tool's hidden names.
bool isValidVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersion || !_isAlnum(version[0])) return false;
  for (char c : version)
    if (!_isAlnum(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
  return true;
}

// Example: Launcher on "beta" gives "/launcher/{{os}}/beta/manifest.json". The default channel
// gives "/launcher/{{os}}/manifest.json".
std::string manifestRequestPath(EComponent component, const std::string& channel) {
  const std::string folder = std::string("/") + componentName(component) + "/{{os}}/";
  if (channel == kDefaultChannel) return folder + "manifest.json";
  return folder + channel + "/manifest.json";
}

// Trailing slashes are dropped, so "/srv/cdn//" gives "/srv/cdn/launcher/linux".
std::string componentFolder(const std::string& cdnDir, EComponent component) {
  std::string base = cdnDir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + componentName(component) + "/" + kOs;
}

std::string manifestFile(const std::string& cdnDir, EComponent component,
                         const std::string& channel) {
  if (channel == kDefaultChannel) return componentFolder(cdnDir, component) + "/manifest.json";
  return componentFolder(cdnDir, component) + "/" + channel + "/manifest.json";
}

std::string versionFolder(const std::string& cdnDir, EComponent component,
                          const std::string& version) {
  return componentFolder(cdnDir, component) + "/" + version;
}

// Example: AppGame "1.2" gives "app_game-1.2.zip".
std::string fullPackageName(EComponent component, const std::string& version) {
  return std::string(componentName(component)) + "-" + version + ".zip";
}

// Example: Launcher from "1.1" to "1.2" with "rtp" gives "launcher-1.1-to-1.2.rtp".
std::string incrementalName(EComponent component, const std::string& fromVersion,
                            const std::string& version, const char* extension) {
  return std::string(componentName(component)) + "-" + fromVersion + "-to-" + version + "." +
         extension;
}

}  // namespace CdnLayout
}  // namespace ZibRelease
