#include "RangeUpdateRepair.h"

#include <algorithm>
#include <set>
#include <vector>

#include "ComponentUpdate.h"
#include "FileIndex.h"
#include "IndexKeeper.h"
#include "KeptEntries.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "RangeUpdate.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "UpdateStatus.h"
#include "Verify.h"
#include "VersionInfo.h"
#include "VersionRecord.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {
namespace RangeUpdate {

namespace {

using _Util::Logger;

// The version `u`'s record names; empty when there is none.
std::string _recordedVersion(UPDATE u) {
  const std::string recordPath = CVersionInfo::recordFilePath(u);
  CVersionRecord record;
  if (recordPath.empty() || record.loadFile(recordPath) != SUCCESS) return {};
  return record.version;
}

// The kept index of `u`, when it describes `version`.
bool _keptIndex(UPDATE u, const std::string& version, FileIndex& index) {
  const std::string recordPath = CVersionInfo::recordFilePath(u);
  return !recordPath.empty() && loadKeptIndex(recordPath, index) == SUCCESS &&
         index.version == version;
}

// The quick check of `u`'s kept index of `version` in `installDir`: false when
// no kept index describes that version, else true with the damaged entries.
// Stat'ed straight from the compact form when it is sound (no FileIndex
// built), else from the kept index.
bool _quickCheck(UPDATE u, const std::string& version, const std::string& installDir,
                 std::vector<std::string>& damaged) {
  damaged.clear();
  const std::string recordPath = CVersionInfo::recordFilePath(u);
  if (recordPath.empty()) return false;
  std::string keptVersion;
  if (quickCheckKept(recordPath, installDir, keptVersion, damaged)) {
    if (keptVersion == version) return true;
    damaged.clear();
    return false;
  }
  FileIndex index;
  if (!_keptIndex(u, version, index)) return false;
  damaged = quickCheck(index, installDir);
  return true;
}

// Whether the manifest's full package is the one `index` describes.
bool _packageOf(const CUpdateINFO& manifest, const FileIndex& index) {
  const CUpdateINFO::Item& full = manifest.getFullVersion();
  return !full.file.empty() && _Util::getFileName(full.file) == index.packageFile &&
         (full.size == 0 || full.size == index.packageSize);
}

// Failures after which the full package is the way left.
bool _takesFullPackage(RESULT_CODE r) {
  return r == FAIL_TO_RESUME_DOWNLOAD || r == MISMATCH_FILE_SIZE || r == FAIL_TO_READ_ZIP_ITEM ||
         r == FAIL_TO_OPEN_ZIP_ITEM || r == FAIL_TO_DOWNLOAD;
}

RESULT_CODE _apply(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                   const FileIndex& index, const Plan& plan, const std::string& installDir) {
  Source source;
  source.urls = &URLConfig::CDN();
  source.path = manifest.getFullVersion().file;
  const std::string workFile =
      PathResolver::QVTmpPath((index.packageFile + ".ranges").c_str(), false);
  return applyPlan(env, source, index, plan, installDir, workFile);
}

RESULT_CODE _fallBack(const FullPackage& fullPackage, RESULT_CODE r) {
  if (!fullPackage) return r;
  Logger::debug("range install failed (%s): the full package instead", toString(r));
  return fullPackage();
}

// A package without an index has its end fetched only from this size on: a
// smaller one downloads in moments, and the check after it answers as soon.
constexpr uint64_t kMinTailCheckBytes = 64ull * 1024 * 1024;

}  // namespace

bool unpackedSizeBeforeDownload(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                                uint64_t& bytes) {
  bytes = 0;
  if (!manifest.getIndex().file.empty()) {
    FileIndex index;
    if (!fetchFileIndex(env, manifest, &index).empty()) {
      for (const auto& file : index.files) bytes += file.size;
      return true;
    }
  }
  const CUpdateINFO::Item& full = manifest.getFullVersion();
  if (full.file.empty() || full.size < kMinTailCheckBytes) return false;
  return unpackedSizeFromPackageEnd(env, URLConfig::CDN(), full.file, full.size, bytes);
}

RESULT_CODE checkRoomForPackage(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                                const std::string& installDir) {
  uint64_t unpacked = 0;
  if (!unpackedSizeBeforeDownload(env, manifest, unpacked)) return SUCCESS;
  const uint64_t required = manifest.getFullVersion().size + unpacked + env.unpackSpareBytes();
  Logger::debug("%s unpacks to %llu bytes; %llu needed before the download",
                manifest.getFullVersion().file.c_str(), static_cast<unsigned long long>(unpacked),
                static_cast<unsigned long long>(required));
  return checkDiskFreeSpace(env, _Util::trimSlashes(installDir).c_str(), required);
}

RESULT_CODE repairComponent(const CUpdateEnvironment& env, UPDATE u,
                            const std::string& installedVersion, const std::string& installDir,
                            const CUpdateINFO& manifest, bool deep, const Notice& notice,
                            const FullPackage& fullPackage) {
  if (manifest.version != installedVersion) return SUCCESS;
  std::vector<std::string> damaged;
  // the full index is built only for a repair
  if (!deep && (!_quickCheck(u, installedVersion, installDir, damaged) || damaged.empty()))
    return SUCCESS;
  FileIndex index;
  if (!_keptIndex(u, installedVersion, index)) return SUCCESS;
  if (deep) {
    const InstallDamage found = verifyInstall(index, installDir, keptEntriesOf(u));
    damaged = found.missing;
    damaged.insert(damaged.end(), found.changed.begin(), found.changed.end());
  }
  if (damaged.empty()) return SUCCESS;
  const Plan plan = planRepair(index, damaged);
  const uint64_t files = plan.fetch.size() + plan.make.size();
  const std::string line = repairLine(u, installedVersion, files, plan.compressedBytes);
  Logger::debug("%s", line.c_str());
  if (notice) notice(line);
  env.reportTarget(u, installedVersion);
  env.reportStage(UpdateStage::REPAIRING, plan.compressedBytes, files);
  if (!_packageOf(manifest, index)) return _fallBack(fullPackage, INVALID_ITEM);
  // the fetch of the entries is the repair as the player sees it; a fallback
  // to the full package reports through `env` itself
  CUpdateEnvironment repairing = env;
  repairing.withStage([&env, files](UpdateStage stage, uint64_t totalBytes, uint64_t) {
    if (stage == UpdateStage::DOWNLOADING)
      env.reportStage(UpdateStage::REPAIRING, totalBytes, files);
    else
      env.reportStage(stage, totalBytes);
  });
  RESULT_CODE r = _apply(repairing, manifest, index, plan, installDir);
  if (_takesFullPackage(r)) return _fallBack(fullPackage, r);
  if (r == SUCCESS && !quickCheck(index, installDir).empty()) r = MISMATCH_FILE_SIZE;
  if (r == SUCCESS) env.markUpdated(u);
  return r;
}

bool hasKeptIndex(UPDATE u) {
  const std::string version = _recordedVersion(u);
  FileIndex index;
  return !version.empty() && _keptIndex(u, version, index);
}

bool passesQuickCheck(UPDATE u, const std::string& installDir) {
  const std::string version = _recordedVersion(u);
  std::vector<std::string> damaged;
  return version.empty() || !_quickCheck(u, version, installDir, damaged) || damaged.empty();
}

RESULT_CODE repairInstalled(const CUpdateEnvironment& env, UPDATE u) {
  const std::string version = _recordedVersion(u);
  if (version.empty()) return SUCCESS;
  CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(u);
  (void)loader.start(env);  // wait() tells
  const RESULT_CODE loaded = loader.wait();
  if (loaded != SUCCESS) return loaded;
  const CUpdateINFO& manifest = loader.getManifest();
  return repairComponent(env, u, version, getUpdatePath(u), manifest, true, nullptr,
                         [&env, u, &manifest] { return _reinstallComponent(env, u, manifest); });
}

RESULT_CODE updateByRanges(const CUpdateEnvironment& env, UPDATE u,
                           const std::string& installedVersion, const std::string& installDir,
                           const CUpdateINFO& manifest, const FullPackage& fullPackage) {
  FileIndex from;
  if (manifest.getIndex().file.empty() || !_keptIndex(u, installedVersion, from))
    return NOT_IMPLEMENT;
  FileIndex to;
  if (fetchFileIndex(env, manifest, &to).empty() || !_packageOf(manifest, to)) return NOT_IMPLEMENT;
  Plan plan = planUpdate(from, to);
  // installed files that are not what the old index says are fetched too:
  // the changed entries alone would not make the new version of them
  std::set<std::string> planned;
  for (const auto& file : plan.fetch) planned.insert(file.path);
  for (const auto& file : plan.make) planned.insert(file.path);
  std::vector<std::string> damaged;
  for (const std::string& path : quickCheck(from, installDir)) {
    if (planned.count(path) == 0) damaged.push_back(path);
  }
  const Plan repair = planRepair(to, damaged);
  plan.fetch.insert(plan.fetch.end(), repair.fetch.begin(), repair.fetch.end());
  plan.make.insert(plan.make.end(), repair.make.begin(), repair.make.end());
  plan.compressedBytes += repair.compressedBytes;
  plan.unpackedBytes += repair.unpackedBytes;
  if (!worthRanges(plan, to)) {
    Logger::debug("%s %s -> %s: %llu of %llu bytes changed, the full package instead",
                  componentLabel(u), installedVersion.c_str(), to.version.c_str(),
                  static_cast<unsigned long long>(plan.compressedBytes),
                  static_cast<unsigned long long>(to.packageSize));
    return NOT_IMPLEMENT;
  }
  Logger::debug("%s %s -> %s by ranges: %zu files, %llu bytes", componentLabel(u),
                installedVersion.c_str(), to.version.c_str(), plan.fetch.size(),
                static_cast<unsigned long long>(plan.compressedBytes));
  RESULT_CODE r = _apply(env, manifest, to, plan, installDir);
  // the new version counts only once the folder is what its index says
  if (r == SUCCESS && !quickCheck(to, installDir).empty()) r = MISMATCH_FILE_SIZE;
  if (_takesFullPackage(r)) return _fallBack(fullPackage, r);
  return r;
}

}  // namespace RangeUpdate
}  // namespace Launcher
