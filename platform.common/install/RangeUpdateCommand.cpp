/*
 * Runs the repair command. It reads the launcher configuration, refreshes the URL configuration,
 * then for each component not skipped checks the version record against the kept file index and
 * the loaded manifest before handing the deep repair to RangeUpdate::repairComponent, with
 * _reinstallComponent as the full-package fallback. Each component's outcome is printed and folded
 * into one exit status, where a failure outranks an unchecked component.
 */
#include "RangeUpdateCommand.h"

#include <string>

#include "ComponentUpdate.h"
#include "Config.h"
#include "FileIndex.h"
#include "FileItem.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "RangeUpdateRepair.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "UpdateStatus.h"
#include "VersionInfo.h"
#include "VersionRecord.h"

namespace Launcher {

namespace {

constexpr int64_t kUrlConfigTimeLimitSeconds = 5;

// NotInstalled raises neither flag, so a missing component leaves the status at kRepairDone.
enum class _Outcome { NotInstalled, Done, Failed, NotChecked };

_Outcome _repairComponent(std::FILE* out, const CUpdateEnvironment& env, UPDATE u) {
  const char* label = componentLabel(u);
  const std::string recordPath = CVersionInfo::recordFilePath(u);
  CVersionRecord record;
  if (recordPath.empty() || record.loadFile(recordPath) != SUCCESS || record.version.empty()) {
    std::fprintf(out, "%s: not installed\n", label);
    return _Outcome::NotInstalled;
  }
  const char* version = record.version.c_str();
  FileIndex index;
  // An index kept for another version would name the wrong files and hashes, so it counts as no
  // index.
  if (loadKeptIndex(recordPath, index) != SUCCESS || index.version != record.version) {
    std::fprintf(out, "%s %s: no file index kept, cannot repair\n", label, version);
    return _Outcome::NotChecked;
  }
  CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(u);
  (void)loader.start(env);  // wait() tells
  const RESULT_CODE loaded = loader.wait();
  if (loaded != SUCCESS) {
    std::fprintf(out, "%s %s: the manifest cannot be loaded: %s\n", label, version,
                 toString(loaded));
    return _Outcome::Failed;
  }
  const CUpdateINFO& manifest = loader.getManifest();
  // repairComponent returns SUCCESS without checking anything when the versions differ, so this
  // case is reported as NotChecked here rather than as a repair.
  if (manifest.version != record.version) {
    std::fprintf(out, "%s %s: version %s is due, start the launcher to update\n", label, version,
                 manifest.version.c_str());
    return _Outcome::NotChecked;
  }
  // Only the notice callback sets this, and repairComponent calls it only once damaged entries
  // give it a plan. A SUCCESS with no notice therefore means nothing was damaged.
  bool fetched = false;
  const RESULT_CODE r = RangeUpdate::repairComponent(
      env, u, record.version, getUpdatePath(u), manifest, true,
      [out, &fetched](const std::string& line) {
        fetched = true;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
      },
      [&env, u, &manifest] { return _reinstallComponent(env, u, manifest); });
  if (r != SUCCESS) {
    std::fprintf(out, "%s %s: repair failed: %s\n", label, version, toString(r));
    return _Outcome::Failed;
  }
  std::fprintf(out, "%s %s: %s\n", label, version, fetched ? "repaired" : "nothing to repair");
  return _Outcome::Done;
}

}  // namespace

int runRepairCommand(std::FILE* out) {
  if (Config::getInstance().loadFile(PathResolver::DefaultConfigPath()) != SUCCESS) {
    std::fprintf(out, "the launcher configuration cannot be read: nothing repaired\n");
    return kRepairUnusable;
  }
  const CUpdateEnvironment env;
  (void)URLConfig::load();  // the bundled configuration until a fresh one arrives
  const FileItem& item = FileItem::url_config();
  // when no server delivers one, the stored configuration stays in force
  (void)URLConfig::downloadAndLoad(env, item.Remote().c_str(),
                                   item.fullPath(PathResolver::CONFIG_ONLY),
                                   kUrlConfigTimeLimitSeconds);
  bool failed = false;
  bool unchecked = false;
  for (const UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (isSkip(u)) continue;
    const _Outcome outcome = _repairComponent(out, env, u);
    failed = failed || outcome == _Outcome::Failed;
    unchecked = unchecked || outcome == _Outcome::NotChecked;
  }
  // Runs after both components, so each loader's manifest stays alive while its repair and
  // fallback use it.
  CUpdateInfoLoader::clearInstances();
  removeTemporaryFolder();
  std::fflush(out);
  if (failed) return kRepairFailed;
  return unchecked ? kRepairNotChecked : kRepairDone;
}

}  // namespace Launcher
