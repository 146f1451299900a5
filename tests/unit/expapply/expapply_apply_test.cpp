// Applying real patches to real trees: round trips, and every failure leaving
// the target exactly as it was.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Applier.h"
#include "ExpApplyTestTree.h"
#include "FaultyFileSystem.h"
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
