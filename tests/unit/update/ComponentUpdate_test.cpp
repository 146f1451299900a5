// The component update against a real nginx CDN, with packages made by Info-ZIP
// `zip` and patches made by `zib-patch`.

#include "ComponentUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "MainProcess.h"
#include "Nginx.h"
#include "PatchApply.h"
#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "util/AutoBackupPath.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// The folder of built tools; zib-patch is run from here.
const std::string kBin = std::string(ZIB_BINARY_DIR) + "/bin/";

class ComponentUpdateTest : public ::testing::Test {
 protected:
  // Skips without nginx and points patch application at the built libexpapply.so. It loads a URL
  // configuration whose cdn base is nginx's /cdn, with one manifest path per component under it.
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    PatchApply::setPatchLibraryPath(std::string(ZIB_BINARY_DIR) + "/lib/libexpapply.so");
    const std::string config = R"({"urls":{"vesko":")" + nginx.url("/api") + R"(","cdn":")" +
                               nginx.url("/cdn") +
                               R"("},"updates":{"launcher":"/launcher/manifest.json",)"
                               R"("app_loader":"/app_loader/manifest.json",)"
                               R"("app_game":"/app_game/manifest.json"}})";
    ASSERT_TRUE(URLConfig::load(config));
  }
  // Cancels host tasks and drops the loader instances, so the next test loads its manifests
  // afresh.
  void TearDown() override {
    host.cancelAll();
    CUpdateInfoLoader::clearInstances();
  }

  // The on-disk path of a CDN file under nginx's root.
  std::string cdn(const std::string& relative) { return nginx.root() + "cdn/" + relative; }

  // Zips the content of `folder` (relative names) into the CDN file `relative`.
  void zipFolder(const std::string& folder, const std::string& relative) {
    // The empty write and the unlink leave the target's folder in place with no file in it, so zip
    // creates a new archive rather than adding to an old one.
    writeText(cdn(relative), "");
    ::unlink(cdn(relative).c_str());
    // Zips relative names from inside folder. -r recurses, and -y together with --symlinks stores
    // symbolic links as links rather than as their targets.
    ASSERT_EQ(runShell("cd '" + folder + "' && zip -qry --symlinks '" + cdn(relative) + "' ."), 0);
  }
  void makePatch(const std::string& oldDir, const std::string& newDir,
                 const std::string& relative) {
    writeText(cdn(relative), "");
    // zib-patch create takes the old tree, the new tree and the output file; its output is
    // discarded and only the exit status is checked.
    ASSERT_EQ(runShell("'" + kBin + "zib-patch' create '" + oldDir + "' '" + newDir + "' '" +
                       cdn(relative) + "' > /dev/null 2>&1"),
              0);
  }
  // The size in bytes of a CDN file, as a manifest item must declare it.
  uint64_t cdnSize(const std::string& relative) {
    struct stat st {};
    ::stat(cdn(relative).c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
  }
  void writeManifest(const std::string& component, const std::string& version,
                     const std::string& full, const std::string& from) {
    // path is given as the template {{currentPath}}/{{version}}. full and from are inserted as raw
    // JSON, and an empty one is left out.
    std::string manifest = R"({"update":{"name":")" + component + R"(","version":")" + version +
                           R"(","path":"{{currentPath}}/{{version}}")";
    if (!full.empty()) manifest += R"(,"full":)" + full;
    if (!from.empty()) manifest += R"(,"from":)" + from;
    manifest += "}}";
    writeText(cdn(component + "/manifest.json"), manifest);
  }
  std::string item(const std::string& component, const std::string& version,
                   const std::string& file, const char* type = "zip") {
    // The file lives at component/version/file on the CDN, and its size is read from disk at the
    // time of the call, so the package must be made first.
    const std::string relative = component + "/" + version + "/" + file;
    return R"({"file":")" + file + R"(","size":)" + std::to_string(cdnSize(relative)) +
           R"(,"type":")" + type + R"("})";
  }
  RESULT_CODE update(UPDATE u) {
    // Starts the manifest load for u, then runs the update.
    CUpdateInfoLoader::getInstance(u).start();
    return _runUpdate(u);
  }
  // Requests whose log line contains `needle`. nginx logs a request just after
  // answering it; one worker answers in order, so once a request of our own
  // made afterwards is in the log, every earlier one is too.
  int requestsFor(const std::string& needle) {
    // A unique marker per call, so the wait does not stop at a marker left by an earlier call.
    const std::string marker = "/settle-" + std::to_string(++_settles);
    (void)runShell("curl -s -o /dev/null '" + nginx.url(marker) + "'");
    std::vector<std::string> log;
    // Polls up to 100 times at 50 ms, about five seconds in all, until the marker shows in the
    // log.
    for (int tries = 0; tries < 100; ++tries) {
      log = nginx.waitForAccessLog(0, 0);
      bool settled = false;
      for (const std::string& line : log) settled |= line.find(marker) != std::string::npos;
      if (settled) break;
      ::usleep(50 * 1000);
    }
    int count = 0;
    // Each matching line adds one to the count.
    for (const std::string& line : log) count += line.find(needle) != std::string::npos;
    return count;
  }

  Nginx nginx;
  TestBundle bundle;
  TestHost host;
  ScopedTempDir work;
  int _settles = 0;
};

}  // namespace

// The installed and offered versions are both 1.0. The update succeeds without marking the game
// updated and requests nothing under /cdn/app_game/1.0/.
TEST_F(ComponentUpdateTest, EqualVersionsDownloadNothing) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "data.bin", "v1");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeManifest("app_game", "1.0", "", "");
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_FALSE(host.isUpdated(UPDATE::APP_GAME));
  EXPECT_EQ(requestsFor("/cdn/app_game/1.0/"), 0);
}

// A full package replaces the game folder's content, so old.bin goes, but KD.Storage, windows and
// .rum keep their files. The version file then names 2.0, and the backup folder is empty
// afterwards.
TEST_F(ComponentUpdateTest, FullGameUpdateKeepsTheGamesOwnFolders) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "old.bin", "old");
  writeText(game + "KD.Storage/save.dat", "progress");
  writeText(game + "windows/Launcher_bg.bmp", "bg");
  writeText(game + ".rum/state", "rum");
  writeText(work.sub("v2/data.bin"), "new data");
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");

  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_TRUE(host.isUpdated(UPDATE::APP_GAME));
  EXPECT_FALSE(pathExists(game + "old.bin"));
  EXPECT_EQ(readText(game + "data.bin"), "new data");
  EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  EXPECT_EQ(readText(game + "windows/Launcher_bg.bmp"), "bg");
  EXPECT_EQ(readText(game + ".rum/state"), "rum");
  EXPECT_NE(readText(game + "app_game_version.json").find("\"2.0\""), std::string::npos);
  EXPECT_FALSE(_Util::backupHoldsEntries(_defBackupPath()));
}

TEST_F(ComponentUpdateTest, KeptFoldersThatCannotBeMovedAsideAreNeverEmptied) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "old.bin", "old");
  writeText(game + "KD.Storage/save.dat", "progress");
  // a file where the backup folder belongs: nothing can be moved aside
  writeText(PathResolver::QVTmpPath() + "backup", "in the way");
  writeText(work.sub("v2/data.bin"), "new data");
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");

  // Even with no backup possible the update succeeds: KD.Storage keeps its save, while old.bin is
  // replaced by the package's content.
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  EXPECT_FALSE(pathExists(game + "old.bin"));
  EXPECT_EQ(readText(game + "data.bin"), "new data");
}

TEST_F(ComponentUpdateTest, IncrementalZipAndPatchItems) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "version one");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeText(work.sub("delta/b.txt"), "added by 1.1");
  // The 1.1 zip holds only b.txt and is applied on top, so a.txt from 1.0 stays.
  zipFolder(work.sub("delta"), "app_game/1.1/from-1.0.zip");
  writeManifest("app_game", "1.1", "",
                R"({"1.0":)" + item("app_game", "1.1", "from-1.0.zip") + "}");
  ASSERT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "b.txt"), "added by 1.1");
  EXPECT_EQ(readText(game + "a.txt"), "version one");

  // 1.1 -> 1.2 by binary patch, made from copies of the trees
  ASSERT_EQ(runShell("mkdir -p '" + work.sub("old") + "' '" + work.sub("new") + "' && cp '" + game +
                     "a.txt' '" + game + "b.txt' '" + work.sub("old") + "' && cp '" + game +
                     "a.txt' '" + work.sub("new") + "'"),
            0);
  writeText(work.sub("new/a.txt"), "version one, patched");
  makePatch(work.sub("old"), work.sub("new"), "app_game/1.2/from-1.1.rtp");
  writeManifest("app_game", "1.2", "",
                R"({"1.1":)" + item("app_game", "1.2", "from-1.1.rtp", "rtp") + "}");
  // Dropping the loader instance makes the next update load the rewritten 1.2 manifest.
  CUpdateInfoLoader::clearInstances();
  ASSERT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "a.txt"), "version one, patched");
  EXPECT_FALSE(pathExists(game + "b.txt")) << "the patch deletes what 1.2 no longer has";
}

// a.txt differs from the tree the patch was made from, so the patch cannot apply. The update then
// takes full.zip, fetched once, and ends with the 2.0 content.
TEST_F(ComponentUpdateTest, PatchThatDoesNotApplyFallsBackToTheFullPackage) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "locally changed, not what the patch expects");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeText(work.sub("old/a.txt"), "1.0 content");
  writeText(work.sub("new/a.txt"), "2.0 content");
  makePatch(work.sub("old"), work.sub("new"), "app_game/2.0/from-1.0.rtp");
  zipFolder(work.sub("new"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"),
                R"({"1.0":)" + item("app_game", "2.0", "from-1.0.rtp", "rtp") + "}");
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "a.txt"), "2.0 content");
  EXPECT_EQ(requestsFor("/cdn/app_game/2.0/full.zip"), 1);
}

// The from-1.0 item is not a zip archive. The update fails without ever requesting full.zip, and
// a.txt keeps 1.0.
TEST_F(ComponentUpdateTest, FailingZipItemIsNotFollowedByAFullUpdate) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "1.0");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeText(cdn("app_game/2.0/from-1.0.zip"), "this is not a zip archive");
  writeText(work.sub("new/a.txt"), "2.0");
  zipFolder(work.sub("new"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"),
                R"({"1.0":)" + item("app_game", "2.0", "from-1.0.zip") + "}");
  const RESULT_CODE r = update(UPDATE::APP_GAME);
  EXPECT_NE(r, SUCCESS);
  EXPECT_EQ(requestsFor("full.zip"), 0);
  EXPECT_EQ(readText(game + "a.txt"), "1.0");
}

// A 2.0 manifest with neither a full package nor a path from 1.0 yields INVALID_ITEM and leaves
// the installed file in place.
TEST_F(ComponentUpdateTest, ManifestWithoutFullPackageNeverEmptiesTheInstallDirectory) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "installed");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeManifest("app_game", "2.0", "", "");
  EXPECT_EQ(update(UPDATE::APP_GAME), INVALID_ITEM);
  EXPECT_EQ(readText(game + "a.txt"), "installed");
}

// The loader folder ends with exactly the package's files: stale goes, Korrin arrives, and the
// version info reads 3.0.
TEST_F(ComponentUpdateTest, AppLoaderFullUpdateLeavesExactlyThePackage) {
  const std::string loader = PathResolver::app_loader_path();
  writeText(loader + "Contents/MacOS/stale", "old");
  writeText(work.sub("pkg/Contents/MacOS/Korrin"), "#!/bin/sh\n");
  zipFolder(work.sub("pkg"), "app_loader/3.0/full.zip");
  writeManifest("app_loader", "3.0", item("app_loader", "3.0", "full.zip"), "");
  EXPECT_EQ(update(UPDATE::APP_LOADER), SUCCESS);
  EXPECT_FALSE(pathExists(loader + "Contents/MacOS/stale"));
  EXPECT_TRUE(pathExists(loader + "Contents/MacOS/Korrin"));
  EXPECT_EQ(CVersionInfo::getInstance(UPDATE::APP_LOADER).version, "3.0");
}

// The launcher package swaps the binary, but configs/user.cfg keeps the user's copy over the
// shipped default and respawner keeps the old tool. The saved url_config.json is removed, and no
// replace.launcher.tmp is left.
TEST_F(ComponentUpdateTest, LauncherPackageSwapsContentsKeepingConfigsAndTheOldTool) {
  const std::string resources = bundle.resources();
  writeText(resources + "configs/user.cfg", "mine");
  writeText(resources + "respawner", "old tool");
  writeText(bundle.macos() + "ZIB.launcher", "old launcher");
  const std::string savedUrlConfig = PathResolver::LauncherConfigPath() + "url_config.json";
  writeText(savedUrlConfig, "{}");
  writeText(work.sub("pkg/Contents/MacOS/ZIB.launcher"), "new launcher");
  writeText(work.sub("pkg/Contents/Resources/configs/user.cfg"), "shipped default");
  writeText(work.sub("pkg/Contents/Resources/launcher_version.json"),
            R"({"update":{"version":"9.0"}})");
  zipFolder(work.sub("pkg"), "launcher/9.0/full.zip");
  writeManifest("launcher", "9.0", item("launcher", "9.0", "full.zip"), "");

  EXPECT_EQ(update(UPDATE::LAUNCHER), SUCCESS);
  EXPECT_TRUE(host.isUpdated(UPDATE::LAUNCHER));
  EXPECT_EQ(readText(bundle.macos() + "ZIB.launcher"), "new launcher");
  EXPECT_EQ(readText(resources + "configs/user.cfg"), "mine");
  EXPECT_EQ(readText(resources + "respawner"), "old tool");
  EXPECT_FALSE(pathExists(savedUrlConfig));
  EXPECT_FALSE(pathExists(PathResolver::QVTmpPath("replace.launcher.tmp", true)));
}

TEST_F(ComponentUpdateTest, FailedFullDownloadIsRetriedFromTheFirstByte) {
  const std::string game = PathResolver::app_game_path();
  writeText(work.sub("v2/data.bin"), std::string(200000, 'x'));
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");
  // a stale partial download of other bytes: the resumed copy is corrupt, the
  // fresh second attempt repairs it
  writeText(PathResolver::QVTmpPath() + "full.zip.part", std::string(100, 'j'));
  // The first attempt resumes after the 100 stale bytes and yields a corrupt file; the second
  // starts from the first byte, hence two requests for full.zip.
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "data.bin"), std::string(200000, 'x'));
  EXPECT_EQ(requestsFor("/cdn/app_game/2.0/full.zip"), 2);
}

// A copy of the backup is taken while entries are moved aside. The destructor then restores as
// usual, and the copy is put back, recreating what a killed process leaves behind.
TEST(AutoBackupTest, EntriesLeftByAKilledUpdateAreRestored) {
  ScopedTempDir dir;
  const std::string base = dir.sub("game/");
  const std::string backup = dir.sub("backup/");
  writeText(base + "KD.Storage/save.dat", "progress");
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    // Returns the number of entries moved; "missing" does not exist under base, so the count is 1.
    EXPECT_EQ(kept.backup({"KD.Storage", "missing"}), 1);
    EXPECT_FALSE(pathExists(base + "KD.Storage"));
    // simulate a crash: the object is never destroyed normally
    ASSERT_EQ(runShell("cp -a '" + backup + "' '" + dir.sub("frozen") + "'"), 0);
  }
  // Removes what the destructor restored and puts the frozen backup back, so KD.Storage exists
  // only in the backup.
  ASSERT_EQ(runShell("rm -rf '" + backup + "' '" + base + "KD.Storage' && mv '" +
                     dir.sub("frozen") + "' '" + backup + "'"),
            0);
  EXPECT_TRUE(_Util::backupHoldsEntries(backup));
  bool all = false;
  // Restores the one held entry, sets all to true and returns the count restored.
  EXPECT_EQ(_Util::restoreInterruptedBackups(backup, &all), 1);
  EXPECT_TRUE(all);
  EXPECT_EQ(readText(base + "KD.Storage/save.dat"), "progress");
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));
}

// Nested entries are moved aside with their parent path. Once restored, not even the empty
// Contents folders remain in the backup.
TEST(AutoBackupTest, NestedEntriesLeaveNothingBehindOnceBack) {
  ScopedTempDir dir;
  const std::string base = dir.sub("bundle/");
  const std::string backup = dir.sub("backup/");
  writeText(base + "Contents/Resources/configs/user.json", "{}");
  writeText(base + "Contents/Resources/respawner", "tool");
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    // Two nested entries under Contents/Resources are moved aside, so the call returns 2.
    EXPECT_EQ(kept.backup({"Contents/Resources/configs", "Contents/Resources/respawner"}), 2);
    EXPECT_TRUE(_Util::backupHoldsEntries(backup));
  }
  EXPECT_EQ(readText(base + "Contents/Resources/configs/user.json"), "{}");
  EXPECT_EQ(readText(base + "Contents/Resources/respawner"), "tool");
  EXPECT_FALSE(pathExists(backup + "Contents")) << "empty parent folders stay in the backup";
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));

  // the same after an interruption: restored at the next start, nothing left
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    EXPECT_EQ(kept.backup({"Contents/Resources/configs"}), 1);
    ASSERT_EQ(runShell("cp -a '" + backup + "' '" + dir.sub("frozen") + "'"), 0);
  }
  ASSERT_EQ(runShell("rm -rf '" + backup + "' '" + base + "Contents/Resources/configs' && mv '" +
                     dir.sub("frozen") + "' '" + backup + "'"),
            0);
  // Called without the flag argument, which can be left out.
  EXPECT_EQ(_Util::restoreInterruptedBackups(backup), 1);
  EXPECT_EQ(readText(base + "Contents/Resources/configs/user.json"), "{}");
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));
}
