#pragma once
// A main process for tests: every host operation records its call, and the
// answers that steer the pipeline can be set beforehand.

#include <mutex>
#include <string>
#include <vector>

#include "MainProcess.h"
#include "ProcessEnvironment.h"

namespace ZibTest {

class TestHost : public Launcher::MainProcess {
 public:
  ~TestHost() override;

  void postResultToUIThread(Launcher::RESULT_CODE rc) override;
  void onUpdateProgress(float progress) override;
  bool lockMutex() override;
  void unlockMutex() override;
  void setLoading(bool loading) override;
  void showMessageBox(const std::string& title, const std::string& text) override;
  void tryToExitLauncher() override;
  StringList parseCmdLineArgs() override;
  Launcher::RESULT_CODE tryToForegroundApp() override;
  Launcher::RESULT_CODE waitForExitApp() override;
  Launcher::RESULT_CODE runLauncher(const StringList& args) override;
  Launcher::RESULT_CODE runLauncherInAppData(const StringList& args) override;
  using MainProcess::runApp;
  Launcher::RESULT_CODE runApp(const StringList& args) override;
  void onPatchCompleted() override;
  void cancelAll() override;

  // Calls in order, e.g. "tryToForegroundApp", "setLoading(1)", "runApp".
  std::vector<std::string> calls();
  bool called(const std::string& name);
  void record(const std::string& call);

  bool lockAnswer = true;
  Launcher::RESULT_CODE foregroundAnswer = Launcher::SUCCESS;
  Launcher::RESULT_CODE relaunchAnswer = Launcher::SUCCESS;
  Launcher::RESULT_CODE runAppAnswer = Launcher::SUCCESS;
  std::vector<std::string> messages;
  StringList lastRunAppArgs;
  StringList lastRelaunchArgs;
  std::vector<Launcher::RESULT_CODE> postedResults;

 private:
  std::mutex _mutex;
  std::vector<std::string> _calls;
};

}  // namespace ZibTest


namespace ZibTest {

// The environment of the test's current main process (its cancel pool,
// progress and answers) when one exists, else the defaults: what the
// pipeline would hand a leaf in this test.
Launcher::CUpdateEnvironment updateEnv();

}  // namespace ZibTest
