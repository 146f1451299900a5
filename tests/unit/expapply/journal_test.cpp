// The journal's encoding: what a run writes reads back the same, and nothing
// that could lead a recovery outside the folder or to someone else's files is
// accepted.
#include "Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "ExpApplyTestTree.h"
#include "FaultyFileSystem.h"
#include "FileSystem.h"
#include "JournalFile.h"

using namespace ExpApply;

namespace {

// Builds a valid journal that uses every field: a twelve-hex-digit tag, two made folders, two
// temporaries (the first in the root, whose dir is ""), and one op of each of four types. Replace
// and PutNew name their temporaries by index into tmps (0 and 1), so the tmp index 2 used in the
// refusal test is just out of range.
SJournal _sample() {
  SJournal j;
  j.stage = EJournalStage::Committing;
  j.tag = "0123456789ab";
  j.madeDirs = {"added", "added/nested"};
  j.tmps = {{"", ".new.bin.zibtmp-0123456789ab.3"}, {"added/nested", ".x.zibtmp-0123456789ab.4"}};
  SJournalOp aside;
  aside.type = EOpType::MoveAside;
  aside.dir = "data";
  aside.leaf = "old.cfg";
  aside.backup = ".old.cfg.zibold-0123456789ab.1";
  aside.dev = 2049;
  aside.ino = 123456;
  SJournalOp replace;
  replace.type = EOpType::Replace;
  replace.leaf = "new.bin";
  replace.tmp = 0;
  replace.backup = ".new.bin.zibold-0123456789ab.3";
  SJournalOp put;
  put.type = EOpType::PutNew;
  put.dir = "added/nested";
  put.leaf = "x";
  put.tmp = 1;
  SJournalOp mode;
  mode.type = EOpType::DirMode;
  mode.leaf = "added";
  mode.oldMode = 0700;
  mode.newMode = 0755;
  j.ops = {aside, replace, put, mode};
  return j;
}

// Compares field by field, in order, so a decode that reorders ops or temporaries counts as
// different; only the fields listed here are checked.
bool _sameJournal(const SJournal& a, const SJournal& b) {
  if (a.stage != b.stage || a.tag != b.tag || a.madeDirs != b.madeDirs ||
      a.tmps.size() != b.tmps.size() || a.ops.size() != b.ops.size())
    return false;
  for (size_t i = 0; i < a.tmps.size(); ++i)
    if (a.tmps[i].dir != b.tmps[i].dir || a.tmps[i].name != b.tmps[i].name) return false;
  for (size_t i = 0; i < a.ops.size(); ++i) {
    const SJournalOp &x = a.ops[i], &y = b.ops[i];
    if (x.type != y.type || x.dir != y.dir || x.leaf != y.leaf || x.tmp != y.tmp ||
        x.backup != y.backup || x.dev != y.dev || x.ino != y.ino || x.oldMode != y.oldMode ||
        x.newMode != y.newMode)
      return false;
  }
  return true;
}

// Each spoil changes one field of the otherwise valid sample, and encodeJournal then writes it
// normally. Any refusal must therefore come from decodeJournal's checks on content, not from a
// damaged encoding.
TEST(Journal, UnsafeOrDamagedJournalsAreRefused) {
  struct SCase {
    const char* name;
    std::function<void(SJournal&)> spoil;
  } cases[] = {
      {"folder climbing out", [](SJournal& j) { j.ops[0].dir = "../up"; }},
      {"absolute folder", [](SJournal& j) { j.ops[0].dir = "/etc"; }},
      {"leaf with a slash", [](SJournal& j) { j.ops[0].leaf = "a/b"; }},
      {"leaf ..", [](SJournal& j) { j.ops[0].leaf = ".."; }},
      {"backup without the mark", [](SJournal& j) { j.ops[0].backup = "old.cfg.bak"; }},
      {"temporary without the mark", [](SJournal& j) { j.tmps[0].name = "new.bin"; }},
      {"temporary in a climbing folder", [](SJournal& j) { j.tmps[1].dir = "added/../.."; }},
      {"temporary out of range", [](SJournal& j) { j.ops[2].tmp = 2; }},
      {"made folder climbing out", [](SJournal& j) { j.madeDirs.push_back(".."); }},
      {"tag that is not hex", [](SJournal& j) { j.tag = "../x"; }},
      {"mode beyond the bits", [](SJournal& j) { j.ops[3].newMode = 010000; }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    SJournal j = _sample();
    c.spoil(j);
    std::vector<uint8_t> bytes = encodeJournal(j);
    SJournal out;
    EXPECT_FALSE(decodeJournal(bytes.data(), bytes.size(), &out));
  }

  // Cut-off encodings must be refused. The cuts are: empty, 8 bytes, one byte short of the head,
  // the head with no body, and one byte short of the whole.
  const std::vector<uint8_t> good = encodeJournal(_sample());
  SJournal out;
  for (size_t keep :
       {size_t(0), size_t(8), kJournalHeadSize - 1, kJournalHeadSize, good.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_FALSE(decodeJournal(good.data(), keep, &out));
  }
  // One extra byte at the end is refused too, so the decoder wants the exact encoded length.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decodeJournal(longer.data(), longer.size(), &out));
  // Flipping bit 4 of one byte, in the head or in the body up to the second-last byte, must make
  // decoding fail.
  for (size_t at : {size_t(0), size_t(20), size_t(30), kJournalHeadSize + 3, good.size() - 2}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x10;
    EXPECT_FALSE(decodeJournal(bad.data(), bad.size(), &out));
  }
  // The stage byte lies outside the digest (see the next test), so these values must be refused by
  // the stage's own range check.
  for (uint8_t stage : {0, 5, 255}) {
    std::vector<uint8_t> bad = good;
    bad[kJournalStageOffset] = stage;
    EXPECT_FALSE(decodeJournal(bad.data(), bad.size(), &out)) << int(stage);
  }
}

// For each stage, only the byte at kJournalStageOffset is rewritten in the encoding made at
// Committing. It must still decode, and give the sample with that stage.
TEST(Journal, ReadsBackWhatWasWrittenAtEveryStage) {
  for (EJournalStage stage : {EJournalStage::Writing, EJournalStage::Committing,
                              EJournalStage::Committed, EJournalStage::RolledBack}) {
    SJournal j = _sample();
    std::vector<uint8_t> bytes = encodeJournal(j);
    // the stage moves on in place, outside the digest
    bytes[kJournalStageOffset] = static_cast<uint8_t>(stage);
    j.stage = stage;
    SJournal out;
    ASSERT_TRUE(decodeJournal(bytes.data(), bytes.size(), &out));
    EXPECT_TRUE(_sameJournal(out, j));
  }
}

// The journal file is put in place durably: a failed step leaves the folder
// as it was (no journal, no half-written one), with the step's code.
TEST(JournalFile, AFailedWriteFlushOrRenameLeavesNoJournal) {
  // Each row makes the nth call of op fail with errno err and names the code create must then
  // return.
  struct Row {
    ZibTest::FsOp op;
    uint64_t nth;
    int err;
    int code;
  };
  const Row rows[] = {
      {ZibTest::FsOp::Open, 1, EACCES, EXAPATCH_CANT_BUILD_TEMPFILE},
      {ZibTest::FsOp::Write, 1, ENOSPC, EXAPATCH_DISK_FULL},
      {ZibTest::FsOp::Sync, 1, EIO, EXAPATCH_WRITE_FAILED},  // the journal's flush
      {ZibTest::FsOp::Rename, 1, EIO, EXAPATCH_RENAME_FAILED},
      {ZibTest::FsOp::Sync, 2, EIO, EXAPATCH_WRITE_FAILED},  // the folder's flush
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(ZibTest::fsOpName(row.op)) + " " + std::to_string(row.nth));
    ExpApplyTest::CTempDir dir;
    ExpApplyTest::writeFile(dir / "game.bin", "old");
    const ExpApplyTest::TSnapshot before = ExpApplyTest::snapshot(dir.path());
    // The folder is opened before the faulty file system is installed, so this open is not counted
    // among the calls that can fail.
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    {
      ZibTest::FaultyFileSystem fsys;
      fsys.failNth(row.op, row.nth, row.err);
      _Util::ScopedFileSystem scope(fsys);
      CJournalFile file;
      EXPECT_EQ(row.code, file.create(root, _sample()));
      EXPECT_TRUE(fsys.fired());
    }
    // Neither the journal nor a half-written temporary may remain.
    EXPECT_EQ(before, ExpApplyTest::snapshot(dir.path()));
    ::close(root);
  }
}

// One object creates the journal and moves it to Committed; a second object then finds it from the
// folder alone and removes it.
TEST(JournalFile, ACreatedJournalReadsBackAndMovesOnInPlace) {
  ExpApplyTest::CTempDir dir;
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  {
    CJournalFile file;
    ASSERT_EQ(EXAPATCH_SUCCESS, file.create(root, _sample()));
    // setStage changes only the stage in place, so the read-back journal must equal the sample
    // apart from its stage.
    ASSERT_EQ(EXAPATCH_SUCCESS, file.setStage(EJournalStage::Committed));
  }
  CJournalFile again;
  SJournal out;
  bool found = false;
  ASSERT_EQ(EXAPATCH_SUCCESS, again.open(root, &out, &found));
  ASSERT_TRUE(found);
  SJournal expected = _sample();
  expected.stage = EJournalStage::Committed;
  EXPECT_TRUE(_sameJournal(out, expected));
  // After remove the folder must be empty, so no journal or temporary of it remains.
  EXPECT_EQ(EXAPATCH_SUCCESS, again.remove());
  EXPECT_TRUE(ExpApplyTest::snapshot(dir.path()).empty());
  ::close(root);
}

}  // namespace
