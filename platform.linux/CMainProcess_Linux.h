#pragma once
// The Linux host of the launcher's main process: the operations the portable
// core leaves to the platform, over a front end (GTK window or terminal).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "HostFrontEnd.h"
#include "InstanceBeacon_linux.h"
#include "InstanceLock_linux.h"
#include "MainProcess.h"

namespace LinuxHost {

class CMainProcess_Linux : public Launcher::MainProcess {
 public:
  CMainProcess_Linux(HostFrontEnd& frontEnd, std::vector<std::string> args);
  ~CMainProcess_Linux() override;

  // Runs the whole life of the launcher: awake, the window, init, the update
  // worker, the result and the exit. Returns the process's exit status.
  int runLauncherProcess();

  void postResultToUIThread(Launcher::RESULT_CODE rc) override;
  Launcher::RESULT_CODE onPatchResult(Launcher::RESULT_CODE rc) override;
  void onUpdateProgress(float progress) override;
  // Worker thread: only the latest stage is kept; at most one update waits.
  void onStageChanged(const Launcher::StageReport& report) override;
  void RefreshSplashBackgroundImage() override;
  bool lockMutex() override;
  void unlockMutex() override;
  void setLoading(bool loading) override;
  void showMessageBox(const std::string& title, const std::string& text) override;
  void showErrorMessage(const Launcher::SErrorMessage& message) override;
  Launcher::FailureChoice askAfterFailure(Launcher::RESULT_CODE rc, bool offerRetry,
                                          bool offerPlayOffline, bool offerRepair) override;
  void showNotice(const std::string& text) override;
  void tryToExitLauncher() override;
  StringList parseCmdLineArgs() override;
  Launcher::RESULT_CODE tryToForegroundApp() override;
  Launcher::RESULT_CODE waitForExitApp() override;
  Launcher::RESULT_CODE runLauncher(const StringList& args) override;
  Launcher::RESULT_CODE runLauncherInAppData(const StringList& args) override;
  using MainProcess::runApp;
  Launcher::RESULT_CODE runApp(const StringList& args) override;
  int getPrivilegeStatus(Launcher::UPDATE u) override;

  // Where copies of the launcher are looked for when its storage cannot be
  // created where it runs ("/opt/").
  static constexpr const char* kApplicationsDir = "/opt/";

 private:
  // The game client's executable inside the app loader's install directory.
  static std::string _getRunnableAppLoader();
  // Starts the relaunch tool: "relaunch", our pid, `launcherDir`, `extra`.
  Launcher::RESULT_CODE _runLauncher(const std::string& launcherDir, const StringList& extra);
  Launcher::RESULT_CODE _rerunForStorage();
  // For the shipped bundle of a system-wide install: the player's own copy,
  // made or refreshed first; "" for any other bundle or when that fails.
  static std::string _userCopyOfShippedBundle(const std::string& launcherPath);
  void _initMainProcessor();
  void _exitApp(int status);
  // init refused because another launcher holds the lock: asks it to come to
  // the front and ends this one as the front end says.
  void _endAsSecondInstance();
  // Lets a second launcher of this bundle reach this one.
  void _listenForSecondInstances();

  HostFrontEnd& _frontEnd;
  std::vector<std::string> _args;
  InstanceLock _instanceLock;
  InstanceBeacon _beacon;
  // progress from the worker: only the latest value, at most one pending update
  std::atomic<float> _latestProgress{0.0f};
  std::atomic<bool> _progressPending{false};
  // the last value in tenths of a percent; a value that rounds to it wakes no one
  std::atomic<int> _progressPermille{-1};
  // stages from the worker: only the latest, at most one pending update
  std::mutex _stageMutex;
  Launcher::StageReport _latestStage;
  // counts the stages reported; progress of an earlier stage than the one
  // shown (UI thread: _shownStageSerial) is dropped
  std::atomic<int> _stageSerial{0};
  int _shownStageSerial = 0;
  std::atomic<bool> _stagePending{false};
  bool _exiting = false;
};

}  // namespace LinuxHost
