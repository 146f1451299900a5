#include "MainProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "Config.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "RecordCapture.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "VersionInfo.h"
#include "util/Util_File.h"

using namespace Launcher;
using ZibTest::RecordCapture;
using ZibTest::TestBundle;
using ZibTest::TestHost;

namespace {

const char* kUrlConfig =
    R"({"urls":{"vesko":["http://127.0.0.1:9/"],"cdn":["http://127.0.0.1:9/"]}})";

// "<title>|<code>" of a shown error, after checking that its text leads with
// the code's sentence and names the code only among the details after it.
std::string _summary(const std::string& shown) {
  const size_t bar = shown.find('|');
  const size_t code = shown.find("\nCode: ");
  if (bar == std::string::npos || code == std::string::npos) return "(no error: " + shown + ")";
  const size_t end = shown.find('\n', code + 1);
  const std::string name = shown.substr(code + 7, end == std::string::npos ? end : end - code - 7);
  for (int32_t value = 0; value < RESULT_CODE_COUNT; ++value) {
    const RESULT_CODE rc = static_cast<RESULT_CODE>(value);
    if (name != toString(rc)) continue;
    const std::string sentence = playerSentence(rc);
    if (shown.compare(bar + 1, sentence.size(), sentence) != 0)
      return "(not led by the sentence: " + shown + ")";
  }
  if (shown.find(name) < code) return "(the code before the details: " + shown + ")";
  return shown.substr(0, bar) + "|" + name;
}

class MainProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordCapture::instance().clear(); }
};

}  // namespace

TEST_F(MainProcessTest, TheInstanceLivesAsLongAsTheHost) {
  EXPECT_EQ(MainProcess::getInstance(), nullptr);
  {
    TestHost host;
    EXPECT_EQ(MainProcess::getInstance(), &host);
  }
  EXPECT_EQ(MainProcess::getInstance(), nullptr);
}

TEST_F(MainProcessTest, ConfigurationErrorsAreShownAndEndInit) {
  struct Case {
    const char* config;
    const char* message;
  };
  const Case cases[] = {
      // an unusable configuration names no game: the launcher's own title
      {R"({"config":{"clientId":"c"}})", "ZIB Launcher|INVALID_BRAND"},
      {R"({"config":{"brandId":"b","environment":"prod"}})", "ZIB Launcher|INVALID_ENVIRONMENT"},
      {"{not json", "ZIB Launcher|FAIL_TO_PARSE_JSON"},
  };
  for (const Case& c : cases) {
    TestBundle bundle(c.config);
    TestHost host;
    EXPECT_EQ(host.init(), USERCANCELED) << c.config;
    ASSERT_EQ(host.messages.size(), 1u) << c.config;
    // the specified first line, then, after an empty line, the player's
    // explanation naming the configuration file
    const std::string& shown = host.messages[0];
    EXPECT_EQ(_summary(shown), c.message);
    EXPECT_NE(shown.find("\n\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("File: " + PathResolver::DefaultConfigPath()), std::string::npos) << shown;
    EXPECT_TRUE(RecordCapture::instance().named("launcher.start").empty());
  }
}

TEST_F(MainProcessTest, RefusedGuardEndsInitSilently) {
  TestBundle bundle;
  TestHost host;
  host.lockAnswer = false;
  EXPECT_EQ(host.init(), USERCANCELED);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(host.called("parseCmdLineArgs"));
}

TEST_F(MainProcessTest, MissingUrlConfigurationIsFatal) {
  TestBundle bundle;
  TestHost host;
  EXPECT_EQ(host.init(), USERCANCELED);
  ASSERT_EQ(host.messages.size(), 1u);
  // the configuration loaded: its name (the brand, upper-cased) is the title
  EXPECT_EQ(_summary(host.messages[0]), "AB12|FAIL_TO_LOAD_URL_CONFIG");
}

TEST_F(MainProcessTest, InitOnceQueuesTheStartRecordAndSetsTheLauncherVariables) {
  TestBundle bundle;
  ZibTest::writeText(bundle.resources() + "url_config.json", kUrlConfig);
  TestHost host;
  EXPECT_EQ(host.awake(), SUCCESS);
  EXPECT_EQ(host.init(), SUCCESS);
  EXPECT_EQ(host.init(), SUCCESS);
  EXPECT_EQ(host.calls(), std::vector<std::string>{"lockMutex"}) << "the guard is taken once";

  const auto starts = RecordCapture::instance().named("launcher.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].logClass, "track");
  EXPECT_EQ(starts[0].text("RunFilePath"), bundle.bundle());
  EXPECT_NE(starts[0].text("OSFullName"), "(absent)");
  EXPECT_STREQ(::getenv("QV_ENV_LAUNCHER_PATH"), bundle.bundle().c_str());
  EXPECT_NE(::getenv("QV_ENV_LAUNCHER_VERSION"), nullptr);

  // file errors become telemetry once the handler is installed
  EXPECT_FALSE(_Util::renameFile(bundle.resources() + "url_config.json",
                                 bundle.resources() + "launcher_config.json"));
  const auto fileErrors = RecordCapture::instance().named("FileError");
  ASSERT_EQ(fileErrors.size(), 1u);
  EXPECT_EQ(fileErrors[0].text("where"), "renameFile");
  host.onFileError(nullptr, 1, "x");
  EXPECT_EQ(RecordCapture::instance().named("FileError").size(), 1u);
  _Util::setHandlerOnFileError(nullptr);
}

TEST_F(MainProcessTest, ResultHandling) {
  struct Case {
    RESULT_CODE pipeline;
    RESULT_CODE relaunchAnswer;
    RESULT_CODE runAppAnswer;
    const char* exitRecord;
    const char* message;  // "" for none
    const char* hostCall;
  };
  const Case cases[] = {
      {SUCCESS, SUCCESS, SUCCESS, "SUCCESS", "", "runApp"},
      {SUCCESS, SUCCESS, FAIL_TO_RUN_PROCESS, "FAIL_TO_RUN_PROCESS",
       "ZIB Launcher|FAIL_TO_RUN_PROCESS", "runApp"},
      {NEED_RERUN, SUCCESS, SUCCESS, "RESTART", "", "runLauncher"},
      {NEED_RERUN, FAIL_TO_RUN_RESPAWNER, SUCCESS, "FAIL_TO_RUN_RESPAWNER",
       "ZIB Launcher|FAIL_TO_RUN_RESPAWNER", "runLauncher"},
      {NEED_RERUN_IN_APPDATA, SUCCESS, SUCCESS, "RESTART", "", "runLauncherInAppData"},
      {RUNNING_GAME, SUCCESS, SUCCESS, "RUNNING_GAME", "", "tryToExitLauncher"},
      {USERCANCELED, SUCCESS, SUCCESS, "USERCANCELED", "", "tryToExitLauncher"},
      {FAIL_TO_DOWNLOAD, SUCCESS, SUCCESS, "FAIL_TO_DOWNLOAD", "ZIB Launcher|FAIL_TO_DOWNLOAD",
       "tryToExitLauncher"},
  };
  TestBundle bundle;
  for (const Case& c : cases) {
    RecordCapture::instance().clear();
    {
      TestHost host;
      host.relaunchAnswer = c.relaunchAnswer;
      host.runAppAnswer = c.runAppAnswer;
      host.setPatchResult(c.pipeline);
      EXPECT_TRUE(host.called(c.hostCall)) << c.exitRecord;
      EXPECT_TRUE(host.called("tryToExitLauncher"));
      if (*c.message == '\0') {
        EXPECT_TRUE(host.messages.empty()) << c.exitRecord;
      } else {
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(_summary(host.messages[0]), c.message);
      }
      if (c.pipeline == NEED_RERUN || c.pipeline == NEED_RERUN_IN_APPDATA) {
        EXPECT_TRUE(host.called("unlockMutex"));
        EXPECT_EQ(host.lastRelaunchArgs, std::vector<std::string>{"rerun"});
      }
      host.onLauncherExit();  // later exit path: no second record
    }
    const auto exits = RecordCapture::instance().named("launcher.exit");
    ASSERT_EQ(exits.size(), 1u) << c.exitRecord;
    EXPECT_EQ(exits[0].text("result"), c.exitRecord);
  }
}

TEST_F(MainProcessTest, ClosingDuringAnUpdateSendsOneCanceledExitRecord) {
  TestBundle bundle;
  {
    TestHost host;
    host.setCancel();
    host.setCancel();
    EXPECT_TRUE(host.isCanceled());
    int exits = 0;
    for (const std::string& call : host.calls()) exits += call == "tryToExitLauncher";
    EXPECT_EQ(exits, 1);
    host.onLauncherExit();
    EXPECT_TRUE(host.messages.empty());
  }
  const auto exits = RecordCapture::instance().named("launcher.exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].text("result"), "USERCANCELED");
}

TEST_F(MainProcessTest, RunThreadStartsOneWorkerThatPostsItsResult) {
  TestBundle bundle;
  TestHost host;
  host.foregroundAnswer = RUNNING_GAME;
  EXPECT_TRUE(host.runThread());
  EXPECT_FALSE(host.runThread());
  host.onLauncherExit();  // joins the worker
  ASSERT_EQ(host.postedResults.size(), 1u);
  EXPECT_EQ(host.postedResults[0], RUNNING_GAME);
}

// An exception inside the worker's pass, the configuration load or the
// result's action is a logged failure shown as "Fatal error BLACKSWAN" through
// the normal end of a pass, never an abort.
TEST_F(MainProcessTest, ExceptionsBecomeBlackSwanAndAreShown) {
  struct ThrowingHost : TestHost {
    bool inForeground = false;
    bool inRunApp = false;
    bool inConfig = false;
    RESULT_CODE tryToForegroundApp() override {
      if (inForeground) throw std::runtime_error("foreground");
      return TestHost::tryToForegroundApp();
    }
    RESULT_CODE runApp(const StringList& args) override {
      if (inRunApp) throw std::bad_alloc();
      return TestHost::runApp(args);
    }
    RESULT_CODE loadLauncherConfig() override {
      if (inConfig) throw std::length_error("config");
      return TestHost::loadLauncherConfig();
    }
  };
  TestBundle bundle;
  {
    ThrowingHost host;
    host.inForeground = true;
    EXPECT_TRUE(host.runThread());
    host.onLauncherExit();  // joins the worker
    EXPECT_EQ(host.postedResults, std::vector<RESULT_CODE>{BLACKSWAN});
  }
  {
    RecordCapture::instance().clear();
    ThrowingHost host;
    host.inRunApp = true;
    host.setPatchResult(SUCCESS);
    EXPECT_TRUE(host.hasFinalResult());
    EXPECT_EQ(host.finalResult(), BLACKSWAN);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(_summary(host.messages[0]), "ZIB Launcher|BLACKSWAN");
    EXPECT_TRUE(host.called("tryToExitLauncher"));
    const auto exits = RecordCapture::instance().named("launcher.exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].text("result"), "BLACKSWAN");
  }
  {
    ThrowingHost host;
    host.inConfig = true;
    EXPECT_EQ(host.awake(), BLACKSWAN);
    EXPECT_EQ(host.init(), USERCANCELED);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(_summary(host.messages[0]), "ZIB Launcher|BLACKSWAN");
  }
}

TEST_F(MainProcessTest, GameArgumentsAndEnvironment) {
  TestBundle bundle(R"({"config":{"brandId":"ab12","clientId":"c 1\"x"}})");
  ASSERT_EQ(bundle.configResult(), SUCCESS);
  ::setenv("QV_ENV_tags", "stale", 1);
  TestHost host;
  EXPECT_EQ(host.runApp(), SUCCESS);
  const std::vector<std::string> expected = {
      "env=\"live\"", "brand=\"AB12\"", "clientId=\"c 1\"x\"", "lang=\"en\"", "brandName=\"AB12\""};
  EXPECT_EQ(host.lastRunAppArgs, expected);
  EXPECT_STREQ(::getenv("QV_ENV_brand"), "AB12");
  for (const char* empty : {"QV_ENV_tags", "QV_ENV_siteId", "QV_ENV_pathId", "QV_ENV_arch"}) {
    ASSERT_NE(::getenv(empty), nullptr) << empty;
    EXPECT_STREQ(::getenv(empty), "") << empty;
  }
}

TEST_F(MainProcessTest, ValidationOfInstalledComponents) {
  TestBundle bundle(R"({"config":{"brandId":"ab12","clientId":"client1"}})");
  TestHost host;
  const std::string storage = PathResolver::LauncherStoragePath();
  const std::string loaderDir = PathResolver::app_loader_path();

  CVersionInfo record(UPDATE::APP_LOADER);
  record.version = "";
  EXPECT_FALSE(host.isValidate(UPDATE::APP_LOADER, record)) << "empty version: not trusted";

  // an install folder of the older naming: validation moves nothing, the
  // start step does
  ZibTest::writeText(storage + "client1.app/Contents/MacOS/Korrin", "game");
  ZibTest::writeText(CVersionInfo::recordFilePath(UPDATE::APP_LOADER),
                     R"({"update":{"version":"1.0"}})");
  record.version = "1.0";
  record.path = "";
  EXPECT_FALSE(host.isValidate(UPDATE::APP_LOADER, record));
  EXPECT_TRUE(ZibTest::pathExists(storage + "client1.app"));
  host.prepareVersionRecords();
  EXPECT_TRUE(ZibTest::pathExists(loaderDir + "Contents/MacOS/Korrin"));
  EXPECT_FALSE(ZibTest::pathExists(storage + "client1.app"));
  EXPECT_EQ(CVersionInfo::getInstance(UPDATE::APP_LOADER).path, "ZIB.launcher.app");
  EXPECT_EQ(CVersionInfo::getInstance(UPDATE::APP_LOADER).version, "1.0");
  EXPECT_TRUE(host.isValidate(UPDATE::APP_LOADER, record));

  // already current: nothing moves, the answer is whether the folder exists
  record.path = "ZIB.launcher.app";
  EXPECT_TRUE(host.isValidate(UPDATE::APP_LOADER, record));

  CVersionInfo game(UPDATE::APP_GAME);
  game.version = "2.0";
  EXPECT_FALSE(host.isValidate(UPDATE::APP_GAME, game));
  ZibTest::writeText(PathResolver::app_game_path() + "data.bin", "x");
  EXPECT_TRUE(host.isValidate(UPDATE::APP_GAME, game));
}
