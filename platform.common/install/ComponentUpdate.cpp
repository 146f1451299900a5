#include "ComponentUpdate.h"

#include <memory>
#include <set>
#include <vector>

#include "FileItem.h"
#include "IndexKeeper.h"
#include "LauncherPackageCheck.h"
#include "LauncherUtil.h"
#include "PatchApply.h"
#include "PathResolver.h"
#include "RangeUpdateRepair.h"
#include "StreamingUnpack.h"
#include "UpdateInfoLoader.h"
#include "UpdateStatus.h"
#include "VersionInfo.h"
#include "ZipStaging.h"
#include "util/AutoBackupPath.h"
#include "util/HeldFiles.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

constexpr const char* kNotExists = "not exists";
constexpr const char* kLauncherUnpackFolder = "replace.launcher.tmp";
constexpr const char* kRelaunchTool = "respawner";
constexpr const char* kLauncherConfigs = "Contents/Resources/configs";

// A backup of entries of `basePath` into the shared backup folder.
class _AutoBackupPath : public _Util::TAutoBackupPath<std::string> {
 public:
  explicit _AutoBackupPath(const std::string& basePath)
      : TAutoBackupPath(basePath, _defBackupPath()) {}
};

// Installs a downloaded full ZIP package: from the staging folder `stream`
// filled while it downloaded when that is complete and agrees with the
// package, else unpacked into a new staging folder now. Either way the install
// folder changes only once the new tree is complete, checked, on disk and
// journalled (ZipStaging.h); `onDownloaded` runs then, right before the move.
RESULT_CODE _installFullPackage(const CUpdateEnvironment& env, CStreamingUnpack* stream,
                                const std::string& localFile, const std::string& destination,
                                const KeptEntries& kept, const OnDownloaded& onDownloaded) {
  env.reportStage(UpdateStage::INSTALLING);
  const auto beforeMove = [&] { onDownloaded(destination); };
  if (stream != nullptr) {
    // a damaged package gets its verdict here: it is never unpacked twice
    bool declined = false;
    RESULT_CODE r = stream->finish(localFile, declined);
    if (r == SUCCESS) {
      r = stream->commit(beforeMove);
      if (r == SUCCESS || r == FAIL_TO_RENAME_FILE) return r;
    } else if (!declined) {
      return r;
    }
    _Util::Logger::debug("streaming install of %s not used (%s)", localFile.c_str(), toString(r));
  }
  _Util::Logger::debug("unpack %s into the staging folder of %s", localFile.c_str(),
                       destination.c_str());
  return applyFullZipStaged(env, localFile, destination, kept, beforeMove);
}

// One download and application. `applied` tells whether the download
// succeeded: a failure after it is the package's (or the disk's), not the
// network's.
RESULT_CODE _attempt(const CUpdateEnvironment& env, const CUpdateINFO::Item& item,
                     const std::string& localFile, const std::string& destination,
                     const KeptEntries& kept, const OnDownloaded& onDownloaded, bool resume,
                     bool& applied) {
  applied = false;
  env.reportStage(UpdateStage::DOWNLOADING, item.size);
  // a full package is unpacked into the staging folder while it downloads
  std::unique_ptr<CStreamingUnpack> stream;
  if (onDownloaded && item.type == FileType::ZIP) {
    (void)recoverStagedPackage(destination);  // what cannot be recovered is dropped
    stream = std::make_unique<CStreamingUnpack>(env, localFile + CUpdateINFO::Item::kPartSuffix,
                                                destination, kept, item.size);
  }
  RESULT_CODE r = item.download(env, localFile, resume, stream.get());
  if (r != SUCCESS) return r;
  applied = true;
  if (onDownloaded && item.type == FileType::ZIP) {
    // the old tree stays until the new one is in place: the package needs room
    // beside it, but what was already unpacked into the staging folder does not
    const uint64_t staged = stream ? stream->settle(localFile) : 0;
    r = PatchApply::verifyPackage(env, localFile, destination, kept, staged);
    if (r != SUCCESS) return r;
    // the staged tree is on disk before the journal, the moves once they are done
    return _installFullPackage(env, stream.get(), localFile, destination, kept, onDownloaded);
  }
  if (onDownloaded) onDownloaded(destination);
  _Util::Logger::debug("_applyPatch %s : %s -> %s", FileType::toString(item.type),
                       localFile.c_str(), destination.c_str());
  (void)_Util::forceDirectory(destination);  // the first write reports
  env.reportStage(item.type == FileType::RTP ? UpdateStage::PATCHING : UpdateStage::INSTALLING);
  switch (item.type) {
    case FileType::ZIP:
      // an incremental package lands all or nothing
      return applyZipStaged(env, localFile, destination, kept);
    case FileType::RTP:
      return PatchApply::applyRTP(env, localFile, destination, kept);
    default:
      return NOT_IMPLEMENT;
  }
}

// Empties `folder` but for the entries named in `spared`.
void _cleanDirectoryExcept(const std::string& folder, const std::set<std::string>& spared) {
  std::vector<std::string> names;
  if (_Util::listNames(folder, names) != 0) return;
  for (const std::string& name : names) {
    if (spared.count(name) != 0) continue;
    const std::string path = folder + name;
    if (!_Util::removeFile(path)) (void)_Util::removeDirectory(path);  // a leftover is harmless
  }
}

// The on-downloaded callback of a full update: empties the install directory,
// keeping the game's own data folders, once the new tree is staged and
// journalled beside it (a process killed meanwhile has the move completed at
// the next start, the kept entries put back from the backup folder).
OnDownloaded _installDirectoryCleaner(UPDATE u) {
  return [u](const std::string& destination) {
    if (u == UPDATE::LAUNCHER) return;
    _Util::Logger::debug("clean dest %s", destination.c_str());
    const KeptEntries& keptList = keptEntriesOf(u);
    const std::set<std::string> keep(keptList.begin(), keptList.end());
    _AutoBackupPath kept(destination);
    kept.backup(keep);
    // a kept entry that could not be moved aside stays where it is: the
    // player's data is never part of what gets emptied
    std::set<std::string> stillHere;
    for (const std::string& name : keep)
      if (_Util::exists(destination + name)) stillHere.insert(name);
    if (stillHere.empty())
      (void)_Util::cleanDirectory(destination);  // a leftover is harmless
    else
      _cleanDirectoryExcept(destination, stillHere);
  };
}

RESULT_CODE _runLauncherPackageUpdate(const CUpdateEnvironment& env,
                                      const CUpdateINFO::Item& full) {
  const std::string unpackFolder = PathResolver::QVTmpPath(kLauncherUnpackFolder, true);
  const std::string bundle = getUpdatePath(UPDATE::LAUNCHER);

  // the unpack folder holds no player entries: the package's own configs
  // folder is replaced by the player's when the bundle is swapped
  RESULT_CODE r = _runUpdateWithItem(env, &full, unpackFolder, KeptEntries(),
                                     _installDirectoryCleaner(UPDATE::LAUNCHER));
  // a launcher that cannot start never takes the place of one that can
  if (r == SUCCESS) r = checkLauncherPackage(unpackFolder);
  if (r == SUCCESS) {
    _AutoBackupPath kept(bundle);
    const std::string tool = PathResolver::toLauncherResourceFile(kRelaunchTool);
    const bool keepTool =
        !_Util::exists(PathResolver::LauncherResourcePath(unpackFolder.c_str(), kRelaunchTool));
    // an entry that could not be moved aside would go with the old Contents
    if ((keepTool && !kept.backupAll({tool})) || !kept.backupAll({kLauncherConfigs})) {
      r = FAIL_TO_REPLACE_FILE;
    } else if (_Util::replaceFile(PathResolver::concatPath(unpackFolder.c_str(), "Contents"),
                                  PathResolver::concatPath(bundle.c_str(), "Contents"))) {
      // the new launcher starts from the URL configuration it ships; a stored
      // copy that stays is replaced when the configuration is next downloaded
      (void)_Util::removeFile(FileItem::url_config().fullPath(PathResolver::CONFIG_ONLY));
    } else {
      r = FAIL_TO_REPLACE_FILE;
    }
    // an entry still held aside (back at the next start) is no finished update
    if (!kept.rollBack() && r == SUCCESS) r = FAIL_TO_REPLACE_FILE;
  }
  (void)_Util::removeDirectory(unpackFolder);  // a leftover is harmless
  return r;
}

}  // namespace

std::string _defBackupPath() {
  const std::string path = PathResolver::QVTmpPath("backup", true);
  (void)_Util::forceDirectory(path);  // the first write reports
  return path;
}

void restoreInterruptedUpdate() {
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    (void)recoverStagedPackage(getUpdatePath(u));  // what cannot be recovered is dropped
  const std::string backup = PathResolver::QVTmpPath("backup", true);
  if (!_Util::existsDirectory(backup)) return;
  const int restored = _Util::restoreInterruptedBackups(backup);
  if (restored > 0) _Util::Logger::debug("restored %d entries of an interrupted update", restored);
}

void removeTemporaryFolder() {
  const std::string tmp = PathResolver::QVTmpPath();
  const std::string backup = PathResolver::QVTmpPath("backup", true);
  if (!_Util::backupHoldsEntries(backup)) {
    (void)_Util::removeDirectory(tmp);  // a leftover is harmless
    return;
  }
  // kept entries that could not be put back must survive: clear the rest only
  _Util::Logger::debug("keep %s: the backup folder still holds entries", tmp.c_str());
  std::vector<std::string> names;
  if (_Util::listNames(tmp, names) != 0) return;
  for (const std::string& name : names) {
    if (name == "backup") continue;
    const std::string path = tmp + name;
    if (!_Util::removeFile(path)) (void)_Util::removeDirectory(path);  // a leftover is harmless
  }
}

RESULT_CODE _runUpdateWithItem(const CUpdateEnvironment& env, const CUpdateINFO::Item* item,
                               const std::string& destination, const KeptEntries& kept,
                               const OnDownloaded& onDownloaded) {
  bool applied = false;
  return _runItem(env, item, destination, kept, onDownloaded, applied);
}

RESULT_CODE _runItem(const CUpdateEnvironment& env, const CUpdateINFO::Item* item,
                     const std::string& destination, const KeptEntries& kept,
                     const OnDownloaded& onDownloaded, bool& applied) {
  applied = false;
  if (item == nullptr) return INVALID_ITEM;
  // an earlier package's blocks count as free space again before this one
  _Util::releaseHeldFiles();
  const std::string tmp = PathResolver::QVTmpPath();
  RESULT_CODE r = checkDiskFreeSpace(env, tmp.c_str(), item->size * 2);
  if (r != SUCCESS) return r;

  const std::string localFile =
      PathResolver::QVTmpPath(_Util::getFileName(item->file).c_str(), false);
  r = _attempt(env, *item, localFile, destination, kept, onDownloaded, true, applied);
  if (r != SUCCESS && r != USERCANCELED && r != NOT_ENOUGH_DISK_FREE_SPACE && onDownloaded) {
    // a transfer that broke left its bytes in the partial file: continue them;
    // a complete download that could not be applied is fetched from byte 0
    const bool transferBroke = _Util::existsFile(localFile + CUpdateINFO::Item::kPartSuffix);
    r = _attempt(env, *item, localFile, destination, kept, onDownloaded, transferBroke, applied);
  }

  // a leftover is harmless; an installed package's blocks are freed after
  // the result is handed over (the game starts meanwhile)
  if (r == SUCCESS)
    (void)_Util::removeFileFreeingLater(localFile);
  else if (r != USERCANCELED && r != NOT_ENOUGH_DISK_FREE_SPACE)
    (void)_Util::removeFile(localFile);
  return r;
}

RESULT_CODE _runFullPackage(const CUpdateEnvironment& env, UPDATE u, const CUpdateINFO& manifest) {
  const CUpdateINFO::Item& full = manifest.getFullVersion();
  // no full package: fail before any download, never empty the install directory
  if (full.file.empty()) return INVALID_ITEM;
  if (u == UPDATE::LAUNCHER) return _runLauncherPackageUpdate(env, full);
  // a volume too small for the unpacked package is found before the download
  const RESULT_CODE room = RangeUpdate::checkRoomForPackage(env, manifest, getUpdatePath(u));
  if (room != SUCCESS) return room;
  return _runUpdateWithItem(env, &full, getUpdatePath(u), keptEntriesOf(u),
                            _installDirectoryCleaner(u));
}

namespace {

// Records that `manifest`'s version of `u` is installed, and keeps its index.
void _recordInstalled(const CUpdateEnvironment& env, UPDATE u, const CUpdateINFO& manifest) {
  env.markUpdated(u);
  if (u == UPDATE::LAUNCHER) return;
  CVersionInfo& record = CVersionInfo::getInstance(u);
  record.update(manifest, getUpdatePath(u).c_str());
  // unsaved: the next start updates again
  if (record.save()) keepFileIndex(env, manifest, record.filePath);
}

}  // namespace

RESULT_CODE _reinstallComponent(const CUpdateEnvironment& env, UPDATE u,
                                const CUpdateINFO& manifest) {
  const RESULT_CODE r = _runFullPackage(env, u, manifest);
  if (r == SUCCESS) _recordInstalled(env, u, manifest);
  return r;
}

RESULT_CODE _runUpdate(const CUpdateEnvironment& env, UPDATE u) {
  if (isSkip(u)) return SUCCESS;
  CVersionInfo& record = CVersionInfo::getInstance(u);
  CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(u);
  RESULT_CODE r = loader.wait();
  if (r != SUCCESS) return r;
  const CUpdateINFO& manifest = loader.getManifest();

  const std::string installDir = getUpdatePath(u);
  (void)_Util::forceDirectory(installDir);  // the first write reports
  if (_Util::existsDirectory(installDir) && _Util::is_empty(installDir))
    record.version = kNotExists;

  const auto fullPackage = [&env, u, &manifest] { return _runFullPackage(env, u, manifest); };
  if (record.version == manifest.version) {
    _Util::Logger::debug("Update(%s) Not need update : current version(%s)", toString(u),
                         record.version.c_str());
    // a file missing or cut short is repaired before the game starts
    return RangeUpdate::repairComponent(env, u, record.version, installDir, manifest, false,
                                        nullptr,
                                        [&] { return _reinstallComponent(env, u, manifest); });
  }
  _Util::Logger::debug("Update(%s) try to update to %s from %s", toString(u),
                       manifest.version.c_str(), record.version.c_str());
  env.reportTarget(u, manifest.version, manifest.getNotes());

  if (env.needsPrivilege(u)) return NEED_RERUN;

  bool applied = false;
  const CUpdateINFO::Item* incremental = manifest.getItem(record.version);
  // no item from the installed version: the changed entries of the full
  // package, when both versions have an index
  r = incremental == nullptr && u != UPDATE::LAUNCHER
          ? RangeUpdate::updateByRanges(env, u, record.version, installDir, manifest, fullPackage)
          : NOT_IMPLEMENT;
  if (r == NOT_IMPLEMENT)
    r = _runItem(env, incremental, installDir, keptEntriesOf(u), OnDownloaded(), applied);
  // a ZIP item that was refused or failed to apply is replaced by the full package
  const bool zipRefused = applied && incremental != nullptr && incremental->type == FileType::ZIP &&
                          r != SUCCESS && r != USERCANCELED && r != NOT_ENOUGH_DISK_FREE_SPACE;
  if (r == INVALID_ITEM || r == FAIL_TO_APPLY_RTP || zipRefused) {
    _Util::Logger::debug("Update(%s) try to full update", toString(u));
    // no full package: a refused ZIP item keeps its own code, which says what
    // was wrong with it
    if (!(zipRefused && manifest.getFullVersion().file.empty()))
      r = _runFullPackage(env, u, manifest);
  }

  if (r == SUCCESS) _recordInstalled(env, u, manifest);
  return r;
}

}  // namespace Launcher
