/*
 * Runs the launcher's main process on Linux. MainProcess's logic runs against a HostFrontEnd, and
 * work from other threads reaches the window only through _frontEnd.post, so UI calls run on the
 * front end's thread. runLauncherProcess starts the front end, and its first posted task runs
 * init, then the second-instance listener and the worker thread. Closing the window cancels and
 * exits through _exitApp, which acts once. A per-bundle lock file and an InstanceBeacon socket let
 * a second launcher raise the first one's window. Progress and stage reports are coalesced, and
 * processes are started through the bundled respawner.
 */
#include "CMainProcess_Linux.h"

#include <unistd.h>

#include "LauncherUtil.h"
#include "PathResolver.h"
#include "RunProcessReport.h"
#include "RunningApps_linux.h"
#include "UserCopy.h"
#include "respawner.h"
#include "util/LastResort.h"
#include "util/Logger.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace LinuxHost {

using namespace Launcher;

CMainProcess_Linux::CMainProcess_Linux(HostFrontEnd& frontEnd, std::vector<std::string> args)
    : _frontEnd(frontEnd), _args(std::move(args)) {}

CMainProcess_Linux::~CMainProcess_Linux() { onLauncherExit(); }

int CMainProcess_Linux::runLauncherProcess() {
  (void)awake();  // remembered: init reports a failed configuration
  _frontEnd.setTitle(Launcher::windowTitle(configuredName()));
  _frontEnd.refreshBackground();
  // init is posted rather than run inside the first callback, so it runs as a queued task on the
  // front end's thread. The second callback turns the final result, if there is one, into the exit
  // status.
  return _frontEnd.run([this] { _frontEnd.post([this] { _initMainProcessor(); }); },
                       [this] {
                         // the window is gone, however it was closed
                         setCancel();
                         _exitApp(_frontEnd.exitStatus(hasFinalResult(), finalResult()));
                       });
}

void CMainProcess_Linux::_initMainProcessor() {
  // The window may have closed before this queued task ran; init is then skipped.
  if (_exiting) return;
  // init answers SUCCESS or USERCANCELED; BLACKSWAN is an exception inside it,
  // shown and ended like a failed pass
  const RESULT_CODE rc = _Util::resultCatching("init", [this] { return init(); });
  // BLACKSWAN goes to setPatchResult rather than ending here, so it is shown like a failed pass.
  if (rc == BLACKSWAN) {
    setPatchResult(rc);
    return;
  }
  if (rc != SUCCESS) {
    // A failure while _instanceLock is not held is handled as another launcher owning this bundle:
    // that launcher is knocked on and this one ends.
    if (!_instanceLock.held()) {
      _endAsSecondInstance();
      return;
    }
    _exitApp(rc);
    return;
  }
  // The listener starts only after init succeeded, and before the worker thread.
  _listenForSecondInstances();
  runThread();
}

void CMainProcess_Linux::_endAsSecondInstance() {
  // The pid from knock is only logged and handed to alreadyRunning, which gives the exit status.
  const int pid =
      InstanceBeacon::knock(InstanceBeacon::socketPathsFor(PathResolver::LauncherPath()));
  _Util::Logger::debug("another launcher runs for this bundle (pid %d)", pid);
  _exitApp(_frontEnd.alreadyRunning(pid));
}

void CMainProcess_Linux::_listenForSecondInstances() {
  const std::vector<std::string> paths =
      InstanceBeacon::socketPathsFor(PathResolver::LauncherPath());
  // The callback touches the window only through post, and does nothing once exit has begun.
  const bool listening = _beacon.listen(paths, [this] {
    _Util::Logger::debug("a second launcher asked for the window");
    _frontEnd.post([this] {
      if (!_exiting) _frontEnd.raiseWindow();
    });
  });
  if (!listening)
    _Util::Logger::debug("no second-launcher socket at %s", toString(paths, ", ").c_str());
}

void CMainProcess_Linux::_exitApp(int status) {
  // The flag makes exit happen once, whether the window closed, init failed or a second instance
  // was found. The beacon stops first, then the shared exit work runs, then the front end quits
  // with `status`.
  if (_exiting) return;
  _exiting = true;
  _beacon.stop();
  onLauncherExit();
  _frontEnd.quit(status);
}

void CMainProcess_Linux::postResultToUIThread(RESULT_CODE rc) {
  // Results from the worker thread are applied on the UI thread.
  _frontEnd.post([this, rc] { setPatchResult(rc); });
}

RESULT_CODE CMainProcess_Linux::onPatchResult(RESULT_CODE rc) {
  // A storage failure becomes a relaunch from another bundle location when one is found; otherwise
  // it comes back as FAIL_TO_INIT_STORAGE. All other codes go to the shared handling.
  if (rc == FAIL_TO_INIT_STORAGE) return _rerunForStorage();
  return MainProcess::onPatchResult(rc);
}

void CMainProcess_Linux::onUpdateProgress(float progress) {
  // A download reports every piece it receives; the window cannot show a
  // change below a tenth of a percent, and waking the UI thread for each
  // piece slows the transfer itself.
  const int permille = static_cast<int>(progress * 1000.0f);
  // Only a change of the whole-permille value goes on: 0.4561 and 0.4568 both give 456, so the
  // second returns here. exchange stores the new value in the same step, so each caller compares
  // against the latest one.
  if (_progressPermille.exchange(permille) == permille) return;
  _latestProgress.store(progress);
  // While one task is still queued, later values only update _latestProgress, which that task
  // reads when it runs; at most one progress task waits at a time.
  if (_progressPending.exchange(true)) return;
  _frontEnd.post([this] {
    // The flag is cleared before the value is read, so a value stored after this point posts a new
    // task.
    _progressPending.store(false);
    // a stage reported since belongs to what comes next: its own update is
    // on the way, and this value must not be shown as its progress
    if (_stageSerial.load() != _shownStageSerial) return;
    // The fraction is scaled to a percentage for the window.
    _frontEnd.setProgress(static_cast<double>(_latestProgress.load()) * 100.0);
  });
}

void CMainProcess_Linux::onStageChanged(const StageReport& report) {
  _Util::Logger::debug("stage %s", stageTitle(report).c_str());
  {
    // The serial is raised under the mutex the UI task reads it with, together with _latestStage,
    // so a shown stage is always paired with its own serial.
    std::lock_guard<std::mutex> lock(_stageMutex);
    _latestStage = report;
    _stageSerial.fetch_add(1);
  }
  // the next progress value belongs to the new stage, whatever it is
  _progressPermille.store(-1);
  // As with progress, only one stage task waits; it shows the newest report stored when it runs.
  if (_stagePending.exchange(true)) return;
  _frontEnd.post([this] {
    _stagePending.store(false);
    StageReport latest;
    {
      std::lock_guard<std::mutex> lock(_stageMutex);
      latest = _latestStage;
      // Recording the serial shown lets queued progress tasks see that a stage reported after
      // their value is not yet on screen.
      _shownStageSerial = _stageSerial.load();
    }
    _frontEnd.setStage(latest);
  });
}

void CMainProcess_Linux::RefreshSplashBackgroundImage() {
  _frontEnd.post([this] { _frontEnd.refreshBackground(); });
}

bool CMainProcess_Linux::lockMutex() {
  // one lock per bundle, in its storage; when that lock cannot be opened (a
  // storage that cannot be created or written, something else in the lock's
  // place) the user's runtime folder holds it instead. Only another launcher
  // holding the lock ends this one quietly: with no lock to be had at all it
  // goes on, and the storage checks tell the player what is wrong.
  std::vector<std::string> candidates;
  const std::string storage = PathResolver::LauncherStoragePath();
  // The storage candidate is used only when its folder exists or can be created.
  if (!storage.empty() && _Util::forceDirectory(storage))
    candidates.push_back(storage + ".launcher.lock");
  const char* runtime = _Util::getEnvVar("XDG_RUNTIME_DIR", "/tmp");
  const std::hash<std::string> hash;
  // The fallback name holds the user id and a hash of the launcher path, so each user and bundle
  // gets its own lock in the runtime folder.
  candidates.push_back(_Util::formatString("%s/zib-launcher-%u-%zx.lock", runtime,
                                           static_cast<unsigned>(::getuid()),
                                           hash(PathResolver::LauncherPath())));
  const ELockResult result = acquireFirstOpenable(_instanceLock, candidates);
  if (result == ELockResult::UNAVAILABLE)
    _Util::Logger::debug("lockMutex: no lock file could be opened, going on without one");
  // Only HELD_ELSEWHERE makes this false; UNAVAILABLE lets the launcher go on without any lock.
  return result != ELockResult::HELD_ELSEWHERE;
}

void CMainProcess_Linux::unlockMutex() { _instanceLock.release(); }

// Loading state has no display on this host.
void CMainProcess_Linux::setLoading(bool) {}

void CMainProcess_Linux::showMessageBox(const std::string& title, const std::string& text) {
  _Util::Logger::debug("showMessageBox %s : %s", title.c_str(), text.c_str());
  _frontEnd.showMessageBox(title, text);
}

void CMainProcess_Linux::showErrorMessage(const Launcher::SErrorMessage& message) {
  _Util::Logger::debug("showMessageBox %s : %s", message.title.c_str(),
                       Launcher::messageText(message).c_str());
  _frontEnd.showErrorMessage(message);
}

FailureChoice CMainProcess_Linux::askAfterFailure(RESULT_CODE rc, bool offerRetry,
                                                  bool offerPlayOffline, bool offerRepair) {
  // Codes that isVisibleError rejects go to the shared handling without a dialog.
  if (!isVisibleError(rc))
    return MainProcess::askAfterFailure(rc, offerRetry, offerPlayOffline, offerRepair);
  const Launcher::SErrorMessage message = errorMessage(rc);
  // the line every shown message leaves in the log
  _Util::Logger::debug("showMessageBox %s : %s", message.title.c_str(),
                       Launcher::messageText(message).c_str());
  // The front end asks the player, and the answer is logged as its integer value.
  const FailureChoice choice =
      _frontEnd.askAfterFailure(message, offerRetry, offerPlayOffline, offerRepair);
  _Util::Logger::debug("the player chose %d", static_cast<int>(choice));
  return choice;
}

void CMainProcess_Linux::showNotice(const std::string& text) {
  _Util::Logger::debug("showNotice %s", text.c_str());
  _frontEnd.showNotice(text);
}

void CMainProcess_Linux::tryToExitLauncher() {
  // Closing the window leads into the same exit path as the player closing it.
  _frontEnd.post([this] { _frontEnd.closeWindow(); });
}

MainProcess::StringList CMainProcess_Linux::parseCmdLineArgs() { return _args; }

std::string CMainProcess_Linux::_getRunnableAppLoader() {
  // This path is also what running processes are compared with below.
  return getUpdatePath(UPDATE::APP_LOADER) + "Contents/MacOS/Korrin";
}

RESULT_CODE CMainProcess_Linux::tryToForegroundApp() {
  _Util::Logger::debug("[tryToForegroundApp] Start!!");
  const std::string target = _getRunnableAppLoader();
  RESULT_CODE result = SUCCESS;
  bool activated = false;
  // A process matches when its executable path equals the target, ignoring case. No match gives
  // SUCCESS, a match gives RUNNING_GAME, and a match with no window activated gives
  // FAIL_TO_FOREGROUND_GAME.
  forEachRunningProcess([&](int32_t pid, const std::string& path) {
    if (path.empty() || _Util::stricmp(path.c_str(), target.c_str()) != 0) return false;
    _Util::Logger::debug("[tryToForegroundApp] Process exists %d %s", pid, path.c_str());
    result = RUNNING_GAME;
    if (activateProcessWindow(pid)) activated = true;
    return activated;
  });
  if (result == RUNNING_GAME && !activated) result = FAIL_TO_FOREGROUND_GAME;
  return result;
}

RESULT_CODE CMainProcess_Linux::waitForExitApp() {
  _Util::Logger::debug("[waitForExitApp] Start!!");
  const std::string target = _getRunnableAppLoader();
  // Each matching process is waited for in turn with 3000 passed to waitForAppTerminated;
  // returning false moves on to the next, and the result is SUCCESS whatever happened.
  forEachRunningProcess([&](int32_t pid, const std::string& path) {
    if (path.empty() || _Util::stricmp(path.c_str(), target.c_str()) != 0) return false;
    _Util::Logger::debug("[waitForExitApp] Process exists %d %s", pid, path.c_str());
    RESPAWNER::waitForAppTerminated(pid, 3000);
    return false;
  });
  return SUCCESS;
}

RESULT_CODE CMainProcess_Linux::runLauncher(const StringList& args) {
  return _runLauncher(getUpdatePathWithTrimSlash(UPDATE::LAUNCHER), args);
}

RESULT_CODE CMainProcess_Linux::runLauncherInAppData(const StringList& args) {
  return _runLauncher(getUpdatePathWithTrimSlash(UPDATE::LAUNCHER), args);
}

RESULT_CODE CMainProcess_Linux::runApp(const StringList& args) {
  const std::string dir = getUpdatePathWithTrimSlash(UPDATE::APP_LOADER);
  if (RESPAWNER::runProcess(dir, args, RESPAWNER::reportRunProcessFail)) return SUCCESS;
  _Util::Logger::debug("fail to _runProcess %s %s", dir.c_str(), toString(args, " ").c_str());
  return FAIL_TO_RUN_PROCESS;
}

// Every update kind answers NOT_NEED on this host.
int CMainProcess_Linux::getPrivilegeStatus(UPDATE) { return Privilege::NOT_NEED; }

RESULT_CODE CMainProcess_Linux::_runLauncher(const std::string& launcherDir,
                                             const StringList& extra) {
  const std::string tool = PathResolver::resourceInLauncherBundle("respawner");
  const std::string pid = _Util::formatString("%d", static_cast<int>(::getpid()));
  _Util::Logger::debug("[_runLauncher] strPID %s", pid.c_str());
  // The respawner gets the RELAUNCH command, this process's pid and the launcher folder, followed
  // by the caller's extra arguments.
  RESPAWNER::ArgList args = {RESPAWNER::toString(RESPAWNER::RELAUNCH), pid, launcherDir};
  args.insert(args.end(), extra.begin(), extra.end());
  _Util::Logger::debug("[_runLauncher] %s %s", tool.c_str(), toString(extra, " ").c_str());
  RESPAWNER::RunCommand command(tool.c_str());
  command.setArgs(args);
  // Only whether the respawner could be started decides the result.
  return command.launch() ? SUCCESS : FAIL_TO_RUN_RESPAWNER;
}

std::string CMainProcess_Linux::_userCopyOfShippedBundle(const std::string& launcherPath) {
  // a system-wide install is read-only: its bundle runs from the player's copy
  if (!Bootstrap::isShippedBundle(launcherPath)) return std::string();
  const std::string folder = Bootstrap::userFolder();
  if (folder.empty()) return std::string();
  const Bootstrap::UserCopyPaths paths(folder);
  // An empty string comes back when no user folder is known or the copy cannot be made.
  if (Bootstrap::ensureUserCopy(launcherPath, paths) != SUCCESS) return std::string();
  return paths.bundle;
}

RESULT_CODE CMainProcess_Linux::_rerunForStorage() {
  const char* rerun = _Util::getEnvVar("QV_ENV_RERUN_FOR_STORAGE");
  // A process that has the variable set gives up instead of relaunching again.
  if (rerun != nullptr && *rerun != '\0') return FAIL_TO_INIT_STORAGE;
  const std::string launcherPath = _Util::trimSlashes(PathResolver::LauncherPath());
  if (launcherPath.empty()) return FAIL_TO_INIT_STORAGE;
  // The first candidate is a bundle of the same name in kApplicationsDir; if that folder is
  // missing, the player's copy of a shipped bundle is used.
  std::string candidate = kApplicationsDir + _Util::getFileName(launcherPath, false);
  if (!_Util::existsDirectory(candidate)) candidate = _userCopyOfShippedBundle(launcherPath);
  if (candidate.empty()) return FAIL_TO_INIT_STORAGE;
  // The variable is set in this process before the respawner is started.
  _Util::setEnvVar("QV_ENV_RERUN_FOR_STORAGE", "1");
  _Util::Logger::debug("rerun for init storage - %s", candidate.c_str());
  // A successful launch answers RESTART; a failed one gives back the storage failure.
  return _runLauncher(candidate, {"rerun"}) == SUCCESS ? RESTART : FAIL_TO_INIT_STORAGE;
}

}  // namespace LinuxHost
