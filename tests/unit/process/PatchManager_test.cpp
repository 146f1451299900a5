/*
 * Checks the update pass that PatchManager::runSteps drives. The pass makes a start check, which
 * is tryToForegroundApp, or waitForExitApp when the launch mark is non-empty. It then runs the
 * given steps in order and on full success reports progress 1, completion and cancelAll, and
 * removes the temporary folder. The fixture's TestHost records host calls in order, and step()
 * records into that same host, so one call list shows how steps and host calls interleave.
 * Failing, cancelled and throwing passes are expected to stop after the current step, still call
 * cancelAll and keep the temporary folder.
 */
#include "PatchManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"

using namespace Launcher;
using ZibTest::TestBundle;
using ZibTest::TestHost;

namespace {

class PatchManagerTest : public ::testing::Test {
 protected:
  // The launch mark is cleared before each test so that a mark set by another test cannot change
  // which start check runs.
  void SetUp() override { ::unsetenv("IB_LAUNCH_FROM_LOADER"); }
  void TearDown() override { ::unsetenv("IB_LAUNCH_FROM_LOADER"); }

  // A step that records its number and answers `rc`.
  PatchManager::Step step(int number, RESULT_CODE rc = SUCCESS) {
    return [this, number, rc] {
      host.record("step" + std::to_string(number));
      return rc;
    };
  }
  std::vector<PatchManager::Step> sevenSteps() {
    std::vector<PatchManager::Step> steps;
    for (int i = 1; i <= 7; ++i) steps.push_back(step(i));
    return steps;
  }

  TestBundle bundle;
  TestHost host;
};

}  // namespace

TEST_F(PatchManagerTest, FullSuccessRunsEveryStepThenCompletesAndCleansUp) {
  const std::string tmp = PathResolver::QVTmpPath();
  // A partial download placed in the temporary folder shows whether the clean-up of a full success
  // removed the folder.
  ZibTest::writeText(tmp + "pkg.zip.part", "partial");

  EXPECT_EQ(PatchManager::runSteps(sevenSteps()), SUCCESS);
  // Start check first, the steps in order, then progress 1 and completion, with cancelAll last.
  const std::vector<std::string> expected = {"tryToForegroundApp",
                                             "step1",
                                             "step2",
                                             "step3",
                                             "step4",
                                             "step5",
                                             "step6",
                                             "step7",
                                             "onUpdateProgress(1)",
                                             "onPatchCompleted",
                                             "cancelAll"};
  EXPECT_EQ(host.calls(), expected);
  EXPECT_FALSE(ZibTest::pathExists(tmp)) << "the temporary folder goes after a full success";
}

TEST_F(PatchManagerTest, FirstFailingStepEndsThePassAndKeepsTheTemporaryFolder) {
  const std::string tmp = PathResolver::QVTmpPath();
  ZibTest::writeText(tmp + "pkg.zip.part", "partial");
  std::vector<PatchManager::Step> steps = sevenSteps();
  // Index 3 holds step 4, so steps 5 to 7, progress and completion must not appear, while
  // cancelAll still does.
  steps[3] = step(4, FAIL_TO_DOWNLOAD);

  EXPECT_EQ(PatchManager::runSteps(steps), FAIL_TO_DOWNLOAD);
  const std::vector<std::string> expected = {
      "tryToForegroundApp", "step1", "step2", "step3", "step4", "cancelAll"};
  EXPECT_EQ(host.calls(), expected);
  EXPECT_TRUE(ZibTest::pathExists(tmp + "pkg.zip.part")) << "partial downloads resume next time";
}

TEST_F(PatchManagerTest, CancelDuringAStepIsSeenWhenTheStepReturns) {
  // Cancelling at step 7 shows that a cancel seen after the last step still turns the result into
  // USERCANCELED rather than SUCCESS.
  for (int cancelAt : {3, 7}) {
    TestHost local;
    std::vector<PatchManager::Step> steps;
    for (int i = 1; i <= 7; ++i) {
      // The step sets cancel itself while it runs, so the pass can only notice it after the step
      // returns.
      steps.push_back([&local, i, cancelAt] {
        local.record("step" + std::to_string(i));
        if (i == cancelAt) local.setCancel();
        return SUCCESS;
      });
    }
    EXPECT_EQ(PatchManager::runSteps(steps), USERCANCELED) << cancelAt;
    EXPECT_FALSE(local.called("step" + std::to_string(cancelAt + 1)));
    EXPECT_FALSE(local.called("onPatchCompleted"));
    EXPECT_FALSE(local.called("onUpdateProgress(1)"));
    EXPECT_TRUE(local.called("cancelAll"));
    EXPECT_TRUE(ZibTest::pathExists(PathResolver::QVTmpPath()));
  }
}

// Whatever a step throws ends the pass there as BLACKSWAN, logged: the later
// steps do not run, the clean-up of a failed pass runs, the temporary folder
// (partial downloads) stays.
TEST_F(PatchManagerTest, AStepThatThrowsEndsThePassAsAFailure) {
  // raise does the throwing for one case, and logged is text that must appear in a log line
  // starting with the exception prefix.
  struct Case {
    const char* label;
    std::function<void()> raise;
    const char* logged;
  };
  // The length_error comes from the library when resize goes past max_size; its empty logged text
  // matches any prefixed line because find of an empty string returns 0. The int covers a throw
  // not derived from std::exception.
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk said no"); }, "disk said no"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"length_error", [] { std::string().resize(std::string().max_size() + 1); }, ""},
      {"no std::exception", [] { throw 42; }, "of unknown type"},
  };
  const std::string tmp = PathResolver::QVTmpPath();
  ZibTest::writeText(tmp + "pkg.zip.part", "partial");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHost local;
    // Cleared for each case so that a log line from an earlier case cannot satisfy this one.
    ZibTest::LogCapture::instance().clear();
    std::vector<PatchManager::Step> steps;
    for (int i = 1; i <= 4; ++i) {
      steps.push_back([&local, &c, i] {
        local.record("step" + std::to_string(i));
        if (i == 2) c.raise();
        return SUCCESS;
      });
    }
    EXPECT_EQ(PatchManager::runSteps(steps), BLACKSWAN);
    const std::vector<std::string> expected = {"tryToForegroundApp", "step1", "step2", "cancelAll"};
    EXPECT_EQ(local.calls(), expected);
    EXPECT_TRUE(ZibTest::pathExists(tmp + "pkg.zip.part"));
    bool logged = false;
    for (const std::string& line : ZibTest::LogCapture::instance().lines())
      logged = logged || (line.rfind("update pass: exception", 0) == 0 &&
                          line.find(c.logged) != std::string::npos);
    EXPECT_TRUE(logged);
  }
}

TEST_F(PatchManagerTest, AStartCheckThatThrowsEndsThePassBeforeAnyStep) {
  struct ThrowingHost : TestHost {
    RESULT_CODE tryToForegroundApp() override {
      record("tryToForegroundApp");
      throw std::runtime_error("no process list");
    }
  };
  ThrowingHost local;
  int stepsRun = 0;
  EXPECT_EQ(PatchManager::runSteps({[&stepsRun] {
              ++stepsRun;
              return SUCCESS;
            }}),
            BLACKSWAN);
  EXPECT_EQ(stepsRun, 0);
  EXPECT_EQ(local.calls(), std::vector<std::string>{"tryToForegroundApp"});
}

TEST_F(PatchManagerTest, RunningGameEndsBeforeAnyStepWithoutCleanUp) {
  // Both answers come back unchanged from runSteps, with no step run and no cancelAll.
  for (RESULT_CODE answer : {RUNNING_GAME, FAIL_TO_FOREGROUND_GAME}) {
    TestHost local;
    local.foregroundAnswer = answer;
    int stepsRun = 0;
    EXPECT_EQ(PatchManager::runSteps({[&stepsRun] {
                ++stepsRun;
                return SUCCESS;
              }}),
              answer);
    EXPECT_EQ(stepsRun, 0);
    EXPECT_EQ(local.calls(), std::vector<std::string>{"tryToForegroundApp"});
  }
}

TEST_F(PatchManagerTest, LaunchMarkWaitsForTheGameAndIsConsumed) {
  ::setenv("IB_LAUNCH_FROM_LOADER", "1", 1);
  EXPECT_EQ(PatchManager::runSteps({step(1)}), SUCCESS);
  EXPECT_TRUE(host.called("waitForExitApp"));
  EXPECT_FALSE(host.called("tryToForegroundApp"));
  EXPECT_EQ(::getenv("IB_LAUNCH_FROM_LOADER"), nullptr);
}

TEST_F(PatchManagerTest, EmptyLaunchMarkCountsAsAbsent) {
  ::setenv("IB_LAUNCH_FROM_LOADER", "", 1);
  EXPECT_EQ(PatchManager::runSteps({step(1)}), SUCCESS);
  EXPECT_TRUE(host.called("tryToForegroundApp"));
  EXPECT_FALSE(host.called("waitForExitApp"));
}

TEST_F(PatchManagerTest, DefaultPipelineHasSevenSteps) {
  EXPECT_EQ(PatchManager::defaultSteps(ZibTest::updateEnv()).size(), 7u);
}
