#include "PatchManager.h"

#include <cstdlib>

#include "ComponentUpdate.h"
#include "Config.h"
#include "FileItem.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "PathResolver.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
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

RESULT_CODE _runLoadURLConfig() {
  MainProcess* main = MainProcess::getInstance();
  if (main != nullptr) main->setLoading(true);
  UpdateMainStage(UpdateStage::CHECKING);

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
  (void)URLConfig::downloadAndLoad(item.Remote().c_str(), item.fullPath(PathResolver::CONFIG_ONLY),
                                   kUrlConfigTimeLimitSeconds);  // the start-up configuration stays

  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    CUpdateInfoLoader::getInstance(u).start();

  if (main != nullptr) main->setLoading(false);
  return SUCCESS;
}

RESULT_CODE _runDownloadTarnResources() {
  TarnResourceDownloader::run();
  return SUCCESS;
}

RESULT_CODE _runSelfUpdate() {
  const RESULT_CODE r = _runUpdate(UPDATE::LAUNCHER);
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
std::vector<PatchManager::Step> _walkUpdates() {
  std::vector<PatchManager::Step> steps;
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME})
    steps.push_back([u] { return _runUpdate(u); });
  return steps;
}

// Whether the launcher was started by the app loader; the mark is consumed so
// that the game and the relaunch tool never see it.
bool _takeLaunchMark() {
  const char* mark = _Util::getEnvVar("IB_LAUNCH_FROM_LOADER");
  return mark != nullptr && *mark != '\0';
}

}  // namespace

std::vector<PatchManager::Step> PatchManager::defaultSteps() {
  std::vector<Step> steps = {_prepareUpdateBefore, _runLoadURLConfig, _runDownloadTarnResources,
                             _runSelfUpdate, _prepareUpdateAfter};
  for (Step& step : _walkUpdates()) steps.push_back(std::move(step));
  return steps;
}

RESULT_CODE PatchManager::run() { return runSteps(defaultSteps()); }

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
    if (isCanceled()) {
      result = USERCANCELED;
      break;
    }
  }

  if (result == SUCCESS) {
    removeTemporaryFolder();
    main.onUpdateProgress(1.0f);
    UpdateMainStage(UpdateStage::STARTING);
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
