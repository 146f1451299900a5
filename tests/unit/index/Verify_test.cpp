// The install check: a real installed tree, damaged in every way a player's
// disk can be, checked against its index.
#include "Verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "util/Util_File.h"
#include "util/Util_Sha256.h"

namespace {

using Launcher::FileIndex;
using Launcher::IndexedFile;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _index.component = "app_game";
    _index.version = "1.2";
    _index.packageFile = "game-1.2.zip";
    _index.packageSize = 1u << 30;
    addFolder("Korrin.app/");
    addFile("Korrin.app/Contents/MacOS/x", std::string(3000, 'x'));
    addFile("Korrin.app/Contents/a.txt", "alpha");
    addFile("Korrin.app/Contents/b.txt", "bravo");
    addFile("Korrin.app/Contents/empty", "");
    addFile("top.txt", "top");
    addLink("Korrin.app/Contents/l", "MacOS/x");
    // the player's saves and settings
    ZibTest::writeText(_dir.sub("KD.Storage/save1"), "saved");
    ZibTest::writeText(_dir.sub("windows/settings.ini"), "ini");
  }

  void addFolder(const std::string& path) {
    ASSERT_EQ(_Util::makeDirectories(_dir.sub(path)), 0);
    IndexedFile folder;
    folder.path = path;
    folder.kind = IndexedFile::Kind::Directory;
    folder.mode = 0755;
    _index.files.push_back(folder);
  }
  void addFile(const std::string& path, const std::string& content) {
    ZibTest::writeText(_dir.sub(path), content);
    IndexedFile file;
    file.path = path;
    file.mode = 0644;
    file.size = content.size();
    file.sha256 = _Util::toHex(_Util::sha256(content.data(), content.size()));
    _index.files.push_back(file);
  }
  void addLink(const std::string& path, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), _dir.sub(path).c_str()), 0);
    IndexedFile link;
    link.path = path;
    link.kind = IndexedFile::Kind::Link;
    link.linkTarget = target;
    _index.files.push_back(link);
  }
  Launcher::InstallDamage verify(size_t threads = 0) {
    return Launcher::verifyInstall(_index, _dir.path(),
                                   Launcher::keptEntriesOf(Launcher::UPDATE::APP_GAME), threads);
  }

  ZibTest::ScopedTempDir _dir;
  FileIndex _index;
};

using Names = std::vector<std::string>;

TEST_F(VerifyTest, ReportsMissingChangedAndUnexpectedExactly) {
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/b.txt"), "BRAVO");  // same size
  ZibTest::writeText(_dir.sub("top.txt"), "top and more");
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/l").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", _dir.sub("Korrin.app/Contents/l").c_str()), 0);
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/stray"), "s");
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/new/inner"), "s");
  ZibTest::writeText(_dir.sub("KD.Storage/save2"), "another save");
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    const Launcher::InstallDamage damage = verify(threads);
    EXPECT_EQ(damage.missing, Names{"Korrin.app/Contents/a.txt"});
    EXPECT_EQ(damage.changed,
              (Names{"Korrin.app/Contents/b.txt", "Korrin.app/Contents/l", "top.txt"}));
    EXPECT_EQ(damage.unexpected, (Names{"Korrin.app/Contents/new/", "Korrin.app/Contents/stray"}));
    EXPECT_FALSE(damage.clean());
  }
  EXPECT_EQ(ZibTest::readText(_dir.sub("KD.Storage/save1")), "saved");
}

TEST_F(VerifyTest, AFileReplacedByAFolderOrALinkIsChanged) {
  ASSERT_EQ(::unlink(_dir.sub("top.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(_dir.sub("top.txt").c_str(), 0755), 0);
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("b.txt", _dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  const Launcher::InstallDamage damage = verify();
  EXPECT_EQ(damage.changed, (Names{"Korrin.app/Contents/a.txt", "top.txt"}));
  EXPECT_TRUE(damage.missing.empty());
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()),
            (Names{"Korrin.app/Contents/a.txt", "top.txt"}));
}

TEST_F(VerifyTest, AnUntouchedInstallIsClean) {
  EXPECT_TRUE(verify().clean());
  EXPECT_TRUE(Launcher::quickCheck(_index, _dir.path()).empty());
}

TEST_F(VerifyTest, QuickCheckSeesPresenceAndSizeButReadsNoContent) {
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/MacOS/x").c_str()), 0);
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/a.txt"), "ALPHA");  // same size: unseen
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/empty"), "now full");
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()),
            (Names{"Korrin.app/Contents/MacOS/x", "Korrin.app/Contents/empty"}));
}

TEST_F(VerifyTest, QuickCheckOfALargeIndexSpreadsOverThreadsAndFindsEveryDamage) {
  for (int i = 0; i < 6000; ++i) addFile("many/f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(::unlink(_dir.sub("many/f17").c_str()), 0);
  ASSERT_EQ(::unlink(_dir.sub("many/f5999").c_str()), 0);
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()), (Names{"many/f17", "many/f5999"}));
  const Launcher::InstallDamage damage = verify(3);
  EXPECT_EQ(damage.missing, (Names{"many/f17", "many/f5999"}));
  EXPECT_TRUE(damage.changed.empty());
}

TEST_F(VerifyTest, EntryNamesWithDotsOrATrailingSlashAreLookedAtWhereTheyLand) {
  addFile("./Korrin.app/./Contents/dotted", "dots");
  addFolder("Korrin.app/Contents/MacOS/");
  addFolder("Korrin.app/linked/");
  // a link where a folder belongs is no folder, though "linked/" would follow it
  ASSERT_EQ(::rmdir(_dir.sub("Korrin.app/linked").c_str()), 0);
  ASSERT_EQ(::symlink("Contents", _dir.sub("Korrin.app/linked").c_str()), 0);
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()), Names{"Korrin.app/linked/"});
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/dotted"), "more dots");
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path() + "/"),
            (Names{"./Korrin.app/./Contents/dotted", "Korrin.app/linked/"}));
}

TEST_F(VerifyTest, WithoutTheInstallFolderEveryEntryIsMissing) {
  std::vector<std::string> all;
  for (const IndexedFile& file : _index.files) all.push_back(file.path);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.sub("gone")), all);
  ZibTest::writeText(_dir.sub("a-file"), "x");
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.sub("a-file")), all);
}

TEST_F(VerifyTest, AFifoInPlaceOfAFileIsChangedAndNeverWaitedOn) {
  ASSERT_EQ(::unlink(_dir.sub("top.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(_dir.sub("top.txt").c_str(), 0644), 0);
  EXPECT_EQ(verify().changed, Names{"top.txt"});
}

}  // namespace
