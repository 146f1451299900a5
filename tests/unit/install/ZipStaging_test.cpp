// Incremental ZIP packages land all or nothing: a damaged entry halfway leaves
// every installed file as it was, and an update killed (SIGKILL, in a child
// process) at any step is undone or completed by the recovery of the next
// start. Packages are made by Info-ZIP zip and python3's zipfile.

#include "ZipStaging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../patch/PatchTestSupport.h"
#include "KeptEntries.h"
#include "RecordCapture.h"
#include "TestDirs.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// Each test starts from a fresh temporary folder holding the old install tree, builds a package at
// `package`, applies it to `game`, and then checks that the whole tree is either the old one or
// the new one.
class ZipStagingTest : public ::testing::Test {
 protected:
  // The capture is cleared first, so a test that reads records sees only its own. The kill test
  // also calls this again to rebuild the old tree between cases.
  void SetUp() override {
    RecordCapture::instance().clear();
    // `game` ends with a slash, so files are named by plain concatenation.
    game = dir.sub("game/");
    package = dir.sub("delta.zip");
    writeText(game + "a.txt", "old a");
    writeText(game + "b.txt", "old b");
    writeText(game + "data/c.txt", "old c");
    // KD.Storage is one of the app_game kept entries: no package may write it, as
    // KeptEntryInThePackageChangesNothing checks.
    writeText(game + "KD.Storage/save.dat", "progress");
  }
  void TearDown() override { _setStagingStepHook(nullptr); }

  // a, b and data/c replaced, data/d.txt and new/e.txt added
  void makeDelta() {
    const std::string src = dir.sub("src/");
    writeText(src + "a.txt", "new a");
    writeText(src + "b.txt", "new b");
    writeText(src + "data/c.txt", "new c");
    writeText(src + "data/d.txt", "new d");
    writeText(src + "new/e.txt", "new e");
    // zip -r also stores the folders data/ and new/ as entries of their own, alongside the five
    // files.
    ASSERT_EQ(runShell("cd '" + src + "' && zip -qr '" + package + "' a.txt b.txt data new"), 0);
  }
  void expectOld() {
    EXPECT_EQ(readText(game + "a.txt"), "old a");
    EXPECT_EQ(readText(game + "b.txt"), "old b");
    EXPECT_EQ(readText(game + "data/c.txt"), "old c");
    EXPECT_FALSE(pathExists(game + "data/d.txt"));
    EXPECT_FALSE(pathExists(game + "new"));
    EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  }
  void expectNew() {
    EXPECT_EQ(readText(game + "a.txt"), "new a");
    EXPECT_EQ(readText(game + "b.txt"), "new b");
    EXPECT_EQ(readText(game + "data/c.txt"), "new c");
    EXPECT_EQ(readText(game + "data/d.txt"), "new d");
    EXPECT_EQ(readText(game + "new/e.txt"), "new e");
    EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
  }
  void expectNothingStaged() {
    EXPECT_FALSE(pathExists(stagingFolderOf(game)));
    EXPECT_FALSE(pathExists(stagingJournalOf(game)));
  }

  // Applies the package in a child process that kills itself with SIGKILL at
  // the `count`th call of step `step`.
  void applyAndDieAt(const std::string& step, int count) {
    // The child dies by SIGKILL, so its staging folder and journal stay on disk exactly as a crash
    // leaves them, and the parent survives to inspect them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      _setStagingStepHook([&](const char* name) {
        // Only the `count`th call with this exact step name kills the child. Calls with other
        // names, and earlier calls with this one, pass through.
        if (step == name && ++seen == count) ::raise(SIGKILL);
      });
      (void)applyZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the step is never reached, the child reaches _exit(0), and this assertion fails on the
    // status it reports.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  ScopedTempDir dir;
  std::string game, package;
};

}  // namespace

TEST_F(ZipStagingTest, DamagedEntryHalfwayLeavesEveryInstalledFileAsItWas) {
  struct Case {
    const char* label;
    const char* post;  // python: change the archive's bytes
  };
  // Each `post` script edits the finished archive as bytearray `d`. The damage always lies in
  // b.txt, after a.txt, which is intact and would be staged first.
  const std::vector<Case> cases = {
      {"CRC error", "d[d.find(b'BBBB') + 10] ^= 0x55\n"},
      {"entry shorter than declared", "resize(d, 1, 7)\n"},
      {"entry longer than declared", "resize(d, 1, -7)\n"},
  };
  // a.txt precedes the damaged entry, so any move of it into the install folder before the failure
  // would show in expectOld.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    makeZipWithPython(dir, package,
                      "    add(zf, 'a.txt', b'new a', method=zipfile.ZIP_STORED)\n"
                      "    add(zf, 'b.txt', b'B' * 5000, method=zipfile.ZIP_STORED)\n"
                      "    add(zf, 'data/c.txt', b'C' * 5000, method=zipfile.ZIP_STORED)\n",
                      "d = bytearray(open(path, 'rb').read())\n" + std::string(c.post) +
                          "open(path, 'wb').write(bytes(d))\n");

    const RESULT_CODE r =
        applyZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME));
    EXPECT_NE(r, SUCCESS);
    expectOld();
    expectNothingStaged();
  }
}

TEST_F(ZipStagingTest, AppliesEveryEntryAndLeavesNoStagingBehind) {
  makeDelta();
  EXPECT_EQ(applyZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME)),
            SUCCESS);
  expectNew();
  expectNothingStaged();
}

// The package tries to overwrite a kept entry. The whole package is refused, so even a.txt, which
// is otherwise valid, is not installed.
TEST_F(ZipStagingTest, KeptEntryInThePackageChangesNothing) {
  const std::string src = dir.sub("src/");
  writeText(src + "a.txt", "new a");
  writeText(src + "KD.Storage/save.dat", "overwritten");
  ASSERT_EQ(runShell("cd '" + src + "' && zip -qr '" + package + "' a.txt KD.Storage"), 0);
  EXPECT_EQ(applyZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME)),
            FAIL_TO_UNZIP);
  expectOld();
  expectNothingStaged();
  // Exactly one unzipError record is written, and its api field names the check that refused the
  // entry.
  const auto records = RecordCapture::instance().named("unzipError");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("api"), "_checkKeptEntry");
}

TEST_F(ZipStagingTest, FolderThatIsALinkInTheInstallFolderIsNeverWrittenThrough) {
  const std::string outside = dir.sub("outside/");
  writeText(outside + "sentinel", "keep");
  // The install folder's data becomes a link to a folder outside it, and the package writes
  // data/c.txt and data/d.txt through that path.
  ASSERT_EQ(runShell("rm -rf '" + game + "data' && ln -s '" + outside + "' '" + game + "data'"), 0);
  makeDelta();
  EXPECT_EQ(applyZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME)),
            FAIL_TO_UNZIP);
  // a.txt keeps its old content, so the refusal came before any staged entry was moved.
  EXPECT_EQ(readText(game + "a.txt"), "old a");
  EXPECT_FALSE(pathExists(outside + "c.txt"));
  EXPECT_FALSE(pathExists(outside + "d.txt"));
  expectNothingStaged();
}

TEST_F(ZipStagingTest, KilledUpdateIsUndoneOrCompletedAtTheNextStart) {
  struct Case {
    const char* step;
    int count;
    bool completed;  // after recovery: the new files (else the old ones)
  };
  // Whether the journal exists when the child dies decides the outcome. Without it, recovery drops
  // the staging folder; with it, recovery finishes every move.
  const std::vector<Case> cases = {
      {"staged", 1, false},  // checked and synced, no journal yet
      {"move", 1, true},     // journal written, nothing moved
      {"move", 3, true},     // halfway through the moves
      {"move", 5, true},     // before the last move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.count));
    // The previous case left a changed tree behind, so the tree is wiped and SetUp writes the old
    // files again.
    ASSERT_EQ(runShell("rm -rf '" + game + "' '" + dir.sub("src") + "' '" + package + "'"), 0);
    SetUp();
    makeDelta();
    applyAndDieAt(c.step, c.count);
    EXPECT_TRUE(pathExists(stagingFolderOf(game)));
    EXPECT_EQ(pathExists(stagingJournalOf(game)), c.completed);

    // Recovery reports true both when it undoes and when it completes, and it reports true again
    // when nothing is staged.
    EXPECT_TRUE(recoverStagedPackage(game));
    if (c.completed)
      expectNew();
    else
      expectOld();
    expectNothingStaged();
    // a second recovery finds nothing to do
    EXPECT_TRUE(recoverStagedPackage(game));
  }
}
