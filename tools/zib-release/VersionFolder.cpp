/*
 * Reads a published version folder back into a manifest and unpacks its full package.
 * manifestOfVersionFolder first checks that the folder and its full package exist. It then records
 * the full package and the optional file index, and scans the folder listing with _fromVersion for
 * incremental items into `version`. _entry turns each item into a manifest item with its size, and
 * its SHA-256 when asked. The items are sorted oldest source first with compareVersions, while
 * unpackPublished hands the same full package path to unzip.
 */
#include "VersionFolder.h"

#include <algorithm>
#include <vector>

#include "FileErrors.h"
#include "IndexWriter.h"
#include "ManifestSigning.h"
#include "ProgramRunner.h"
#include "VersionOrder.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

bool _endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The version an incremental file name upgrades from; empty when `name` is
// not an item to `version`.
std::string _fromVersion(EComponent component, const std::string& version, const std::string& name,
                         std::string* type) {
  // A name counts only when it is head, a non-empty source version, then tail: with a component
  // named "c" and version 1.2, "c-1.0-to-1.2.rtp" yields "1.0" and type rtp. The strict size test
  // below keeps the source part from being empty.
  const std::string head = std::string(CdnLayout::componentName(component)) + "-";
  for (const char* extension : {"rtp", "zip"}) {
    const std::string tail = std::string("-to-") + version + "." + extension;
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        !_endsWith(name, tail))
      continue;
    const std::string from = name.substr(head.size(), name.size() - head.size() - tail.size());
    // Rebuilding the name from the cut-out version and requiring the very same string rejects
    // names that only look alike, such as a source part that is not a valid version.
    if (!CdnLayout::isValidVersion(from) ||
        name != CdnLayout::incrementalName(component, from, version, extension))
      continue;
    *type = extension;
    return from;
  }
  return std::string();
}

bool _entry(const std::string& folder, const std::string& name, const char* type, bool withHashes,
            SManifestItem* item, std::string* error) {
  item->file = name;
  item->type = type;
  if (!fileOk(_Util::fileSizeOf(folder + "/" + name, item->size), "cannot read",
              folder + "/" + name, error))
    return false;
  // Without `withHashes` only the size is taken, so the file's bytes are not read.
  return !withHashes || sha256OfFile(folder + "/" + name, &item->sha256, error);
}

}  // namespace

bool manifestOfVersionFolder(const std::string& cdnDir, EComponent component,
                             const std::string& version, bool withHashes, SManifest* out,
                             std::string* error) {
  const std::string folder = CdnLayout::versionFolder(cdnDir, component, version);
  const std::string full = CdnLayout::fullPackageName(component, version);
  if (!_Util::existsDirectory(folder) || !_Util::existsEntry(folder + "/" + full)) {
    *error = std::string(CdnLayout::componentName(component)) + " " + version +
             " is not published in '" + cdnDir + "' (no " + folder + "/" + full + ")";
    return false;
  }
  SManifest m;
  m.name = CdnLayout::componentName(component);
  m.version = version;
  m.path = CdnLayout::kItemPath;
  if (!_entry(folder, full, "zip", withHashes, &m.full, error)) return false;
  // a folder published before the file index has none: its manifest names none
  const std::string index = indexNameOf(full);
  // The index entry is given an empty type.
  if (_Util::existsEntry(folder + "/" + index) && !_entry(folder, index, "", withHashes, &m.index, error))
    return false;
  std::vector<std::string> names;
  if (!fileOk(_Util::listNames(folder, names), "cannot read folder", folder, error)) return false;
  for (const std::string& name : names) {
    std::string type;
    const std::string from = _fromVersion(component, version, name, &type);
    // Skips names that are not items into `version`, and items whose source is not older than it.
    if (from.empty() || compareVersions(from, version) >= 0) continue;
    SManifestItem item;
    // `type` is a local string, so the matching literal is passed, since _entry takes a C string.
    if (!_entry(folder, name, type == "rtp" ? "rtp" : "zip", withHashes, &item, error))
      return false;
    m.from.emplace_back(from, item);
  }
  // stable_sort keeps listing order between a .rtp and a .zip item from the same source version,
  // which compare equal.
  std::stable_sort(m.from.begin(), m.from.end(), [](const auto& a, const auto& b) {
    return compareVersions(a.first, b.first) < 0;
  });
  *out = m;
  return true;
}

bool unpackPublished(const std::string& cdnDir, EComponent component, const std::string& version,
                     const std::string& into, std::string* error) {
  const std::string zip = CdnLayout::versionFolder(cdnDir, component, version) + "/" +
                          CdnLayout::fullPackageName(component, version);
  if (!fileOk(_Util::makeDirectories(into), "cannot create folder", into, error)) return false;
  // -q silences unzip, -o overwrites files already in `into` without asking, and -d names the
  // destination. On failure runProgram's message is kept, prefixed with the package path.
  if (runProgram({"unzip", "-q", "-o", zip, "-d", into}, error)) return true;
  *error = "cannot unpack the published " + version + " ('" + zip + "'): " + *error;
  return false;
}

}  // namespace ZibRelease
