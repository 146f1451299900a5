#include "PatchManager.h"

#include <cstdlib>

#include "ComponentUpdate.h"
#include "Config.h"
#include "FailureDetail.h"
#include "FileItem.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "OfflineStart.h"
#include "PathResolver.h"
#include "ProcessEnvironment.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "UpdateStatus.h"
#include "tarn/TarnResourceDownloader.h"
#include "util/LastResort.h"
#include "util/Logger.h"
#include "util/Util.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

constexpr int64_t kUrlConfigTimeLimitSeconds = 5;

// Puts back what an update killed halfway left in the backup folder, before
// any update work of this pass.
RESULT_CODE _prepareUpdateBefore() {
  restoreInterruptedUpdate();
  return SUCCESS;
}

RESULT_CODE _runLoadURLConfig(const CUpdateEnvironment& env) {
  MainProcess* main = MainProcess::getInstance();
  if (main != nullptr) main->setLoading(true);
  env.reportStage(UpdateStage::CHECKING);

  const std::string& configPath = PathResolver::LauncherConfigPath();
  if (!_Util::forceDirectory(configPath)) {
    _Util::Logger::debug("fail to force directory %s", configPath.c_str());
    return FAIL_TO_INIT_STORAGE;
  }

  const FileItem& item = FileItem::url_config();
  // a copy left in storage by an older launcher must never shadow a fresh one
  if (!std::string(item.localName()).empty())
    // a leftover is harmless
    (void)_Util::removeFile(PathResolver::resourceInLauncherStorage("url_config.json"));

  // the first server that delivers a body settles it; when none does, the
  // configuration loaded at start-up stays in force
  (void)URLConfig::downloadAndLoad(env, item.Remote().c_str(),
                                   item.fullPath(PathResolver::CONFIG_ONLY),
                                   kUrlConfigTimeLimitSeconds);  // the start-up configuration stays

  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    CUpdateInfoLoader::getInstance(u).start(env);

  if (main != nullptr) main->setLoading(false);
  return SUCCESS;
}

RESULT_CODE _runDownloadTarnResources(const CUpdateEnvironment& env) {
  TarnResourceDownloader::run(env);
  return SUCCESS;
}

RESULT_CODE _runSelfUpdate(const CUpdateEnvironment& env) {
  const RESULT_CODE r = _runUpdate(env, UPDATE::LAUNCHER);
  if (isRefusedLauncherPackage(r) && lastFailureFacts().launcherKeysRefused) {
    // a publisher's mistake, not the player's: the launcher stays as it is
    // (refused, logged and reported above) and the game is brought up to date
    // and started; the next start tries the launcher's update again
    _Util::Logger::info(
        "the launcher keeps its version: its new package would drop its release keys");
    return SUCCESS;
  }
  if (isRefusedLauncherPackage(r)) {
    if (MainProcess* main = MainProcess::getInstance()) main->setLauncherPackageRefused();
  }
  if (r == SUCCESS && IsMainUpdated(UPDATE::LAUNCHER)) return NEED_RERUN;
  return r;
}

RESULT_CODE _prepareUpdateAfter() {
  const Config& config = Config::getInstance();
  if (config.clientId.empty()) return INVALID_CLIENT_ID;
  if (config.pathId.empty()) return INVALID_PATH_ID;
  return SUCCESS;
}

// The component steps, app loader before the game.
std::vector<PatchManager::Step> _walkUpdates(const CUpdateEnvironment& env) {
  std::vector<PatchManager::Step> steps;
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME})
    steps.push_back([env, u] { return _runUpdate(env, u); });
  return steps;
}

// Whether the launcher was started by the app loader; the mark is consumed so
// that the game and the relaunch tool never see it.
bool _takeLaunchMark() {
  const char* mark = _Util::getEnvVar("IB_LAUNCH_FROM_LOADER");
  return mark != nullptr && *mark != '\0';
}

}  // namespace

std::vector<PatchManager::Step> PatchManager::defaultSteps(const CUpdateEnvironment& env) {
  std::vector<Step> steps = {_prepareUpdateBefore, [env] { return _runLoadURLConfig(env); },
                             [env] { return _runDownloadTarnResources(env); },
                             [env] { return _runSelfUpdate(env); }, _prepareUpdateAfter};
  for (Step& step : _walkUpdates(env)) steps.push_back(std::move(step));
  return steps;
}

RESULT_CODE PatchManager::run() {
  MainProcess* main = MainProcess::getInstance();
  if (main == nullptr) return NOT_COMPLETE;
  return runSteps(defaultSteps(mainProcessEnvironment(*main)));
}

namespace {

// The pass itself: the start check, the steps, and what follows a success.
// `stepsStarted` tells whether the start check let the steps begin.
RESULT_CODE _runPass(MainProcess& main, const std::vector<PatchManager::Step>& steps,
                     bool& stepsStarted) {
  if (_takeLaunchMark()) {
    (void)main.waitForExitApp();  // the game's end is all we wait for
    ::unsetenv("IB_LAUNCH_FROM_LOADER");
  } else {
    const RESULT_CODE foreground = main.tryToForegroundApp();
    if (foreground != SUCCESS) return foreground;
  }

  stepsStarted = true;
  RESULT_CODE result = SUCCESS;
  for (const PatchManager::Step& step : steps) {
    result = step();
    if (result != SUCCESS) break;
    if (main.isCanceled()) {
      result = USERCANCELED;
      break;
    }
  }

  if (result == SUCCESS) {
    removeTemporaryFolder();
    main.onUpdateProgress(1.0f);
    main.setStage(UpdateStage::STARTING);
    main.onPatchCompleted();
  }
  return result;
}

}  // namespace

RESULT_CODE PatchManager::runSteps(const std::vector<Step>& steps) {
  MainProcess* main = MainProcess::getInstance();
  // nobody could be asked about a running game nor told the result
  if (main == nullptr) return NOT_COMPLETE;
  bool stepsStarted = false;
  const RESULT_CODE result = _Util::resultCatching("update pass", [main, &steps, &stepsStarted] {
    return _runPass(*main, steps, stepsStarted);
  });
  if (stepsStarted) {
    main->cancelAll();
    CUpdateInfoLoader::clearInstances();
  }
  return result;
}

}  // namespace Launcher
