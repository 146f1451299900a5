/*
 * Tests PatchManager::runSteps, which runs a list of Step callables in order while the TestHost
 * records each host call by name, so each test compares a run's whole call list with an expected
 * one. In these tests a full success ends with progress 1, onPatchCompleted and cancelAll, and
 * removes the temporary folder. A failing step or a cancel ends with cancelAll alone and keeps
 * that folder, and a running game stops the run before any step. The IB_LAUNCH_FROM_LOADER
 * environment variable swaps the foreground check for waitForExitApp and is removed by the run.
 */
#include "PatchManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"

using namespace Launcher;
using ZibTest::TestBundle;
using ZibTest::TestHost;

namespace {

class PatchManagerTest : public ::testing::Test {
 protected:
  // The mark is cleared before and after each test so that one test's value cannot change which
  // call opens another test's run.
  void SetUp() override { ::unsetenv("IB_LAUNCH_FROM_LOADER"); }
  void TearDown() override { ::unsetenv("IB_LAUNCH_FROM_LOADER"); }

  // A step that records its number and answers `rc`.
  PatchManager::Step step(int number, RESULT_CODE rc = SUCCESS) {
    // Captures `this` so the record goes to the fixture's host; `rc` lets a single test make one
    // chosen step fail.
    return [this, number, rc] {
      host.record("step" + std::to_string(number));
      return rc;
    };
  }
  // Seven steps, the same count as defaultSteps, as the last test checks.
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
  // A leftover partial download, used to show when the temporary folder survives.
  ZibTest::writeText(tmp + "pkg.zip.part", "partial");

  EXPECT_EQ(PatchManager::runSteps(sevenSteps()), SUCCESS);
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
  // Index 3 is the fourth step, so steps 1 to 4 run and steps 5 to 7 never do.
  steps[3] = step(4, FAIL_TO_DOWNLOAD);

  EXPECT_EQ(PatchManager::runSteps(steps), FAIL_TO_DOWNLOAD);
  const std::vector<std::string> expected = {
      "tryToForegroundApp", "step1", "step2", "step3", "step4", "cancelAll"};
  EXPECT_EQ(host.calls(), expected);
  EXPECT_TRUE(ZibTest::pathExists(tmp + "pkg.zip.part")) << "partial downloads resume next time";
}

TEST_F(PatchManagerTest, CancelDuringAStepIsSeenWhenTheStepReturns) {
  // Cancel is raised inside step 3 and, in the other pass, inside the last step; even with all
  // seven steps done, a cancel seen after the final step still gives USERCANCELED and no
  // completion.
  for (int cancelAt : {3, 7}) {
    TestHost local;
    std::vector<PatchManager::Step> steps;
    for (int i = 1; i <= 7; ++i) {
      // The steps record into `local`, and every check in this loop reads `local`.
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

TEST_F(PatchManagerTest, RunningGameEndsBeforeAnyStepWithoutCleanUp) {
  // Both answers from the foreground attempt end the run at once, with no step, no cancelAll and
  // no cleanup.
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

// With the mark set, the run waits for the game to exit instead of bringing it forward, and it
// unsets the variable.
TEST_F(PatchManagerTest, LaunchMarkWaitsForTheGameAndIsConsumed) {
  ::setenv("IB_LAUNCH_FROM_LOADER", "1", 1);
  EXPECT_EQ(PatchManager::runSteps({step(1)}), SUCCESS);
  EXPECT_TRUE(host.called("waitForExitApp"));
  EXPECT_FALSE(host.called("tryToForegroundApp"));
  EXPECT_EQ(::getenv("IB_LAUNCH_FROM_LOADER"), nullptr);
}

// An empty value behaves exactly as if the variable were not set.
TEST_F(PatchManagerTest, EmptyLaunchMarkCountsAsAbsent) {
  ::setenv("IB_LAUNCH_FROM_LOADER", "", 1);
  EXPECT_EQ(PatchManager::runSteps({step(1)}), SUCCESS);
  EXPECT_TRUE(host.called("tryToForegroundApp"));
  EXPECT_FALSE(host.called("waitForExitApp"));
}

TEST_F(PatchManagerTest, DefaultPipelineHasSevenSteps) {
  EXPECT_EQ(PatchManager::defaultSteps().size(), 7u);
}
