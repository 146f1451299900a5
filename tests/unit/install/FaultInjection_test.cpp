// The update engine through a failing file system: every write, rename and
// sync of a full-package install, an incremental ZIP item and a launcher
// package swap fails once in turn (n = 1, 2, ... until no call is left to
// fail), and the disk fills up at several points. For every row the run ends
// in a failure code (or in SUCCESS with exactly the package installed), the
// player's kept entries are byte-identical, and the next start without faults
// completes the update. Packages come from Info-ZIP `zip`, served by nginx.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComponentUpdate.h"
#include "FaultyFileSystem.h"
#include "LauncherUtil.h"
#include "Nginx.h"
#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "VersionInfo.h"
#include "util/FileSystem.h"
#include "util/Util_File.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

const std::string kBuiltLauncher =
    std::string(ZIB_BINARY_DIR) + "/ZIB.launcher.app/Contents/MacOS/ZIB.launcher";
const char* const kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key>\n  <string>ZIB.launcher</string>\n</dict>\n</plist>\n";
// Enough rows to walk every step of these small packages; a bound, not a goal.
constexpr uint64_t kMaxStep = 400;

// Relative path -> content of every file below `root` ("@link:" + target for
// a link), folders implied.
using Tree = std::map<std::string, std::string>;

void _collect(const std::string& root, const std::string& relative, Tree& tree) {
  DIR* dir = ::opendir((root + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = relative + name;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      _collect(root, path + "/", tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t length = ::readlink((root + path).c_str(), target, sizeof(target));
      tree[path] = "@link:" + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    } else {
      tree[path] = readText(root + path);
    }
  }
}

Tree treeOf(const std::string& root) {
  Tree tree;
  _collect(root, "", tree);
  return tree;
}

// The entries of `tree` below the folder `prefix` ("" for all).
Tree under(const Tree& tree, const std::string& prefix) {
  Tree part;
  for (const auto& entry : tree)
    if (entry.first.compare(0, prefix.size(), prefix) == 0) part.insert(entry);
  return part;
}

// The paths whose content differs between `expected` and `actual` ("" when
// none): short enough to read when a row fails.
std::string differences(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& entry : expected) {
    const auto found = actual.find(entry.first);
    if (found == actual.end())
      out += " missing:" + entry.first;
    else if (found->second != entry.second)
      out += " changed:" + entry.first;
  }
  for (const auto& entry : actual)
    if (expected.count(entry.first) == 0) out += " added:" + entry.first;
  return out;
}

// One way of making the file system fail.
struct Fault {
  FsOp op;             // FsOp::Count: a full disk
  uint64_t n;          // the call that fails, or the bytes left on the disk
  bool after = false;  // every later call of `op` fails too
  std::string name() const {
    return op == FsOp::Count ? "disk full after " + std::to_string(n) + " bytes"
                             : std::string(fsOpName(op)) + " #" + std::to_string(n) +
                                   (after ? " and every later one" : "");
  }
};

// An update of one component: the tree installed before, the package, the
// entries the player keeps, and how to tell that the result is complete.
struct Scenario {
  UPDATE component;
  std::string base;                             // the folder the kept paths are in
  std::vector<std::string> keptFolders;         // below `base`, with a slash
  std::function<void()> install;                // the state before the update
  std::function<void(const char*)> expectDone;  // the package is in place

  // What must come through unchanged, as found below `root`.
  Tree kept(const std::string& root) const {
    const Tree all = treeOf(root);
    Tree out;
    for (const std::string& folder : keptFolders)
      for (const auto& entry : under(all, folder)) out.insert(entry);
    return out;
  }
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    const std::string config = R"({"urls":{"vesko":")" + nginx.url("/api") + R"(","cdn":")" +
                               nginx.url("/cdn") +
                               R"("},"updates":{"launcher":"/launcher/manifest.json",)"
                               R"("app_loader":"/app_loader/manifest.json",)"
                               R"("app_game":"/app_game/manifest.json"}})";
    ASSERT_TRUE(URLConfig::load(config));
  }
  void TearDown() override {
    host.cancelAll();
    CUpdateInfoLoader::clearInstances();
  }

  std::string cdn(const std::string& relative) { return nginx.root() + "cdn/" + relative; }

  void zipFolder(const std::string& folder, const std::string& relative) {
    writeText(cdn(relative), "");
    ::unlink(cdn(relative).c_str());
    ASSERT_EQ(runShell("cd '" + folder + "' && zip -qry --symlinks '" + cdn(relative) + "' ."), 0);
  }
  std::string item(const std::string& component, const std::string& version,
                   const std::string& file) {
    struct stat st {};
    ::stat(cdn(component + "/" + version + "/" + file).c_str(), &st);
    return R"({"file":")" + file + R"(","size":)" + std::to_string(st.st_size) +
           R"(,"type":"zip"})";
  }
  void writeManifest(const std::string& component, const std::string& version,
                     const std::string& full, const std::string& from) {
    std::string manifest = R"({"update":{"name":")" + component + R"(","version":")" + version +
                           R"(","path":"{{currentPath}}/{{version}}")";
    if (!full.empty()) manifest += R"(,"full":)" + full;
    if (!from.empty()) manifest += R"(,"from":)" + from;
    manifest += "}}";
    writeText(cdn(component + "/manifest.json"), manifest);
  }

  // A fresh start: no version records, no loaders, no temporary folder, and
  // the scenario's installed tree.
  void freshStart(const Scenario& s) {
    for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
      CVersionInfo::_getMAP().erase(u);
    CUpdateInfoLoader::clearInstances();
    ASSERT_EQ(runShell("rm -rf '" + _Util::trimSlashes(PathResolver::QVTmpPath()) + "' '" +
                       _Util::trimSlashes(getUpdatePath(s.component)) + "'"),
              0);
    s.install();
  }
  RESULT_CODE update(UPDATE u) {
    CUpdateInfoLoader::getInstance(u).start(ZibTest::updateEnv());
    return _runUpdate(ZibTest::updateEnv(), u);
  }
  // The next start: interrupted work is put right, then the update runs.
  RESULT_CODE nextStart(UPDATE u) {
    for (UPDATE v : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
      CVersionInfo::_getMAP().erase(v);
    CUpdateInfoLoader::clearInstances();
    restoreInterruptedUpdate();
    return update(u);
  }

  // Runs the scenario once under `fault`; false when the fault never fired
  // (every step of that kind has been walked).
  bool runRow(const Scenario& s, const Fault& fault) {
    SCOPED_TRACE(fault.name());
    freshStart(s);
    const Tree keptBefore = s.kept(s.base);
    RESULT_CODE r;
    bool fired;
    {
      FaultyFileSystem fs;
      if (fault.op == FsOp::Count)
        fs.setDiskBudget(fault.n);
      else if (fault.after)
        fs.failFrom(fault.op, fault.n, EIO);
      else
        fs.failNth(fault.op, fault.n, EIO);
      _Util::ScopedFileSystem scope(fs);
      r = update(s.component);
      fired = fs.fired();
    }
    if (!fired) return false;
    ++rows;
    // files that never reached the disk are no installed version
    if (fault.op == FsOp::Sync && fault.after) {
      EXPECT_NE(SUCCESS, r) << "installed unflushed";
    }
    if (r == SUCCESS) {
      // a fault the engine may ride out (a retried download, a best-effort
      // clean-up); then the package must be there whole
      s.expectDone(fault.name().c_str());
    }
    // a kept entry whose move back failed is still held, journalled, in the
    // backup folder: the next start puts it back
    Tree keptOrHeld = s.kept(s.base);
    for (const auto& entry : s.kept(_defBackupPath())) keptOrHeld[entry.first] = entry.second;
    EXPECT_EQ("", differences(keptBefore, keptOrHeld)) << "kept entries lost by the failed run";
    EXPECT_EQ(SUCCESS, nextStart(s.component)) << "the next start did not complete";
    s.expectDone(fault.name().c_str());
    EXPECT_EQ("", differences(keptBefore, s.kept(s.base))) << "kept entries after the next start";
    return true;
  }

  // Every step of every kind, then a disk that fills up at growing sizes.
  void walk(const Scenario& s) {
    for (FsOp op : {FsOp::Write, FsOp::Rename, FsOp::Sync}) {
      uint64_t n = 1;
      while (n <= kMaxStep && runRow(s, {op, n})) ++n;
      EXPECT_LE(n, kMaxStep) << fsOpName(op) << ": more steps than the bound";
      if (HasFailure()) return;  // one broken row tells the story
    }
    // a disk that takes the files but refuses every flush
    EXPECT_TRUE(runRow(s, {FsOp::Sync, 1, true}));
    if (HasFailure()) return;
    for (uint64_t budget = 0; budget <= (64u << 20); budget = budget * 4 + 256) {
      if (!runRow(s, {FsOp::Count, budget})) break;
      if (HasFailure()) return;
    }
  }

  Nginx nginx;
  TestBundle bundle;
  TestHost host;
  ScopedTempDir work;
  int rows = 0;
};

}  // namespace

TEST_F(FaultInjectionTest, FullPackageInstall) {
  const std::string game = PathResolver::app_game_path();
  writeText(work.sub("v2/data.bin"), std::string(100000, 'd'));
  writeText(work.sub("v2/sub/deep.txt"), "deep");
  writeText(work.sub("v2/bin/run.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::symlink("run.sh", work.sub("v2/bin/run").c_str()), 0);
  zipFolder(work.sub("v2"), "app_game/2.0/full.zip");
  writeManifest("app_game", "2.0", item("app_game", "2.0", "full.zip"), "");
  const Tree package = treeOf(work.sub("v2/"));

  Scenario s;
  s.component = UPDATE::APP_GAME;
  s.base = game;
  s.keptFolders = {"KD.Storage/", "windows/", ".rum/"};
  s.install = [&] {
    writeText(game + "old.bin", "installed");
    writeText(game + "data.bin", "old data");
    writeText(game + "KD.Storage/save.dat", "progress");
    writeText(game + "KD.Storage/slot/2.dat", std::string(5000, 's'));
    writeText(game + "windows/Launcher_bg.bmp", "bg");
    writeText(game + ".rum/state", "rum");
    writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  };
  s.expectDone = [&](const char* row) {
    const Tree now = treeOf(game);
    for (const auto& entry : package)
      EXPECT_EQ(entry.second, now.count(entry.first) ? now.at(entry.first) : "<missing>")
          << row << ": " << entry.first;
    EXPECT_EQ(0u, now.count("old.bin")) << row;
    EXPECT_EQ("2.0", CVersionInfo::getInstance(UPDATE::APP_GAME).version) << row;
  };
  walk(s);
  EXPECT_GT(rows, 10);
}

TEST_F(FaultInjectionTest, IncrementalZipItem) {
  const std::string game = PathResolver::app_game_path();
  writeText(work.sub("delta/b.txt"), "added by 1.1");
  writeText(work.sub("delta/a.txt"), "changed by 1.1");
  writeText(work.sub("delta/sub/c.bin"), std::string(70000, 'c'));
  zipFolder(work.sub("delta"), "app_game/1.1/from-1.0.zip");
  writeManifest("app_game", "1.1", "",
                R"({"1.0":)" + item("app_game", "1.1", "from-1.0.zip") + "}");

  Scenario s;
  s.component = UPDATE::APP_GAME;
  s.base = game;
  s.keptFolders = {"KD.Storage/", ".rum/"};
  s.install = [&] {
    writeText(game + "a.txt", "version one");
    writeText(game + "keep.txt", "untouched by 1.1");
    writeText(game + "KD.Storage/save.dat", "progress");
    writeText(game + ".rum/state", "rum");
    writeText(game + "app_game_version.json", R"({"update":{"version":"1.0"}})");
  };
  s.expectDone = [&](const char* row) {
    EXPECT_EQ("added by 1.1", readText(game + "b.txt")) << row;
    EXPECT_EQ("changed by 1.1", readText(game + "a.txt")) << row;
    EXPECT_EQ(std::string(70000, 'c'), readText(game + "sub/c.bin")) << row;
    EXPECT_EQ("untouched by 1.1", readText(game + "keep.txt")) << row;
    EXPECT_EQ("1.1", CVersionInfo::getInstance(UPDATE::APP_GAME).version) << row;
  };
  walk(s);
  EXPECT_GT(rows, 5);
}

TEST_F(FaultInjectionTest, LauncherPackageSwap) {
  const std::string resources = bundle.resources();
  const std::string pkg = work.sub("pkg/");
  writeText(pkg + "Contents/Info.plist", kPlist);
  writeText(pkg + "Contents/MacOS/marker.txt", "new launcher");
  // stripped: the same program in a quarter of the writes, so the walk stays short
  const std::string packaged = pkg + "Contents/MacOS/ZIB.launcher";
  ASSERT_EQ(runShell("strip -o '" + packaged + "' '" + kBuiltLauncher + "' || cp '" +
                     kBuiltLauncher + "' '" + packaged + "'"),
            0);
  writeText(pkg + "Contents/Resources/configs/user.cfg", "shipped default");
  writeText(pkg + "Contents/Resources/launcher_version.json", R"({"update":{"version":"9.0"}})");
  // the rest of what a bundle must ship
  writeText(pkg + "Contents/MacOS/libexpapply.so", "patch library");
  writeText(pkg + "Contents/Resources/launcher_config.json", TestBundle::kDefaultConfig);
  writeText(pkg + "Contents/Resources/url_config.json", "{}");
  zipFolder(pkg, "launcher/9.0/full.zip");
  writeManifest("launcher", "9.0", item("launcher", "9.0", "full.zip"), "");
  const std::string builtLauncher = readText(packaged);
  const std::string launcherConfig = readText(resources + "launcher_config.json");

  Scenario s;
  s.component = UPDATE::LAUNCHER;
  s.base = bundle.bundle();
  s.keptFolders = {"Contents/Resources/configs/"};
  s.install = [&] {
    writeText(bundle.macos() + ".keep", "");
    writeText(resources + "launcher_config.json", launcherConfig);
    writeText(resources + "configs/user.cfg", "mine");
    writeText(resources + "configs/keys/k.json", "{\"key\":1}");
    writeText(resources + "respawner", "old tool");
    writeText(bundle.macos() + "ZIB.launcher", "old launcher");
  };
  s.expectDone = [&](const char* row) {
    EXPECT_EQ("new launcher", readText(bundle.macos() + "marker.txt")) << row;
    const std::string launcher = bundle.macos() + "ZIB.launcher";
    EXPECT_TRUE(readText(launcher) == builtLauncher)
        << row << ": the launcher is not the package's";
    EXPECT_EQ(0, ::access(launcher.c_str(), X_OK)) << row << ": the launcher cannot start";
    EXPECT_EQ("old tool", readText(resources + "respawner")) << row;
  };
  walk(s);
  EXPECT_GT(rows, 5);
}
