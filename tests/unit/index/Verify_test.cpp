// The install check: a real installed tree, damaged in every way a player's
// disk can be, checked against its index.
#include "Verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "util/Util_File.h"
#include "util/Util_Sha256.h"

namespace {

using Launcher::FileIndex;
using Launcher::IndexedFile;

using Names = std::vector<std::string>;

// Builds a real install in `_dir` together with an index that matches it entry for entry. Version
// records go to a separate temporary folder, so nothing there is checked as part of the install.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _index.component = "app_game";
    _index.version = "1.2";
    _index.packageFile = "game-1.2.zip";
    // A 1 GiB package size, so the package-size bound never refuses any entry the tests add.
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

  // Creates the folder on disk and records it with mode 0755. An ASSERT failing here returns from
  // this helper only, so the failure is still reported.
  void addFolder(const std::string& path) {
    ASSERT_EQ(_Util::makeDirectories(_dir.sub(path)), 0);
    IndexedFile folder;
    folder.path = path;
    folder.kind = IndexedFile::Kind::Directory;
    folder.mode = 0755;
    _index.files.push_back(folder);
  }
  void addFile(const std::string& path, const std::string& content) {
    // writeText creates the parent folders, so a path such as many/d3/f601 needs no addFolder
    // first.
    ZibTest::writeText(_dir.sub(path), content);
    IndexedFile file;
    file.path = path;
    file.mode = 0644;
    file.size = content.size();
    file.compressedSize = content.size();  // stored, as parseFileIndex wants it
    // The hash is lower-case hex of the real content, as parseFileIndex accepts, so an untouched
    // file verifies clean.
    file.sha256 = _Util::toHex(_Util::sha256(content.data(), content.size()));
    _index.files.push_back(file);
  }
  void addLink(const std::string& path, const std::string& target) {
    // The link is created on disk with the same relative target that the index records, so a quick
    // check sees it as intact.
    ASSERT_EQ(::symlink(target.c_str(), _dir.sub(path).c_str()), 0);
    IndexedFile link;
    link.path = path;
    link.kind = IndexedFile::Kind::Link;
    link.linkTarget = target;
    _index.files.push_back(link);
  }
  // The index kept beside a version record, with its compact form, as an
  // install leaves it.
  void keep() { ASSERT_EQ(Launcher::saveKeptIndex(_record, _index), Launcher::SUCCESS); }
  // The start-up check from the kept compact form; false when it fell back.
  bool keptCheck(Names& damaged, const std::string& installDir) {
    std::string version;
    const bool used = Launcher::quickCheckKept(_record, installDir, version, damaged);
    // The version is filled in only when the compact form was used, and is left empty when the
    // check fell back.
    EXPECT_EQ(version, used ? _index.version : std::string());
    return used;
  }
  // Passes the game's kept entries, so KD.Storage and windows are never reported as unexpected. A
  // threads value of 0 leaves the thread count to verifyInstall.
  Launcher::InstallDamage verify(size_t threads = 0) {
    return Launcher::verifyInstall(_index, _dir.path(),
                                   Launcher::keptEntriesOf(Launcher::UPDATE::APP_GAME), threads);
  }

  ZibTest::ScopedTempDir _dir;
  ZibTest::ScopedTempDir _records;
  // The record lives in its own temporary folder, so the kept index and its compact form never
  // appear inside the install.
  std::string _record = _records.sub("versions/app_game.json");
  FileIndex _index;
};

TEST_F(VerifyTest, ReportsMissingChangedAndUnexpectedExactly) {
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  // "BRAVO" has the same size as "bravo", so only the content hash can report b.txt as changed.
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/b.txt"), "BRAVO");  // same size
  ZibTest::writeText(_dir.sub("top.txt"), "top and more");
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/l").c_str()), 0);
  // The link still exists but now points at "a.txt", so a different target counts as changed, not
  // missing.
  ASSERT_EQ(::symlink("a.txt", _dir.sub("Korrin.app/Contents/l").c_str()), 0);
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/stray"), "s");
  // A stray folder is reported once, as "new/" with a trailing slash, and its inner file is not
  // listed separately.
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/new/inner"), "s");
  // A new file under a kept folder is not reported.
  ZibTest::writeText(_dir.sub("KD.Storage/save2"), "another save");
  // One and four threads have to give the same sorted lists.
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    const Launcher::InstallDamage damage = verify(threads);
    EXPECT_EQ(damage.missing, Names{"Korrin.app/Contents/a.txt"});
    EXPECT_EQ(damage.changed,
              (Names{"Korrin.app/Contents/b.txt", "Korrin.app/Contents/l", "top.txt"}));
    EXPECT_EQ(damage.unexpected, (Names{"Korrin.app/Contents/new/", "Korrin.app/Contents/stray"}));
    EXPECT_FALSE(damage.clean());
  }
  // Verifying reads the kept save and leaves it untouched.
  EXPECT_EQ(ZibTest::readText(_dir.sub("KD.Storage/save1")), "saved");
}

TEST_F(VerifyTest, AFileReplacedByAFolderOrALinkIsChanged) {
  ASSERT_EQ(::unlink(_dir.sub("top.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(_dir.sub("top.txt").c_str(), 0755), 0);
  ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("b.txt", _dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
  // A folder or a link where a file belongs is reported as changed, not missing. The quick check
  // reports both as well, in one sorted list.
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
  // "ALPHA" has the same size as "alpha", and the quick check compares size only, so this edit
  // goes unreported.
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/a.txt"), "ALPHA");  // same size: unseen
  // The empty file now holds 8 bytes, so its size differs from the indexed 0.
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/empty"), "now full");
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()),
            (Names{"Korrin.app/Contents/MacOS/x", "Korrin.app/Contents/empty"}));
}

TEST_F(VerifyTest, QuickCheckOfALargeIndexSpreadsOverThreadsAndFindsEveryDamage) {
  // 6000 more entries, enough for the work to be spread over threads. The results come back
  // sorted, with "many/f17" before "many/f5999".
  for (int i = 0; i < 6000; ++i) addFile("many/f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(::unlink(_dir.sub("many/f17").c_str()), 0);
  ASSERT_EQ(::unlink(_dir.sub("many/f5999").c_str()), 0);
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()), (Names{"many/f17", "many/f5999"}));
  const Launcher::InstallDamage damage = verify(3);
  EXPECT_EQ(damage.missing, (Names{"many/f17", "many/f5999"}));
  EXPECT_TRUE(damage.changed.empty());
}

TEST_F(VerifyTest, EntryNamesWithDotsOrATrailingSlashAreLookedAtWhereTheyLand) {
  // The index spells this path with "./" parts, but the file lands at Korrin.app/Contents/dotted.
  // It is checked there and reported under its index spelling.
  addFile("./Korrin.app/./Contents/dotted", "dots");
  addFolder("Korrin.app/Contents/MacOS/");
  addFolder("Korrin.app/linked/");
  // a link where a folder belongs is no folder, though "linked/" would follow it
  ASSERT_EQ(::rmdir(_dir.sub("Korrin.app/linked").c_str()), 0);
  // A link replaces the folder "linked". Following "linked/" would reach Contents, yet the entry
  // is reported because a link is not a folder.
  ASSERT_EQ(::symlink("Contents", _dir.sub("Korrin.app/linked").c_str()), 0);
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path()), Names{"Korrin.app/linked/"});
  ZibTest::writeText(_dir.sub("Korrin.app/Contents/dotted"), "more dots");
  // The install path with a trailing slash gives the same results. The dotted file now differs in
  // size ("more dots" is longer than "dots"), so it joins the report.
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.path() + "/"),
            (Names{"./Korrin.app/./Contents/dotted", "Korrin.app/linked/"}));
}

TEST_F(VerifyTest, WithoutTheInstallFolderEveryEntryIsMissing) {
  std::vector<std::string> all;
  // Every path in the index, sorted as the quick check returns its list.
  for (const IndexedFile& file : _index.files) all.push_back(file.path);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.sub("gone")), all);
  ZibTest::writeText(_dir.sub("a-file"), "x");
  // A regular file given as the install folder is treated like an absent folder: every entry is
  // missing.
  EXPECT_EQ(Launcher::quickCheck(_index, _dir.sub("a-file")), all);
}

TEST_F(VerifyTest, AFifoInPlaceOfAFileIsChangedAndNeverWaitedOn) {
  ASSERT_EQ(::unlink(_dir.sub("top.txt").c_str()), 0);
  // A FIFO where top.txt belongs. Opening it to hash would wait for a writer, so the check has to
  // report it as changed without reading it.
  ASSERT_EQ(::mkfifo(_dir.sub("top.txt").c_str(), 0644), 0);
  EXPECT_EQ(verify().changed, Names{"top.txt"});
}

TEST_F(VerifyTest, AStaleDamagedOrAbsentCompactFormIsNotUsedAndTheCallerFallsBack) {
  // `damaged` starts non-empty, so each check is shown to clear it when it falls back.
  Names damaged{"left over"};
  // no kept index at all
  EXPECT_FALSE(keptCheck(damaged, _dir.path()));
  EXPECT_TRUE(damaged.empty());
  struct Case {
    const char* name;
    std::function<void(const std::string& json, const std::string& compact)> spoil;
  };
  const std::vector<Case> cases = {
      {"absent", [](const std::string&,
                    const std::string& compact) { ASSERT_EQ(_Util::unlinkFile(compact), 0); }},
      {"stale: the JSON rewritten",
       [this](const std::string& json, const std::string&) {
         // Rewriting the JSON with one extra space keeps the same index but changes the file. The
         // compact form must then be treated as stale even though it still decodes.
         ZibTest::writeText(json, Launcher::serializeFileIndex(_index) + " ");
       }},
      {"cut short",
       [](const std::string&, const std::string& compact) {
         const std::string bytes = ZibTest::readText(compact);
         ZibTest::writeText(compact, bytes.substr(0, bytes.size() - 1));
       }},
      {"a byte changed",
       [](const std::string&, const std::string& compact) {
         std::string bytes = ZibTest::readText(compact);
         // Flips the lowest bit of the middle byte, so the size is unchanged and only the content
         // check can catch it.
         bytes[bytes.size() / 2] ^= 0x01;
         ZibTest::writeText(compact, bytes);
       }},
      {"an entry climbing out, CRC good",
       [this](const std::string& json, const std::string& compact) {
         FileIndex hostile = _index;
         hostile.files[1].path = "../outside";
         Launcher::IndexFileIdentity identity;
         // The compact form is encoded against the JSON's current identity. Only the climbing path
         // "../outside" can then make the kept check refuse it.
         ASSERT_EQ(Launcher::identityOf(json, identity), 0);
         ZibTest::writeText(compact, Launcher::encodeCompactIndex(hostile, identity));
       }},
      {"no JSON beside it",
       [](const std::string& json, const std::string&) { ASSERT_EQ(_Util::unlinkFile(json), 0); }},
  };
  for (const Case& c : cases) {
    // Each round saves both forms again before spoiling, so every case starts from a usable
    // compact form.
    keep();
    // Confirms the compact form is used before the spoiling, so the fallback that follows is due
    // to this case alone.
    ASSERT_TRUE(keptCheck(damaged, _dir.path())) << c.name;
    c.spoil(Launcher::keptIndexPath(_record), Launcher::compactIndexPath(_record));
    damaged = {"left over"};
    EXPECT_FALSE(keptCheck(damaged, _dir.path())) << c.name;
    EXPECT_TRUE(damaged.empty()) << c.name;
  }
}

TEST_F(VerifyTest, FromTheKeptCompactFormTheQuickCheckFindsWhatItFindsFromTheIndex) {
  for (int i = 0; i < 6000; ++i)
    addFile("many/d" + std::to_string(i / 200) + "/f" + std::to_string(i), std::to_string(i));
  addFile("./Korrin.app/./Contents/dotted", "dots");
  addFolder("Korrin.app/Contents/MacOS/");
  addFolder("Korrin.app/linked/");
  // Saved before any damage, so the compact form describes the intact install throughout the loop.
  keep();
  struct Case {
    const char* name;
    std::function<void()> damage;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, {}},
      {"missing",
       [this] {
         ASSERT_EQ(::unlink(_dir.sub("many/d0/f17").c_str()), 0);
         ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/MacOS/x").c_str()), 0);
       },
       {"Korrin.app/Contents/MacOS/x", "many/d0/f17"}},
      {"wrong size",
       [this] {
         ZibTest::writeText(_dir.sub("many/d29/f5999"), "longer than it was");
         ZibTest::writeText(_dir.sub("Korrin.app/Contents/dotted"), "more dots");
         ZibTest::writeText(_dir.sub("Korrin.app/Contents/a.txt"), "ALPHA");  // same size: unseen
       },
       {"./Korrin.app/./Contents/dotted", "many/d29/f5999"}},
      {"wrong kind",
       [this] {
         ASSERT_EQ(::unlink(_dir.sub("top.txt").c_str()), 0);
         ASSERT_EQ(::mkdir(_dir.sub("top.txt").c_str(), 0755), 0);
         ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
         ASSERT_EQ(::symlink("b.txt", _dir.sub("Korrin.app/Contents/a.txt").c_str()), 0);
         ASSERT_EQ(::unlink(_dir.sub("Korrin.app/Contents/l").c_str()), 0);
         // A regular file where the link was, holding the target text, so only the kind gives it
         // away.
         ZibTest::writeText(_dir.sub("Korrin.app/Contents/l"), "MacOS/x");
       },
       {"Korrin.app/Contents/a.txt", "Korrin.app/Contents/l", "top.txt"}},
      {"a folder replaced by a link",
       [this] {
         ASSERT_EQ(::rmdir(_dir.sub("Korrin.app/linked").c_str()), 0);
         ASSERT_EQ(::symlink("Contents", _dir.sub("Korrin.app/linked").c_str()), 0);
         // a folder without an entry of its own moved away and linked to: its
         // entries are looked at where the link leads, as from the index
         ASSERT_EQ(::rename(_dir.sub("many/d3").c_str(), _dir.sub("moved").c_str()), 0);
         // many/d3 has no entry of its own. Once it is a link to the moved folder, its files are
         // looked at through the link, and f601, removed there, is reported as missing.
         ASSERT_EQ(::symlink("../moved", _dir.sub("many/d3").c_str()), 0);
         ASSERT_EQ(::unlink(_dir.sub("moved/f601").c_str()), 0);
       },
       {"Korrin.app/linked/", "many/d3/f601"}},
  };
  for (const Case& c : cases) {
    c.damage();
    // The index-based quick check is the reference. The compact-form result has to equal it case
    // by case.
    Names fromIndex = Launcher::quickCheck(_index, _dir.path());
    Names damaged;
    ASSERT_TRUE(keptCheck(damaged, _dir.path())) << c.name;
    EXPECT_EQ(damaged, fromIndex) << c.name;
    // damage accumulates from case to case: only this case's is new
    for (const std::string& name : c.expected)
      EXPECT_TRUE(std::binary_search(damaged.begin(), damaged.end(), name)) << c.name << name;
  }
  // the whole install folder gone: every entry missing, as from the index
  Names damaged;
  // The compact form is still used when the install folder is gone, and it reports each of the
  // index's entries.
  ASSERT_TRUE(keptCheck(damaged, _dir.sub("gone")));
  EXPECT_EQ(damaged, Launcher::quickCheck(_index, _dir.sub("gone")));
  EXPECT_EQ(damaged.size(), _index.files.size());
}

}  // namespace
