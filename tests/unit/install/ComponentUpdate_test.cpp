// The component update against a real nginx CDN, with packages made by Info-ZIP
// `zip` and patches made by `zib-patch`.

#include "ComponentUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "FailureDetail.h"
#include "HttpTestServer.h"
#include "LauncherPackageCheck.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "Nginx.h"
#include "PatchApply.h"
#include "PathResolver.h"
#include "RecordCapture.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "ZipStaging.h"
#include "util/AutoBackupPath.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// The build's output folder, which holds the zib-patch tool that creates binary patches.
const std::string kBin = std::string(ZIB_BINARY_DIR) + "/bin/";
const std::string kBuiltLauncher =
    std::string(ZIB_BINARY_DIR) + "/ZIB.launcher.app/Contents/MacOS/ZIB.launcher";
// A minimal Info.plist whose CFBundleExecutable names ZIB.launcher, the file copied from
// kBuiltLauncher.
const char* const kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key>\n  <string>ZIB.launcher</string>\n</dict>\n</plist>\n";

class ComponentUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped, not failed, where nginx is missing. Every test of this fixture needs it
    // as the CDN.
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    // Points the "vesko" and "cdn" addresses at this nginx and gives one manifest path for each of
    // the three components.
    const std::string config = R"({"urls":{"vesko":")" + nginx.url("/api") + R"(","cdn":")" +
                               nginx.url("/cdn") +
                               R"("},"updates":{"launcher":"/launcher/manifest.json",)"
                               R"("app_loader":"/app_loader/manifest.json",)"
                               R"("app_game":"/app_game/manifest.json"}})";
    ASSERT_TRUE(URLConfig::load(config));
  }
  void TearDown() override {
    // Cancels the host's work and drops the loader instances, so the next test fetches its
    // manifests afresh.
    host.cancelAll();
    CUpdateInfoLoader::clearInstances();
  }

  // Maps a CDN-relative name to its file under nginx's root, which is how the tests publish
  // packages and manifests.
  std::string cdn(const std::string& relative) { return nginx.root() + "cdn/" + relative; }

  // The installed launcher: a player's config, the old relaunch tool and
  // launcher, a stored URL configuration (its path is returned).
  std::string installOldLauncher() {
    // The player's config and the old relaunch tool are the entries a launcher update has to keep.
    writeText(bundle.resources() + "configs/user.cfg", "mine");
    writeText(bundle.resources() + "respawner", "old tool");
    writeText(bundle.macos() + "ZIB.launcher", "old launcher");
    const std::string savedUrlConfig = PathResolver::LauncherConfigPath() + "url_config.json";
    writeText(savedUrlConfig, "{}");
    return savedUrlConfig;
  }

  // A launcher bundle whose executable is this build's real ZIB.launcher,
  // with every other file a bundle must ship.
  void makeLauncherPackage(const std::string& root) {
    writeText(root + "Contents/Info.plist", kPlist);
    writeText(root + "Contents/MacOS/marker.txt", "new launcher");
    writeText(root + "Contents/MacOS/libexpapply.so", "patch library");
    writeText(root + "Contents/Resources/launcher_config.json", TestBundle::kDefaultConfig);
    writeText(root + "Contents/Resources/url_config.json", "{}");
    writeText(root + "Contents/Resources/launcher_version.json", R"({"update":{"version":"9"}})");
    // Copies the real built launcher, so the package's self-check runs an actual program.
    ASSERT_EQ(runShell("cp '" + kBuiltLauncher + "' '" + root + "Contents/MacOS/ZIB.launcher'"), 0);
  }

  // Zips the content of `folder` (relative names) into the CDN file `relative`.
  void zipFolder(const std::string& folder, const std::string& relative) {
    // Writing then removing the file creates the CDN folder without leaving an archive, so zip
    // starts a new one instead of adding to an old one.
    writeText(cdn(relative), "");
    ::unlink(cdn(relative).c_str());
    // -r recurses, -y with --symlinks stores links as links, and "." keeps the names relative to
    // `folder`.
    ASSERT_EQ(runShell("cd '" + folder + "' && zip -qry --symlinks '" + cdn(relative) + "' ."), 0);
  }
  void makePatch(const std::string& oldDir, const std::string& newDir,
                 const std::string& relative) {
    // The empty write creates the CDN folder that the patch is written into.
    writeText(cdn(relative), "");
    ASSERT_EQ(runShell("'" + kBin + "zib-patch' create '" + oldDir + "' '" + newDir + "' '" +
                       cdn(relative) + "' > /dev/null 2>&1"),
              0);
  }
  uint64_t cdnSize(const std::string& relative) {
    struct stat st {};
    ::stat(cdn(relative).c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
  }
  void writeManifest(const std::string& component, const std::string& version,
                     const std::string& full, const std::string& from) {
    std::string manifest = R"({"update":{"name":")" + component + R"(","version":")" + version +
                           R"(","path":"{{currentPath}}/{{version}}")";
    // An empty `full` or `from` leaves that member out, which gives manifests with no full package
    // or no incremental items.
    if (!full.empty()) manifest += R"(,"full":)" + full;
    if (!from.empty()) manifest += R"(,"from":)" + from;
    manifest += "}}";
    writeText(cdn(component + "/manifest.json"), manifest);
  }
  std::string item(const std::string& component, const std::string& version,
                   const std::string& file, const char* type = "zip") {
    const std::string relative = component + "/" + version + "/" + file;
    // The size comes from the file already on the CDN, so the package has to be published before
    // its manifest item is built.
    return R"({"file":")" + file + R"(","size":)" + std::to_string(cdnSize(relative)) +
           R"(,"type":")" + type + R"("})";
  }
  // The environment of this test's update: its host, this build's patch
  // library, the free space `freeBytes` gives when set.
  CUpdateEnvironment env() {
    // This build's patch library. `freeBytes` lets a test control the free space reported for each
    // folder.
    return mainProcessEnvironment(host)
        .withPatchLibraryPath(std::string(ZIB_BINARY_DIR) + "/lib/libexpapply.so")
        .withFreeBytes(freeBytes);
  }

  RESULT_CODE update(UPDATE u) {
    // The loader fetches the manifest first. The update then runs with the same kind of
    // environment.
    CUpdateInfoLoader::getInstance(u).start(env());
    return _runUpdate(env(), u);
  }
  // Requests whose log line contains `needle`. nginx logs a request just after
  // answering it; one worker answers in order, so once a request of our own
  // made afterwards is in the log, every earlier one is too.
  int requestsFor(const std::string& needle) {
    // A unique request made last. Once it shows in the log, every request of the test before it is
    // logged too.
    const std::string marker = "/settle-" + std::to_string(++_settles);
    (void)runShell("curl -s -o /dev/null '" + nginx.url(marker) + "'");
    std::vector<std::string> log;
    // Polls at most 100 times, 50 ms apart, about five seconds. If the marker never shows, the
    // count uses the last log read.
    for (int tries = 0; tries < 100; ++tries) {
      log = nginx.waitForAccessLog(0, 0);
      bool settled = false;
      for (const std::string& line : log) settled |= line.find(marker) != std::string::npos;
      if (settled) break;
      ::usleep(50 * 1000);
    }
    int count = 0;
    // A line counts once whatever the number of times `needle` appears in it, since the match adds
    // a bool as 0 or 1.
    for (const std::string& line : log) count += line.find(needle) != std::string::npos;
    return count;
  }

  Nginx nginx;
  TestBundle bundle;
  TestHost host;
  // Consulted by env() on every update. Only the disk-space test sets it.
  CUpdateEnvironment::FreeBytesAt freeBytes;
  ScopedTempDir work;
  // Numbers the settle markers, so each call's marker differs from those of earlier calls.
  int _settles = 0;
};

}  // namespace

TEST_F(ComponentUpdateTest, EqualVersionsDownloadNothing) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "data.bin", "v1");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeManifest("app_game", "1.0", "", "");
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_FALSE(host.isUpdated(UPDATE::APP_GAME));
  // Nothing under the 1.0 folder on the CDN is requested when the installed version equals the
  // manifest's.
  EXPECT_EQ(requestsFor("/cdn/app_game/1.0/"), 0);
}

TEST_F(ComponentUpdateTest, FullGameUpdateKeepsTheGamesOwnFolders) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "old.bin", "old");
  writeText(game + "KD.Storage/save.dat", "progress");
  writeText(game + "windows/Launcher_bg.bmp", "bg");
  // .rum is kept along with KD.Storage and windows. A full update removes everything else, such as
  // old.bin.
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
  // After a successful update, the backup folder holds no entries.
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
  // Drops the loader that holds the 1.1 manifest, so the 1.2 manifest is fetched.
  CUpdateInfoLoader::clearInstances();
  ASSERT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "a.txt"), "version one, patched");
  EXPECT_FALSE(pathExists(game + "b.txt")) << "the patch deletes what 1.2 no longer has";
}

TEST_F(ComponentUpdateTest, PatchThatDoesNotApplyFallsBackToTheFullPackage) {
  const std::string game = PathResolver::app_game_path();
  // The installed a.txt differs from the content the patch was made from, so applying the patch
  // fails.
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
  // The full package is fetched exactly once as the fallback.
  EXPECT_EQ(requestsFor("/cdn/app_game/2.0/full.zip"), 1);
}

TEST_F(ComponentUpdateTest, FailingZipItemFallsBackToTheFullPackage) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "1.0");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  // The incremental item exists and is requested, but it is not a zip archive.
  writeText(cdn("app_game/2.0/from-1.0.zip"), "this is not a zip archive");
  writeText(work.sub("new/a.txt"), "2.0");
  zipFolder(work.sub("new"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"),
                R"({"1.0":)" + item("app_game", "2.0", "from-1.0.zip") + "}");
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(requestsFor("full.zip"), 1);
  EXPECT_EQ(readText(game + "a.txt"), "2.0");
}

TEST_F(ComponentUpdateTest, ManifestWithoutFullPackageNeverEmptiesTheInstallDirectory) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "a.txt", "installed");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeManifest("app_game", "2.0", "", "");
  // With no full package and no item for 1.0, the update ends with INVALID_ITEM and the installed
  // file stays.
  EXPECT_EQ(update(UPDATE::APP_GAME), INVALID_ITEM);
  EXPECT_EQ(readText(game + "a.txt"), "installed");
}

TEST_F(ComponentUpdateTest, AppLoaderFullUpdateLeavesExactlyThePackage) {
  const std::string loader = PathResolver::app_loader_path();
  writeText(loader + "Contents/MacOS/stale", "old");
  writeText(work.sub("pkg/Contents/MacOS/Korrin"), "#!/bin/sh\n");
  zipFolder(work.sub("pkg"), "app_loader/3.0/full.zip");
  writeManifest("app_loader", "3.0", item("app_loader", "3.0", "full.zip"), "");
  EXPECT_EQ(update(UPDATE::APP_LOADER), SUCCESS);
  EXPECT_FALSE(pathExists(loader + "Contents/MacOS/stale"));
  EXPECT_TRUE(pathExists(loader + "Contents/MacOS/Korrin"));
  // The loader's in-memory version record reads 3.0 after the update.
  EXPECT_EQ(CVersionInfo::getInstance(UPDATE::APP_LOADER).version, "3.0");
}

TEST_F(ComponentUpdateTest, LauncherPackageSwapsContentsKeepingConfigsAndTheOldTool) {
  const std::string resources = bundle.resources();
  const std::string savedUrlConfig = installOldLauncher();
  makeLauncherPackage(work.sub("pkg/"));
  // The package ships its own user.cfg, but the player's copy is what remains.
  writeText(work.sub("pkg/Contents/Resources/configs/user.cfg"), "shipped default");
  writeText(work.sub("pkg/Contents/Resources/launcher_version.json"),
            R"({"update":{"version":"9.0"}})");
  zipFolder(work.sub("pkg"), "launcher/9.0/full.zip");
  writeManifest("launcher", "9.0", item("launcher", "9.0", "full.zip"), "");

  EXPECT_EQ(update(UPDATE::LAUNCHER), SUCCESS);
  EXPECT_TRUE(host.isUpdated(UPDATE::LAUNCHER));
  EXPECT_EQ(readText(bundle.macos() + "marker.txt"), "new launcher");
  EXPECT_EQ(readText(resources + "configs/user.cfg"), "mine");
  EXPECT_EQ(readText(resources + "respawner"), "old tool");
  // The stored URL configuration is removed, and the temporary unpack folder is gone too.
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
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "data.bin"), std::string(200000, 'x'));
  // Two requests: the resumed attempt gives a corrupt package, and the retry starts from the first
  // byte.
  EXPECT_EQ(requestsFor("/cdn/app_game/2.0/full.zip"), 2);
}

TEST_F(ComponentUpdateTest, FullDownloadWhoseTransferBrokeIsContinuedByTheRetry) {
  const std::string game = PathResolver::app_game_path();
  std::string payload(150000, '\0');
  uint32_t seed = 7;
  // A linear congruential sequence keeping the top byte of each step, so deflate cannot shrink the
  // data much. The package stays above 120000 bytes, past the 100000-byte break.
  for (char& c : payload) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  writeText(work.sub("v2/data.bin"), payload);
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  const std::string package = readText(cdn("app_game/2.0/full.zip"));
  ASSERT_GT(package.size(), 120000u);

  // every connection of this CDN breaks after 100000 bytes: only a retry that
  // continues the first attempt's bytes can finish the package
  HttpTestServer server;
  server.server().Get(
      "/cdn/app_game/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            R"({"update":{"name":"app_game","version":"2.0","path":"{{currentPath}}/{{version}}",)"
            R"("full":{"file":"full.zip","size":)" +
                std::to_string(package.size()) + R"(,"type":"zip"}}})",
            "application/json");
      });
  server.serveUnannounced("/cdn/app_game/2.0/full.zip", package, 10000, 100000);
  ASSERT_TRUE(server.start());
  // Repoints the "vesko" and "cdn" addresses from nginx to this test server, with only the game's
  // manifest path.
  ASSERT_TRUE(URLConfig::load(R"({"urls":{"vesko":")" + server.url("/api") + R"(","cdn":")" +
                              server.url("/cdn") +
                              R"("},"updates":{"app_game":"/app_game/manifest.json"}})"));

  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "data.bin"), payload);
  std::vector<std::string> ranges;
  for (const HttpTestServer::Request& r : server.requests())
    if (r.path == "/cdn/app_game/2.0/full.zip") ranges.push_back(r.header("Range"));
  // The first request asks from the start, with no Range header. The retry asks from byte 100000,
  // where the first connection broke.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=100000-");
}

TEST(AutoBackupTest, EntriesLeftByAKilledUpdateAreRestored) {
  ScopedTempDir dir;
  const std::string base = dir.sub("game/");
  const std::string backup = dir.sub("backup/");
  writeText(base + "KD.Storage/save.dat", "progress");
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    // Returns 1: only KD.Storage exists to be moved, and "missing" is skipped.
    EXPECT_EQ(kept.backup({"KD.Storage", "missing"}), 1);
    EXPECT_FALSE(pathExists(base + "KD.Storage"));
    // simulate a crash: the object is never destroyed normally
    ASSERT_EQ(runShell("cp -a '" + backup + "' '" + dir.sub("frozen") + "'"), 0);
  }
  // Recreates the state of a killed update: the copied backup returns and the restored KD.Storage
  // is removed from the game folder.
  ASSERT_EQ(runShell("rm -rf '" + backup + "' '" + base + "KD.Storage' && mv '" +
                     dir.sub("frozen") + "' '" + backup + "'"),
            0);
  EXPECT_TRUE(_Util::backupHoldsEntries(backup));
  bool all = false;
  // Returns the number of entries restored and sets `all` when every entry came back.
  EXPECT_EQ(_Util::restoreInterruptedBackups(backup, &all), 1);
  EXPECT_TRUE(all);
  EXPECT_EQ(readText(base + "KD.Storage/save.dat"), "progress");
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));
}

TEST(AutoBackupTest, NestedEntriesLeaveNothingBehindOnceBack) {
  ScopedTempDir dir;
  const std::string base = dir.sub("bundle/");
  const std::string backup = dir.sub("backup/");
  writeText(base + "Contents/Resources/configs/user.json", "{}");
  writeText(base + "Contents/Resources/respawner", "tool");
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    // Two nested entries are moved, and both are back once `kept` is destroyed at the end of the
    // block.
    EXPECT_EQ(kept.backup({"Contents/Resources/configs", "Contents/Resources/respawner"}), 2);
    EXPECT_TRUE(_Util::backupHoldsEntries(backup));
  }
  EXPECT_EQ(readText(base + "Contents/Resources/configs/user.json"), "{}");
  EXPECT_EQ(readText(base + "Contents/Resources/respawner"), "tool");
  // The backup's empty parent folders are removed too, so the backup holds nothing afterwards.
  EXPECT_FALSE(pathExists(backup + "Contents")) << "empty parent folders stay in the backup";
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));

  // the same after an interruption: restored at the next start, nothing left
  {
    _Util::TAutoBackupPath<> kept(base, backup);
    EXPECT_EQ(kept.backup({"Contents/Resources/configs"}), 1);
    ASSERT_EQ(runShell("cp -a '" + backup + "' '" + dir.sub("frozen") + "'"), 0);
  }
  // The same crash state again: the copied backup returns and configs is removed from the bundle.
  ASSERT_EQ(runShell("rm -rf '" + backup + "' '" + base + "Contents/Resources/configs' && mv '" +
                     dir.sub("frozen") + "' '" + backup + "'"),
            0);
  EXPECT_EQ(_Util::restoreInterruptedBackups(backup), 1);
  EXPECT_EQ(readText(base + "Contents/Resources/configs/user.json"), "{}");
  EXPECT_FALSE(_Util::backupHoldsEntries(backup));
}

// ---- what a package may not do

TEST_F(ComponentUpdateTest, IncrementalZipNamingAKeptEntryFallsBackToTheFullPackage) {
  struct Case {
    const char* label;
    // Each command puts a kept name into the delta: as a file, a folder, a link, or a path beneath
    // one.
    const char* make;  // shell line run in the delta folder (holding a.txt)
  };
  const std::vector<Case> cases = {
      {"file", "echo evil > KD.Storage"},
      {"folder", "mkdir windows"},
      {"link", "ln -s /tmp .rum"},
      {"path beneath", "mkdir KD.Storage && echo lost > KD.Storage/save.dat"},
  };
  const std::string game = PathResolver::app_game_path();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A distinct version each round gives each case its own CDN folder, manifest and full.zip, so
    // the request count is per case.
    const std::string version = "2." + std::to_string(++round);
    CUpdateInfoLoader::clearInstances();
    // Rebuilds the installed game and the delta folder from nothing for each case.
    ASSERT_EQ(runShell("rm -rf '" + game + "' '" + work.sub("delta") + "'"), 0);
    writeText(game + "a.txt", "1.0");
    writeText(game + "KD.Storage/save.dat", "progress");
    writeText(game + "windows/settings.ini", "volume=3");
    writeText(game + ".rum/state", "rum");
    writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
    writeText(work.sub("delta/a.txt"), "from the delta");
    ASSERT_EQ(runShell("cd '" + work.sub("delta") + "' && " + c.make), 0);
    zipFolder(work.sub("delta"), "app_game/" + version + "/from-1.0.zip");
    writeText(work.sub("full" + version + "/a.txt"), "from the full package");
    zipFolder(work.sub("full" + version), "app_game/" + version + "/full.zip");
    writeManifest("app_game", version, item("app_game", version, "full.zip"),
                  R"({"1.0":)" + item("app_game", version, "from-1.0.zip") + "}");

    // The delta is refused and the full package installs instead, and the player's kept files keep
    // their content.
    EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
    EXPECT_EQ(readText(game + "a.txt"), "from the full package");
    EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
    EXPECT_EQ(readText(game + "windows/settings.ini"), "volume=3");
    EXPECT_EQ(readText(game + ".rum/state"), "rum");
    EXPECT_EQ(requestsFor("/cdn/app_game/" + version + "/full.zip"), 1);
  }
}

TEST_F(ComponentUpdateTest, FullPackageNamingAKeptEntryFailsWithoutEmptyingTheInstallFolder) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "old.bin", "installed");
  writeText(game + "KD.Storage/save.dat", "progress");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeText(work.sub("v2/data.bin"), "new data");
  writeText(work.sub("v2/KD.Storage/save.dat"), "a fresh save over the player's");
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");

  // The full package ships KD.Storage/save.dat, so unpacking fails. The install folder, its save
  // and the recorded version 1.0 stay as they were.
  EXPECT_EQ(update(UPDATE::APP_GAME), FAIL_TO_UNZIP);
  EXPECT_EQ(readText(game + "old.bin"), "installed");
  EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  EXPECT_FALSE(pathExists(game + "data.bin"));
  EXPECT_EQ(CVersionInfo::getInstance(UPDATE::APP_GAME).version, "1.0");
}

TEST_F(ComponentUpdateTest, FullPackageTooLargeForTheDiskLeavesTheInstalledGame) {
  const std::string game = PathResolver::app_game_path();
  writeText(game + "old.bin", "installed");
  writeText(game + "KD.Storage/save.dat", "progress");
  writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  writeText(work.sub("v2/data.bin"), "new data");
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");
  // the temporary folder has room for the download, the game's volume not for
  // the unpacked package and its reserve
  const std::string tmp = PathResolver::QVTmpPath();
  freeBytes = [tmp](const std::string& directory) -> uint64_t {
    // Folders under the temporary path get 1 TiB free and every other folder 1 MiB, so the
    // download fits but the unpacked package does not.
    return directory.compare(0, tmp.size(), tmp) == 0 ? (1ull << 40) : 1024 * 1024;
  };
  const RESULT_CODE r = update(UPDATE::APP_GAME);

  // The update stops with NOT_ENOUGH_DISK_FREE_SPACE before the installed game is touched.
  EXPECT_EQ(r, NOT_ENOUGH_DISK_FREE_SPACE);
  EXPECT_EQ(readText(game + "old.bin"), "installed");
  EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
}

TEST_F(ComponentUpdateTest, IncrementalZipWithABadCrcHalfwayChangesNothingAndFallsBack) {
  const std::string game = PathResolver::app_game_path();
  const std::string delta = cdn("app_game/2.0/from-1.0.zip");
  const auto install = [&] {
    ASSERT_EQ(runShell("rm -rf '" + game + "'"), 0);
    writeText(game + "a.txt", "old a");
    writeText(game + "b.txt", "old b");
    writeText(game + "c.txt", "old c");
    writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  };
  install();
  // Python's zipfile stores entries uncompressed by default. The byte 100 past the first "BBBB"
  // therefore lies in b.txt's data, the second of three entries, and its CRC no longer matches.
  writeText(work.sub("make.py"),
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as zf:\n"
            "    for n in 'abc': zf.writestr(n + '.txt', (n.upper() * 5000).encode())\n"
            "d = bytearray(open(sys.argv[1], 'rb').read())\n"
            "d[d.find(b'BBBB') + 100] ^= 0x55\n"
            "open(sys.argv[1], 'wb').write(bytes(d))\n");
  writeText(delta, "");
  // from a folder that exists: an earlier patch may have left the process in a removed one
  ASSERT_EQ(runShell("cd '" + work.path() + "' && python3 make.py '" + delta + "'"), 0);

  // no full package: the damaged delta fails and every old file is in place
  writeManifest("app_game", "2.0", "",
                R"({"1.0":)" + item("app_game", "2.0", "from-1.0.zip") + "}");
  // The damaged delta fails with FAIL_TO_READ_ZIP_ITEM. a.txt, read before the damage, was not
  // written into the game, and no staging folder or journal remains.
  EXPECT_EQ(update(UPDATE::APP_GAME), FAIL_TO_READ_ZIP_ITEM);
  EXPECT_EQ(readText(game + "a.txt"), "old a");
  EXPECT_EQ(readText(game + "b.txt"), "old b");
  EXPECT_EQ(readText(game + "c.txt"), "old c");
  EXPECT_FALSE(pathExists(stagingFolderOf(game)));
  EXPECT_FALSE(pathExists(stagingJournalOf(game)));

  // with one: the component falls back to it
  CUpdateInfoLoader::clearInstances();
  install();
  writeText(work.sub("full/a.txt"), "full a");
  zipFolder(work.sub("full"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"),
                R"({"1.0":)" + item("app_game", "2.0", "from-1.0.zip") + "}");
  EXPECT_EQ(update(UPDATE::APP_GAME), SUCCESS);
  EXPECT_EQ(readText(game + "a.txt"), "full a");
  // The full package replaces the whole folder, so b.txt is gone after the fallback.
  EXPECT_FALSE(pathExists(game + "b.txt"));
}

TEST_F(ComponentUpdateTest, LauncherPackageThatCannotStartLeavesTheOldContents) {
  struct Case {
    const char* label;
    std::function<void(const std::string& root)> spoil;
    RESULT_CODE expected;
  };
  const std::vector<Case> cases = {
      {"no Info.plist",
       [](const std::string& root) { ::unlink((root + "Contents/Info.plist").c_str()); },
       INVALID_FILE},
      {"Info.plist names a path",
       [](const std::string& root) {
         writeText(root + "Contents/Info.plist",
                   "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                   "<string>../../../bin/sh</string></dict></plist>");
       },
       INVALID_FILE},
      {"executable missing",
       [](const std::string& root) { ::unlink((root + "Contents/MacOS/ZIB.launcher").c_str()); },
       NOT_EXISTS_RUN_FILE},
      {"executable without an execute bit",
       [](const std::string& root) {
         ::chmod((root + "Contents/MacOS/ZIB.launcher").c_str(), 0644);
       },
       NOT_EXISTS_RUN_FILE},
      {"self-check fails",
       [](const std::string& root) {
         writeText(root + "Contents/MacOS/ZIB.launcher", "#!/bin/sh\nexit 3\n");
         ::chmod((root + "Contents/MacOS/ZIB.launcher").c_str(), 0755);
       },
       INVALID_FILE},
      {"self-check never answers",
       [](const std::string& root) {
         writeText(root + "Contents/MacOS/ZIB.launcher", "#!/bin/sh\nexec sleep 60\n");
         ::chmod((root + "Contents/MacOS/ZIB.launcher").c_str(), 0755);
       },
       INVALID_FILE},
      {"not a program",
       [](const std::string& root) {
         writeText(root + "Contents/MacOS/ZIB.launcher", std::string(64, '\x7f'));
         ::chmod((root + "Contents/MacOS/ZIB.launcher").c_str(), 0755);
       },
       INVALID_FILE},
  };
  // A one-second limit, so the "never answers" case fails quickly instead of waiting out the
  // sleep. The limit is set back to 20000 after the loop.
  _setSelfCheckTimeLimitMs(1000);
  const std::string resources = bundle.resources();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string version = "9." + std::to_string(++round);
    CUpdateInfoLoader::clearInstances();
    // Cleared each round, so exactly one "launcherPackage.check" record belongs to this case.
    RecordCapture::instance().clear();
    writeText(resources + "configs/user.cfg", "mine");
    writeText(bundle.macos() + "ZIB.launcher", "old launcher");
    const std::string root = work.sub("pkg" + version + "/");
    makeLauncherPackage(root);
    c.spoil(root);
    zipFolder(root, "launcher/" + version + "/full.zip");
    writeManifest("launcher", version, item("launcher", version, "full.zip"), "");

    EXPECT_EQ(update(UPDATE::LAUNCHER), c.expected);
    EXPECT_FALSE(host.isUpdated(UPDATE::LAUNCHER));
    // Every spoiled package leaves the old executable and the player's config, and no marker from
    // the new package.
    EXPECT_EQ(readText(bundle.macos() + "ZIB.launcher"), "old launcher");
    EXPECT_FALSE(pathExists(bundle.macos() + "marker.txt"));
    EXPECT_EQ(readText(resources + "configs/user.cfg"), "mine");
    EXPECT_FALSE(pathExists(PathResolver::QVTmpPath("replace.launcher.tmp", true)));
    const auto records = RecordCapture::instance().named("launcherPackage.check");
    ASSERT_EQ(records.size(), 1u);
    // The check record names the same result code that the update returned.
    EXPECT_EQ(records[0].text("result"), toString(c.expected));
  }
  _setSelfCheckTimeLimitMs(20000);
}

TEST_F(ComponentUpdateTest, LauncherPackageWithAShippedFileNotARegularFileLeavesTheOldBundle) {
  struct Case {
    const char* label;
    const char* path;   // the shipped path at fault, below the bundle
    const char* spoil;  // shell commands run in the package folder
  };
  const std::vector<Case> cases = {
      {"release_keys.json a folder", "Contents/Resources/release_keys.json",
       "mkdir -p Contents/Resources/release_keys.json/k && echo 1 > "
       "Contents/Resources/release_keys.json/k/key"},
      {"Info.plist a folder", "Contents/Info.plist",
       "rm Contents/Info.plist && mkdir Contents/Info.plist && echo x > Contents/Info.plist/x"},
      {"url_config.json a link to a file", "Contents/Resources/url_config.json",
       "mv Contents/Resources/url_config.json Contents/urls.json && "
       "ln -s ../urls.json Contents/Resources/url_config.json"},
      {"the executable a link", "Contents/MacOS/ZIB.launcher",
       "mv Contents/MacOS/ZIB.launcher Contents/real && ln -s ../real Contents/MacOS/ZIB.launcher"},
      {"Resources a link to a folder", "Contents/Resources",
       "mv Contents/Resources Contents/Res && ln -s Res Contents/Resources"},
  };
  const std::string savedUrlConfig = installOldLauncher();
  // Lists each path with its type, mode and link target, then the SHA-256 of every file. The
  // listing is written beside the folder and deleted after reading.
  const auto contentsOf = [](const std::string& folder) {
    std::string listing;
    (void)runShell("cd '" + folder +
                   "' && find . -printf '%p %y %m %l\\n' | sort > ../.listing && "
                   "find . -type f -print0 | sort -z | xargs -0 sha256sum >> ../.listing");
    listing = readText(folder + "../.listing");
    ::unlink((folder + "../.listing").c_str());
    return listing;
  };
  const std::string before = contentsOf(bundle.bundle() + "Contents/");
  ASSERT_FALSE(before.empty());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string version = "9." + std::to_string(++round);
    CUpdateInfoLoader::clearInstances();
    RecordCapture::instance().clear();
    // Clears the recorded failure facts, so lastFailureFacts below holds this case's file.
    clearFailureFacts();
    const std::string root = work.sub("pkg" + version + "/");
    makeLauncherPackage(root);
    ASSERT_EQ(runShell("cd '" + root + "' && " + c.spoil), 0);
    zipFolder(root, "launcher/" + version + "/full.zip");
    writeManifest("launcher", version, item("launcher", version, "full.zip"), "");

    EXPECT_EQ(update(UPDATE::LAUNCHER), INVALID_FILE);
    EXPECT_FALSE(host.isUpdated(UPDATE::LAUNCHER));
    // The installed bundle's listing matches the one taken before any round.
    EXPECT_EQ(contentsOf(bundle.bundle() + "Contents/"), before);
    EXPECT_EQ(readText(savedUrlConfig), "{}");
    const std::string unpacked = PathResolver::QVTmpPath("replace.launcher.tmp", true);
    EXPECT_FALSE(pathExists(unpacked));
    const auto records = RecordCapture::instance().named("launcherPackage.check");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text("result"), "INVALID_FILE");
    // Both the record and the failure facts name the unpacked path of the shipped item at fault.
    EXPECT_EQ(records[0].text("fn"), unpacked + c.path);
    EXPECT_EQ(lastFailureFacts().file, unpacked + c.path);
  }
}

TEST_F(ComponentUpdateTest, NextStartCompletesAJournalledPackageAndDropsAnUnjournalledOne) {
  const std::string game = PathResolver::app_game_path();
  const std::string loader = PathResolver::app_loader_path();
  writeText(game + "a.txt", "old");
  writeText(game + "KD.Storage/save.dat", "progress");
  // killed after the journal: half of the package is still staged
  writeText(stagingFolderOf(game) + "a.txt", "new");
  writeText(stagingFolderOf(game) + "data/b.txt", "new b");
  // The journal marks the game's staged files as committed, so the next start finishes moving them
  // in.
  writeText(stagingJournalOf(game), "commit\n");
  // killed before it: nothing of the package may land
  writeText(loader + "Contents/MacOS/Korrin", "old loader");
  // The loader has staged files but no journal, so they are dropped and the old loader stays.
  writeText(stagingFolderOf(loader) + "Contents/MacOS/Korrin", "half-checked loader");

  // Run as at the next start: it finishes the journalled game package and leaves no staging folder
  // or journal for either component.
  restoreInterruptedUpdate();

  EXPECT_EQ(readText(game + "a.txt"), "new");
  EXPECT_EQ(readText(game + "data/b.txt"), "new b");
  EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  EXPECT_EQ(readText(loader + "Contents/MacOS/Korrin"), "old loader");
  for (const std::string& folder : {game, loader}) {
    EXPECT_FALSE(pathExists(stagingFolderOf(folder)));
    EXPECT_FALSE(pathExists(stagingJournalOf(folder)));
  }
}
