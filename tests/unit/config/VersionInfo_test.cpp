/*
 * Tests CVersionInfo, the per-component version record, against files written into the fixture's
 * bundle and app-data folders. They check where each component's record file lives, how
 * getInstance reads a record once per component and keeps its version only when checks pass, how
 * update and save rewrite the "update" section, and how an app loader folder in the old layout is
 * moved into place by the test host. SetUp loads a config and then clears the log capture, so
 * counting "load from file" lines measures only the reads a test causes. Tests that expect a
 * trusted version first construct a ZibTest::TestHost, and the test without one asserts that
 * MainProcess::getInstance() is null.
 */
#include "VersionInfo.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "LauncherFixture.h"
#include "LauncherUtil.h"
#include "LogCapture.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "util/Util_File.h"

namespace {

using namespace Launcher;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::writeText;

// Wraps the given JSON members, pasted verbatim, in an "update" object; record("\"version\":
// \"1.0.0\"") gives {"update": {"version": "1.0.0"}}, so the caller must pass a valid member list.
std::string record(const char* members) { return std::string("{\"update\": {") + members + "}}"; }

// Counts captured log lines that contain `needle` anywhere, not only whole lines; tests use it to
// prove a record file was read exactly once, or not at all.
int countLines(const std::string& needle) {
  int count = 0;
  for (const std::string& line : ZibTest::LogCapture::instance().lines())
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

class VersionInfoTest : public ZibTest::LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // pathId "kd" names the game's folder under appData (see gameDir), and clientId and
    // environment take part in the old app loader layout tested further down.
    ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\","
                                  "\"pathId\": \"kd\", \"environment\": \"uat\""));
    // Clearing here drops whatever config loading logged, so countLines starts from zero in every
    // test.
    ZibTest::LogCapture::instance().clear();
  }
  std::string gameDir() { return appData() + "kd/"; }
  // The current install folder of the app loader; its record file sits beside it in storage/, not
  // inside it.
  std::string loaderDir() { return bundle + "storage/ZIB.launcher.app/"; }
  std::string loaderRecord() { return bundle + "storage/app_loader_version.json"; }
};

// Each of the three components has a fixed record path, and NONE has none, which is the form used
// for a manifest.
TEST_F(VersionInfoTest, RecordFilesOfTheThreeComponents) {
  EXPECT_EQ(bundle + "Contents/Resources/launcher_version.json",
            CVersionInfo::recordFilePath(UPDATE::LAUNCHER));
  EXPECT_EQ(loaderRecord(), CVersionInfo::recordFilePath(UPDATE::APP_LOADER));
  EXPECT_EQ(gameDir() + "app_game_version.json", CVersionInfo::recordFilePath(UPDATE::APP_GAME));
  EXPECT_EQ("", CVersionInfo::recordFilePath(UPDATE::NONE));
}

// Even when parsing fails, the name comes from the component and filePath is kept, while version
// and path stay empty.
TEST_F(VersionInfoTest, MalformedRecordYieldsComponentNameAndNoVersion) {
  ZibTest::TestHost host;
  writeText(gameDir() + "app_game_version.json", "not json");
  const CVersionInfo& game = CVersionInfo::getInstance(UPDATE::APP_GAME);
  EXPECT_EQ("app_game", game.name);
  EXPECT_EQ("", game.version);
  EXPECT_EQ("", game.path);
  EXPECT_EQ(gameDir() + "app_game_version.json", game.filePath);
  // One log line shows that the read was attempted once, even though the text was rejected.
  EXPECT_EQ(1, countLines("load from file : " + gameDir() + "app_game_version.json"));
}

// A missing file is not an error here: the object still exists with its name and file path and no
// version.
TEST_F(VersionInfoTest, MissingRecordYieldsNoVersion) {
  ZibTest::TestHost host;
  const CVersionInfo& loader = CVersionInfo::getInstance(UPDATE::APP_LOADER);
  EXPECT_EQ("app_loader", loader.name);
  EXPECT_EQ("", loader.version);
  EXPECT_EQ(loaderRecord(), loader.filePath);
}

// Writing the record creates the game folder, so the folder check passes and the version is kept.
TEST_F(VersionInfoTest, GameRecordIsTrustedWhenItsFolderExists) {
  ZibTest::TestHost host;
  writeText(gameDir() + "app_game_version.json", record("\"version\": \"1.0.0\""));
  const CVersionInfo& game = CVersionInfo::getInstance(UPDATE::APP_GAME);
  EXPECT_EQ(UPDATE::APP_GAME, game.component);
  EXPECT_EQ("app_game", game.name);
  EXPECT_EQ("1.0.0", game.version);
}

// The record names "ZIB.launcher.app", but nothing exists at loaderDir(), so the version read is
// thrown away.
TEST_F(VersionInfoTest, RecordWithoutItsInstallFolderLosesTheVersion) {
  ZibTest::TestHost host;
  // the app loader's record sits beside its install folder, which is missing
  writeText(loaderRecord(), record("\"version\": \"3.1\", \"path\": \"ZIB.launcher.app\""));
  EXPECT_EQ("", CVersionInfo::getInstance(UPDATE::APP_LOADER).version);
}

// No TestHost is constructed here, so a well-formed record in an existing folder still yields no
// version.
TEST_F(VersionInfoTest, WithoutMainProcessNothingIsTrusted) {
  ASSERT_EQ(nullptr, MainProcess::getInstance());
  writeText(gameDir() + "app_game_version.json", record("\"version\": \"1.0.0\""));
  const CVersionInfo& game = CVersionInfo::getInstance(UPDATE::APP_GAME);
  EXPECT_EQ("", game.version);
  EXPECT_EQ("app_game", game.name);
}

// getInstance hands out one object per component, and the second call does not read the file
// again, as the single log line shows.
TEST_F(VersionInfoTest, SameComponentIsOneObjectReadOnce) {
  ZibTest::TestHost host;
  writeText(bundle + "Contents/Resources/launcher_version.json",
            record("\"name\": \"launcher\", \"version\": \"0.9\""));
  CVersionInfo& first = CVersionInfo::getInstance(UPDATE::LAUNCHER);
  CVersionInfo& second = CVersionInfo::getInstance(UPDATE::LAUNCHER);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ("0.9", first.version);
  EXPECT_EQ(1,
            countLines("load from file : " + bundle + "Contents/Resources/launcher_version.json"));
}

// Building with NONE reads no file (zero log lines) and leaves name and filePath empty.
TEST_F(VersionInfoTest, ManifestFormHasNoFileAndNoValidation) {
  const CVersionInfo manifest(UPDATE::NONE);
  EXPECT_EQ(UPDATE::NONE, manifest.component);
  EXPECT_EQ("", manifest.filePath);
  EXPECT_EQ("", manifest.name);
  EXPECT_EQ(0, countLines("load from file"));
}

// update copies only the version from the source and ignores its path; the path becomes the last
// folder name of the given install path, so "/x/y/" and "/x/y" both give "y", while "" and nullptr
// both give "".
TEST_F(VersionInfoTest, UpdateTakesVersionAndInstallFolderName) {
  CVersionInfo source(UPDATE::NONE);
  source.version = "2.0";
  source.path = "ignored";
  CVersionInfo target(UPDATE::NONE);
  target.path = "old";
  EXPECT_TRUE(target.update(source, "/x/y/"));
  EXPECT_EQ("2.0", target.version);
  EXPECT_EQ("y", target.path);
  EXPECT_TRUE(target.update(source, "/x/y"));
  EXPECT_EQ("y", target.path);
  EXPECT_TRUE(target.update(source, ""));
  EXPECT_EQ("", target.path);
  target.path = "z";
  EXPECT_TRUE(target.update(source, nullptr));
  EXPECT_EQ("", target.path);
}

TEST_F(VersionInfoTest, SaveWritesTheUpdateSectionAndLeavesEmptyKeysOut) {
  ZibTest::TestHost host;
  // The game folder is made up front so the record has somewhere to be written, and so it passes
  // the folder check when it is read back after the reset.
  ASSERT_TRUE(_Util::forceDirectory(gameDir()));
  CVersionInfo& game = CVersionInfo::getInstance(UPDATE::APP_GAME);
  CVersionInfo manifest(UPDATE::NONE);
  manifest.version = "5.4.3";

  // The install path of the game ends in the pathId folder, so the path saved below is "kd".
  game.update(manifest, getUpdatePath(UPDATE::APP_GAME).c_str());
  ASSERT_TRUE(game.save());
  rapidjson::Document saved;
  saved.Parse(readText(gameDir() + "app_game_version.json").c_str());
  ASSERT_TRUE(saved.IsObject());
  const rapidjson::Value& update = saved["update"];
  EXPECT_STREQ("app_game", update["name"].GetString());
  EXPECT_STREQ("5.4.3", update["version"].GetString());
  EXPECT_STREQ("kd", update["path"].GetString());
  // Exactly name, version and path: save writes no other keys.
  EXPECT_EQ(3u, update.MemberCount());

  // A null install path empties the path, and save then leaves the key out instead of writing "".
  game.update(manifest, nullptr);
  ASSERT_TRUE(game.save());
  saved.Parse(readText(gameDir() + "app_game_version.json").c_str());
  EXPECT_FALSE(saved["update"].HasMember("path"));

  // the record read back by a fresh process
  resetProcessState();
  // pathId "kd" is kept, so the fresh process looks at the same record file and finds the saved
  // version.
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\", \"pathId\": \"kd\""));
  EXPECT_EQ("5.4.3", CVersionInfo::getInstance(UPDATE::APP_GAME).version);
}

// save fails with an empty filePath. It also fails when the parent of filePath is a regular file:
// loadFile then returns an error but still records the path it was given.
TEST_F(VersionInfoTest, SaveFailsWhenTheFileCannotBeWritten) {
  CVersionInfo nowhere(UPDATE::NONE);
  nowhere.version = "1";
  EXPECT_FALSE(nowhere.save()) << "no file was ever loaded";
  writeText(home.path() + "plain", "");
  EXPECT_NE(SUCCESS, nowhere.loadFile(home.path() + "plain/record.json"));
  EXPECT_EQ(home.path() + "plain/record.json", nowhere.filePath);
  EXPECT_FALSE(nowhere.save());
}

TEST_F(VersionInfoTest, AppLoaderFolderOfTheOldNamingIsMovedIntoPlace) {
  ZibTest::TestHost host;
  // the former layout: storage/<storageName>.app, and a record without a path
  writeText(bundle + "storage/c1_UAT.app/Contents/MacOS/Korrin", "game client");
  resetProcessState();
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\","
                                "\"environment\": \"uat\""));
  writeText(loaderRecord(), record("\"version\": \"7\""));

  // The move happens in prepareVersionRecords and not on reading, which
  // ReadingARecordChangesNothingOnDisk below shows.
  host.prepareVersionRecords();
  const CVersionInfo& loader = CVersionInfo::getInstance(UPDATE::APP_LOADER);
  EXPECT_EQ("7", loader.version);
  EXPECT_EQ("ZIB.launcher.app", loader.path);
  // The file's content arrives under the current folder name, and the old folder is gone entirely.
  EXPECT_EQ("game client", readText(loaderDir() + "Contents/MacOS/Korrin"));
  EXPECT_FALSE(pathExists(bundle + "storage/c1_UAT.app"));

  // The migrated record is saved with the new path and the old version.
  rapidjson::Document saved;
  saved.Parse(readText(loaderRecord()).c_str());
  ASSERT_TRUE(saved.IsObject());
  EXPECT_STREQ("ZIB.launcher.app", saved["update"]["path"].GetString());
  EXPECT_STREQ("7", saved["update"]["version"].GetString());
}

// A plain getInstance moves no folder and rewrites no record; because the current folder is
// missing, it only reports no version.
TEST_F(VersionInfoTest, ReadingARecordChangesNothingOnDisk) {
  ZibTest::TestHost host;
  writeText(bundle + "storage/c1_UAT.app/Contents/MacOS/Korrin", "game client");
  const std::string text = record("\"version\": \"7\"");
  writeText(loaderRecord(), text);
  EXPECT_EQ("", CVersionInfo::getInstance(UPDATE::APP_LOADER).version)
      << "the current folder is missing: not trusted";
  EXPECT_TRUE(pathExists(bundle + "storage/c1_UAT.app/Contents/MacOS/Korrin"));
  EXPECT_FALSE(pathExists(loaderDir()));
  EXPECT_EQ(text, readText(loaderRecord()));
}

// When the record already names the current folder and that folder exists, the file stays byte for
// byte as written.
TEST_F(VersionInfoTest, AppLoaderRecordOfTheCurrentNamingIsLeftAlone) {
  ZibTest::TestHost host;
  writeText(loaderDir() + "Contents/MacOS/Korrin", "");
  const std::string text = record("\"version\": \"8\", \"path\": \"ZIB.launcher.app\"");
  writeText(loaderRecord(), text);
  EXPECT_EQ("8", CVersionInfo::getInstance(UPDATE::APP_LOADER).version);
  EXPECT_EQ(text, readText(loaderRecord())) << "nothing is saved";
}

}  // namespace
