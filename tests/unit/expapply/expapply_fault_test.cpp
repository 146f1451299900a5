// An apply that meets a failed write, rename, sync (or any other writing
// call) at any step, or a full disk, answers with a failure code and leaves
// either the old tree or a journal with which the next run completes the
// patch. The failures come from a file system that fails on request, so no
// root, mount or full volume is needed.
#include <gtest/gtest.h>

#include <filesystem>

#include "Applier.h"
#include "ExpApplyTestTree.h"
#include "FaultyFileSystem.h"
#include "Journal.h"
#include "PatchBuilder.h"
#include "PatchFormat.h"
#include "PatchStream.h"

namespace fs = std::filesystem;
using namespace ExpApplyTest;
using ZibTest::FaultyFileSystem;
using ZibTest::FsOp;

namespace {

// Each format the builder writes: 3 decodes the second module against the
// first one's written content, 4 puts both in one frame, decoded once.
class ExpApplyFaultTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    oldDir = tmp / "old";
    newDir = tmp / "new";
    target = tmp / "target";
    patch = tmp / "p.zibpatch";
    buildTwoVersions(oldDir, newDir, 64 << 10);
    // a folder that only changes its permissions, and a link that becomes a
    // folder with files in it
    writeFile(oldDir + "/docs/a.txt", "a\n");
    writeFile(newDir + "/docs/a.txt", "a\n");
    fs::permissions(oldDir + "/docs", fs::perms(0755));
    fs::permissions(newDir + "/docs", fs::perms(0750));
    makeLink("docs", oldDir + "/manual");
    writeFile(newDir + "/manual/index.txt", "contents\n");
    // two new files alike: the second is decoded against the first one's
    // written content, which the faults meet as well
    std::string module = randomBytes(64 << 10, 11);
    writeFile(newDir + "/mods/a.go", module);
    module[1000] ^= 1;
    module[40000] ^= 1;
    writeFile(newDir + "/mods/b.go", module);
    makePatch(oldDir, newDir, patch, 3, GetParam());
    expectSharing();
    oldSnap = snapshot(oldDir);
    newSnap = snapshot(newDir);
  }

  void freshTarget() {
    fs::remove_all(target);
    copyTree(oldDir, target);
  }

  // Applies the patch through the library's core (whose file system the test
  // replaces) with `fsys` installed.
  int applyWith(FaultyFileSystem& fsys, bool exchange = true) {
    _Util::ScopedFileSystem scope(fsys);
    ExpApply::CPatchStream stream;
    if (stream.open({patch}) != EXAPATCH_SUCCESS) return -1;
    ExpApply::SApplyOptions opt;
    opt.exchange = exchange;
    return ExpApply::applyPatch(stream, target, opt);
  }

  // The modules are made the way the format under test makes them.
  void expectSharing() const {
    ExpApply::CPatchStream stream;
    ExpApply::SPatchIndex index;
    ASSERT_EQ(stream.open({patch}), EXAPATCH_SUCCESS);
    ASSERT_EQ(ExpApply::readPatchIndex(stream, &index), EXAPATCH_SUCCESS);
    const ExpApply::EMethod expected = GetParam() == ExpApply::kFormatVersionShared
                                           ? ExpApply::EMethod::Shared
                                           : ExpApply::EMethod::DeltaFromAny;
    bool found = false;
    for (const ExpApply::SEntry& e : index.entries)
      found = found || (e.path == "mods/b.go" && e.method == expected);
    EXPECT_TRUE(found);
  }

  bool hasJournal() const { return fs::exists(target + "/" + ExpApply::kJournalName); }

  // What a faulted run must leave: a failure code with the old tree (or a
  // journal for the next run), or success with every new path in place; and
  // in every case the next run without faults ends with the new tree exactly.
  void expectRecoverable(int rc, const std::string& what) {
    SCOPED_TRACE(what + ", code " + std::to_string(rc));
    const TSnapshot after = snapshot(target);
    if (rc != EXAPATCH_SUCCESS) {
      if (!hasJournal()) {
        EXPECT_EQ(after, oldSnap);
      }
    } else {
      // the failure came after the commit: the new version is in place, old
      // copies may wait for the next run
      for (const auto& kv : newSnap) {
        auto it = after.find(kv.first);
        EXPECT_TRUE(it != after.end() && it->second == kv.second) << kv.first;
      }
    }
    SRun next = applyPatchFiles({patch}, target);
    EXPECT_TRUE(next.rc == EXAPATCH_SUCCESS || next.rc == EXAPATCH_ALREADY_PATCHED) << next.rc;
    EXPECT_EQ(snapshot(target), newSnap);
  }

  CTempDir tmp;
  std::string oldDir, newDir, target, patch;
  TSnapshot oldSnap, newSnap;
};

TEST_P(ExpApplyFaultTest, FailedCallAtEveryStepIsRecoverable) {
  struct SKind {
    FsOp op;
    int err;
    bool exchange;
  } kinds[] = {
      {FsOp::Write, EIO, true},  {FsOp::Rename, EIO, true},   {FsOp::Rename, EIO, false},
      {FsOp::Sync, EIO, true},   {FsOp::Open, EACCES, true},  {FsOp::Truncate, EIO, true},
      {FsOp::Mkdir, EIO, true},  {FsOp::Unlink, EIO, true},   {FsOp::Symlink, EIO, true},
      {FsOp::Attr, EPERM, true}, {FsOp::Write, ENOSPC, true},
  };
  for (const SKind& k : kinds) {
    const std::string kind = std::string(ZibTest::fsOpName(k.op)) + " errno " +
                             std::to_string(k.err) + (k.exchange ? "" : ", two renames");
    SCOPED_TRACE(kind);
    size_t fired = 0;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 2000u) << "the failure never stops firing";
      freshTarget();
      FaultyFileSystem fsys;
      fsys.failNth(k.op, n, k.err);
      const int rc = applyWith(fsys, k.exchange);
      if (!fsys.fired()) {
        // past the last call of this kind: a clean run
        EXPECT_EQ(rc, EXAPATCH_SUCCESS);
        EXPECT_EQ(snapshot(target), newSnap);
        break;
      }
      ++fired;
      if (k.err == ENOSPC && rc != EXAPATCH_SUCCESS) {
        EXPECT_EQ(rc, EXAPATCH_DISK_FULL);
      }
      expectRecoverable(rc, kind + ", call " + std::to_string(n));
    }
    // every kind the brief names happens during an apply
    if (k.op == FsOp::Write || k.op == FsOp::Rename || k.op == FsOp::Sync) {
      EXPECT_GE(fired, 2u);
    }
  }
}

TEST_P(ExpApplyFaultTest, FullDiskAtEveryPointIsRecoverable) {
  // budgets from nothing to more than the run writes
  bool sawFull = false;
  for (uint64_t budget = 0;; budget = budget ? budget * 2 : 64) {
    ASSERT_LT(budget, 1ull << 32);
    SCOPED_TRACE("disk budget " + std::to_string(budget));
    freshTarget();
    FaultyFileSystem fsys;
    fsys.setDiskBudget(budget);
    const int rc = applyWith(fsys);
    if (!fsys.fired()) {
      EXPECT_EQ(rc, EXAPATCH_SUCCESS);
      EXPECT_EQ(snapshot(target), newSnap);
      break;
    }
    sawFull = true;
    EXPECT_EQ(rc, EXAPATCH_DISK_FULL);
    expectRecoverable(rc, "full disk");
  }
  EXPECT_TRUE(sawFull);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExpApplyFaultTest,
                         ::testing::Values(ExpApply::kFormatVersionNewBases,
                                           ExpApply::kFormatVersionShared));

}  // namespace

// zib-patch puts its patch in place whole: a failed write, flush or rename
// leaves an older patch at the name untouched and no temporary beside it.
TEST(PatchBuilderFault, AFailedWriteFlushOrRenameLeavesTheOldPatch) {
  ExpApplyTest::CTempDir work;
  ExpApplyTest::buildTwoVersions(work / "old", work / "new", 64 << 10);
  ExpApplyTest::makeDir(work / "out");
  const std::string patch = work / "out/game.patch";
  ExpApplyTest::writeFile(patch, "an older patch");
  struct Row {
    ZibTest::FsOp op;
    uint64_t nth;
    int err;
    const char* says;
  };
  const Row rows[] = {{ZibTest::FsOp::Write, 1, ENOSPC, "cannot write the patch"},
                      {ZibTest::FsOp::Sync, 1, EIO, "cannot write the patch"},
                      {ZibTest::FsOp::Rename, 1, EIO, "cannot move the patch"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(ZibTest::fsOpName(row.op));
    ZibTest::FaultyFileSystem fsys;
    fsys.failNth(row.op, row.nth, row.err);
    _Util::ScopedFileSystem scope(fsys);
    ZibPatch::SBuildOptions opt;
    opt.level = 1;
    ZibPatch::SBuildSummary summary;
    std::string error;
    EXPECT_FALSE(ZibPatch::buildPatch(work / "old", work / "new", patch, opt, &summary, &error));
    EXPECT_NE(error.find(row.says), std::string::npos) << error;
    EXPECT_EQ("an older patch", ExpApplyTest::readFile(patch));
    EXPECT_EQ(1u, ExpApplyTest::snapshot(work / "out").size()) << "a temporary was left";
  }
}

TEST(PatchBuilderFault, AFailedFolderFlushIsReported) {
  ExpApplyTest::CTempDir work;
  ExpApplyTest::buildTwoVersions(work / "old", work / "new", 64 << 10);
  const std::string patch = work / "game.patch";
  ZibTest::FaultyFileSystem fsys;
  fsys.failNth(ZibTest::FsOp::Sync, 2, EIO);  // the folder's flush
  _Util::ScopedFileSystem scope(fsys);
  ZibPatch::SBuildOptions opt;
  opt.level = 1;
  ZibPatch::SBuildSummary summary;
  std::string error;
  EXPECT_FALSE(ZibPatch::buildPatch(work / "old", work / "new", patch, opt, &summary, &error));
  EXPECT_NE(error.find("cannot flush the folder of"), std::string::npos) << error;
  EXPECT_EQ(1u, fsys.calls(ZibTest::FsOp::Rename));
}
