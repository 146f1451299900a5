/*
 * Tests Bootstrap::ensureUserCopy, which keeps a player's copy of the shipped launcher bundle in a
 * data folder, along with the helpers that locate and recognize a shipped bundle. The fixture
 * builds both bundles in one temporary folder, with a marker file whose text tells them apart. The
 * cases cover a shipped bundle without a version record, symbolic links at the copy's path,
 * file-system faults injected through FaultyFileSystem, the keep-or-replace rule, and leftovers of
 * interrupted copies.
 */
#include "UserCopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FaultyFileSystem.h"
#include "TestDirs.h"
#include "util/FileSystem.h"
#include "util/Util_File.h"

namespace {

using Launcher::RESULT_CODE;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::writeText;

std::string versionRecord(const std::string& version) {
  // A launcher version record; the same form is used for both bundles and for the record of which
  // shipped version the copy came from.
  return "{\"update\": {\"name\": \"launcher\", \"version\": \"" + version + "\"}}\n";
}

// A shipped bundle and a player's data folder, both in a temporary folder.
class UserCopyTest : public ::testing::Test {
 protected:
  // _dir is declared before _paths, so it already exists when this initializer calls _dir.sub().
  UserCopyTest() : _paths(_dir.sub("data/zib-launcher/")) {}

  std::string shipped() const { return _dir.sub("usr/lib/zib-launcher/ZIB.launcher.app"); }
  const Bootstrap::UserCopyPaths& paths() const { return _paths; }

  // The shipped bundle of `version`: its record, an executable and a marker.
  void ship(const std::string& version) {
    writeText(shipped() + "/Contents/Resources/launcher_version.json", versionRecord(version));
    // "shipped <version>" here versus "user <version>" in the copy, so marker() shows which bundle
    // ended up in place.
    writeText(shipped() + "/Contents/Resources/marker.txt", "shipped " + version);
    writeText(shipped() + "/Contents/MacOS/ZIB.launcher", "#!/bin/sh\n");
    ::chmod((shipped() + "/Contents/MacOS/ZIB.launcher").c_str(), 0755);
  }
  // The player's copy as a launcher update leaves it: another version and
  // the game client in its storage.
  void userCopyAt(const std::string& version) {
    writeText(userFile("Contents/Resources/launcher_version.json"), versionRecord(version));
    writeText(userFile("Contents/Resources/marker.txt"), "user " + version);
    // The game client in storage/ must survive every replacement of the copy's contents.
    writeText(userFile("storage/ZIB.launcher.app/Contents/MacOS/Korrin"), "game client");
  }
  void recordCopiedFrom(const std::string& version) {
    writeText(_paths.record, versionRecord(version));
  }
  std::string userFile(const std::string& relative) const { return _paths.bundle + "/" + relative; }
  std::string marker() const { return readText(userFile("Contents/Resources/marker.txt")); }

  ZibTest::ScopedTempDir _dir;
  Bootstrap::UserCopyPaths _paths;
};

TEST_F(UserCopyTest, ShippedBundleWithoutVersionRecordIsRefusedAndNothingIsMade) {
  // Only an executable, no version record: INVALID_FILE, and the data folder is never created.
  writeText(shipped() + "/Contents/MacOS/ZIB.launcher", "x");
  EXPECT_EQ(Launcher::INVALID_FILE, Bootstrap::ensureUserCopy(shipped(), paths()));
  EXPECT_FALSE(pathExists(paths().folder));
}

// Every entry below `folder` (links not followed) with its kind and a file's text.
std::string treeListing(const std::string& folder) {
  std::string listing;
  // Links are listed but not followed, so the listing covers only what lies below the folder
  // itself. It is compared before and after a run to show the tree was untouched.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    listing += entry.path().string();
    if (entry.is_symlink())
      listing += " link";
    else if (entry.is_regular_file())
      listing += " file " + readText(entry.path().string());
    listing += "\n";
  }
  return listing;
}

// The file-system failures reported while it lives, one "operation: text" each.
class FileErrors {
 public:
  FileErrors() {
    // Installs a file-error handler for its lifetime and removes it again in the destructor.
    // Copying is deleted because the handler captures this.
    _Util::setHandlerOnFileError(
        [this](const std::string& operation, int64_t, const std::string& text) {
          _reports.push_back(operation + ": " + text);
        });
  }
  ~FileErrors() { _Util::setHandlerOnFileError(nullptr); }
  FileErrors(const FileErrors&) = delete;
  FileErrors& operator=(const FileErrors&) = delete;
  std::string all() const {
    std::string text;
    for (const std::string& report : _reports) text += report + "\n";
    return text;
  }

 private:
  std::vector<std::string> _reports;
};

enum class LinkAt { FOLDER, BUNDLE, CONTENTS };

struct LinkCase {
  const char* name;
  LinkAt where;
};

TEST_F(UserCopyTest, ALinkAtTheCopysPathIsRefusedAndWhatItPointsToIsUntouched) {
  const std::vector<LinkCase> cases = {
      {"the folder zib-launcher/", LinkAt::FOLDER},
      {"the bundle", LinkAt::BUNDLE},
      {"the bundle's Contents", LinkAt::CONTENTS},
  };
  ship("1.1.0.0");
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZibTest::ScopedTempDir scratch;
    // another folder holding a fake bundle of another version
    const std::string target = scratch.sub("target");
    // Lays out the target so the link replaces exactly one level. For FOLDER the target holds
    // ZIB.launcher.app/Contents, for BUNDLE it holds Contents, and for CONTENTS it is Contents
    // itself.
    const std::string bundleInTarget =
        c.where == LinkAt::FOLDER ? target + "/ZIB.launcher.app" : target;
    const std::string contentsInTarget =
        c.where == LinkAt::CONTENTS ? target : bundleInTarget + "/Contents";
    // The target holds an older version, so a copy that followed the link would see a refresh and
    // write into it.
    writeText(contentsInTarget + "/Resources/launcher_version.json", versionRecord("0.9.0.0"));
    writeText(contentsInTarget + "/Resources/marker.txt", "not the player's");
    const std::string before = treeListing(target);

    const Bootstrap::UserCopyPaths copy(scratch.sub("data/zib-launcher/"));
    ASSERT_EQ(0, ::mkdir(scratch.sub("data").c_str(), 0700));
    // The trailing slash of folder is cut off because the link is created at the name itself.
    // BUNDLE and CONTENTS first create real folders above the link.
    std::string link = copy.folder.substr(0, copy.folder.size() - 1);
    if (c.where != LinkAt::FOLDER) {
      ASSERT_EQ(0, ::mkdir(link.c_str(), 0700));
      link = copy.bundle;
    }
    if (c.where == LinkAt::CONTENTS) {
      ASSERT_EQ(0, ::mkdir(copy.bundle.c_str(), 0700));
      link = copy.bundle + "/Contents";
    }
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

    FileErrors errors;
    // The link must be refused with INVALID_PARAM_DEST, and the reported file error must name the
    // link's path.
    EXPECT_EQ(Launcher::INVALID_PARAM_DEST, Bootstrap::ensureUserCopy(shipped(), copy));
    EXPECT_NE(std::string::npos, errors.all().find(link + " is a symbolic link")) << errors.all();
    EXPECT_EQ(before, treeListing(target));
    EXPECT_EQ("not the player's", readText(contentsInTarget + "/Resources/marker.txt"));
    struct stat info;
    // lstat, so the check looks at the link itself, not at what it points to.
    ASSERT_EQ(0, ::lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays";
  }
}

// How a refresh of an existing copy can fail half-way.
enum class RefreshFault { FULL_DISK, SWAP_REFUSED };

struct RefreshCase {
  const char* name;
  RefreshFault fault;
  RESULT_CODE reported;
};

TEST_F(UserCopyTest, ARefreshThatCannotFinishKeepsTheIntactOlderCopyAndTriesAgainNextTime) {
  const std::vector<RefreshCase> cases = {
      {"full disk while copying", RefreshFault::FULL_DISK, Launcher::FAIL_TO_COPY},
      {"the swap into place refused", RefreshFault::SWAP_REFUSED, Launcher::FAIL_TO_REPLACE_FILE},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from an empty data folder.
    ZibTest::runShell("rm -rf '" + paths().folder + "'");
    ship("1.1.0.0");
    userCopyAt("1.0.0.1");
    recordCopiedFrom("1.0.0.1");
    {
      ZibTest::FaultyFileSystem disk;
      // A budget of 0 makes writes fail as on a full disk; the other case makes Rename fail with
      // EIO.
      if (c.fault == RefreshFault::FULL_DISK) disk.setDiskBudget(0);
      if (c.fault == RefreshFault::SWAP_REFUSED) disk.failFrom(ZibTest::FsOp::Rename, 1, EIO);
      // The faulty file system is active only inside these braces, so the retry below runs on the
      // real disk.
      _Util::ScopedFileSystem scope(disk);
      RESULT_CODE refreshFailure = Launcher::SUCCESS;
      // With an intact older copy, ensureUserCopy still succeeds; the refresh failure comes only
      // through refreshFailure.
      EXPECT_EQ(Launcher::SUCCESS, Bootstrap::ensureUserCopy(shipped(), paths(), &refreshFailure));
      EXPECT_TRUE(disk.fired());
      EXPECT_EQ(c.reported, refreshFailure);
    }
    EXPECT_EQ("user 1.0.0.1", marker()) << "the older copy is whole";
    EXPECT_EQ("game client", readText(userFile("storage/ZIB.launcher.app/Contents/MacOS/Korrin")));
    EXPECT_NE(std::string::npos, readText(paths().record).find("\"1.0.0.1\""))
        << "record unchanged";
    // No entry whose name contains "partial" remains in the folder: test -z exits 0 only when grep
    // prints nothing.
    EXPECT_EQ(0, ZibTest::runShell("test -z \"$(ls -A '" + paths().folder + "' | grep partial)\""));

    // the next start, with room again, brings the copy up to date
    RESULT_CODE refreshFailure = Launcher::FAIL_TO_COPY;
    ASSERT_EQ(Launcher::SUCCESS, Bootstrap::ensureUserCopy(shipped(), paths(), &refreshFailure));
    EXPECT_EQ(Launcher::SUCCESS, refreshFailure);
    EXPECT_EQ("shipped 1.1.0.0", marker());
  }
}

TEST_F(UserCopyTest, ACopyThatCannotBeMadeFailsWithoutAnIntactOlderOne) {
  ship("1.1.0.0");
  ZibTest::FaultyFileSystem disk;
  disk.setDiskBudget(0);
  {
    _Util::ScopedFileSystem scope(disk);
    // no copy yet
    EXPECT_EQ(Launcher::FAIL_TO_COPY, Bootstrap::ensureUserCopy(shipped(), paths()));
    EXPECT_FALSE(pathExists(paths().bundle));
    // a copy whose version record is gone is no launcher to fall back on
    writeText(userFile("Contents/Resources/marker.txt"), "user ?");
    EXPECT_EQ(Launcher::FAIL_TO_COPY, Bootstrap::ensureUserCopy(shipped(), paths()));
  }
  // No record is written by any of the failed attempts.
  EXPECT_FALSE(pathExists(paths().record));
}

TEST_F(UserCopyTest, FolderThatCannotBeMadeFailsWithoutTouchingAnything) {
  ship("1.0.0.1");
  // A regular file named blocked makes creating blocked/zib-launcher/ fail.
  writeText(_dir.sub("blocked"), "a file where the folder would go");
  const Bootstrap::UserCopyPaths blocked(_dir.sub("blocked/zib-launcher/"));
  EXPECT_EQ(Launcher::FAIL_TO_CREATE_DIRECTORY, Bootstrap::ensureUserCopy(shipped(), blocked));
  EXPECT_EQ("a file where the folder would go", readText(_dir.sub("blocked")));
}

TEST_F(UserCopyTest, MissingCopyIsMadeWithItsRecordAndNoTemporaryLeft) {
  ship("1.0.0.1");
  ASSERT_EQ(Launcher::SUCCESS, Bootstrap::ensureUserCopy(shipped(), paths()));
  EXPECT_EQ("shipped 1.0.0.1", marker());
  EXPECT_EQ(0, ::access(userFile("Contents/MacOS/ZIB.launcher").c_str(), X_OK));
  EXPECT_NE(std::string::npos, readText(paths().record).find("\"1.0.0.1\""));
  // The folder holds exactly ZIB.launcher.app and shipped_launcher_version.json: grep -v -x drops
  // those exact names, and test -z requires nothing else.
  EXPECT_EQ(0, ZibTest::runShell("test -z \"$(ls -A '" + paths().folder +
                                 "' | grep -v -x -e ZIB.launcher.app -e "
                                 "shipped_launcher_version.json)\""));
}

// gtest prints a parameter with this instead of its bytes
struct KeepOrReplace;
// Declared before the struct so gtest finds it by argument-dependent lookup and prints the case
// name instead of raw bytes.
void PrintTo(const KeepOrReplace& c, std::ostream* out);

struct KeepOrReplace {
  const char* name;
  const char* shippedVersion;
  const char* userVersion;
  // recordedVersion "" means no record file: the test checks only its first character.
  const char* recordedVersion;  // "" : no record
  bool replaced;
};

void PrintTo(const KeepOrReplace& c, std::ostream* out) { *out << c.name; }

class UserCopyRuleTest : public UserCopyTest,
                         public ::testing::WithParamInterface<KeepOrReplace> {};

TEST_P(UserCopyRuleTest, KeepsOrReplacesContentsAndAlwaysKeepsStorage) {
  const KeepOrReplace& c = GetParam();
  ship(c.shippedVersion);
  userCopyAt(c.userVersion);
  if (*c.recordedVersion != '\0') recordCopiedFrom(c.recordedVersion);

  ASSERT_EQ(Launcher::SUCCESS, Bootstrap::ensureUserCopy(shipped(), paths()));
  EXPECT_EQ(std::string(c.replaced ? "shipped " : "user ") +
                (c.replaced ? c.shippedVersion : c.userVersion),
            marker());
  EXPECT_EQ("game client", readText(userFile("storage/ZIB.launcher.app/Contents/MacOS/Korrin")));
  // after a copy, or when the copy is the shipped version, the record names it
  if (c.replaced || std::string(c.userVersion) == c.shippedVersion) {
    EXPECT_NE(std::string::npos, readText(paths().record).find(c.shippedVersion));
  }
}

// By the table, a copy is kept when its record names the current shipped version, or when it has
// no record and the same version. It is replaced when the shipped version differs from the record,
// or when it has no record and another version. The name generator turns each case's name into the
// test name.
INSTANTIATE_TEST_SUITE_P(
    Rules, UserCopyRuleTest,
    ::testing::Values(
        // the copy updated itself since it was made from this shipped version
        KeepOrReplace{"SelfUpdatedCopyIsKept", "1.0.0.1", "2.0.0.7", "1.0.0.1", false},
        KeepOrReplace{"SameVersionIsKept", "1.0.0.1", "1.0.0.1", "", false},
        // a new package ships another version: the copy follows it
        KeepOrReplace{"NewShippedVersionReplacesCopy", "1.1.0.0", "1.0.0.1", "1.0.0.1", true},
        KeepOrReplace{"NewShippedVersionReplacesSelfUpdatedCopy", "1.1.0.0", "2.0.0.7", "1.0.0.1",
                      true},
        // unknown origin: the shipped launcher is the one to trust
        KeepOrReplace{"CopyWithoutRecordIsReplaced", "1.0.0.1", "0.9.0.0", "", true}),
    [](const ::testing::TestParamInfo<KeepOrReplace>& info) { return info.param.name; });

TEST_F(UserCopyTest, LeftoversOfAKilledCopyAreRemovedButThoseOfARunningOneStay) {
  ship("1.0.0.1");
  // pid 1 always runs; a pid above pid_max never does
  writeText(paths().folder + ".partial-1/Contents/half", "x");
  // A partial folder and its sibling .record file go together when their pid is not running.
  writeText(paths().folder + ".partial-99999999/Contents/half", "x");
  writeText(paths().folder + ".partial-99999999.record", "x");
  ASSERT_EQ(Launcher::SUCCESS, Bootstrap::ensureUserCopy(shipped(), paths()));
  EXPECT_TRUE(pathExists(paths().folder + ".partial-1/Contents/half"));
  EXPECT_FALSE(pathExists(paths().folder + ".partial-99999999"));
  EXPECT_FALSE(pathExists(paths().folder + ".partial-99999999.record"));
  EXPECT_EQ("shipped 1.0.0.1", marker());
}

TEST(UserCopyPlaces, ShippedBundleLiesBesideTheProgramsFolder) {
  // The program's folder's parent plus lib/zib-launcher/ZIB.launcher.app, with or without a
  // trailing slash; a relative or empty folder gives "".
  EXPECT_EQ("/usr/lib/zib-launcher/ZIB.launcher.app", Bootstrap::shippedBundleFor("/usr/bin/"));
  EXPECT_EQ("/opt/x/lib/zib-launcher/ZIB.launcher.app", Bootstrap::shippedBundleFor("/opt/x/bin"));
  EXPECT_EQ("", Bootstrap::shippedBundleFor("bin/"));
  EXPECT_EQ("", Bootstrap::shippedBundleFor(""));
}

TEST(UserCopyPlaces, OnlyABundleInsideLibZibLauncherIsShipped) {
  // Only a bundle named ZIB.launcher.app directly inside a lib/zib-launcher folder counts, with or
  // without a trailing slash; an empty path does not.
  EXPECT_TRUE(Bootstrap::isShippedBundle("/usr/lib/zib-launcher/ZIB.launcher.app/"));
  EXPECT_TRUE(Bootstrap::isShippedBundle("/usr/local/lib/zib-launcher/ZIB.launcher.app"));
  EXPECT_FALSE(Bootstrap::isShippedBundle("/home/p/.local/share/zib-launcher/ZIB.launcher.app"));
  EXPECT_FALSE(Bootstrap::isShippedBundle("/usr/lib/zib-launcher/Other.app"));
  EXPECT_FALSE(Bootstrap::isShippedBundle("/usr/lib/not-zib-launcher/ZIB.launcher.app"));
  EXPECT_FALSE(Bootstrap::isShippedBundle(""));
}

}  // namespace
