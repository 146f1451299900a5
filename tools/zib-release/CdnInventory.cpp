/*
 * Reads what a CDN folder serves for one component. readChannels collects the default channel's
 * manifest and every valid channel subfolder holding a manifest.json, and parses each through
 * _readManifest, which records a problem on the entry instead of failing the call. _itemFolder
 * turns the manifest's "path" placeholders into a folder relative to the CDN folder, and that
 * folder is prefixed to every item's file. listVersionFolders and highestSerial build on the same
 * folder listing and on readChannels.
 */
#include "CdnInventory.h"

#include <algorithm>

#include "FileErrors.h"
#include "VersionOrder.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"

namespace ZibRelease {
namespace {

// 64 << 20 is 67,108,864 bytes, the most a manifest read will accept.
constexpr size_t kMaxManifest = 64 << 20;

void _replace(std::string& text, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a `to` that contains `from` is not expanded
  // again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The folder of the items relative to the CDN folder ("" for its root), as a
// launcher resolves the manifest's "path"; false for one this tool cannot
// follow (launcher placeholders, a way out of the CDN folder).
bool _itemFolder(EComponent component, const std::string& channel, const std::string& version,
                 std::string path, std::string* folder) {
  // Example: AppGame on channel "beta" gives "app_game/linux/beta". It has no leading slash, so
  // the result stays relative to the CDN folder.
  std::string current = std::string(CdnLayout::componentName(component)) + "/" + CdnLayout::kOs;
  if (channel != CdnLayout::kDefaultChannel) current += "/" + channel;
  _replace(path, "{{currentPath}}", current);
  _replace(path, "{{version}}", version);
  _replace(path, "{{os}}", CdnLayout::kOs);
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Worked cases: live "{{currentPath}}/{{version}}" with version "1.2" becomes
  // "app_game/linux/1.2". A channel's "/app_game/linux/{{version}}" loses its leading slash and
  // becomes the same folder. A "{{" still present here is a placeholder this code does not fill
  // in.
  if (path.find("{{") != std::string::npos || path.find("..") != std::string::npos) return false;
  *folder = path.empty() ? path : path + "/";
  return true;
}

// Entries that are not objects are skipped. A missing "file" leaves only the folder, and a missing
// "size" gives 0.
bool _item(const _Util::JsonValue& value, const std::string& folder, const std::string& from,
           SServedItem* out) {
  if (!value.IsObject()) return false;
  out->fromVersion = from;
  out->file = folder + _Util::getMemberString(value, "file", "");
  out->size = _Util::getMemberInteger(value, "size", 0);
  return true;
}

// Stops at the first problem and leaves the remaining members at their defaults (empty, serial
// -1). Version and the fields after it are set only once the path resolves.
void _readManifest(const std::string& cdnDir, EComponent component, SChannelManifest* m) {
  std::string text, error;
  if (!fileOk(_Util::readFileWithLimit(m->path, kMaxManifest, text), "cannot read", m->path,
              &error)) {
    m->problem = error;
    return;
  }
  _Util::JsonDocument document;
  const _Util::JsonValue* update = nullptr;
  // `update` is assigned inside the condition, so the later checks rely on the short-circuit
  // order.
  if (!_Util::parse(document, text) || !document.IsObject() ||
      (update = _Util::getMemberPtr(&document, "update")) == nullptr || !update->IsObject()) {
    m->problem = "not a manifest (no \"update\" object)";
    return;
  }
  const std::string version = _Util::getMemberString(update, "version", "");
  std::string folder;
  if (!_itemFolder(component, m->channel, version, _Util::getMemberString(update, "path", ""),
                   &folder)) {
    m->problem = "its \"path\" cannot be followed to a folder of '" + cdnDir + "'";
    return;
  }
  m->version = version;
  const _Util::JsonValue* serial = _Util::getMemberPtr(update, "serial");
  // Only a non-negative 64-bit integer counts. Anything else keeps -1, meaning unsigned.
  if (serial != nullptr && serial->IsInt64() && serial->GetInt64() >= 0)
    m->serial = serial->GetInt64();
  m->expires = _Util::getMemberString(update, "expires", "");
  m->notes = _Util::getMemberString(update, "notes", "");
  // One item is reused for every entry. _item overwrites all three fields before each push.
  SServedItem item;
  if (const _Util::JsonValue* full = _Util::getMemberPtr(update, "full"))
    if (_item(*full, folder, "", &item)) m->items.push_back(item);
  const _Util::JsonValue* from = _Util::getMemberPtr(update, "from");
  // A missing or non-object "from" leaves only the full package.
  if (from == nullptr || !from->IsObject()) return;
  for (auto it = from->MemberBegin(); it != from->MemberEnd(); ++it)
    if (_item(it->value, folder, it->name.GetString(), &item)) m->items.push_back(item);
}

}  // namespace

bool isChannelFolder(const std::string& cdnDir, EComponent component, const std::string& name) {
  return _Util::existsEntry(CdnLayout::componentFolder(cdnDir, component) + "/" + name +
                            "/manifest.json");
}

bool readChannels(const std::string& cdnDir, EComponent component,
                  std::vector<SChannelManifest>* channels, std::string* error) {
  // The list is cleared first, so a missing component folder yields true with no channels.
  channels->clear();
  const std::string folder = CdnLayout::componentFolder(cdnDir, component);
  if (!_Util::existsDirectory(folder)) return true;
  std::vector<std::string> names;
  if (!fileOk(_Util::listNames(folder, names), "cannot read folder", folder, error)) return false;
  std::vector<std::string> found;
  // The default channel, when its manifest exists, is always the first entry.
  if (_Util::existsEntry(CdnLayout::manifestFile(cdnDir, component))) found.push_back("live");
  // Subfolders follow listNames' order. A subfolder named like the default channel is skipped
  // because the default channel's manifest lives in the component folder itself.
  for (const std::string& n : names)
    if (n != CdnLayout::kDefaultChannel && CdnLayout::isValidChannel(n) &&
        isChannelFolder(cdnDir, component, n))
      found.push_back(n);
  // Every found channel gets an entry, including one whose manifest could not be read (its problem
  // is set).
  for (const std::string& channel : found) {
    SChannelManifest m;
    m.channel = channel;
    m.path = CdnLayout::manifestFile(cdnDir, component, channel);
    _readManifest(cdnDir, component, &m);
    channels->push_back(m);
  }
  return true;
}

bool listVersionFolders(const std::string& cdnDir, EComponent component,
                        std::vector<std::string>* versions, std::string* error) {
  versions->clear();
  const std::string folder = CdnLayout::componentFolder(cdnDir, component);
  if (!_Util::existsDirectory(folder)) return true;
  std::vector<std::string> names;
  if (!fileOk(_Util::listNames(folder, names), "cannot read folder", folder, error)) return false;
  // isValidVersion rejects a leading '.', so hidden scratch folders never appear. The manifest
  // check separates names such as "beta" that are valid both as a version and as a channel.
  for (const std::string& n : names)
    if (CdnLayout::isValidVersion(n) && _Util::existsDirectory(folder + "/" + n) &&
        !isChannelFolder(cdnDir, component, n))
      versions->push_back(n);
  // stable_sort keeps the listing order for versions that compareVersions ranks equal.
  std::stable_sort(
      versions->begin(), versions->end(),
      [](const std::string& a, const std::string& b) { return compareVersions(a, b) < 0; });
  return true;
}

// Example: live serial 5 and beta serial 7 give 7. Unsigned manifests contribute -1.
bool highestSerial(const std::string& cdnDir, EComponent component, int64_t* serial,
                   std::string* error) {
  *serial = -1;
  std::vector<SChannelManifest> channels;
  if (!readChannels(cdnDir, component, &channels, error)) return false;
  for (const SChannelManifest& m : channels) {
    // One unreadable manifest could hide a higher serial, so the whole call fails instead of
    // guessing.
    if (!m.problem.empty()) {
      *error = "'" + m.path + "': " + m.problem + " (cannot tell its serial)";
      return false;
    }
    *serial = std::max(*serial, m.serial);
  }
  return true;
}

}  // namespace ZibRelease
