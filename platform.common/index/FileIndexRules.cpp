// The launcher's reading of a file index: the format's rules, then the
// unpacker's rules for the install folder (zibcore).
#include <unordered_set>

#include "FileIndex.h"
#include "KeptEntries.h"
#include "UnzipChecks.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"

namespace Launcher {

namespace {

bool _componentNamed(const std::string& name, UPDATE& component) {
  for (const UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (name == toString(u)) {
      component = u;
      return true;
    }
  }
  return false;
}

// The entry lands where the unpacker would put it and takes no kept entry;
// `place` is that place ('/'-joined components, "." dropped).
bool _isSafeEntry(const IndexedFile& file, const KeptEntries& kept, std::string& place) {
  PatchApply::UnzipEntry entry;
  PatchApply::UnzipRefusal refusal;
  const bool folder = file.kind == IndexedFile::Kind::Directory;
  const bool link = file.kind == IndexedFile::Kind::Link;
  if (describeEntryName(file.path, folder, link, kept, entry, refusal) != SUCCESS) return false;
  if (entry.directory != folder) return false;  // "a/" typed as a file
  place = entry.folderKey;
  if (!entry.leaf.empty()) place += (place.empty() ? "" : "/") + entry.leaf;
  if (link && !_Util::isContainedLinkTarget(file.linkTarget, entry.folders.size())) return false;
  return true;
}

}  // namespace

RESULT_CODE parseFileIndex(const std::string& text, FileIndex& out) {
  const RESULT_CODE fields = readFileIndexFields(text, out);
  if (fields != SUCCESS) {
    _Util::Logger::debug("file index: refused (%s)", toString(fields));
    return fields;
  }
  UPDATE component = UPDATE::NONE;
  if (!_componentNamed(out.component, component)) {
    _Util::Logger::debug("file index: refused, unknown component %s", out.component.c_str());
    return INVALID_FORMAT;
  }
  const KeptEntries& kept = keptEntriesOf(component);
  std::unordered_set<std::string> places;
  places.reserve(out.files.size());
  for (const IndexedFile& file : out.files) {
    std::string place;
    if (!_isSafeEntry(file, kept, place) || !places.insert(place).second) {
      _Util::Logger::debug("file index: refused entry %s", file.path.c_str());
      return INVALID_FORMAT;
    }
  }
  return SUCCESS;
}

}  // namespace Launcher
