/*
 * Drives one launcher run: init loads the configuration and URL settings and starts curl and
 * telemetry, runThread starts a worker that may repair first and then runs PatchManager::run and
 * posts its result to the UI thread, and setPatchResult there chooses between retrying, playing
 * offline, repairing and finishing. The instance publishes itself in s_pMainInstance so that the
 * free functions at the end and callbacks from other threads reach it; they do nothing or answer
 * false while no instance exists. Several hooks here have default bodies: getPrivilegeStatus says
 * NOT_NEED, askAfterFailure never picks retry or repair, and onStageChanged, onUpdated and
 * onPatchCompleted do nothing.
 */
#include "MainProcess.h"

#include <cstdlib>
#include <ctime>

#include "Config.h"
#include "ErrorText.h"
#include "FailureDetail.h"
#include "LauncherUtil.h"
#include "LogFile.h"
#include "PatchManager.h"
#include "PathResolver.h"
#include "ProcessEnvironment.h"
#include "RangeUpdateRepair.h"
#include "RequestURL.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "_const.h"
#include "rum/IDFactory.h"
#include "rum/LogBuilder.h"
#include "rum/LogReporter.h"
#include "util/CURLWrapper.h"
#include "util/HeldFiles.h"
#include "util/LastResort.h"
#include "util/Logger.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_String.h"
#include "util/Util_SysInfo.h"

namespace Launcher {

// The live instance or null; set by each constructor and cleared only by the destructor of the
// instance it still points to.
std::atomic<MainProcess*> MainProcess::s_pMainInstance{nullptr};

namespace {

const std::string& _recordedVersion(UPDATE u) { return CVersionInfo::getInstance(u).version; }

// Worker thread: the repair the player chose, of every component with a kept
// index; the first failure, else SUCCESS. The manifests it loaded are dropped,
// so that the pass after it loads them afresh. A failure leaves the work
// folder for the next successful pass to remove.
RESULT_CODE _repairInstalled(MainProcess& main) {
  const CUpdateEnvironment env = mainProcessEnvironment(main);
  // the pass before it succeeded and removed the work folder, whose path
  // stays cached; the pass after it removes the folder again on success
  (void)_Util::forceDirectory(PathResolver::QVTmpPath());  // the first write reports
  RESULT_CODE result = SUCCESS;
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    // Skipped components and those without a kept index are passed over, and once canceled no
    // further component is repaired.
    if (isSkip(u) || !RangeUpdate::hasKeptIndex(u) || main.isCanceled()) continue;
    const RESULT_CODE r = RangeUpdate::repairInstalled(env, u);
    _Util::Logger::debug("repair(%s) %s", toString(u), toString(r));
    // The first failure is kept, later ones are only logged. Example: the loader's repair fails
    // and the game's succeeds, so the loader's code is returned.
    if (result == SUCCESS) result = r;
  }
  CUpdateInfoLoader::clearInstances();
  // Cancel turns a clean result into USERCANCELED, but a failure is reported as itself.
  return main.isCanceled() && result == SUCCESS ? USERCANCELED : result;
}

// An app loader installed under the folder name of an older launcher (the
// record's path, else "<storageName>.app") moves to the current name, and the
// record on disk names the current folder from now on.
void _moveAppLoaderOfOlderNaming() {
  const std::string file = CVersionInfo::recordFilePath(UPDATE::APP_LOADER);
  const std::string dir = getUpdatePath(UPDATE::APP_LOADER);
  // With no record file or no install folder nothing is moved or rewritten.
  if (file.empty() || dir.empty()) return;
  // A scratch record read straight from the file, not the shared per-component instance.
  CVersionInfo record(UPDATE::NONE);
  // a missing or malformed record reads as empty, like the record itself
  (void)record.loadFile(file);
  if (record.version.empty()) return;
  const std::string current = PathResolver::AppLoaderName();
  if (record.path == current) return;
  // Example: an empty recorded path and storageName "Foo" look for "Foo.app" beside the current
  // folder.
  const std::string oldName =
      !record.path.empty() ? record.path : Config::getInstance().storageName + ".app";
  // The old folder is a sibling: the parent of the install folder, with trailing slashes trimmed
  // first, plus the old name.
  const std::string old = _Util::getParentDirectory(_Util::trimSlashes(dir)) + oldName;
  // the old folder stays usable
  if (_Util::existsDirectory(old)) (void)_Util::replaceFile(old, dir);
  record.path = current;
  // a record that cannot be saved keeps its old path: the next start tries again
  (void)record.save();
}

}  // namespace

MainProcess::MainProcess() {
  // The instance constructed last is the one that free functions reach.
  s_pMainInstance.store(this);
  CVersionInfo::setInstallationCheck(
      [this](UPDATE u, CVersionInfo& record) { return isValidate(u, record); });
}

MainProcess::~MainProcess() {
  if (_worker.joinable()) _worker.join();
  MainProcess* self = this;
  // Clears the pointer and the installation check only if they still belong to this instance, so a
  // newer instance keeps its own.
  if (s_pMainInstance.compare_exchange_strong(self, nullptr))
    CVersionInfo::setInstallationCheck(nullptr);
}

MainProcess* MainProcess::getInstance() { return s_pMainInstance.load(); }

void MainProcess::sendExitLog(RESULT_CODE rc) {
  // At most one exit record per instance, whichever of _finish or onLauncherExit comes first.
  if (_exitLogSent) return;
  _exitLogSent = true;
  _Util::Logger::info("run ended: %s", toString(rc));
  RUM::LogFactory::track("launcher.exit")
      .putValueString("result", toString(rc))
      .putValueString("version_app_loader", _recordedVersion(UPDATE::APP_LOADER))
      .putValueString("version_app_game", _recordedVersion(UPDATE::APP_GAME))
      .enQueue(true);
}

RESULT_CODE MainProcess::awake() {
  // Runs once, and later calls return the first result.
  if (_awakened) return _awakeResult;
  _awakened = true;
  // a configuration that throws is unusable like one that does not load
  _awakeResult = _Util::resultCatching("awake", [this] { return loadLauncherConfig(); });
  // Installed even when the configuration failed, so the error shown next can point at a log.
  installFileLogListener(isPrivilegeRequired(UPDATE::LAUNCHER));
  _Util::Logger::debug("launcher awake : CI_BUILD_VERSION %s, LauncherPath : %s",
                       _Const::CIBuildVersion, PathResolver::LauncherPath().c_str());
  return _awakeResult;
}

RESULT_CODE MainProcess::init() {
  // A failed init leaves _initialized false and answers USERCANCELED after showing the error.
  if (_initialized) return SUCCESS;
  // A launcher that cannot take its lock stops without a message.
  if (!lockMutex()) return USERCANCELED;

  const RESULT_CODE rc = awake();
  if (rc != SUCCESS) {
    noteFileFailure(PathResolver::DefaultConfigPath());
    showError(rc);
    return USERCANCELED;
  }

  _Util::setEnvVar("QV_ENV_LAUNCHER_PATH", PathResolver::LauncherPath().c_str());
  _Util::setEnvVar("QV_ENV_LAUNCHER_VERSION", _Const::CIBuildVersion);

  if (!loadUrlConfig()) {
    noteFileFailure(PathResolver::resourceInLauncherBundle("url_config.json"));
    showError(FAIL_TO_LOAD_URL_CONFIG);
    return USERCANCELED;
  }

  // before the telemetry worker or any download thread exists; a failed
  // init fails every transfer, which reports it
  (void)_Util::CURLWrapper::globalInit();

  const Config& config = Config::getInstance();
  // Set before the first record so that "launcher.start" already carries these values.
  RUM::updateCommonValues({
      {"LogSource", "ZIB.launcher"},
      {"GameCode", "KD"},
      {"OS", _Util::getOSName()},
      {"CIBuildVersion", _Const::CIBuildVersion},
      {"ClientId", config.clientId},
      {"BrandID", config.brandId},
      {"ServerZone", config.environment},
  });
  CRequestURL::setDefaultUserAgent("ZIB.Launcher", _Const::CIBuildVersion);
  RUM::LogReporter::getInstance().setPlainFallbackPolicy(
      [] { return URLConfig::RUM().allowsPlainFallback(); });
  RUM::LogReporter::getInstance().init(
      [](std::string& url, std::string& key, int32_t& version) {
        return URLConfig::RUM().checkUpdated(url, key, version);
      },
      telemetryTick());

  // Must come before the start record, which reads the versions of the records made here.
  prepareVersionRecords();
  RUM::LogFactory::track("launcher.start")
      .putValueString("RunFilePath", PathResolver::LauncherPath())
      .putValueString("OSFullName", _Util::getOSFullname())
      .putValueString("OSVersion", _Util::getOSVersion())
      .putValueString("Architecture", _Util::getArchitecture())
      .putValueString("version_app_loader", _recordedVersion(UPDATE::APP_LOADER))
      .putValueString("version_app_game", _recordedVersion(UPDATE::APP_GAME))
      .enQueue(false);

  _Util::setHandlerOnFileError(
      [](const std::string& where, int64_t code, const std::string& description) {
        // Errors arriving while no instance exists are dropped.
        if (MainProcess* main = getInstance())
          main->onFileError(where.c_str(), code, description.c_str());
      });

  _initialized = true;
  return SUCCESS;
}

bool MainProcess::isPrivilegeRequired(UPDATE u) { return Privilege::isNeed(getPrivilegeStatus(u)); }

int MainProcess::getPrivilegeStatus(UPDATE) { return Privilege::NOT_NEED; }

RESULT_CODE MainProcess::onPatchResult(RESULT_CODE rc) {
  switch (rc) {
    // Both rerun cases release the lock before starting the new launcher so that it can take it,
    // and a started launcher turns into RESTART.
    case NEED_RERUN_IN_APPDATA: {
      unlockMutex();
      const RESULT_CODE r = runLauncherInAppData({"rerun"});
      return r == SUCCESS ? RESTART : r;
    }
    case NEED_RERUN: {
      unlockMutex();
      const RESULT_CODE r = runLauncher({"rerun"});
      return r == SUCCESS ? RESTART : r;
    }
    case SUCCESS:
      // An updated or already current installation starts the game.
      return runApp();
    default:
      return rc;
  }
}

void MainProcess::onStageChanged(const StageReport&) {}

void MainProcess::onUpdated(UPDATE) {}

void MainProcess::onPatchCompleted() {}

void MainProcess::onFileError(const char* where, int64_t code, const char* description) {
  if (where == nullptr) return;
  RUM::LogFactory::error("FileError")
      .putValueString("where", where)
      .putValueInt("code", static_cast<int32_t>(code))
      .putValueString("desc", description)
      .enQueue(false);
}

void MainProcess::RefreshSplashBackgroundImage() {}

std::chrono::milliseconds MainProcess::telemetryTick() const {
  return RUM::LogReporter::kDefaultWakeUpInterval;
}

bool MainProcess::isValidate(UPDATE u, CVersionInfo& record) {
  // Installed means a recorded version and an existing install folder. Example: version "1.2" with
  // its folder deleted gives false.
  if (record.version.empty()) return false;
  const std::string dir = getUpdatePath(u);
  return !dir.empty() && _Util::existsDirectory(dir);
}

void MainProcess::prepareVersionRecords() {
  if (_versionRecordsPrepared) return;
  _versionRecordsPrepared = true;
  // The move runs before the records are made, so that the records see the folder under its
  // current name.
  _moveAppLoaderOfOlderNaming();
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    (void)CVersionInfo::getInstance(u);  // made here, read later
}

std::string MainProcess::configuredName() const {
  // Without a successful awake no configured name is used, and the message is built without one.
  return _awakened && _awakeResult == SUCCESS ? Config::getInstance().name : std::string();
}

SErrorMessage MainProcess::errorMessage(RESULT_CODE rc) {
  SMessageContext context;
  context.name = configuredName();
  context.runId = RUM::IDFactory::getInstance().getPUID();
  context.logPath = logFilePath();
  // Folder hints are added only when the configuration gave a name.
  if (!context.name.empty()) {
    // the text of QVTmpPath without making the folder
    context.tmpFolder = PathResolver::AppDataRoot() + ".qvtmp/";
    context.gameFolder = PathResolver::app_game_path();
  }
  const SErrorMessage message = describeFailure(rc, lastFailureFacts(), context);
  _Util::Logger::info("error shown (%s): %s", toString(rc), message.sentence.c_str());
  return message;
}

void MainProcess::showError(RESULT_CODE rc) {
  // Codes that isVisibleError rejects show nothing.
  if (!isVisibleError(rc)) return;
  showErrorMessage(errorMessage(rc));
}

void MainProcess::showError(const std::string& text) {
  showMessageBox(windowTitle(configuredName()), text);
}

void MainProcess::showErrorMessage(const SErrorMessage& message) {
  showMessageBox(message.title, messageText(message));
}

FailureChoice MainProcess::askAfterFailure(RESULT_CODE rc, bool, bool offerPlayOffline, bool) {
  // An offered offline start is taken without asking; otherwise the error is shown here and the
  // run closes.
  if (offerPlayOffline) return FailureChoice::PLAY_OFFLINE;
  showError(rc);
  return FailureChoice::CLOSE;
}

void MainProcess::showNotice(const std::string& text) { showMessageBox("Playing offline", text); }

OfflineReason MainProcess::offlineStartReason(RESULT_CODE rc) {
  const OfflineReason reason = offlineReasonOf(rc, _launcherPackageRefused.load());
  // The checks run from cheapest to dearest, and any failing one means no offline start: a reason
  // and the URL settings' consent, no launcher update this run, both components installed, both
  // passing the quick file check, no interrupted update.
  if (reason == OfflineReason::NONE || !URLConfig::offlineStart()) return OfflineReason::NONE;
  // the new launcher must start first: the old one may not read what it wrote
  if (isUpdated(UPDATE::LAUNCHER)) return OfflineReason::NONE;
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (!isValidate(u, CVersionInfo::getInstance(u))) {
      _Util::Logger::debug("no offline start: %s is not installed", componentLabel(u));
      return OfflineReason::NONE;
    }
  }
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (!RangeUpdate::passesQuickCheck(u, getUpdatePath(u))) {
      _Util::Logger::debug("no offline start: a file of %s is missing or damaged", componentLabel(u));
      return OfflineReason::NONE;
    }
  }
  std::vector<std::string> dirs;
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    dirs.push_back(getUpdatePath(u));
  if (hasUnfinishedUpdate(dirs, PathResolver::QVTmpPath("backup", true))) {
    _Util::Logger::debug("no offline start: an interrupted update is unfinished");
    return OfflineReason::NONE;
  }
  return reason;
}

std::string MainProcess::offlineStartLogPath() {
  return PathResolver::concatPath(PathResolver::LauncherConfigPath().c_str(), "offline_starts.txt");
}

RESULT_CODE MainProcess::_playOffline(RESULT_CODE failure, OfflineReason reason) {
  _Util::Logger::debug("offline start (%s) after %s", toString(reason), toString(failure));
  const RESULT_CODE started = runApp();
  // The start is kept for later report and the notice is shown only after the game has started; a
  // failed start returns its own code.
  if (started != SUCCESS) return started;
  COfflineStartLog log(offlineStartLogPath());
  COfflineStartLog::Record record;
  record.reason = toString(reason);
  record.result = toString(failure);
  record.time = static_cast<int64_t>(std::time(nullptr));
  if (!log.append(record)) _Util::Logger::debug("the offline start could not be kept for report");
  showNotice(offlineNotice(reason));
  return SUCCESS;
}

void MainProcess::_reportEarlierOfflineStarts() {
  COfflineStartLog log(offlineStartLogPath());
  // Each kept offline start is sent as one "launcher.offline" record.
  for (const COfflineStartLog::Record& r : log.take()) {
    RUM::LogFactory::track("launcher.offline")
        .putValueString("reason", r.reason)
        .putValueString("result", r.result)
        .putValueLong("time", static_cast<uint64_t>(r.time))
        .enQueue(false);
  }
}

RESULT_CODE MainProcess::waitForExitApp() { return SUCCESS; }

RESULT_CODE MainProcess::runApp() {
  struct GameValue {
    // A reference into the Config singleton, which outlives this call.
    const std::string& value;
    const char* key;
    const char* variable;
  };
  const Config& config = Config::getInstance();
  const GameValue values[] = {
      {config.environment, "env", "QV_ENV_env"},
      {config.brandId, "brand", "QV_ENV_brand"},
      {config.clientId, "clientId", "QV_ENV_clientId"},
      {config.language, "lang", "QV_ENV_lang"},
      {config.tag, "tags", "QV_ENV_tags"},
      {config.name, "brandName", "QV_ENV_brandName"},
      {config.siteId, "siteId", "QV_ENV_siteId"},
      {config.pathId, "pathId", "QV_ENV_pathId"},
      {config.arch, "arch", "QV_ENV_arch"},
  };
  StringList args;
  for (const GameValue& v : values) {
    const std::string value = v.value;
    // Example: key "lang" and value "en" give the argument lang="en". An empty value adds no
    // argument, but the variable is still set, to empty.
    if (!value.empty()) args.push_back(_Util::formatString("%s=\"%s\"", v.key, value.c_str()));
    _Util::setEnvVar(v.variable, value.c_str());
  }
  _Util::Logger::debug("runApp %s", toString(args, " ").c_str());
  return runApp(args);
}

RESULT_CODE MainProcess::loadLauncherConfig() {
  return Config::getInstance().loadFile(PathResolver::DefaultConfigPath());
}

bool MainProcess::loadUrlConfig() { return URLConfig::load(); }

bool MainProcess::runThread() {
  // A worker that still exists, even one that has finished, blocks a new start until it is joined.
  if (_worker.joinable()) return false;
  const bool started = _Util::runCatching("update worker", [this] {
    const bool repairFirst = _repairBeforePass;
    // The repair flag is taken here, so one request repairs once and a later plain retry does not.
    _repairBeforePass = false;
    _worker = std::thread([this, repairFirst] {
      // the thread's last stop: whatever escapes the pass is posted as
      // BLACKSWAN, shown like any failure
      const RESULT_CODE result = _Util::resultCatching("update worker", [this, repairFirst] {
        if (repairFirst) {
          const RESULT_CODE repaired = _repairInstalled(*this);
          // A failed repair ends the pass without an update.
          if (repaired != SUCCESS) return repaired;
        }
        return PatchManager::run();
      });
      (void)_Util::runCatching("update worker", [this, result] {
        postResultToUIThread(result);
        // removed packages give their blocks back while the game starts
        _Util::releaseHeldFiles();
      });
    });
  });
  // nothing can run without the worker: the pass ends before it began
  if (!started) postResultToUIThread(BLACKSWAN);
  return true;
}

void MainProcess::setCancel() {
  bool expected = false;
  // Only the first cancel asks the launcher to exit.
  if (!_canceled.compare_exchange_strong(expected, true)) return;
  tryToExitLauncher();
}

void MainProcess::setPatchResult(RESULT_CODE rc) {
  _Util::Logger::debug("setPatchResult %s", toString(rc));
  const bool retryable = isRetryableFailure(rc);
  // a launcher the player closed starts nothing
  const OfflineReason offline = isCanceled() ? OfflineReason::NONE : offlineStartReason(rc);
  if (retryable || offline != OfflineReason::NONE) {
    const FailureChoice choice =
        askAfterFailure(rc, retryable, offline != OfflineReason::NONE, false);
    // A retry needs all three: the choice, a retryable code and no cancel; any other answer falls
    // through to offline start or finish.
    if (choice == FailureChoice::RETRY && retryable && !isCanceled()) {
      _retryPass();
      return;
    }
    if (choice == FailureChoice::PLAY_OFFLINE && offline != OfflineReason::NONE) {
      // starting the game that throws has failed
      const RESULT_CODE final = _Util::resultCatching(
          "offline start", [this, rc, offline] { return _playOffline(rc, offline); });
      _finish(final, true);
      return;
    }
    // the failure was shown with the choice
    _finish(rc, false);
    return;
  }
  // the servers answered: what earlier offline starts kept can be sent now
  if (rc == SUCCESS || rc == NEED_RERUN || rc == NEED_RERUN_IN_APPDATA)
    _reportEarlierOfflineStarts();
  // starting the game or the relaunch tool that throws has failed
  const RESULT_CODE final =
      _Util::resultCatching("result", [this, rc] { return onPatchResult(rc); });
  // a game that does not start, or a pass that met a damaged file, may be
  // cured by a repair of the installed files
  if (!isCanceled() && _repairOffered(final)) {
    if (askAfterFailure(final, false, false, true) == FailureChoice::REPAIR && !isCanceled()) {
      _retryPass(true);
      return;
    }
    // the failure was shown with the choice
    _finish(final, false);
    return;
  }
  // The result is shown here; showError skips a code such as success that is not a visible error.
  _finish(final, true);
}

bool MainProcess::_repairOffered(RESULT_CODE rc) const {
  if (!isRepairableFailure(rc)) return false;
  for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    if (!isSkip(u) && RangeUpdate::hasKeptIndex(u)) return true;
  }
  return false;
}

void MainProcess::_finish(RESULT_CODE final, bool show) {
  _finalResult = final;
  // Stored before the exit record and the exit request that follow.
  _hasFinalResult = true;
  sendExitLog(final);
  if (show) showError(final);
  tryToExitLauncher();
}

void MainProcess::_retryPass(bool repairFirst) {
  _Util::Logger::debug(repairFirst ? "repair, then update again" : "retry the update");
  // the worker posted its result and ends without waiting for anything
  if (_worker.joinable()) _worker.join();
  // Facts of the failed pass are cleared and progress is reset so that the next pass starts clean.
  _launcherPackageRefused.store(false);
  clearFailureFacts();
  onUpdateProgress(0.0f);
  _repairBeforePass = repairFirst;
  (void)runThread();  // false only with a worker, joined just now
}

void MainProcess::onLauncherExit() {
  // Runs once; work is canceled and the worker joined before the exit record reads the version
  // records.
  if (_exited) return;
  _exited = true;
  cancelAll();
  // the worker writes the version records that the exit record reads
  if (_worker.joinable()) _worker.join();
  // Has effect only when _finish has not yet sent the exit record.
  sendExitLog(isCanceled() ? USERCANCELED : SUCCESS);
  RUM::LogReporter::getInstance().onExiting();
}

bool MainProcess::isUpdated(UPDATE u) const { return _updated.count(u) != 0; }

void MainProcess::setUpdated(UPDATE u) {
  _updated.insert(u);
  onUpdated(u);
}

void MainProcess::setUpdateTarget(UPDATE u, const std::string& version,
                                  const std::string& notes) {
  _stageComponent = u;
  _stageVersion = version;
  _stageNotes = notes;
}

void MainProcess::setStage(UpdateStage stage, uint64_t totalBytes, uint64_t fileCount) {
  StageReport report;
  report.stage = stage;
  // The checking and starting stages report no component, version or notes, even when a target was
  // set.
  if (stage != UpdateStage::CHECKING && stage != UpdateStage::STARTING) {
    report.component = _stageComponent;
    report.version = _stageVersion;
    report.notes = _stageNotes;
  }
  report.totalBytes = totalBytes;
  report.fileCount = fileCount;
  onStageChanged(report);
}

void SetMainUpdateTarget(UPDATE u, const std::string& version) {
  // This and the other free functions below do nothing, or answer false, while no instance exists.
  if (MainProcess* main = MainProcess::getInstance()) main->setUpdateTarget(u, version);
}

void UpdateMainStage(UpdateStage stage, uint64_t totalBytes) {
  if (MainProcess* main = MainProcess::getInstance()) main->setStage(stage, totalBytes);
}

bool MainNeedsPrivilege(UPDATE u) {
  MainProcess* main = MainProcess::getInstance();
  return main != nullptr && main->isPrivilegeRequired(u);
}

void SetMainUpdated(UPDATE u) {
  if (MainProcess* main = MainProcess::getInstance()) main->setUpdated(u);
}

bool IsMainUpdated(UPDATE u) {
  MainProcess* main = MainProcess::getInstance();
  return main != nullptr && main->isUpdated(u);
}

const MainProcess::StringList& MainProcess::CmdLineArgs() {
  // Parsed on the first call only; later calls return the kept list.
  if (!_cmdLineArgsRead) {
    _cmdLineArgs = parseCmdLineArgs();
    _cmdLineArgsRead = true;
  }
  return _cmdLineArgs;
}

}  // namespace Launcher
