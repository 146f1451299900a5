// The one reset point of the process-wide state, and the pieces that must be
// safe without a main process.

#include "ProcessState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Config.h"
#include "FailureDetail.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "PatchApply.h"
#include "PatchManager.h"
#include "PathResolver.h"
#include "TestDirs.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "util/Util_File.h"

using namespace Launcher;

namespace {

// Builds a fake app bundle with an empty executable under a scoped home folder and resets the
// process state to it, so each test starts from that bundle's paths.
class ProcessStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = home.path() + "Applications/ZIB.launcher.app/";
    ZibTest::writeText(bundle + "Contents/MacOS/ZIB.launcher", "");
    resetProcessStateForTesting((bundle + "Contents/MacOS/").c_str());
  }
  void TearDown() override { resetProcessStateForTesting(); }

  ZibTest::ScopedHome home;
  std::string bundle;
};

// Fills every resettable piece, then resets to another bundle and checks that each piece has
// returned to its empty or default value.
TEST_F(ProcessStateTest, ResetForgetsEveryResettablePiece) {
  ASSERT_EQ(SUCCESS, Config::getInstance().loadJSON(
                         R"({"config":{"brandId":"ab","clientId":"c","pathId":"p"}})"));
  ASSERT_TRUE(URLConfig::load(std::string(
      R"({"urls":{"vesko":"http://127.0.0.1:9/a/","cdn":"http://127.0.0.1:9/c/"},)"
      R"("rum":{"is_enable":true,"url":"http://127.0.0.1:9/rum","key":"k",)"
      R"("allow_plain_fallback":false},"in_game_resource":{"images":{"a.png":"x/a.png"}},)"
      R"("updates":{"launcher":"l.json","app_loader":"al.json","app_game":"ag.json"}})")));
  (void)CVersionInfo::getInstance(UPDATE::APP_GAME);
  (void)CUpdateInfoLoader::getInstance(UPDATE::APP_GAME);
  noteFileFailure("/nowhere");
  int fileErrors = 0;
  _Util::setHandlerOnFileError(
      [&](const std::string&, int64_t, const std::string&) { ++fileErrors; });
  // Taken before the reset to prove that the storage path is recomputed from the new bundle and
  // not served from a cache.
  const std::string storageBefore = PathResolver::LauncherStoragePath();
  ASSERT_EQ(0, ::chdir(home.path().c_str())) << "as applyRTP leaves it";

  resetProcessStateForTesting((home.path() + "Other.app/Contents/MacOS/").c_str());

  EXPECT_TRUE(Config::getInstance().brandId.empty());
  EXPECT_TRUE(Config::getInstance().storageName.empty());
  EXPECT_TRUE(URLConfig::Vesko().empty());
  EXPECT_TRUE(URLConfig::CDN().empty());
  EXPECT_TRUE(URLConfig::InGameResources().empty());
  EXPECT_TRUE(URLConfig::RUM().empty());
  EXPECT_FALSE(URLConfig::RUM().isEnabled());
  // The loaded value was false, so true here shows that the plain fallback is back at its default.
  EXPECT_TRUE(URLConfig::RUM().allowsPlainFallback());
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    EXPECT_EQ("", URLConfig::resolveUpdateJSON(u)) << toString(u);
  EXPECT_TRUE(CVersionInfo::_getMAP().empty());
  EXPECT_TRUE(lastFailureFacts().file.empty());
  EXPECT_NE(storageBefore, PathResolver::LauncherStoragePath()) << "the path caches were kept";
  // The storage folder is derived from the new bundle as a storage folder beside Contents.
  EXPECT_EQ(home.path() + "Other.app/storage/", PathResolver::LauncherStoragePath());
  EXPECT_FALSE(_Util::renameFile(home.path() + "missing", home.path() + "gone"));
  EXPECT_EQ(0, fileErrors) << "the file-error handler was kept";
  char current[4096];
  ASSERT_NE(nullptr, ::getcwd(current, sizeof(current)));
  EXPECT_STREQ("/", current) << "the current folder stayed where applyRTP left it";
}

// Code below the main process is reached by tools and tests without one.
TEST_F(ProcessStateTest, WithoutAMainProcessNothingCrashes) {
  // No main process exists, so each call below must cope without one: run reports NOT_COMPLETE,
  // queries answer false and setters do nothing visible.
  ASSERT_EQ(nullptr, MainProcess::getInstance());
  EXPECT_EQ(NOT_COMPLETE, PatchManager::run());
  EXPECT_FALSE(MainNeedsPrivilege(UPDATE::APP_GAME));
  EXPECT_FALSE(IsMainUpdated(UPDATE::LAUNCHER));
  SetMainUpdated(UPDATE::LAUNCHER);
  SetMainUpdateTarget(UPDATE::APP_GAME, "1");
  UpdateMainStage(UpdateStage::CHECKING);
  EXPECT_EQ("", CVersionInfo::getInstance(UPDATE::APP_GAME).version);
}

}  // namespace
