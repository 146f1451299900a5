/*
 * Scans a patch's entry list, read with the patch library's own stream and index reader, for the
 * first entry that reaches a kept entry. Each entry is first matched by name through
 * keptEntryNamedBy; only an entry that is not a folder before and after is also checked for kept
 * entries beneath it. Reading stops at the first failing code, and nothing on disk changes.
 */
#include "PatchApply.RTPKept.h"

#include "PatchFormat.h"
#include "PatchStream.h"

namespace Launcher {
namespace PatchApply {

namespace {

// Whether the folder `path` holds `keptEntry` somewhere beneath it.
bool _holds(const std::string& path, const std::string& keptEntry) {
  // Example: path "data" holds "data/save.ini" because the byte after the prefix is '/', but not
  // "database/x". The size test rules out "data" and "data/".
  return keptEntry.size() > path.size() + 1 && keptEntry.compare(0, path.size(), path) == 0 &&
         keptEntry[path.size()] == '/';
}

// The kept entry `entry` touches, or an empty text.
std::string _keptEntryTouchedBy(const ExpApply::SEntry& entry, const KeptEntries& kept) {
  std::string named = keptEntryNamedBy(entry.path, kept);
  if (!named.empty()) return named;
  const bool staysAFolder =
      entry.newKind == ExpApply::EKind::Dir &&
      (entry.oldKind == ExpApply::EKind::Dir || entry.oldKind == ExpApply::EKind::None);
  // A folder that stays a folder, or is newly made, leaves what lies beneath it in place.
  if (staysAFolder) return std::string();
  for (const std::string& keptEntry : kept)
    if (_holds(entry.path, keptEntry)) return keptEntry;
  return std::string();
}

}  // namespace

_RTPKeptCheck _findKeptEntryTouchedBy(const std::string& patch, const KeptEntries& kept) {
  _RTPKeptCheck check;
  ExpApply::CPatchStream stream;
  check.readCode = stream.open({patch});
  if (check.readCode != 0) return check;
  ExpApply::SPatchIndex index;
  check.readCode = ExpApply::readPatchIndex(stream, &index);
  if (check.readCode != 0) return check;
  for (const ExpApply::SEntry& entry : index.entries) {
    check.keptEntry = _keptEntryTouchedBy(entry, kept);
    if (!check.keptEntry.empty()) {
      check.patchEntry = entry.path;
      break;
    }
  }
  return check;
}

}  // namespace PatchApply
}  // namespace Launcher
