/*
 * Tests the Linux main-process host against a front end whose UI thread is the test itself. Work
 * the host hands over from a worker is only queued, so each test can count and run the queued
 * tasks to see how progress and stage updates are merged. Other tests start a copy of /bin/sleep
 * at the bundle's game path to act as a running game, hold and release the bundle's lock file, and
 * check what each patch result leads to. Each test gets a fresh fixture; its members are built in
 * declaration order, so the bundle and front end exist before the host that refers to them.
 */
#include "CMainProcess_Linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "HostFrontEnd.h"
#include "InstanceLock_linux.h"
#include "PathResolver.h"
#include "ProcessEnvironment.h"
#include "TestBundle.h"
#include "TestDirs.h"

namespace {

using namespace Launcher;
using LinuxHost::CMainProcess_Linux;
using LinuxHost::HostFrontEnd;
using ZibTest::ScopedEnv;

// A front end whose UI thread is the test: posted tasks wait until the test
// runs them; everything shown is recorded.
class RecordingFrontEnd : public HostFrontEnd {
 public:
  // Only queues the task under the lock; nothing runs until runPosted, so pending() shows how many
  // updates the host has scheduled at any moment.
  void post(Task task) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(task));
  }
  void setProgress(double percent) override { progress.push_back(percent); }
  void setStage(const StageReport& report) override { stages.push_back(report); }
  void raiseWindow() override { ++raises; }
  // Records the pid and returns a fixed value, so a test can see that the call reached the front
  // end.
  int alreadyRunning(int pid) override {
    runningPids.push_back(pid);
    return 75;
  }
  // Reports -1 when there is no result; otherwise the result code is the status.
  int exitStatus(bool hasResult, RESULT_CODE final) const override {
    return hasResult ? static_cast<int>(final) : -1;
  }
  void refreshBackground() override { ++refreshes; }
  void closeWindow() override { ++closes; }
  void showMessageBox(const std::string& title, const std::string& text) override {
    messages.push_back(title + ": " + text);
  }
  // Returns at once without calling either handler; these tests drive the UI side by calling
  // runPosted themselves.
  int run(AppearedHandler, ClosedHandler) override { return 0; }
  void quit(int status) override { quits.push_back(status); }

  size_t pending() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _tasks.size();
  }
  // Runs what was posted so far, in order; returns how many tasks ran.
  size_t runPosted() {
    // The loop ends only when the queue is empty at the moment it is checked, so tasks posted
    // while earlier ones run are picked up in the same call.
    size_t count = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_tasks.empty()) return count;
        // The task is moved out and the lock dropped before it runs, so a task that posts again,
        // or a worker posting at the same time, cannot deadlock on the mutex.
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      task();
      ++count;
    }
  }

  // These are written by posted tasks or direct calls, all on the test thread, so only the task
  // queue needs the mutex.
  std::vector<double> progress;
  std::vector<std::string> messages;
  std::vector<int> quits;
  std::vector<StageReport> stages;
  std::vector<int> runningPids;
  int raises = 0;
  int refreshes = 0;
  int closes = 0;

 private:
  std::mutex _mutex;
  std::deque<Task> _tasks;
};

// A copy of /bin/sleep at `path`, run for `seconds`; killed when destroyed.
class FakeGame {
 public:
  FakeGame(const std::string& path, const char* seconds) {
    // A copy is used so that /proc/<pid>/exe of the child names exactly `path`, which is what the
    // launcher matches against.
    ZibTest::runShell("mkdir -p \"$(dirname '" + path + "')\" && cp /bin/sleep '" + path + "'");
    // The child execs the copy. If the exec fails, it leaves with _exit so the parent's test state
    // is not torn down a second time.
    _pid = ::fork();
    if (_pid == 0) {
      ::execl(path.c_str(), "Korrin", seconds, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // the launcher looks at /proc/<pid>/exe: wait until the exec happened
    const std::string link = "/proc/" + std::to_string(_pid) + "/exe";
    // Polls up to 500 times, 10 ms apart, for about 5 seconds in all; if the link never matches,
    // the constructor returns anyway.
    for (int tries = 0; tries < 500; ++tries) {
      char target[4096];
      // readlink does not add a terminator, so the string is built from the returned length.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) break;
      ::usleep(10 * 1000);
    }
  }
  ~FakeGame() {
    // Nothing to do if fork failed or the process was already reaped. After waitpid the pid may
    // belong to another process, so it must not be killed.
    if (_pid <= 0 || _reaped) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  // Waits for the process to end; its wait status.
  int reap() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    // Marks the child reaped so the destructor neither kills nor waits on it again.
    _reaped = true;
    return status;
  }
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

class HostTest : public ::testing::Test {
 protected:
  // The default name matches the bundle's game; the case test passes other spellings of it.
  std::string gamePath(const char* executable = "Korrin") {
    return bundle.bundle() + "storage/ZIB.launcher.app/Contents/MacOS/" + executable;
  }

  ZibTest::TestBundle bundle;
  RecordingFrontEnd frontEnd;
  // The argument list given here is what parseCmdLineArgs must later return unchanged.
  CMainProcess_Linux host{frontEnd, {"/path/to/ZIB.launcher", "rerun"}};
};

// A thousand updates arrive while the UI runs nothing, so only one task is queued, and it shows
// the latest value: 1000/1000 scaled to 100.
TEST_F(HostTest, ProgressKeepsOnlyTheLatestValueWithOnePendingUpdate) {
  // The worker is joined before any posted task runs, so every update lands while the single
  // update is still pending.
  std::thread worker([this] {
    for (int i = 1; i <= 1000; ++i) host.onUpdateProgress(static_cast<float>(i) / 1000.0f);
  });
  worker.join();
  EXPECT_EQ(1u, frontEnd.pending());
  EXPECT_EQ(1u, frontEnd.runPosted());
  ASSERT_EQ(1u, frontEnd.progress.size());
  EXPECT_DOUBLE_EQ(100.0, frontEnd.progress.back());

  // once shown, the next value schedules a new update
  host.onUpdateProgress(0.25f);
  // Running the task clears the pending state, so the 0.25 value schedules exactly one new task,
  // which shows 25.
  EXPECT_EQ(1u, frontEnd.runPosted());
  EXPECT_DOUBLE_EQ(25.0, frontEnd.progress.back());
}

// The test thread plays the UI and runs tasks while the worker sends 20001 values. The merging
// must never show a stale value after a newer one, and the last update must still be shown.
TEST_F(HostTest, ProgressWhileTheUiRunsEndsOnTheLastValueAndNeverGoesBack) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i <= 20000; ++i) host.onUpdateProgress(static_cast<float>(i) / 20000.0f);
    done = true;
  });
  while (!done) frontEnd.runPosted();
  worker.join();
  // One more run after the join catches a task posted after the last pass of the loop.
  frontEnd.runPosted();
  ASSERT_FALSE(frontEnd.progress.empty());
  EXPECT_DOUBLE_EQ(100.0, frontEnd.progress.back());
  for (size_t i = 1; i < frontEnd.progress.size(); ++i)
    ASSERT_LE(frontEnd.progress[i - 1], frontEnd.progress[i]) << "update " << i;
  EXPECT_EQ(0u, frontEnd.pending());
}

// After the target is set, 102 stage calls are made with no task run, so one task remains. It
// shows the last stage with the component and version from SetMainUpdateTarget.
TEST_F(HostTest, StagesKeepOnlyTheLatestWithOnePendingUpdate) {
  std::thread worker([this] {
    SetMainUpdateTarget(UPDATE::APP_GAME, "1.1");
    UpdateMainStage(UpdateStage::CHECKING);
    for (int i = 0; i < 100; ++i) UpdateMainStage(UpdateStage::DOWNLOADING, 1000 + i);
    UpdateMainStage(UpdateStage::INSTALLING);
  });
  worker.join();
  EXPECT_EQ(1u, frontEnd.pending());
  EXPECT_EQ(1u, frontEnd.runPosted());
  ASSERT_EQ(1u, frontEnd.stages.size());
  EXPECT_EQ(UpdateStage::INSTALLING, frontEnd.stages[0].stage);
  EXPECT_EQ(UPDATE::APP_GAME, frontEnd.stages[0].component);
  EXPECT_EQ("1.1", frontEnd.stages[0].version);

  // the first progress of a new stage is never taken for a repeat
  host.onUpdateProgress(0.5f);
  frontEnd.runPosted();
  UpdateMainStage(UpdateStage::PATCHING);
  host.onUpdateProgress(0.5f);
  // The stage task and the progress task both run; the repeated 0.5 still adds a second progress
  // entry because the stage changed in between.
  EXPECT_EQ(2u, frontEnd.runPosted());
  EXPECT_EQ(UpdateStage::PATCHING, frontEnd.stages.back().stage);
  EXPECT_EQ(2u, frontEnd.progress.size());
}

// Notes reported with the target appear only on its downloading and patching stages. A later
// target given without notes clears them.
TEST_F(HostTest, TheTargetsReleaseNotesRideOnItsStagesOnly) {
  const CUpdateEnvironment env = mainProcessEnvironment(host);
  env.reportTarget(UPDATE::APP_GAME, "1.2", "Salt Marshes");
  for (UpdateStage stage : {UpdateStage::DOWNLOADING, UpdateStage::PATCHING, UpdateStage::CHECKING,
                            UpdateStage::STARTING}) {
    env.reportStage(stage, 10);
    frontEnd.runPosted();
    ASSERT_FALSE(frontEnd.stages.empty());
    const bool ofTheTarget = stage == UpdateStage::DOWNLOADING || stage == UpdateStage::PATCHING;
    EXPECT_EQ(ofTheTarget ? "Salt Marshes" : "", frontEnd.stages.back().notes)
        << static_cast<int>(stage);
  }
  env.reportTarget(UPDATE::APP_LOADER, "2.0");
  env.reportStage(UpdateStage::DOWNLOADING, 10);
  frontEnd.runPosted();
  EXPECT_EQ("", frontEnd.stages.back().notes) << "a target without notes";
}

// Closing the window and refreshing the background only post tasks; the counters change only once
// the test runs them.
TEST_F(HostTest, WindowWorkFromTheWorkerIsPostedNotDone) {
  host.tryToExitLauncher();
  host.RefreshSplashBackgroundImage();
  EXPECT_EQ(0, frontEnd.closes);
  EXPECT_EQ(0, frontEnd.refreshes);
  EXPECT_EQ(2u, frontEnd.runPosted());
  EXPECT_EQ(1, frontEnd.closes);
  EXPECT_EQ(1, frontEnd.refreshes);
}

TEST_F(HostTest, MessagesArgumentsAndPrivilege) {
  host.showMessageBox("Error", "Fatal error FAIL_TO_DOWNLOAD");
  ASSERT_EQ(1u, frontEnd.messages.size());
  EXPECT_EQ("Error: Fatal error FAIL_TO_DOWNLOAD", frontEnd.messages[0]);
  // The host returns the argument list it was built with.
  EXPECT_EQ((MainProcess::StringList{"/path/to/ZIB.launcher", "rerun"}), host.parseCmdLineArgs());
  // Every component reports privilege status 0 and needs no privilege.
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
    EXPECT_EQ(0, host.getPrivilegeStatus(u));
    EXPECT_FALSE(host.isPrivilegeRequired(u));
  }
}

// The lock file lives under the launcher's storage path. A second lock fails while the host holds
// it and succeeds after unlockMutex.
TEST_F(HostTest, TheLockGuardsTheBundleUntilUnlocked) {
  ASSERT_TRUE(host.lockMutex());
  const std::string lockFile = PathResolver::LauncherStoragePath() + ".launcher.lock";
  ASSERT_TRUE(ZibTest::pathExists(lockFile));
  {
    LinuxHost::InstanceLock other;
    EXPECT_FALSE(other.acquire(lockFile));
  }
  host.unlockMutex();
  LinuxHost::InstanceLock other;
  EXPECT_TRUE(other.acquire(lockFile));
}

TEST_F(HostTest, NoRunningGameMeansGoOn) {
  // With DISPLAY unset and no matching game, the result is SUCCESS.
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_EQ(SUCCESS, host.tryToForegroundApp());

  // the same executable elsewhere is not this bundle's game
  FakeGame elsewhere(bundle.home() + "other/Korrin.app/Contents/MacOS/Korrin", "60");
  // A game of the same name under another bundle's path does not count, so the result stays
  // SUCCESS.
  EXPECT_EQ(SUCCESS, host.tryToForegroundApp());
}

TEST_F(HostTest, RunningGameWithoutADisplayCannotBeBroughtToTheFront) {
  // DISPLAY is unset, so a matching game is found but cannot be raised, and the host reports
  // FAIL_TO_FOREGROUND_GAME.
  ScopedEnv display("DISPLAY", nullptr);
  // the executable path is compared ignoring letter case
  for (const char* executable : {"Korrin", "KORRIN", "korrin"}) {
    SCOPED_TRACE(executable);
    FakeGame game(gamePath(executable), "60");
    EXPECT_EQ(FAIL_TO_FOREGROUND_GAME, host.tryToForegroundApp());
  }
}

// The game sleeps one second and ends by itself. waitForExitApp returns only after that, so at
// least 500 ms pass and the child's own exit status is 0.
TEST_F(HostTest, WaitForExitAppWaitsForTheGameToEnd) {
  FakeGame game(gamePath(), "1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SUCCESS, host.waitForExitApp());
  const int status = game.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by itself: " << status;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A game that would run ten minutes is ended by the host; its wait status shows it died from
// SIGKILL.
TEST_F(HostTest, WaitForExitAppEndsAGameThatDoesNotQuit) {
  FakeGame game(gamePath(), "600");
  EXPECT_EQ(SUCCESS, host.waitForExitApp());
  const int status = game.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(HostTest, RelaunchWithoutTheRelaunchToolFails) {
  // the test bundle has no Contents/Resources/respawner
  ASSERT_FALSE(ZibTest::pathExists(bundle.resources() + "respawner"));
  EXPECT_EQ(FAIL_TO_RUN_RESPAWNER, host.runLauncher({"rerun"}));
  EXPECT_EQ(FAIL_TO_RUN_RESPAWNER, host.runLauncherInAppData({"rerun"}));
  // The lock is taken first so the test can check that onPatchResult(NEED_RERUN) releases it even
  // though the relaunch then fails.
  ASSERT_TRUE(host.lockMutex());
  EXPECT_EQ(FAIL_TO_RUN_RESPAWNER, host.onPatchResult(NEED_RERUN));
  LinuxHost::InstanceLock other;
  EXPECT_TRUE(other.acquire(PathResolver::LauncherStoragePath() + ".launcher.lock"))
      << "the guard is released before a relaunch";
}

// While QV_ENV_RERUN_FOR_STORAGE is set, no second rerun happens and the result is returned as is.
TEST_F(HostTest, StorageRerunOnlyOnceAndOnlyToAnInstalledCopy) {
  {
    ScopedEnv rerun("QV_ENV_RERUN_FOR_STORAGE", "1");
    EXPECT_EQ(FAIL_TO_INIT_STORAGE, host.onPatchResult(FAIL_TO_INIT_STORAGE));
  }
  ScopedEnv rerun("QV_ENV_RERUN_FOR_STORAGE", nullptr);
  // An installed copy under kApplicationsDir would make the host rerun, so the rest of the test
  // only holds on machines without one.
  if (ZibTest::pathExists(std::string(CMainProcess_Linux::kApplicationsDir) + "ZIB.launcher.app"))
    GTEST_SKIP() << "a launcher is installed under /opt on this machine";
  EXPECT_EQ(FAIL_TO_INIT_STORAGE, host.onPatchResult(FAIL_TO_INIT_STORAGE));
  // The failed rerun must not leave the variable set in this process.
  EXPECT_EQ(nullptr, std::getenv("QV_ENV_RERUN_FOR_STORAGE"));
}

// These results are returned unchanged by the common handling.
TEST_F(HostTest, OtherResultsGoToTheCommonHandling) {
  EXPECT_EQ(FAIL_TO_DOWNLOAD, host.onPatchResult(FAIL_TO_DOWNLOAD));
  EXPECT_EQ(USERCANCELED, host.onPatchResult(USERCANCELED));
  EXPECT_EQ(RUNNING_GAME, host.onPatchResult(RUNNING_GAME));
}

}  // namespace
