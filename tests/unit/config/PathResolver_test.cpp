/*
 * Tests PathResolver, a set of free functions that build the launcher's folder and file paths from
 * HOME, the XDG variables, the executable's location and the loaded Config. The fixture loads a
 * uat configuration with pathId kd_path before each test, so per-user game folders resolve under
 * kd_path. Answers are cached on first use, and _resetForTest clears the caches and sets the
 * executable folder, so a test that changes the environment or the configuration must call it
 * before querying again. Text helpers such as concatPath are checked on their own, resource lookup
 * is traced through its candidate order and acceptance test, and FileItem is checked for local
 * names, full paths and its remote route.
 */
#include "PathResolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileItem.h"
#include "LauncherFixture.h"
#include "TestDirs.h"

namespace {

namespace PR = Launcher::PathResolver;
using Launcher::FileItem;
using ZibTest::pathExists;
using ZibTest::writeText;

class PathResolverTest : public ZibTest::LauncherFixture {
 protected:
  // LauncherFixture::SetUp runs first, so the home folder and bundle exist before the
  // configuration loads. ASSERT aborts the test if loading fails.
  void SetUp() override {
    LauncherFixture::SetUp();
    ASSERT_EQ(Launcher::SUCCESS,
              loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\", \"pathId\": \"kd_path\","
                         "\"environment\": \"uat\""));
  }
};

TEST_F(PathResolverTest, LayoutUnderHomeAndBundle) {
  const std::string data = appData();
  const std::string game = data + "kd_path/";
  // Each pair holds a function's answer and the expected path. The bundle sits above
  // Contents/MacOS/, the storage and config folders lie below the bundle, and the game folders lie
  // under the data root.
  const std::pair<std::string, std::string> expected[] = {
      {PR::AppDataRoot(), data},
      {PR::DesktopPath(), home.path() + "Desktop/"},
      {PR::LauncherFile(), bundle + "Contents/MacOS/"},
      {PR::LauncherPath(), bundle},
      {PR::LauncherStoragePath(), bundle + "storage/"},
      {PR::LauncherConfigPath(), bundle + "storage/.config/"},
      {PR::LauncherResourcePath(), bundle + "Contents/Resources/"},
      {PR::AppLoaderName(), "ZIB.launcher.app"},
      {PR::resolve_path_id(), game},
      {PR::PersistStoragePath(), game + "windows/"},
      {PR::KDStoragePath(), game + "KD.Storage/"},
      // pathId is set, so the storage name is the path id
      {PR::QVTmpPath(), data + ".qvtmp/kd_path/"},
      {PR::app_game_path(), game},
      {PR::app_loader_path(), bundle + "storage/ZIB.launcher.app/"},
      {PR::app_resource_path(), bundle + "storage/app_resource/"},
      {PR::DefaultConfigPath(), bundle + "Contents/Resources/launcher_config.json"},
  };
  for (const auto& pair : expected) EXPECT_EQ(pair.second, pair.first);
}

TEST_F(PathResolverTest, TemporaryFolderUsesTheStorageNameAndIsCreatedOnFirstUse) {
  // Starts over and reloads without pathId, so the storage name falls back to clientId plus the
  // zone suffix, c1_UAT.
  resetProcessState();
  ASSERT_EQ(Launcher::SUCCESS,
            loadConfig("\"brandId\": \"ab\", \"clientId\": \"c1\", \"environment\": \"uat\""));
  const std::string expected = appData() + ".qvtmp/c1_UAT/";
  // QVTmpPath creates its folder: the folder is absent before the first call and present after it.
  ASSERT_FALSE(pathExists(expected));
  EXPECT_EQ(expected, PR::QVTmpPath());
  EXPECT_TRUE(pathExists(expected));
  // A null or empty name returns the base folder. With the flag true a name gets a trailing slash;
  // with false it is joined as a plain file name.
  EXPECT_EQ(expected, PR::QVTmpPath(nullptr, true));
  EXPECT_EQ(expected, PR::QVTmpPath("", true));
  EXPECT_EQ(expected + "backup/", PR::QVTmpPath("backup", true));
  EXPECT_EQ(expected + "pkg.zip", PR::QVTmpPath("pkg.zip", false));
}

TEST_F(PathResolverTest, FirstAnswerStaysUntilTheCachesAreReset) {
  const std::string first = PR::resolve_path_id();
  // Changing pathId after the first answer has no effect, because the result is already cached.
  Launcher::Config::getInstance().pathId = "other";
  EXPECT_EQ(first, PR::resolve_path_id());
  EXPECT_EQ(first + "windows/", PR::PersistStoragePath());
  // the queries that depend on the configuration must come after loading it
  PR::_resetForTest((bundle + "Contents/MacOS/").c_str());
  // After the reset the path is computed again from the changed configuration.
  EXPECT_EQ(appData() + "other/", PR::resolve_path_id());
}

// Eight threads spin until go is set and then query together. All answers must match each other
// and the single-threaded layout.
TEST_F(PathResolverTest, ConcurrentFirstQueriesAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  std::atomic<bool> go{false};
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      answers[i] = PR::app_loader_path() + "|" + PR::QVTmpPath();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answers.front(), answer);
  EXPECT_EQ(bundle + "storage/ZIB.launcher.app/|" + appData() + ".qvtmp/kd_path/", answers[0]);
}

TEST_F(PathResolverTest, XdgFoldersWinWhenAbsolute) {
  const std::string data = home.path() + "xdg data";
  const std::string desk = home.path() + "xdg-desk";
  ::setenv("XDG_DATA_HOME", (data + "//").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", desk.c_str(), 1);
  PR::_resetForTest((bundle + "Contents/MacOS/").c_str());
  EXPECT_EQ(data + "/", PR::AppDataRoot());
  EXPECT_EQ(desk + "/", PR::DesktopPath());
  EXPECT_EQ(data + "/kd_path/windows/", PR::PersistStoragePath());

  // relative values are not folders of this user: fall back to HOME
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_DESKTOP_DIR", "", 1);
  // A relative XDG_DATA_HOME and an empty XDG_DESKTOP_DIR are ignored, so both fall back to
  // folders under HOME.
  PR::_resetForTest((bundle + "Contents/MacOS/").c_str());
  EXPECT_EQ(appData(), PR::AppDataRoot());
  EXPECT_EQ(home.path() + "Desktop/", PR::DesktopPath());
}

TEST_F(PathResolverTest, HomeWithTrailingSlashesOrRoot) {
  ::setenv("HOME", (home.path() + "//").c_str(), 1);
  // Extra trailing slashes on HOME are collapsed. A HOME of / gives /.local/share/ rather than a
  // double slash.
  PR::_resetForTest((bundle + "Contents/MacOS/").c_str());
  EXPECT_EQ(appData(), PR::AppDataRoot());
  ::setenv("HOME", "/", 1);
  PR::_resetForTest((bundle + "Contents/MacOS/").c_str());
  EXPECT_EQ("/.local/share/", PR::AppDataRoot());
  EXPECT_EQ("/Desktop/", PR::DesktopPath());
}

TEST_F(PathResolverTest, UnknownExecutableLocationBuildsNothingRelative) {
  // An empty executable location leaves every bundle-relative path empty, resource lookups
  // included, instead of building paths from the filesystem root.
  PR::_resetForTest("");
  EXPECT_EQ("", PR::LauncherFile());
  EXPECT_EQ("", PR::LauncherPath());
  EXPECT_EQ("", PR::LauncherStoragePath());
  EXPECT_EQ("", PR::LauncherConfigPath());
  EXPECT_EQ("", PR::LauncherResourcePath());
  EXPECT_EQ("", PR::AppLoaderName());
  EXPECT_EQ("", PR::app_loader_path());
  EXPECT_EQ("", PR::DefaultConfigPath());
  EXPECT_EQ("", PR::resourceInLauncherBundle("respawner"));
  EXPECT_EQ("", PR::resource("url_config.json", PR::CONFIG_ONLY));
  // the per-user folders do not depend on the bundle
  EXPECT_EQ(appData() + "kd_path/", PR::app_game_path());
}

TEST_F(PathResolverTest, RealExecutableLocationWithoutOverride) {
  // nullptr means no override, so the resolver uses the running executable's real location.
  PR::_resetForTest(nullptr);
  char exe[4096];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(length, 0);
  std::string expected(exe, static_cast<size_t>(length));
  // Cuts after the last slash, so /x/y/binary becomes /x/y/, the folder LauncherFile reports.
  expected.erase(expected.rfind('/') + 1);
  EXPECT_EQ(expected, PR::LauncherFile());
}

TEST_F(PathResolverTest, BundleNameWithSpaceKeepsTheLastWordAsItsName) {
  const std::string spaced = home.path() + "My Games/Our Launcher.app/";
  PR::_resetForTest((spaced + "Contents/MacOS/").c_str());
  // The bundle path keeps its spaces, but AppLoaderName takes only the text after the last space,
  // so Our Launcher.app yields Launcher.app.
  EXPECT_EQ(spaced, PR::LauncherPath());
  // a space separates path components in the path-text rules
  EXPECT_EQ("Launcher.app", PR::AppLoaderName());
  EXPECT_EQ(spaced + "storage/Launcher.app/", PR::app_loader_path());
}

TEST(PathResolverTextTest, ConcatPath) {
  // Trailing slashes of base collapse to one before joining, for example /a// plus b gives /a/b.
  // An empty or null base gives empty, and an empty or null tail returns base unchanged.
  const struct {
    const char* base;
    const char* tail;
    const char* expected;
  } cases[] = {
      {"/a//", "b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a", "", "/a"}, {"/a/", nullptr, "/a/"},
      {"", "b", ""},         {nullptr, "b", ""},  {"/", "b", "/b"}, {"/a/", "b/c", "/a/b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, PR::concatPath(c.base, c.tail))
        << (c.base ? c.base : "(null)") << " + " << (c.tail ? c.tail : "(null)");
  }
}

TEST(PathResolverTextTest, ResourceFolderTexts) {
  // A null name gives just the folder text, and a null or empty bundle gives the relative
  // Contents/Resources/ text.
  EXPECT_EQ("Contents/Resources/", PR::toLauncherResourceFile(nullptr));
  EXPECT_EQ("Contents/Resources/a.json", PR::toLauncherResourceFile("a.json"));
  EXPECT_EQ("/b/Contents/Resources/a.json", PR::LauncherResourcePath("/b/", "a.json"));
  EXPECT_EQ("Contents/Resources/", PR::LauncherResourcePath(nullptr, nullptr));
  EXPECT_EQ("Contents/Resources/x", PR::LauncherResourcePath("", "x"));
}

TEST_F(PathResolverTest, AppDataSubPath) {
  // The flag decides whether a trailing slash is added. Repeated slashes become one, a name that
  // already ends in a slash keeps it even with the flag false, and null gives the data root.
  EXPECT_EQ(appData() + "x/", PR::AppDataSubPath("x", true));
  EXPECT_EQ(appData() + "x/", PR::AppDataSubPath("x/", false));
  EXPECT_EQ(appData() + "x", PR::AppDataSubPath("x", false));
  EXPECT_EQ(appData() + "x/", PR::AppDataSubPath("x///", true));
  EXPECT_EQ(appData(), PR::AppDataSubPath(nullptr, true));
}

TEST_F(PathResolverTest, PlacesJoinTheirFolderAndTheName) {
  EXPECT_EQ(bundle + "Contents/Resources/respawner", PR::resourceInLauncherBundle("respawner"));
  EXPECT_EQ(bundle + "storage/url_config.json", PR::resourceInLauncherStorage("url_config.json"));
  EXPECT_EQ(bundle + "storage/.config/a", PR::resourceInLauncherConfig("a"));
  EXPECT_EQ(appData() + "kd_path/windows/routes.json", PR::resourceInPersistStorage("routes.json"));
}

TEST_F(PathResolverTest, SingleCandidateTypesAreNotCheckedOnDisk) {
  // The ONLY types return their single candidate whether or not the file exists.
  EXPECT_EQ(bundle + "storage/.config/url_config.json",
            PR::resource("url_config.json", PR::CONFIG_ONLY));
  EXPECT_EQ(bundle + "Contents/Resources/url_config.json",
            PR::resource("url_config.json", PR::BUNDLE_ONLY));
  EXPECT_EQ(appData() + "kd_path/windows/url_config.json",
            PR::resource("url_config.json", PR::PERSIST_ONLY));
}

TEST_F(PathResolverTest, ConfigFirstPrefersTheSavedCopyThenTheBundle) {
  const std::string saved = bundle + "storage/.config/url_config.json";
  const std::string shipped = bundle + "Contents/Resources/url_config.json";
  // With neither file present the answer is empty. The shipped bundle copy is used until a saved
  // copy under storage/.config appears, and then the saved copy wins.
  EXPECT_EQ("", PR::resource("url_config.json", PR::CONFIG_FIRST));
  writeText(shipped, "{}");
  EXPECT_EQ(shipped, PR::resource("url_config.json", PR::CONFIG_FIRST));
  writeText(saved, "{}");
  EXPECT_EQ(saved, PR::resource("url_config.json", PR::CONFIG_FIRST));
}

TEST_F(PathResolverTest, UnknownTypeNumbersSearchLikeDefault) {
  const std::string persisted = appData() + "kd_path/windows/Launcher_bg.bmp";
  const std::string shipped = bundle + "Contents/Resources/Launcher_bg.bmp";
  // A number outside the named Type constants behaves like DEFAULT: persist storage first, then
  // the bundle.
  const auto seven = static_cast<PR::Type>(7);
  std::vector<std::string> asked;
  const PR::Accept none = [&asked](const std::string& path) {
    asked.push_back(path);
    return false;
  };
  EXPECT_EQ("", PR::resource("Launcher_bg.bmp", none, seven));
  // The rejecting test records exactly these two candidates, in this order.
  EXPECT_EQ((std::vector<std::string>{persisted, shipped}), asked);
  writeText(shipped, "BM");
  EXPECT_EQ(shipped, PR::resource("Launcher_bg.bmp", seven));
  EXPECT_EQ(shipped, PR::resource("Launcher_bg.bmp", PR::DEFAULT));
}

TEST_F(PathResolverTest, AcceptanceTestStopsAtTheFirstAcceptedCandidate) {
  std::vector<std::string> asked;
  const PR::Accept first = [&asked](const std::string& path) {
    asked.push_back(path);
    return true;
  };
  // Accepting the first candidate stops the search, so CONFIG_FIRST asks only about the
  // storage/.config path.
  EXPECT_EQ(bundle + "storage/.config/x.json", PR::resource("x.json", first, PR::CONFIG_FIRST));
  EXPECT_EQ(1u, asked.size());

  // single-candidate types are tested too
  const PR::Accept refuse = [](const std::string&) { return false; };
  EXPECT_EQ("", PR::resource("x.json", refuse, PR::CONFIG_ONLY));
  // an empty test means "exists"
  EXPECT_EQ("", PR::resource("x.json", PR::Accept(), PR::BUNDLE_ONLY));
  writeText(bundle + "Contents/Resources/x.json", "{}");
  EXPECT_EQ(bundle + "Contents/Resources/x.json",
            PR::resource("x.json", PR::Accept(), PR::BUNDLE_ONLY));
}

TEST_F(PathResolverTest, SplashImagePrefersPersistStorage) {
  const std::string persisted = appData() + "kd_path/windows/Launcher_bg.bmp";
  const std::string shipped = bundle + "Contents/Resources/Launcher_bg.bmp";
  writeText(shipped, "BM");
  // BGImage checks the persisted image before the shipped one. The acceptance test lets a
  // persisted copy that is present but rejected be skipped.
  EXPECT_EQ(shipped, PR::BGImage(PR::Accept()));
  writeText(persisted, "BM");
  EXPECT_EQ(persisted, PR::BGImage(PR::Accept()));
  // a persisted copy that does not load is skipped
  const PR::Accept loads = [&](const std::string& path) { return path == shipped; };
  EXPECT_EQ(shipped, PR::BGImage(loads));
}

TEST_F(PathResolverTest, FileItems) {
  EXPECT_STREQ("launcher_config.json", FileItem::launcher_config().localName());
  EXPECT_EQ(bundle + "Contents/Resources/launcher_config.json",
            FileItem::launcher_config().fullPath(PR::BUNDLE_ONLY));
  EXPECT_EQ(bundle + "storage/.config/url_config.json",
            FileItem::url_config().fullPath(PR::CONFIG_ONLY));
  EXPECT_STREQ("routes.json", FileItem::routes().localName());
  // routes returns the same object on every call.
  EXPECT_EQ(&FileItem::routes(), &FileItem::routes());

  const std::string routes = FileItem::routes().Remote();
  // The remote route starts with the versioned routes path, with the clientId filled in and
  // followed by a _= parameter, and no {{ placeholder remains.
  EXPECT_EQ(0u, routes.find("/v1.4/routes/tarn?clientid=c1&_=")) << routes;
  EXPECT_EQ(std::string::npos, routes.find("{{")) << routes;

  // an item without a remote name resolves to nothing
  const FileItem nameless(nullptr, "local.json");
  // An item whose remote name is null or empty resolves to an empty full path and remote, whatever
  // its local name.
  EXPECT_EQ("", nameless.fullPath(PR::CONFIG_ONLY));
  EXPECT_EQ("", nameless.Remote());
  const FileItem empty("", "local.json");
  EXPECT_EQ("", empty.fullPath(PR::BUNDLE_ONLY));
}

}  // namespace
