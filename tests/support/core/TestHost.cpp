/*
 * Records every host operation as a string under a mutex and returns the answers the test set in
 * its public fields. Some calls also store arguments or results for later checks.
 */
#include "TestHost.h"

#include <algorithm>

namespace ZibTest {

using Launcher::RESULT_CODE;

// Calls the base's onLauncherExit before the host is destroyed.
TestHost::~TestHost() { onLauncherExit(); }

void TestHost::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(_mutex);
  _calls.push_back(call);
}

std::vector<std::string> TestHost::calls() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls;
}

bool TestHost::called(const std::string& name) {
  const std::vector<std::string> all = calls();
  return std::find(all.begin(), all.end(), name) != all.end();
}

void TestHost::postResultToUIThread(RESULT_CODE rc) {
  record(std::string("postResultToUIThread(") + Launcher::toString(rc) + ")");
  // Recorded in the call list and also kept as a code in postedResults; the two are appended under
  // separate locks.
  std::lock_guard<std::mutex> lock(_mutex);
  postedResults.push_back(rc);
}
void TestHost::onUpdateProgress(float progress) {
  // Only a progress of 1 or more is recorded, so the call list does not depend on how many
  // intermediate steps the pipeline reports.
  if (progress >= 1.0f) record("onUpdateProgress(1)");
}
bool TestHost::lockMutex() {
  record("lockMutex");
  return lockAnswer;
}
void TestHost::unlockMutex() { record("unlockMutex"); }
void TestHost::setLoading(bool loading) { record(loading ? "setLoading(1)" : "setLoading(0)"); }
void TestHost::showMessageBox(const std::string& title, const std::string& text) {
  record("showMessageBox");
  messages.push_back(title + "|" + text);
}
void TestHost::tryToExitLauncher() { record("tryToExitLauncher"); }
TestHost::StringList TestHost::parseCmdLineArgs() {
  record("parseCmdLineArgs");
  // A fixed argument list: the program name and "rerun".
  return {"ZIB.launcher", "rerun"};
}
RESULT_CODE TestHost::tryToForegroundApp() {
  record("tryToForegroundApp");
  return foregroundAnswer;
}
RESULT_CODE TestHost::waitForExitApp() {
  record("waitForExitApp");
  return Launcher::SUCCESS;
}
RESULT_CODE TestHost::runLauncher(const StringList& args) {
  record("runLauncher");
  lastRelaunchArgs = args;
  return relaunchAnswer;
}
RESULT_CODE TestHost::runLauncherInAppData(const StringList& args) {
  record("runLauncherInAppData");
  lastRelaunchArgs = args;
  return relaunchAnswer;
}
RESULT_CODE TestHost::runApp(const StringList& args) {
  record("runApp");
  lastRunAppArgs = args;
  return runAppAnswer;
}
void TestHost::onPatchCompleted() { record("onPatchCompleted"); }
void TestHost::cancelAll() {
  record("cancelAll");
  // Recorded, then forwarded, so the base class still performs its cancellation.
  MainProcess::cancelAll();
}

}  // namespace ZibTest

namespace ZibTest {

Launcher::CUpdateEnvironment updateEnv() {
  Launcher::MainProcess* main = Launcher::MainProcess::getInstance();
  // Default-constructed environment when no main process instance exists.
  return main != nullptr ? Launcher::mainProcessEnvironment(*main) : Launcher::CUpdateEnvironment();
}

}  // namespace ZibTest
