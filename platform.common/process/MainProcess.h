#pragma once
// The spine of the launcher process: one instance per process, created by the
// host shell as a subclass that supplies the window, process and operating
// system operations. It loads the configuration (awake), starts telemetry
// (init), runs the update pipeline on one worker thread and turns its result
// into the next action on the user-interface thread.
//
// Code below the main process reaches it through getInstance(), which is null
// before the host made one and after it died (tests, tools): such code must
// check, or use the null-safe shortcuts at the end of this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ErrorText.h"
#include "OfflineStart.h"
#include "UpdateStatus.h"
#include "_base.h"
#include "util/CancelObj.h"

namespace Launcher {

class CVersionInfo;

class MainProcess : public _Util::CCancelObj::Pool {
 public:
  using StringList = std::vector<std::string>;

  // Makes the new object the process's current main process.
  MainProcess();
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;
  // Joins a worker that still runs; clears the current instance if it is this.
  virtual ~MainProcess();

  // The current instance, or null before the host made one or after it died.
  static MainProcess* getInstance();

  // Queues the "launcher.exit" record once per process, with the flush wish.
  virtual void sendExitLog(RESULT_CODE rc);
  // Loads the launcher configuration and turns on file logging. Runs once;
  // later calls return the first result. A load that throws gives BLACKSWAN.
  virtual RESULT_CODE awake();
  // Takes the single-instance guard, validates the configuration, loads the
  // URL configuration and starts telemetry. SUCCESS or USERCANCELED (after a
  // message); safe to call again after success.
  virtual RESULT_CODE init();
  virtual bool isPrivilegeRequired(UPDATE u);
  virtual int getPrivilegeStatus(UPDATE u);
  // Worker thread: must arrange setPatchResult(rc) on the UI thread, no wait.
  virtual void postResultToUIThread(RESULT_CODE rc) = 0;
  // Turns the pipeline's result into the final one (launch, relaunch, ...).
  virtual RESULT_CODE onPatchResult(RESULT_CODE rc);
  // Overall progress 0..1 from the worker thread; must not block.
  virtual void onUpdateProgress(float progress) = 0;
  // Worker thread: the pass entered a new stage; the host shows it. Must not
  // block. Does nothing here.
  virtual void onStageChanged(const StageReport& report);
  virtual void onUpdated(UPDATE u);
  virtual void onPatchCompleted();
  // The process-wide file-error handler: queues a "FileError" record.
  virtual void onFileError(const char* where, int64_t code, const char* description);
  // A new splash background was downloaded; the host reloads it.
  virtual void RefreshSplashBackgroundImage();
  // How often the telemetry reporter init starts wakes to send.
  virtual std::chrono::milliseconds telemetryTick() const;
  // Whether the recorded installation of `u` can be trusted: a version and an
  // existing install folder. Changes nothing on disk.
  virtual bool isValidate(UPDATE u, CVersionInfo& record);
  // Start step on the UI thread, before the worker exists (init runs it):
  // moves an app loader folder of an older naming into place (its record
  // then names the current folder), then makes the three version records, so
  // that no other thread ever adds one. Runs once.
  void prepareVersionRecords();
  // Single-instance guard taken by init; false makes init give USERCANCELED.
  virtual bool lockMutex() = 0;
  virtual void unlockMutex() = 0;
  virtual void setLoading(bool loading) = 0;
  // Modal; returns when the user dismissed it.
  virtual void showMessageBox(const std::string& title, const std::string& text) = 0;
  // For visible errors only: the player's message for `rc` (describeFailure:
  // the sentence, the facts, then the code's name, the run id and the log),
  // logged and shown through showErrorMessage.
  virtual void showError(RESULT_CODE rc);
  // `text` under the launcher's title.
  virtual void showError(const std::string& text);
  // Modal like showMessageBox; shows messageText(message) under its title
  // unless the host has a dialog of its own for the parts.
  virtual void showErrorMessage(const SErrorMessage& message);
  // The game's name from the launcher configuration; empty until it loaded.
  std::string configuredName() const;
  // UI thread: the pass failed with the visible `rc`, which a new pass may
  // overcome (`offerRetry`), after which the installed game may start as it
  // is (`offerPlayOffline`), or which a repair of the installed files may
  // cure (`offerRepair`). Shows the failure and returns the player's choice;
  // only an offered choice counts. Here, for a host that asks nothing:
  // PLAY_OFFLINE when offered (no failure message), else showError(rc) and
  // CLOSE.
  virtual FailureChoice askAfterFailure(RESULT_CODE rc, bool offerRetry, bool offerPlayOffline,
                                        bool offerRepair);
  // UI thread: the game was started offline; `text` is the notice saying why.
  // Here a message box titled "Playing offline".
  virtual void showNotice(const std::string& text);
  // Starts the orderly shutdown; returns at once.
  virtual void tryToExitLauncher() = 0;
  virtual StringList parseCmdLineArgs() = 0;
  // SUCCESS when the app loader does not run, RUNNING_GAME when a running one
  // was brought to the front, FAIL_TO_FOREGROUND_GAME when it could not be.
  virtual RESULT_CODE tryToForegroundApp() = 0;
  virtual RESULT_CODE waitForExitApp();
  // Starts the launcher anew through the relaunch tool with these extra arguments.
  virtual RESULT_CODE runLauncher(const StringList& args) = 0;
  virtual RESULT_CODE runLauncherInAppData(const StringList& args) = 0;
  // Builds the game's arguments and environment and starts the app loader.
  virtual RESULT_CODE runApp();
  // SUCCESS or FAIL_TO_RUN_PROCESS.
  virtual RESULT_CODE runApp(const StringList& args) = 0;
  virtual RESULT_CODE loadLauncherConfig();
  virtual bool loadUrlConfig();

  // Starts the update worker once; false when it already exists. The worker
  // runs PatchManager::run() and posts its result; an exception that escapes
  // the pass posts BLACKSWAN instead, and so does a worker that cannot be
  // started.
  bool runThread();
  // The user asked to quit: sets the flag and asks the host to exit, once.
  void setCancel();
  // UI thread: final result, exit record, error message, exit request. An
  // exception while acting on `rc` (starting the game, the relaunch) makes the
  // final result BLACKSWAN.
  void setPatchResult(RESULT_CODE rc);
  // Cancels transfers, joins the worker, sends the exit record and wakes the
  // telemetry reporter for its last post, which it waits for. Runs once. The
  // exit record is built only after the worker has ended: it reads the
  // version records that the worker writes.
  void onLauncherExit();
  bool isUpdated(UPDATE u) const;
  void setUpdated(UPDATE u);
  bool isCanceled() const { return _canceled.load(); }
  // Worker thread: the component and version that the next stages work on,
  // and the version's release notes their reports carry.
  void setUpdateTarget(UPDATE u, const std::string& version, const std::string& notes = {});
  // Worker thread: reports `stage` of the current target (an item of
  // `totalBytes`, 0 when unknown; of a repair, `fileCount` files) through
  // onStageChanged.
  void setStage(UpdateStage stage, uint64_t totalBytes = 0, uint64_t fileCount = 0);
  // Whether setPatchResult ran, and the final result it decided.
  bool hasFinalResult() const { return _hasFinalResult; }
  RESULT_CODE finalResult() const { return _finalResult; }
  // Worker thread: the launcher's new package was refused by its package check
  // in this pass (the old launcher stays). Forgotten when a new pass starts.
  void setLauncherPackageRefused() { _launcherPackageRefused.store(true); }
  // UI thread, once the pass ended with `rc`: why the installed game may start
  // offline. NONE unless the URL configuration turns offline start on, `rc`
  // gives a reason (offlineReasonOf), no launcher self-update waits for its
  // relaunch, the app loader and the game are installed (isValidate) and no
  // interrupted update is unfinished (hasUnfinishedUpdate).
  OfflineReason offlineStartReason(RESULT_CODE rc);
  // Where offline starts wait to be reported: storage/.config/offline_starts.txt.
  static std::string offlineStartLogPath();
  // The command-line arguments, read once from the host.
  const StringList& CmdLineArgs();

 protected:
  // The player's message for `rc` (describeFailure with the facts of the
  // failed pass, the configured name, the run id and the log), logged.
  SErrorMessage errorMessage(RESULT_CODE rc);

 private:
  // UI thread: the player asked to try again. Joins the worker that posted the
  // failure and runs a new pass on a new worker; the process, its window and
  // its telemetry go on.
  // With `repairFirst`, the new worker first repairs every component with a
  // kept index (RangeUpdate::repairInstalled, every file hashed); a failed
  // repair is posted as the pass's result, else the pass follows.
  void _retryPass(bool repairFirst = false);
  // Whether a repair may cure the failure `rc`: isRepairableFailure and a
  // component with a kept index of its recorded version.
  bool _repairOffered(RESULT_CODE rc) const;
  // UI thread: starts the installed game after the failure `failure` and, when
  // it started, queues the offline start for the next online start and shows
  // the notice. runApp's result.
  RESULT_CODE _playOffline(RESULT_CODE failure, OfflineReason reason);
  // Queues the offline starts kept by earlier runs as "launcher.offline" records.
  void _reportEarlierOfflineStarts();
  // Records the final result, sends the exit record, shows `rc`'s error when
  // `show`, and asks the host to exit.
  void _finish(RESULT_CODE final, bool show);

  std::set<UPDATE> _updated;
  std::thread _worker;
  std::atomic<bool> _canceled{false};
  std::atomic<bool> _launcherPackageRefused{false};
  bool _exited = false;
  bool _initialized = false;
  bool _exitLogSent = false;
  bool _versionRecordsPrepared = false;
  // set on the UI thread before the worker starts, read by it
  bool _repairBeforePass = false;
  bool _awakened = false;
  RESULT_CODE _awakeResult = SUCCESS;
  bool _cmdLineArgsRead = false;
  bool _hasFinalResult = false;
  RESULT_CODE _finalResult = SUCCESS;
  // worker thread only
  UPDATE _stageComponent = UPDATE::NONE;
  std::string _stageVersion;
  std::string _stageNotes;
  StringList _cmdLineArgs;

  static std::atomic<MainProcess*> s_pMainInstance;
};

// Shortcuts for the update worker: forward to the main process, if one exists
// (without one they do nothing and answer false).
void SetMainUpdateTarget(UPDATE u, const std::string& version);
void UpdateMainStage(UpdateStage stage, uint64_t totalBytes = 0);
bool MainNeedsPrivilege(UPDATE u);
void SetMainUpdated(UPDATE u);
bool IsMainUpdated(UPDATE u);

}  // namespace Launcher
