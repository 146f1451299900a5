// Applying real patches to real trees: round trips, and every failure leaving
// the target exactly as it was.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Applier.h"
#include "Commit.h"
#include "ExpApplyTestTree.h"
#include "FaultyFileSystem.h"
#include "Journal.h"
#include "PatchStream.h"

namespace fs = std::filesystem;
using namespace ExpApplyTest;

namespace {

class ExpApplyApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir = tmp / "old";
    newDir = tmp / "new";
    target = tmp / "target";
    patch = tmp / "p.zibpatch";
  }

  void buildVersions() { buildTwoVersions(oldDir, newDir); }

  void preparePatchAndTarget() {
    buildVersions();
    makePatch(oldDir, newDir, patch);
    copyTree(oldDir, target);
  }

  void corruptPatchAt(uint64_t offset) {
    std::fstream f(patch, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  }

  CTempDir tmp;
  std::string oldDir, newDir, target, patch;
};

TEST_F(ExpApplyApplyTest, WrongSourceVersionLeavesTreeUntouched) {
  preparePatchAndTarget();
  struct SCase {
    const char* name;
    void (*spoil)(const std::string& target);
  } cases[] = {
      {"edited file",
       [](const std::string& t) { writeFile(t + "/readme.txt", "version 1\nsome tExt\n"); }},
      {"missing file", [](const std::string& t) { fs::remove(t + "/bin/tool"); }},
      {"same size other bytes",
       [](const std::string& t) { writeFile(t + "/data/big.pak", randomBytes(4 << 20, 99)); }},
      {"link elsewhere",
       [](const std::string& t) {
         fs::remove(t + "/current");
         makeLink("bin/helper", t + "/current");
       }},
      {"file where a folder goes away",
       [](const std::string& t) {
         fs::remove_all(t + "/gone");
         writeFile(t + "/gone", "x");
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    copyTree(oldDir, target);
    c.spoil(target);
    TSnapshot before = snapshot(target);
    SRun run = applyPatchFiles({patch}, target);
    EXPECT_EQ(run.rc, EXAPATCH_INVALID_FILE_FOUND);
    EXPECT_EQ(snapshot(target), before);
  }
}

TEST_F(ExpApplyApplyTest, CorruptPatchLeavesTreeUntouched) {
  preparePatchAndTarget();
  const uint64_t size = fs::file_size(patch);
  std::string pristine = readFile(patch);
  struct SCase {
    const char* name;
    uint64_t offset;
    int32_t expected;
  } cases[] = {
      {"magic", 0, EXAPATCH_INVALID_PATCH_FILE},
      {"header field", 20, EXAPATCH_CORRUPT_PATCH_FILE},
      {"first blob", 96 + 10, EXAPATCH_CORRUPT_PATCH_FILE},
      {"middle of data", size / 2, EXAPATCH_CORRUPT_PATCH_FILE},
      {"manifest", size - 5, EXAPATCH_CORRUPT_PATCH_FILE},
  };
  TSnapshot before = snapshot(target);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(patch, pristine);
    corruptPatchAt(c.offset);
    SRun run = applyPatchFiles({patch}, target);
    EXPECT_EQ(run.rc, c.expected);
    EXPECT_EQ(snapshot(target), before);
  }
}

TEST_F(ExpApplyApplyTest, TruncatedPatchLeavesTreeUntouched) {
  preparePatchAndTarget();
  std::string pristine = readFile(patch);
  TSnapshot before = snapshot(target);
  for (size_t keep :
       {size_t(0), size_t(7), size_t(95), size_t(200), pristine.size() / 2, pristine.size() - 1}) {
    SCOPED_TRACE(keep);
    writeFile(patch, pristine.substr(0, keep));
    SRun run = applyPatchFiles({patch}, target);
    EXPECT_TRUE(run.rc == EXAPATCH_CORRUPT_PATCH_FILE || run.rc == EXAPATCH_INVALID_PATCH_FILE)
        << run.rc;
    EXPECT_EQ(snapshot(target), before);
  }
}

TEST_F(ExpApplyApplyTest, CancelLeavesTreeUntouched) {
  preparePatchAndTarget();
  TSnapshot before = snapshot(target);
  struct SCase {
    const char* name;
    TAnswer answer;
  } cases[] = {
      {"first message",
       [](const ExaPatchProgress&, size_t, void*) -> int32_t { return EXAPATCH_ANSWER_CANCEL; }},
      {"first message while writing",
       [](const ExaPatchProgress& m, size_t, void*) -> int32_t {
         return m.phase == EXAPATCH_PHASE_WRITE ? EXAPATCH_ANSWER_CANCEL : 0;
       }},
      {"in the middle of writing",
       [](const ExaPatchProgress& m, size_t, void*) -> int32_t {
         return m.phase == EXAPATCH_PHASE_WRITE && m.fraction > 16384 ? EXAPATCH_ANSWER_CANCEL : 0;
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    SRun run = applyPatchFiles({patch}, target, c.answer, nullptr, 64);
    EXPECT_EQ(run.rc, EXAPATCH_USER_CANCEL);
    EXPECT_EQ(snapshot(target), before);
  }
  // the first cancel stops before anything else is reported
  SRun run = applyPatchFiles({patch}, target, cases[0].answer);
  EXPECT_EQ(run.messages.size(), 1u);
}

TEST_F(ExpApplyApplyTest, PathThroughSymlinkInTargetIsRefused) {
  preparePatchAndTarget();
  // the installed "data" folder was replaced by a link to somewhere else
  CTempDir elsewhere;
  copyTree(target + "/data", elsewhere / "data");
  fs::remove_all(target + "/data");
  makeLink(elsewhere / "data", target + "/data");
  TSnapshot before = snapshot(target);
  TSnapshot outside = snapshot(elsewhere.path());
  SRun run = applyPatchFiles({patch}, target);
  EXPECT_EQ(run.rc, EXAPATCH_INVALID_PATCH_FILE);
  EXPECT_EQ(snapshot(target), before);
  EXPECT_EQ(snapshot(elsewhere.path()), outside);
}

TEST_F(ExpApplyApplyTest, RoundTripGivesTheNewTree) {
  preparePatchAndTarget();
  SRun run = applyPatchFiles({patch}, target);
  ASSERT_EQ(run.rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
  // the second time the folder already holds the new version and stays as is
  SRun again = applyPatchFiles({patch}, target);
  EXPECT_EQ(again.rc, EXAPATCH_ALREADY_PATCHED);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(ExpApplyApplyTest, FolderBecomingALinkIsAlreadyPatchedTheSecondTime) {
  writeFile(oldDir + "/manual/index.txt", "contents\n");
  writeFile(oldDir + "/docs/a.txt", "a\n");
  writeFile(newDir + "/docs/a.txt", "a\n");
  makeLink("docs", newDir + "/manual");
  makePatch(oldDir, newDir, patch);
  copyTree(oldDir, target);
  ASSERT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
  // the files the patch removes lay below what is a link now: they are gone
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_ALREADY_PATCHED);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(ExpApplyApplyTest, RoundTripBackwardsAndAtEveryLevel) {
  buildVersions();
  for (int level : {1, 19}) {
    SCOPED_TRACE(level);
    std::string back = tmp / ("back" + std::to_string(level));
    makePatch(newDir, oldDir, back, level);
    fs::remove_all(target);
    copyTree(newDir, target);
    ASSERT_EQ(applyPatchFiles({back}, target).rc, EXAPATCH_SUCCESS);
    EXPECT_EQ(snapshot(target), snapshot(oldDir));
  }
}

TEST_F(ExpApplyApplyTest, PatchSplitIntoPartsIsReadInOrder) {
  preparePatchAndTarget();
  std::string bytes = readFile(patch);
  size_t cut1 = 50, cut2 = bytes.size() / 2;
  writeFile(tmp / "p.1", bytes.substr(0, cut1));
  writeFile(tmp / "p.2", bytes.substr(cut1, cut2 - cut1));
  writeFile(tmp / "p.3", bytes.substr(cut2));
  SRun run = applyPatchFiles({tmp / "p.1", tmp / "p.2", tmp / "p.3"}, target);
  ASSERT_EQ(run.rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(ExpApplyApplyTest, PartlyUpdatedTreeIsCompleted) {
  preparePatchAndTarget();
  // an earlier run that got as far as some files (or a user who copied them)
  fs::copy_file(newDir + "/readme.txt", target + "/readme.txt",
                fs::copy_options::overwrite_existing);
  writeFile(target + "/added/nested/new.bin", readFile(newDir + "/added/nested/new.bin"));
  ASSERT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(ExpApplyApplyTest, ProgressIsRegularAndEndsAtOne) {
  preparePatchAndTarget();
  SRun run = applyPatchFiles({patch}, target, nullptr, nullptr, 64);
  ASSERT_EQ(run.rc, EXAPATCH_SUCCESS);
  ASSERT_GE(run.messages.size(), 20u);  // 4 MiB checked and written in 64 KiB steps
  size_t whileWriting = 0;
  uint32_t last = 0;
  for (const ExaPatchProgress& m : run.messages) {
    EXPECT_GE(m.fraction, last);
    EXPECT_LE(m.fraction, 32768u);
    last = m.fraction;
    if (m.phase == EXAPATCH_PHASE_WRITE) ++whileWriting;
  }
  EXPECT_GE(whileWriting, 10u);
  EXPECT_EQ(run.messages.front().fraction, 0u);
  EXPECT_EQ(run.messages.back().fraction, 32768u);
  EXPECT_EQ(run.messages.back().phase, static_cast<uint32_t>(EXAPATCH_PHASE_DONE));
}

// A file of the tree that is another name of a file outside it (a key of the
// player's, say, hard-linked into the game folder) keeps the outside file as
// it was: bytes, mode and all. The tree's names get their own copy.
TEST_F(ExpApplyApplyTest, ModeChangeNeverReachesAFileOutsideThroughAHardLink) {
  const std::string text = "#!/bin/sh\necho hi\n";
  struct SCase {
    const char* name;
    std::string newBytes;
    unsigned newMode;
    bool twoNamesInTree;  // bin/run2.sh is a third name of the same file
  } cases[] = {
      {"only the mode changes", text, 0755, false},
      {"the mode is narrowed", text, 0600, false},
      {"mode and content change", text + "echo more\n", 0755, false},
      {"two names in the tree, only the mode changes", text, 0750, true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const SCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / std::to_string(i);
    const std::string v1 = dir + "/v1", v2 = dir + "/v2", game = dir + "/game";
    const std::string home = dir + "/home", key = home + "/.ssh/id_ed25519";
    const std::string p = dir + "/p.zibpatch";
    writeFile(v1 + "/bin/run.sh", text, 0644);
    writeFile(v1 + "/readme.txt", "version 1\n");
    writeFile(v2 + "/bin/run.sh", c.newBytes, c.newMode);
    writeFile(v2 + "/readme.txt", "version 2\n");
    if (c.twoNamesInTree) {
      writeFile(v1 + "/bin/run2.sh", text, 0644);
      writeFile(v2 + "/bin/run2.sh", c.newBytes, c.newMode);
    }
    makePatch(v1, v2, p);
    copyTree(v1, game);
    writeFile(key, text, 0644);
    makeHardLink(key, game + "/bin/run.sh");
    if (c.twoNamesInTree) makeHardLink(key, game + "/bin/run2.sh");
    const TSnapshot outside = snapshot(home);

    SRun run = applyPatchFiles({p}, game);
    ASSERT_EQ(run.rc, EXAPATCH_SUCCESS);
    EXPECT_EQ(snapshot(game), snapshot(v2));
    EXPECT_EQ(snapshot(home), outside);
    // the tree holds none of the outside file's names any more
    EXPECT_EQ(linkCount(key), 1u);
    EXPECT_EQ(linkCount(game + "/bin/run.sh"), 1u);
    EXPECT_EQ(applyPatchFiles({p}, game).rc, EXAPATCH_ALREADY_PATCHED);
  }
}

// A name made for the file after the run checked it (between the check and
// the commit) stops the mode change: the run is undone and nothing outside
// changes; the next run finds the other name and gives the tree its own copy.
TEST_F(ExpApplyApplyTest, HardLinkMadeDuringTheRunStopsTheModeChange) {
  const std::string text = "#!/bin/sh\necho hi\n";
  writeFile(oldDir + "/run.sh", text, 0644);
  writeFile(oldDir + "/readme.txt", "version 1\n");
  writeFile(newDir + "/run.sh", text, 0755);
  writeFile(newDir + "/readme.txt", "version 2\n");
  makePatch(oldDir, newDir, patch);
  copyTree(oldDir, target);
  const std::string home = tmp / "home", key = home + "/key";
  writeFile(key, text, 0600);
  const TSnapshot outside = snapshot(home);

  ExpApply::CPatchStream stream;
  ASSERT_EQ(stream.open({patch}), EXAPATCH_SUCCESS);
  ExpApply::SApplyOptions opt;
  bool linked = false;
  opt.afterStep = [&]() {
    // the first step is the journal's creation: every file was checked
    if (linked) return;
    linked = true;
    makeHardLink(key, target + "/run.sh");
  };
  EXPECT_EQ(ExpApply::applyPatch(stream, target, opt), EXAPATCH_SET_ATTRIB_FAILED);
  ASSERT_TRUE(linked);
  EXPECT_EQ(snapshot(home), outside);
  EXPECT_EQ(linkCount(key), 2u);
  EXPECT_EQ(readFile(target + "/readme.txt"), "version 1\n");
  EXPECT_FALSE(fs::exists(target + "/" + ExpApply::kJournalName));

  // the outside file's mode is 0600, not the old 0644: still the old content
  ASSERT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
  EXPECT_EQ(snapshot(home), outside);
  EXPECT_EQ(linkCount(key), 1u);
}

// The commit's own mode changes, carried out and undone, on a file that has
// another name outside the tree: none of them changes it.
TEST_F(ExpApplyApplyTest, CommitNeverChangesTheModeOfAFileWithOtherNames) {
  using ExpApply::EOpType;
  struct SCase {
    const char* name;
    EOpType type;
    bool undo;  // else carried out
    unsigned foundMode;
  } cases[] = {
      {"file mode carried out", EOpType::FileMode, false, 0644},
      {"file mode undone", EOpType::FileMode, true, 0755},
      {"folder mode carried out where a file stands now", EOpType::DirMode, false, 0644},
      {"folder mode undone where a file stands now", EOpType::DirMode, true, 0644},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "case");
    const std::string tree = tmp / "case/tree", key = tmp / "case/home/key";
    writeFile(key, "secret\n", c.foundMode);
    makeHardLink(key, tree + "/leaf");
    struct stat st;
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    ExpApply::SJournal j;
    j.stage = ExpApply::EJournalStage::Committing;
    j.tag = "00aa11bb22cc";
    ExpApply::SJournalOp op;
    op.type = c.type;
    op.leaf = "leaf";
    op.dev = st.st_dev;
    op.ino = st.st_ino;
    op.oldMode = 0644;
    op.newMode = 0755;
    j.ops.push_back(op);
    const TSnapshot outside = snapshot(tmp / "case/home");

    int root = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    ExpApply::CCommit commit(root, j, nullptr);
    if (c.undo) {
      // what cannot be changed stays as it is; the undo goes on
      EXPECT_TRUE(commit.undo());
    } else {
      EXPECT_EQ(commit.apply(0, true), EXAPATCH_SET_ATTRIB_FAILED);
    }
    ::close(root);
    EXPECT_EQ(snapshot(tmp / "case/home"), outside);
    EXPECT_EQ(linkCount(key), 2u);
  }
}

// Applies the patch through the library's core with `fsys` installed
// (`freeBytes`: what the volume says it has free, 0 to ask it).
int applyWithFileSystem(const std::string& patch, const std::string& target,
                        ZibTest::FaultyFileSystem& fsys, uint64_t freeBytes,
                        ExaPatchCallback callback = nullptr, void* ctx = nullptr) {
  _Util::ScopedFileSystem scope(fsys);
  ExpApply::CPatchStream stream;
  if (stream.open({patch}) != EXAPATCH_SUCCESS) return -1;
  ExpApply::SApplyOptions opt;
  if (freeBytes) opt.freeBytes = [freeBytes]() { return freeBytes; };
  opt.callback = callback;
  opt.userData = reinterpret_cast<uintptr_t>(ctx);
  return ExpApply::applyPatch(stream, target, opt);
}

TEST_F(ExpApplyApplyTest, NotEnoughSpaceIsFoundBeforeWriting) {
  writeFile(oldDir + "/a.bin", randomBytes(1 << 20, 5));
  writeFile(newDir + "/a.bin", randomBytes(1 << 20, 6));
  writeFile(newDir + "/b.bin", randomBytes(2 << 20, 8));
  makePatch(oldDir, newDir, patch);
  copyTree(oldDir, target);
  TSnapshot before = snapshot(target);
  ZibTest::FaultyFileSystem fsys;
  // 3 MiB new: the volume has less than that free
  EXPECT_EQ(applyWithFileSystem(patch, target, fsys, 2 << 20), EXAPATCH_INSUFFICIENT_DISK_SPACE);
  EXPECT_EQ(snapshot(target), before);
  // nothing was written, reserved, made or renamed (the one open looked for
  // the journal of a run that died)
  for (ZibTest::FsOp op : {ZibTest::FsOp::Write, ZibTest::FsOp::Truncate, ZibTest::FsOp::Mkdir,
                           ZibTest::FsOp::Symlink, ZibTest::FsOp::Rename})
    EXPECT_EQ(fsys.calls(op), 0u) << ZibTest::fsOpName(op);
}

TEST_F(ExpApplyApplyTest, DiskFillingWhileWritingLeavesTreeUntouched) {
  writeFile(oldDir + "/a.bin", randomBytes(1 << 20, 5));
  writeFile(newDir + "/a.bin", randomBytes(1 << 20, 6));
  writeFile(newDir + "/b.bin", randomBytes(2 << 20, 8));
  makePatch(oldDir, newDir, patch);
  copyTree(oldDir, target);
  TSnapshot before = snapshot(target);
  // once the space check has passed, something else takes most of the disk
  ZibTest::FaultyFileSystem fsys;
  const int rc = applyWithFileSystem(
      patch, target, fsys, 1ull << 40,
      [](uint32_t code, void* data, uint64_t ctx) -> int32_t {
        ExaPatchProgress m;
        memcpy(&m, data, sizeof m);
        auto* f = reinterpret_cast<ZibTest::FaultyFileSystem*>(static_cast<uintptr_t>(ctx));
        if (code == EXAPATCH_MSG_PROGRESS && m.phase == EXAPATCH_PHASE_WRITE && !f->fired())
          f->setDiskBudget(1 << 20);
        return 0;
      },
      &fsys);
  EXPECT_TRUE(fsys.fired());
  EXPECT_EQ(rc, EXAPATCH_DISK_FULL);
  EXPECT_EQ(snapshot(target), before);
}

}  // namespace
