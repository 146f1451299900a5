// A process that dies anywhere in an apply leaves a folder that the next apply
// puts right. Child processes apply a patch and kill themselves with SIGKILL
// at each step between the journal's creation and its removal; the parent
// then looks at what they left and applies again through the exported calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Applier.h"
#include "Commit.h"
#include "ExpApplyTestTree.h"
#include "Journal.h"
#include "PatchStream.h"

namespace fs = std::filesystem;
using namespace ExpApplyTest;

namespace {

struct SChildEnd {
  bool killed = false;  // by its own SIGKILL
  int rc = -1;          // its apply's code when it was not
};

// Kills the calling process on the first progress message of `phase`
// reporting more than `fraction` (0: no such kill).
uint32_t g_killPhase = 0;
uint32_t g_killFraction = 0;

int32_t _killingCallback(uint32_t code, void* data, uint64_t) {
  if (code != EXAPATCH_MSG_PROGRESS || g_killPhase == 0) return EXAPATCH_ANSWER_CONTINUE;
  ExaPatchProgress m;
  memcpy(&m, data, sizeof m);
  if (m.phase == g_killPhase && m.fraction > g_killFraction) ::kill(::getpid(), SIGKILL);
  return EXAPATCH_ANSWER_CONTINUE;
}

// Applies `patch` to `target` in a child process that kills itself right
// after step `killAtStep` (0: at no step) or at the progress message above.
SChildEnd applyInChild(const std::string& patch, const std::string& target, size_t killAtStep,
                       bool exchange = true) {
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ExpApply::CPatchStream stream;
    if (stream.open({patch}) != 0) _exit(200);
    ExpApply::SApplyOptions opt;
    opt.exchange = exchange;
    opt.callback = _killingCallback;
    opt.progressInterval = 64 << 10;
    size_t steps = 0;
    opt.afterStep = [&]() {
      if (++steps == killAtStep) ::kill(::getpid(), SIGKILL);
    };
    _exit(ExpApply::applyPatch(stream, target, opt));
  }
  SChildEnd end;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return end;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) end.rc = WEXITSTATUS(status);
  return end;
}

// How many steps a whole apply of `patch` to a copy of `from` takes.
size_t countSteps(const std::string& patch, const std::string& from, const std::string& scratch,
                  bool exchange) {
  fs::remove_all(scratch);
  copyTree(from, scratch);
  ExpApply::CPatchStream stream;
  EXPECT_EQ(stream.open({patch}), 0);
  ExpApply::SApplyOptions opt;
  opt.exchange = exchange;
  size_t steps = 0;
  opt.afterStep = [&]() { ++steps; };
  EXPECT_EQ(ExpApply::applyPatch(stream, scratch, opt), EXAPATCH_SUCCESS);
  return steps;
}

size_t countMarked(const TSnapshot& snap, const char* mark) {
  size_t n = 0;
  for (const auto& kv : snap)
    if (kv.first.find(mark) != std::string::npos) ++n;
  return n;
}

class ExpApplyCrashTest : public ::testing::Test {
 protected:
  // The big file is smaller for the tests that apply once per step.
  void buildPatches(size_t bigSize) {
    oldDir = tmp / "old";
    newDir = tmp / "new";
    target = tmp / "target";
    patch = tmp / "p.zibpatch";
    back = tmp / "back.zibpatch";
    buildTwoVersions(oldDir, newDir, bigSize);
    // a folder that only changes its permissions
    writeFile(oldDir + "/docs/a.txt", "a\n");
    writeFile(newDir + "/docs/a.txt", "a\n");
    fs::permissions(oldDir + "/docs", fs::perms(0755));
    fs::permissions(newDir + "/docs", fs::perms(0750));
    // and a link that becomes a folder with files in it
    makeLink("docs", oldDir + "/manual");
    writeFile(newDir + "/manual/index.txt", "contents\n");
    writeFile(newDir + "/manual/part/1.txt", "part one\n");
    // two new files alike: the second is built from the first one
    std::string module = randomBytes(64 << 10, 12);
    writeFile(newDir + "/mods/a.go", module);
    module[2000] ^= 1;
    writeFile(newDir + "/mods/b.go", module);
    makePatch(oldDir, newDir, patch);
    makePatch(newDir, oldDir, back);
  }

  void freshTarget() {
    fs::remove_all(target);
    copyTree(oldDir, target);
  }

  std::string journal() const { return target + "/" + ExpApply::kJournalName; }

  CTempDir tmp;
  std::string oldDir, newDir, target, patch, back;
};

TEST_F(ExpApplyCrashTest, DeathBeforeTheCommitLeavesTheOldVersion) {
  buildPatches(4 << 20);
  struct SCase {
    const char* name;
    uint32_t phase;
    uint32_t fraction;
    bool leavesJournal;
  } cases[] = {
      {"while checking", EXAPATCH_PHASE_VERIFY, 8000, false},
      {"while writing", EXAPATCH_PHASE_WRITE, 24000, true},
  };
  const TSnapshot oldSnap = snapshot(oldDir);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshTarget();
    g_killPhase = c.phase;
    g_killFraction = c.fraction;
    SChildEnd end = applyInChild(patch, target, 0);
    g_killPhase = 0;
    ASSERT_TRUE(end.killed) << "the child ended with " << end.rc;

    // every old file, folder and link is as it was, byte for byte
    TSnapshot after = snapshot(target);
    for (const auto& kv : oldSnap) EXPECT_TRUE(after[kv.first] == kv.second) << kv.first;
    EXPECT_EQ(fs::exists(journal()), c.leavesJournal);
    if (c.leavesJournal) {
      EXPECT_GT(countMarked(after, ExpApply::kTmpMark), 0u);
    }

    // the next run clears what the dead one began: the patch back to the old
    // version then finds the old version exactly
    SRun run = applyPatchFiles({back}, target);
    EXPECT_EQ(run.rc, EXAPATCH_ALREADY_PATCHED);
    EXPECT_EQ(snapshot(target), oldSnap);
  }
}

TEST_F(ExpApplyCrashTest, DeathAtEveryStepOfTheCommitIsPutRightByTheNextRun) {
  buildPatches(64 << 10);
  const TSnapshot newSnap = snapshot(newDir);
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanging names" : "two renames per file");
    const size_t steps = countSteps(patch, oldDir, tmp / "count", exchange);
    ASSERT_GE(steps, 30u);
    // the run applies again until the commit was complete, then finds the new
    // version already there; never the other way round
    size_t firstComplete = 0;
    for (size_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed after step " + std::to_string(k) + " of " + std::to_string(steps));
      freshTarget();
      SChildEnd end = applyInChild(patch, target, k, exchange);
      ASSERT_TRUE(end.killed) << "the child ended with " << end.rc;
      EXPECT_EQ(fs::exists(journal()), k < steps);

      SRun run = applyPatchFiles({patch}, target);
      if (run.rc == EXAPATCH_ALREADY_PATCHED && firstComplete == 0) firstComplete = k;
      EXPECT_EQ(run.rc, firstComplete ? EXAPATCH_ALREADY_PATCHED : EXAPATCH_SUCCESS);
      EXPECT_EQ(snapshot(target), newSnap);  // nothing stray either
    }
    EXPECT_GT(firstComplete, steps / 2);
  }
}

TEST_F(ExpApplyCrashTest, SettlingAfterDeathGivesOneOfTheTwoVersionsExactly) {
  buildPatches(64 << 10);
  const TSnapshot oldSnap = snapshot(oldDir);
  const TSnapshot newSnap = snapshot(newDir);
  const size_t steps = countSteps(patch, oldDir, tmp / "count", true);
  size_t firstNew = 0;
  for (size_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k) + " of " + std::to_string(steps));
    freshTarget();
    ASSERT_TRUE(applyInChild(patch, target, k).killed);
    int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ExpApply::recoverTree(fd, nullptr), EXAPATCH_SUCCESS);
    ::close(fd);
    // back to the old version until the commit was complete, the new one after
    const TSnapshot settled = snapshot(target);
    if (firstNew == 0 && settled == newSnap) firstNew = k;
    EXPECT_EQ(settled, firstNew ? newSnap : oldSnap);
  }
  EXPECT_GT(firstNew, steps / 2);
}

TEST_F(ExpApplyCrashTest, DeathWhileAnEarlierDeathIsPutRightIsPutRightToo) {
  buildPatches(64 << 10);
  const TSnapshot newSnap = snapshot(newDir);
  const size_t steps = countSteps(patch, oldDir, tmp / "count", true);
  for (size_t first : {steps / 4, steps / 3, steps / 2}) {
    for (size_t second = 1; second <= 6; ++second) {
      SCOPED_TRACE("first killed after step " + std::to_string(first) + ", second after " +
                   std::to_string(second));
      freshTarget();
      ASSERT_TRUE(applyInChild(patch, target, first).killed);
      ASSERT_TRUE(applyInChild(patch, target, second).killed);
      SRun run = applyPatchFiles({patch}, target);
      EXPECT_EQ(run.rc, EXAPATCH_SUCCESS);
      EXPECT_EQ(snapshot(target), newSnap);
    }
  }
}

// Files of the tree that are other names of files outside it: one whose mode
// alone changes (the tree gets its own copy), one whose mode and content
// change. Wherever the run dies, settling gives one of the two versions and
// never touches the outside files; the old version has the outside names back.
TEST_F(ExpApplyCrashTest, DeathAtEveryStepNeverChangesAHardLinkedFileOutside) {
  const std::string text = "#!/bin/sh\necho hi\n", lib = "lib 1\n";
  oldDir = tmp / "old";
  newDir = tmp / "new";
  target = tmp / "target";
  patch = tmp / "p.zibpatch";
  writeFile(oldDir + "/bin/run.sh", text, 0644);
  writeFile(oldDir + "/bin/lib.sh", lib, 0644);
  writeFile(oldDir + "/readme.txt", "version 1\n");
  writeFile(newDir + "/bin/run.sh", text, 0755);
  writeFile(newDir + "/bin/lib.sh", "lib 2, longer\n", 0755);
  writeFile(newDir + "/readme.txt", "version 2\n");
  makePatch(oldDir, newDir, patch);
  const std::string home = tmp / "home";
  const TSnapshot oldSnap = snapshot(oldDir), newSnap = snapshot(newDir);
  TSnapshot outside;
  auto linkedTarget = [&]() {
    freshTarget();
    fs::remove_all(home);
    writeFile(home + "/key", text, 0644);
    writeFile(home + "/lib", lib, 0644);
    makeHardLink(home + "/key", target + "/bin/run.sh");
    makeHardLink(home + "/lib", target + "/bin/lib.sh");
    outside = snapshot(home);
  };
  auto sameFile = [](const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  };
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanging names" : "two renames per file");
    linkedTarget();
    size_t steps = 0;
    {
      ExpApply::CPatchStream stream;
      ASSERT_EQ(stream.open({patch}), 0);
      ExpApply::SApplyOptions opt;
      opt.exchange = exchange;
      opt.afterStep = [&]() { ++steps; };
      ASSERT_EQ(ExpApply::applyPatch(stream, target, opt), EXAPATCH_SUCCESS);
      EXPECT_EQ(snapshot(home), outside);
    }
    size_t firstNew = 0;
    for (size_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed after step " + std::to_string(k) + " of " + std::to_string(steps));
      linkedTarget();
      ASSERT_TRUE(applyInChild(patch, target, k, exchange).killed);
      EXPECT_EQ(snapshot(home), outside);
      int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(ExpApply::recoverTree(fd, nullptr), EXAPATCH_SUCCESS);
      ::close(fd);
      EXPECT_EQ(snapshot(home), outside);
      const TSnapshot settled = snapshot(target);
      if (firstNew == 0 && settled == newSnap) firstNew = k;
      EXPECT_EQ(settled, firstNew ? newSnap : oldSnap);
      if (!firstNew) {
        EXPECT_TRUE(sameFile(target + "/bin/run.sh", home + "/key"));
        EXPECT_TRUE(sameFile(target + "/bin/lib.sh", home + "/lib"));
      }
      // and the next run ends with the new version, the outside files as they were
      SRun run = applyPatchFiles({patch}, target);
      EXPECT_EQ(run.rc, firstNew ? EXAPATCH_ALREADY_PATCHED : EXAPATCH_SUCCESS);
      EXPECT_EQ(snapshot(target), newSnap);
      EXPECT_EQ(snapshot(home), outside);
      EXPECT_EQ(linkCount(home + "/key"), 1u);
    }
    EXPECT_GT(firstNew, 1u);
  }
}

TEST_F(ExpApplyCrashTest, JournalThatCannotBeTrustedStopsTheRunAndStays) {
  buildPatches(64 << 10);
  // a journal a run could have left, to spoil
  ExpApply::SJournal j;
  j.stage = ExpApply::EJournalStage::Committing;
  j.tag = "00aa11bb22cc";
  ExpApply::SJournalOp op;
  op.type = ExpApply::EOpType::MoveAside;
  op.leaf = "readme.txt";
  op.backup = ".readme.txt.zibold-00aa11bb22cc.0";
  j.ops.push_back(op);
  const std::vector<uint8_t> good = ExpApply::encodeJournal(j);
  ExpApply::SJournal outside = j;
  outside.ops[0].dir = "../elsewhere";
  const std::vector<uint8_t> escaping = ExpApply::encodeJournal(outside);

  writeFile(tmp / "elsewhere/readme.txt", "not in the tree\n");
  const TSnapshot elsewhere = snapshot(tmp / "elsewhere");
  struct SCase {
    const char* name;
    std::string bytes;
    bool link;
  } cases[] = {
      {"not a journal", "hello", false},
      {"body changed", std::string(good.begin(), good.end() - 1) + "x", false},
      {"leads out of the folder", std::string(escaping.begin(), escaping.end()), false},
      {"a link", "", true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    freshTarget();
    if (c.link) {
      makeLink("readme.txt", journal());
    } else {
      writeFile(journal(), c.bytes, 0600);
    }
    const TSnapshot before = snapshot(target);
    SRun run = applyPatchFiles({patch}, target);
    EXPECT_EQ(run.rc, EXAPATCH_FILE_MANIPULATION_FAILED);
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(snapshot(tmp / "elsewhere"), elsewhere);
  }
}

TEST_F(ExpApplyCrashTest, UnfinishedJournalIsDropped) {
  buildPatches(64 << 10);
  freshTarget();
  // the run died while writing its journal: nothing was changed after that
  writeFile(target + "/" + ExpApply::kJournalNewName, "half a journ", 0600);
  SRun run = applyPatchFiles({patch}, target);
  EXPECT_EQ(run.rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(ExpApplyCrashTest, SecondRunInTheSameFolderIsBusy) {
  buildPatches(64 << 10);
  freshTarget();
  const TSnapshot before = snapshot(target);
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_BUSY);
  EXPECT_EQ(snapshot(target), before);
  ::close(fd);
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
}

TEST_F(ExpApplyCrashTest, PatchThatWritesTheJournalsNameIsRefused) {
  buildPatches(64 << 10);
  writeFile(tmp / "v2/" + ExpApply::kJournalName, "content\n");
  writeFile(tmp / "v2/a.txt", "a\n");
  writeFile(tmp / "v1/a.txt", "b\n");
  makePatch(tmp / "v1", tmp / "v2", tmp / "j.zibpatch");
  copyTree(tmp / "v1", target);
  const TSnapshot before = snapshot(target);
  EXPECT_EQ(applyPatchFiles({tmp / "j.zibpatch"}, target).rc, EXAPATCH_INVALID_PATCH_FILE);
  EXPECT_EQ(snapshot(target), before);
}

}  // namespace
