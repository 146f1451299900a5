/*
 * Exercises the launcher's utility functions on real folders under a test home: cached values,
 * update paths for each UPDATE kind, numbered temporary names, deleting and renaming with a
 * fallback that moves an item aside, the free-space check, and placeholder expansion.
 * LauncherFixture loads a configuration and provides the bundle, home and app data folders.
 * LockedEntry installs a FaultyFileSystem that refuses unlink and rename for one name, and
 * CUpdateEnvironment::withFreeBytes fixes the free space a check sees. LogCapture is cleared
 * before a step and its lines are searched afterwards, so the log and telemetry assertions see
 * only what that step wrote.
 */
#include "LauncherUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "FaultyFileSystem.h"
#include "FileItem.h"
#include "LauncherFixture.h"
#include "LogCapture.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "_const.h"
#include "util/FileSystem.h"
#include "util/Util_File.h"
#include "util/VolumeSpace.h"

namespace {

using namespace Launcher;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::writeText;

// stat follows links; a missing path or any other failure counts as not a directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the named entries impossible to unlink or rename while the object
// lives, as a file in use or in a locked folder is: every unlink and rename of
// an entry called `name` is refused (EACCES).
class LockedEntry {
 public:
  // Both unlink and rename are refused, so neither deleting the entry nor moving it aside can free
  // its name.
  explicit LockedEntry(const std::string& name) : _scope(_fs) {
    _fs.failName(ZibTest::FsOp::Unlink, name, EACCES);
    _fs.failName(ZibTest::FsOp::Rename, name, EACCES);
  }

 private:
  // _fs is declared first, so it is constructed before _scope, which is built from it, and
  // destroyed after it.
  ZibTest::FaultyFileSystem _fs;
  _Util::ScopedFileSystem _scope;
};

// ---------------------------------------------------------------------------
// getCachedValue, getUpdatePath

TEST(LauncherUtilTest, CachedValueKeepsTheFirstNonEmptyAnswer) {
  std::string cache;
  int calls = 0;
  std::string answer;
  // Counts each computation, so the test can tell a cached answer from a fresh one.
  const auto compute = [&] {
    ++calls;
    return answer;
  };
  EXPECT_EQ("", getCachedValue(cache, compute));
  EXPECT_EQ("", getCachedValue(cache, compute));
  EXPECT_EQ(2, calls) << "an empty answer is computed again";
  answer = "/x/";
  EXPECT_EQ("/x/", getCachedValue(cache, compute));
  answer = "/y/";
  // After "/x/" is stored, a changed answer is ignored: the fourth call computes nothing, so calls
  // stays at 3, and the returned reference is the cache string itself.
  const std::string& kept = getCachedValue(cache, compute);
  EXPECT_EQ("/x/", kept);
  EXPECT_EQ(&cache, &kept);
  EXPECT_EQ(3, calls);
}

class LauncherUtilFixture : public ZibTest::LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // The pathId "kd" names the game's folder under app data.
    ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\","
                                  "\"pathId\": \"kd\""));
  }
};

TEST_F(LauncherUtilFixture, UpdatePaths) {
  // NONE and an out-of-range value such as 9 both give an empty path; the trimmed form drops only
  // the final slash.
  EXPECT_EQ("", getUpdatePath(UPDATE::NONE));
  EXPECT_EQ("", getUpdatePathWithTrimSlash(UPDATE::NONE));
  EXPECT_EQ("", getUpdatePath(static_cast<UPDATE>(9)));
  EXPECT_EQ(bundle, getUpdatePath(UPDATE::LAUNCHER));
  EXPECT_EQ(bundle.substr(0, bundle.size() - 1), getUpdatePathWithTrimSlash(UPDATE::LAUNCHER));
  EXPECT_EQ(bundle + "storage/ZIB.launcher.app/", getUpdatePath(UPDATE::APP_LOADER));
  EXPECT_EQ(appData() + "kd/", getUpdatePath(UPDATE::APP_GAME));
  EXPECT_EQ(appData() + "kd", getUpdatePathWithTrimSlash(UPDATE::APP_GAME));
}

// ---------------------------------------------------------------------------
// prepareTmpFile

class PrepareTmpFileTest : public ::testing::Test {
 protected:
  ZibTest::ScopedTempDir dir;
  // The base name; each candidate is the base plus a suffix and a number.
  std::string base() const { return dir.sub("abc"); }
};

TEST_F(PrepareTmpFileTest, RefusesShortPathsAndNonPositiveCounts) {
  EXPECT_EQ("", prepareTmpFile(nullptr, nullptr, 2));
  // A path as short as "/ab" is refused just like null, and a count of 0 or -1 leaves nothing to
  // try.
  EXPECT_EQ("", prepareTmpFile("/ab", nullptr, 2));
  EXPECT_EQ("", prepareTmpFile(base().c_str(), nullptr, 0));
  EXPECT_EQ("", prepareTmpFile(base().c_str(), ".x", -1));
}

TEST_F(PrepareTmpFileTest, SkipsDirectoriesAndNumbersFromZero) {
  // A null suffix and an empty one both mean ".tmp", numbered from 00.
  EXPECT_EQ(base() + ".tmp00", prepareTmpFile(base().c_str(), nullptr, 2));
  EXPECT_EQ(base() + ".tmp00", prepareTmpFile(base().c_str(), "", 2));
  ASSERT_EQ(0, ::mkdir((base() + ".tmp00").c_str(), 0755));
  EXPECT_EQ(base() + ".tmp01", prepareTmpFile(base().c_str(), nullptr, 2));
  ASSERT_EQ(0, ::mkdir((base() + ".tmp01").c_str(), 0755));
  // A count of 2 tries only 00 and 01; both are directories, which are skipped rather than
  // removed, so no name is left.
  EXPECT_EQ("", prepareTmpFile(base().c_str(), nullptr, 2));
  EXPECT_TRUE(isDirectory(base() + ".tmp00")) << "directories are never touched";
}

TEST_F(PrepareTmpFileTest, DeletesAStaleFileOfTheChosenName) {
  writeText(base() + ".part00", "stale");
  // A file already at the first name is deleted, and that name is returned.
  EXPECT_EQ(base() + ".part00", prepareTmpFile(base().c_str(), ".part", 1));
  EXPECT_FALSE(pathExists(base() + ".part00"));
}

TEST_F(PrepareTmpFileTest, CountsPastNinetyNineWithMoreDigits) {
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), ".d%02d", i);
    ASSERT_EQ(0, ::mkdir((base() + name).c_str(), 0755));
  }
  // All 100 two-digit names are directories: a count of 100 tries only those, while 101 reaches
  // number 100, which is written with three digits.
  EXPECT_EQ("", prepareTmpFile(base().c_str(), ".d", 100));
  EXPECT_EQ(base() + ".d100", prepareTmpFile(base().c_str(), ".d", 101));
}

TEST_F(PrepareTmpFileTest, SkipsANameThatCannotBeFreed) {
  const std::string locked = dir.sub("locked");
  ASSERT_EQ(0, ::mkdir(locked.c_str(), 0755));
  const std::string target = locked + "/abc";
  writeText(target + ".tmp00", "in use");
  LockedEntry guard("abc.tmp00");
  // The stale file can be neither unlinked nor renamed, so with a single try no name is returned
  // and the file survives.
  EXPECT_EQ("", prepareTmpFile(target.c_str(), nullptr, 1));
  EXPECT_TRUE(pathExists(target + ".tmp00"));
}

// ---------------------------------------------------------------------------
// tryToDeleteFile, tryToRenameFile

class FileOpsTest : public LauncherUtilFixture {
 protected:
  std::string work() { return home.path() + "work/"; }
  void SetUp() override {
    LauncherUtilFixture::SetUp();
    // Each test gets a new work folder; the assertion stops the test if the folder already exists
    // or cannot be made.
    ASSERT_EQ(0, ::mkdir(work().c_str(), 0755));
  }
};

TEST_F(FileOpsTest, DeleteRefusesShortPathsAndAcceptsMissingOnes) {
  EXPECT_EQ(FAIL_TO_DELTE_INVALID_PATH, tryToDeleteFile(nullptr));
  // Null and three-character paths are refused; a path that does not exist counts as deleted.
  EXPECT_EQ(FAIL_TO_DELTE_INVALID_PATH, tryToDeleteFile("/ab"));
  EXPECT_EQ(SUCCESS, tryToDeleteFile((work() + "missing").c_str()));
}

TEST_F(FileOpsTest, DeleteRemovesAFile) {
  writeText(work() + "f.bin", "x");
  EXPECT_EQ(SUCCESS, tryToDeleteFile((work() + "f.bin").c_str()));
  EXPECT_FALSE(pathExists(work() + "f.bin"));
  // A plain unlink succeeds, so no aside copy is made.
  EXPECT_FALSE(pathExists(work() + "f.bin.delete00"));
}

TEST_F(FileOpsTest, UnlinkableButMovableItemIsMovedAside) {
  // a directory cannot be unlinked, but it can be renamed out of the way
  const std::string path = work() + "busy";
  writeText(path + "/content", "old");
  // With ".delete00" taken, the item is renamed to the next free number, 01, and its contents move
  // with it.
  ASSERT_EQ(0, ::mkdir((path + ".delete00").c_str(), 0755));
  EXPECT_EQ(SUCCESS, tryToDeleteFile(path.c_str()));
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ("old", readText(path + ".delete01/content"));
}

TEST_F(FileOpsTest, DeleteWithoutAFreeAsideNameFails) {
  const std::string path = work() + "busy";
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
  // Takes every aside name from .delete00 to .delete99, so the move has nowhere to go and the
  // directory stays.
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), ".delete%02d", i);
    ASSERT_EQ(0, ::mkdir((path + name).c_str(), 0755));
  }
  EXPECT_EQ(FAIL_TO_DEL_RESERVE, tryToDeleteFile(path.c_str()));
  EXPECT_TRUE(isDirectory(path));
}

TEST_F(FileOpsTest, FileThatCannotBeDeletedNorMovedFails) {
  const std::string locked = work() + "locked";
  writeText(locked + "/f.bin", "keep");
  LockedEntry guard("f.bin");
  // The unlink and the move aside are both refused, which leaves the file unchanged.
  EXPECT_EQ(FAIL_TO_DEL_RENAME, tryToDeleteFile((locked + "/f.bin").c_str()));
  EXPECT_EQ("keep", readText(locked + "/f.bin"));

  // the same blocks a rename onto it, with the delete's code
  writeText(work() + "new.bin", "new");
  EXPECT_EQ(FAIL_TO_DEL_RENAME,
            tryToRenameFile((work() + "new.bin").c_str(), (locked + "/f.bin").c_str()));
  // The source keeps both its place and its content.
  EXPECT_EQ("new", readText(work() + "new.bin"));
}

TEST_F(FileOpsTest, RenameReplacesAnExistingDestination) {
  writeText(work() + "src", "new");
  writeText(work() + "dst", "old");
  EXPECT_EQ(SUCCESS, tryToRenameFile((work() + "src").c_str(), (work() + "dst").c_str()));
  EXPECT_EQ("new", readText(work() + "dst"));
  EXPECT_FALSE(pathExists(work() + "src"));
}

TEST_F(FileOpsTest, RenameChecksTheSourceFirstThenTheDestination) {
  const std::string missing = work() + "missing";
  // The source is checked before the destination: a missing or null source wins over an invalid
  // destination.
  EXPECT_EQ(FAIL_TO_RENAME_NOT_EXIST_SRC_FILE, tryToRenameFile(missing.c_str(), "/ab"));
  EXPECT_EQ(FAIL_TO_RENAME_NOT_EXIST_SRC_FILE, tryToRenameFile(nullptr, nullptr));
  writeText(work() + "src", "x");
  // Once the source exists, a three-character or null destination is refused and the source is not
  // moved.
  EXPECT_EQ(FAIL_TO_RENAME_INVALID_DST_PATH, tryToRenameFile((work() + "src").c_str(), "/ab"));
  EXPECT_EQ(FAIL_TO_RENAME_INVALID_DST_PATH, tryToRenameFile((work() + "src").c_str(), nullptr));
  EXPECT_TRUE(pathExists(work() + "src"));
}

TEST_F(FileOpsTest, RefusedRenameIsReportedToTelemetry) {
  ZibTest::LogCapture& capture = ZibTest::LogCapture::instance();
  capture.clear();
  writeText(work() + "src", "x");
  // the destination's folder does not exist
  const std::string destination = work() + "no/such/dst";
  // Here the rename itself fails, not the argument checks.
  EXPECT_EQ(FAIL_TO_RENAME_DST, tryToRenameFile((work() + "src").c_str(), destination.c_str()));
  EXPECT_TRUE(pathExists(work() + "src"));
  bool reported = false;
  // Looks for a line from LogReporter::enQueue that carries the code, the word "error", and the
  // source and destination under the s@src and s@dst keys; the first match ends the search.
  for (const std::string& line : capture.lines()) {
    if (line.find("LogReporter::enQueue") == std::string::npos) continue;
    reported = line.find("\"FAIL_TO_RENAME_DST\"") != std::string::npos &&
               line.find("\"error\"") != std::string::npos &&
               line.find("\"s@src\": \"" + work() + "src\"") != std::string::npos &&
               line.find("\"s@dst\": \"" + destination + "\"") != std::string::npos;
    if (reported) break;
  }
  EXPECT_TRUE(reported) << "no FAIL_TO_RENAME_DST record with src and dst";
}

// ---------------------------------------------------------------------------
// checkDiskFreeSpace

TEST_F(FileOpsTest, DiskSpaceRefusesAnEmptyDirectory) {
  EXPECT_EQ(INVALID_PARAM_DEST, checkDiskFreeSpace(ZibTest::updateEnv(), nullptr, 0));
  // Null and empty destination folders are refused before anything is measured.
  EXPECT_EQ(INVALID_PARAM_DEST, checkDiskFreeSpace(ZibTest::updateEnv(), "", 0));
}

TEST_F(FileOpsTest, DiskSpaceCreatesTheDirectory) {
  const std::string dir = work() + "a/b/c/";
  // Even with nothing to store, the missing nested folders are created.
  EXPECT_EQ(SUCCESS, checkDiskFreeSpace(ZibTest::updateEnv(), dir.c_str(), 0));
  EXPECT_TRUE(isDirectory(dir));
}

TEST_F(FileOpsTest, DiskSpaceExactlyTheFreeSizeIsNotEnough) {
  // A volume whose free space holds still: the environment stands in for it.
  const std::string dir = work() + "downloads/";
  const uint64_t free = 1u << 20;
  // The environment reports 1 MiB free for any folder.
  const auto env = CUpdateEnvironment().withFreeBytes([&](const std::string&) { return free; });
  ZibTest::LogCapture::instance().clear();
  // Free space must exceed the size: needing 1048576 of 1048576 free fails and 1048575 passes, and
  // the refusal logs "Not Enough space 1048576 < 1048576 : " followed by the folder.
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE, checkDiskFreeSpace(env, dir.c_str(), free));
  EXPECT_EQ(SUCCESS, checkDiskFreeSpace(env, dir.c_str(), free - 1));
  const std::string expectedLine =
      "Not Enough space " + std::to_string(free) + " < " + std::to_string(free) + " : " + dir;
  bool logged = false;
  for (const std::string& line : ZibTest::LogCapture::instance().lines())
    logged = logged || line.find(expectedLine) != std::string::npos;
  EXPECT_TRUE(logged) << expectedLine;
  // The largest possible size is refused as well.
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE, checkDiskFreeSpace(env, dir.c_str(), UINT64_MAX));
}

TEST_F(FileOpsTest, DiskSpaceCountsOnlyWhatTheUserMayFill) {
  // On a volume with blocks reserved for the superuser (ext4 keeps 5 %), the
  // reserve is no room for an update.
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(work().c_str(), &volume), 0);
  // f_bavail counts the blocks an unprivileged user may use, and f_frsize is their size.
  const uint64_t userFree = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  const uint64_t slack = 1ull << 30;  // other programs write meanwhile
  const uint64_t measured = _Util::getDiskFreeSpace(work());
  // The measured value must lie within 1 GiB of that figure in either direction.
  EXPECT_LE(measured, userFree + slack);
  EXPECT_GE(measured + slack, userFree);
}

TEST_F(FileOpsTest, DiskSpaceOfAVolumeThatDoesNotTellIsTried) {
  const std::string dir = work() + "unknown/";
  const auto env = CUpdateEnvironment().withFreeBytes(
      [](const std::string&) { return _Util::kFreeBytesUnknown; });
  ZibTest::LogCapture::instance().clear();
  // When the free space is unknown, the check lets the update try even for the largest size and
  // logs that it is doing so.
  EXPECT_EQ(SUCCESS, checkDiskFreeSpace(env, dir.c_str(), UINT64_MAX));
  bool logged = false;
  for (const std::string& line : ZibTest::LogCapture::instance().lines())
    logged = logged || line.find("Free space unknown, trying : " + dir) != std::string::npos;
  EXPECT_TRUE(logged);
  // the real volume of a missing folder is unknown as well, never 0
  EXPECT_EQ(_Util::kFreeBytesUnknown, _Util::getDiskFreeSpace(work() + "missing/"));
}

TEST_F(FileOpsTest, DiskSpaceUncreatableDirectoryInsideOrOutsideTheLauncher) {
  // a file where a parent folder should be
  writeText(work() + "plain", "");
  // Outside the launcher, a folder that cannot be made gives FAIL_TO_INIT_STORAGE; inside the
  // bundle, the same failure gives FAIL_TO_CREATE_DIRECTORY.
  EXPECT_EQ(FAIL_TO_INIT_STORAGE,
            checkDiskFreeSpace(ZibTest::updateEnv(), (work() + "plain/sub/").c_str(), 0));
  EXPECT_EQ(
      FAIL_TO_CREATE_DIRECTORY,
      checkDiskFreeSpace(ZibTest::updateEnv(), (bundle + "Contents/Info.plist/sub/").c_str(), 0));
  // the launcher's folder is compared ignoring letter case
  const std::string upper = home.path() + "Applications/ZIB.LAUNCHER.APP";
  writeText(upper, "");
  // The upper-case path still counts as inside the launcher's folder, so the inside code is given.
  EXPECT_EQ(FAIL_TO_CREATE_DIRECTORY,
            checkDiskFreeSpace(ZibTest::updateEnv(), (upper + "/sub/").c_str(), 0));
}

// ---------------------------------------------------------------------------
// Placeholders

class PlaceholderTest : public ZibTest::LauncherFixture {};

TEST_F(PlaceholderTest, EveryPlaceholderFromConfigurationRecordsAndBuild) {
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\", \"name\": \"Brand X\","
                                "\"pathId\": \"kd\", \"siteId\": \"s9\", \"language\": \"de\","
                                "\"environment\": \"TEST\", \"arch\": \"x86_64\""));
  writeText(bundle + "Contents/Resources/launcher_version.json",
            "{\"update\": {\"name\": \"launcher\", \"version\": \"1.2.3\"}}");
  // While a TestHost is alive, the launcher record's version is used; the next test shows it empty
  // without one.
  ZibTest::TestHost host;
  std::string text =
      "{{clientId}}/{{clientId}}|{{brandId}}|{{brandName}}|{{pathId}}|{{siteId}}|{{language}}|"
      "{{environment}}|{{architecture}}|{{launcherVersion}}|{{ciBuildVersion}}|{{os}}|{{unknown}}";
  adjustReserveString(text);
  // clientId is replaced at every occurrence, brandId is upper-cased, environment is lower-cased,
  // os is "linux", and an unknown placeholder is left as written.
  EXPECT_EQ(std::string("c1/c1|AB|Brand X|kd|s9|de|test|x86_64|1.2.3|") + _Const::CIBuildVersion +
                "|linux|{{unknown}}",
            text);
}

TEST_F(PlaceholderTest, EmptyValuesRemoveThePlaceholder) {
  // no pathId: {{pathId}} is the loaded value, not the derived storage name
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\","
                                "\"environment\": \"uat\""));
  ASSERT_EQ("c1_UAT", Config::getInstance().storageName);
  // The missing pathId and siteId become empty, language defaults to "en", and brandName falls
  // back to the upper-cased brandId.
  EXPECT_EQ("a=&b=&c=en&d=AB", adjustReserveString("a={{pathId}}&b={{siteId}}&c={{language}}"
                                                   "&d={{brandName}}"));
  // no main process: nobody vouches for the launcher's record
  EXPECT_EQ("v=", adjustReserveString("v={{launcherVersion}}"));
}

TEST_F(PlaceholderTest, NullTextTimestampAndOrder) {
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\","
                                "\"name\": \"{{siteId}}\", \"siteId\": \"{{brandName}}\""));
  EXPECT_EQ("", adjustReserveString(nullptr));
  EXPECT_EQ("", adjustReserveString(""));
  // a value holding a later placeholder is expanded too, an earlier one is not
  EXPECT_EQ("{{brandName}}", adjustReserveString("{{brandName}}"));

  // The timestamp must be whole seconds in decimal, falling between the two clock reads.
  const int64_t before = std::time(nullptr);
  const std::string stamp = adjustReserveString("{{timestamp}}");
  const int64_t after = std::time(nullptr);
  ASSERT_FALSE(stamp.empty());
  ASSERT_EQ(std::string::npos, stamp.find_first_not_of("0123456789")) << stamp;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_LE(std::stoll(stamp), after);
}

TEST_F(PlaceholderTest, UrlConfigurationRequestPath) {
  ASSERT_EQ(SUCCESS, loadConfig("\"brandId\": \"ab\", \"clientId\": \"c 1\", \"arch\": \"arm\""));
  writeText(bundle + "Contents/Resources/launcher_version.json",
            "{\"update\": {\"version\": \"2.0\"}}");
  ZibTest::TestHost host;
  const std::string remote = FileItem::url_config().Remote();
  const std::string head =
      "/v1.3/zib/launcher?clientid=c 1&os=linux&architecture=arm&launcherVersion=2.0"
      "&language=en&environment=live&_=";
  ASSERT_EQ(0u, remote.find(head)) << remote;
  EXPECT_EQ(std::string::npos, remote.substr(head.size()).find_first_not_of("0123456789"));
}

}  // namespace
