#include "ProcessState.h"

#include "Config.h"
#include "FailureDetail.h"
#include "LauncherPackageCheck.h"
#include "PathResolver.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "ZipStaging.h"
#include "util/HeldFiles.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

void _resetConfiguration() {
  Config& config = Config::getInstance();
  config.clear();
  config.zone = Zone::NONE;
  config.storageName.clear();
}

void _resetTestHooks() {
  _setStagingStepHook(nullptr);
  _setSelfCheckTimeLimitMs(20000);
}

}  // namespace

namespace _platform {
// Makes / the current folder (a folder every process can enter).
void enterRootFolder();
}  // namespace _platform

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
  // applyRTP leaves the process in the patch destination, which the test
  // removes: shells and tools started later need a folder that exists
  _platform::enterRootFolder();
  _resetTestHooks();
}

}  // namespace Launcher
