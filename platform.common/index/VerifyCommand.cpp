/*
 * Runs the verify command. It reads the launcher configuration, then takes the app loader and the
 * game in turn, skipping any that isSkip names. For each one it loads the version record and the
 * kept index of that same version, and adds the launcher's own record and index files to the kept
 * entries. It then runs verifyInstall and prints the counts and paths. The per-component outcomes
 * are folded into one exit status, where damage outranks a missing index.
 */
#include "VerifyCommand.h"

#include <string>

#include "CompactIndex.h"
#include "Config.h"
#include "FileIndex.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "UpdateStatus.h"
#include "Verify.h"
#include "VersionInfo.h"
#include "VersionRecord.h"

namespace Launcher {

namespace {

// NotInstalled sets no flag. So a run in which every component is uninstalled or skipped ends as
// kVerifyNotChecked.
enum class _Outcome { NotInstalled, Matches, Damaged, NoIndex };

// `path` relative to the folder `base` (which ends with a slash), or empty
// when it lies elsewhere.
std::string _beneath(const std::string& path, const std::string& base) {
  // The path must be strictly longer than the base. For example, base "/g/" and path "/g/rec.json"
  // give "rec.json", while a path equal to the base gives empty, so the folder itself never
  // becomes a kept entry.
  if (base.empty() || path.size() <= base.size() || path.compare(0, base.size(), base) != 0)
    return std::string();
  return path.substr(base.size());
}

void _printPaths(std::FILE* out, const char* what, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) std::fprintf(out, "  %s: %s\n", what, path.c_str());
}

_Outcome _verifyComponent(std::FILE* out, UPDATE u) {
  const char* label = componentLabel(u);
  const std::string recordPath = CVersionInfo::recordFilePath(u);
  CVersionRecord record;
  if (recordPath.empty() || record.loadFile(recordPath) != SUCCESS || record.version.empty()) {
    std::fprintf(out, "%s: not installed\n", label);
    return _Outcome::NotInstalled;
  }
  FileIndex index;
  // An index of a version other than the record's would flag correct files as changed, so a
  // version mismatch counts as no index at all.
  if (loadKeptIndex(recordPath, index) != SUCCESS || index.version != record.version) {
    std::fprintf(out, "%s %s: no file index kept, cannot verify\n", label, record.version.c_str());
    return _Outcome::NoIndex;
  }
  const std::string installDir = getUpdatePath(u);
  // the launcher's own files in the install folder are no package files
  KeptEntries kept = keptEntriesOf(u);
  // The record and both index forms may lie inside the install folder, and unless they are listed
  // as kept they would be reported as unexpected. Any of them outside the folder gives an empty
  // relative path and is skipped.
  for (const std::string& own :
       {recordPath, keptIndexPath(recordPath), compactIndexPath(recordPath)}) {
    const std::string relative = _beneath(own, installDir);
    if (!relative.empty()) kept.push_back(relative);
  }
  const InstallDamage damage = verifyInstall(index, installDir, kept);
  std::fprintf(out, "%s %s: %zu missing, %zu changed, %zu unexpected\n", label,
               record.version.c_str(), damage.missing.size(), damage.changed.size(),
               damage.unexpected.size());
  _printPaths(out, "missing", damage.missing);
  _printPaths(out, "changed", damage.changed);
  _printPaths(out, "unexpected", damage.unexpected);
  return damage.clean() ? _Outcome::Matches : _Outcome::Damaged;
}

}  // namespace

int runVerifyCommand(std::FILE* out) {
  if (Config::getInstance().loadFile(PathResolver::DefaultConfigPath()) != SUCCESS) {
    std::fprintf(out, "the launcher configuration cannot be read: nothing verified\n");
    return kVerifyUnusable;
  }
  bool damaged = false;
  bool unchecked = false;
  bool checked = false;
  for (const UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (isSkip(u)) continue;
    switch (_verifyComponent(out, u)) {
      case _Outcome::Damaged:
        damaged = true;
        checked = true;
        break;
      case _Outcome::NoIndex:
        unchecked = true;
        break;
      case _Outcome::Matches:
        checked = true;
        break;
      default:
        break;
    }
  }
  std::fflush(out);
  if (damaged) return kVerifyDamaged;
  // For example, loader Matches and game NoIndex give kVerifyNotChecked (3). Both skipped leaves
  // checked false, which also gives 3.
  return unchecked || !checked ? kVerifyNotChecked : kVerifyAllMatch;
}

}  // namespace Launcher
