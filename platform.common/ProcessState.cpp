/*
 * Returns the launcher's process-wide state to its start-up condition between tests. It clears
 * loader instances, the version map, configuration, URL and path settings, the file-error handler,
 * failure facts and held files. Then every test hook goes back to its default.
 */
#include "ProcessState.h"

#include "Config.h"
#include "DownloadUtil.h"
#include "FailureDetail.h"
#include "LauncherPackageCheck.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "ZipStaging.h"
#include "util/CURLWrapper.h"
#include "util/HeldFiles.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

void _resetConfiguration() {
  Config& config = Config::getInstance();
  config.clear();
  // Config::clear() empties only the registered string fields, so zone and the derived storageName
  // are reset here by hand.
  config.zone = Zone::NONE;
  config.storageName.clear();
}

void _resetTestHooks() {
  setDiskFreeSpaceProbe(nullptr);
  _setStagingStepHook(nullptr);
  DownloadUtil::setDiskReserveForTesting(DownloadUtil::kDiskReserveBytes);
  _Util::CURLWrapper::setStallRuleForTesting(_Util::CURLWrapper::kDefaultStallRule);
  _setSelfCheckTimeLimitMs(20000);
}

}  // namespace

void resetProcessStateForTesting(const char* moduleDir) {
  // prefetch threads first: they read the URL lists cleared below
  CUpdateInfoLoader::clearInstances();
  CVersionInfo::_getMAP().clear();
  _resetConfiguration();
  URLConfig::_resetForTest();
  PathResolver::_resetForTest(moduleDir);
  _Util::setHandlerOnFileError(nullptr);
  clearFailureFacts();
  _Util::releaseHeldFiles();
  _resetTestHooks();
}

}  // namespace Launcher
