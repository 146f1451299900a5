// The portable planner on its own: entry lists and what a tree holds in,
// the journal of the commit (or the refusal) out. No files are touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ApplyPlan.h"
#include "expapply.h"

using namespace ExpApply;

namespace {

// One row of a case: the path, its kind before and after, how its new content is made, and which
// version the tree is said to hold there.
struct SItem {
  const char* path;
  EKind oldKind;
  EKind newKind;
  EMethod method;
  EState state;
};

// Short names keep the case tables readable.
constexpr EKind N = EKind::None, F = EKind::File, D = EKind::Dir, L = EKind::Symlink;
constexpr EState Old = EState::Old, New = EState::New;

// Every entry gets mode 0755 and every new file 1000 bytes; those 1000 bytes show up in the space
// and work totals checked below.
std::vector<SEntry> entriesOf(const std::vector<SItem>& items) {
  std::vector<SEntry> out;
  for (const SItem& it : items) {
    SEntry e;
    e.path = it.path;
    e.oldKind = it.oldKind;
    e.newKind = it.newKind;
    e.method = it.method;
    e.mode = 0755;
    e.newSize = e.newKind == F ? 1000 : 0;
    out.push_back(e);
  }
  return out;
}

// The folders a tree holds, as a planner's view of it.
TFoldersThere foldersIn(const std::set<std::string>& folders) {
  // Given a path split into folder names, counts how many leading folders exist, stopping at the
  // first missing one; with {"a"} and {"a","b"}, "a" is found and "a/b" is not, so depth is 1. An
  // empty set always gives 0, and error is never set.
  return [folders](const std::vector<std::string>& dirs) {
    SFoldersThere t;
    std::string path;
    for (const std::string& d : dirs) {
      path += (path.empty() ? "" : "/") + d;
      if (!folders.count(path)) break;
      ++t.depth;
    }
    return t;
  };
}

// Short labels for the op lists in the cases; any value the switch does not name gives "?".
const char* opName(EOpType type) {
  switch (type) {
    case EOpType::MoveAside:
      return "aside";
    case EOpType::MakeDir:
      return "mkdir";
    case EOpType::FileMode:
      return "mode";
    case EOpType::Replace:
      return "replace";
    case EOpType::PutNew:
      return "put";
    case EOpType::DirMode:
      return "dirmode";
  }
  return "?";
}

// Writes each op as "label dir/leaf", or "label leaf" for an entry at the root.
std::vector<std::string> opsOf(const SJournal& j) {
  std::vector<std::string> out;
  for (const SJournalOp& op : j.ops)
    out.push_back(std::string(opName(op.type)) + " " + (op.dir.empty() ? "" : op.dir + "/") +
                  op.leaf);
  return out;
}

// The folder of each temporary, where "" is the root of the tree.
std::vector<std::string> tmpDirsOf(const SJournal& j) {
  std::vector<std::string> out;
  for (const SJournalTmp& t : j.tmps) out.push_back(t.dir);
  return out;
}

struct SPlanned {
  int rc = -1;
  SJournal journal;
};

// The states are copied onto in.work by position, so items[i] must describe the entry preparePlan
// put at index i; the tables list paths in sorted order, as a patch does. The run tag is fixed so
// that the names built from it can be checked.
SPlanned plan(const std::vector<SEntry>& entries, const std::vector<SItem>& items,
              const std::set<std::string>& folders) {
  SPlanned out;
  SPlanInput in;
  EXPECT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
  for (size_t i = 0; i < items.size(); ++i) in.work[i].state = items[i].state;
  out.rc = planCommit(in.work, "00aa11bb22cc", foldersIn(folders), &out.journal);
  return out;
}

// Each case lists the folders made before writing, where temporaries go, and the op order. New
// folders whose parents exist are made up front and get their modes after their content, deepest
// first. A file or link turning into a folder must go aside before the folder exists, so its
// content waits at the root. A removed tree goes aside children first, and entries already in the
// new state get no op.
TEST(ApplyPlanTest, CommitOrderForEveryKindOfChange) {
  const EMethod full = EMethod::Full, delta = EMethod::Delta, same = EMethod::Same;
  struct SCase {
    const char* name;
    std::vector<SItem> items;  // sorted by path, as in a patch
    std::set<std::string> folders;
    std::vector<std::string> madeDirs;
    std::vector<std::string> tmpDirs;
    std::vector<std::string> ops;
  } cases[] = {
      {"edited file", {{"f.txt", F, F, delta, Old}}, {}, {}, {""}, {"replace f.txt"}},
      {"only the mode changes", {{"run.sh", F, F, same, Old}}, {}, {}, {}, {"mode run.sh"}},
      {"entries already new are left alone",
       {{"a.txt", F, F, full, Old}, {"b.txt", F, F, full, New}},
       {},
       {},
       {""},
       {"replace a.txt"}},
      {"removed file and a new folder whose parent is there",
       {{"a", N, D, full, Old}, {"a/n.txt", N, F, full, Old}, {"old.txt", F, N, full, Old}},
       {},
       {"a"},
       {"a"},
       {"aside old.txt", "put a/n.txt", "dirmode a"}},
      {"nested new folders are made before the writing, parents first",
       {{"a", N, D, full, Old}, {"a/b", N, D, full, Old}, {"a/b/c.txt", N, F, full, Old}},
       {},
       {"a", "a/b"},
       {"a/b"},
       {"put a/b/c.txt", "dirmode a/b", "dirmode a"}},
      {"a file becomes a folder: its content waits in the deepest folder there",
       {{"x", F, D, full, Old}, {"x/y", N, F, full, Old}},
       {},
       {},
       {""},
       {"aside x", "mkdir x", "put x/y", "dirmode x"}},
      {"a link becomes a folder",
       {{"manual", L, D, full, Old}, {"manual/index.txt", N, F, full, Old}},
       {},
       {},
       {""},
       {"aside manual", "mkdir manual", "put manual/index.txt", "dirmode manual"}},
      {"a removed tree goes aside deepest first",
       {{"d", D, N, full, Old}, {"d/e", D, N, full, Old}, {"d/e/f", F, N, full, Old}},
       {"d", "d/e"},
       {},
       {},
       {"aside d/e/f", "aside d/e", "aside d"}},
      {"a new link in a kept folder",
       {{"bin", D, D, full, New}, {"bin/current", N, L, full, Old}},
       {"bin"},
       {},
       {"bin"},
       {"put bin/current"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SEntry> entries = entriesOf(c.items);
    SPlanned p = plan(entries, c.items, c.folders);
    ASSERT_EQ(p.rc, EXAPATCH_SUCCESS);
    EXPECT_EQ(p.journal.madeDirs, c.madeDirs);
    EXPECT_EQ(tmpDirsOf(p.journal), c.tmpDirs);
    EXPECT_EQ(opsOf(p.journal), c.ops);
    // every name the commit uses carries the run's tag
    for (const SJournalOp& op : p.journal.ops) {
      if (!op.backup.empty()) {
        EXPECT_NE(op.backup.find(".zibold-00aa11bb22cc."), std::string::npos);
      }
    }
    for (const SJournalTmp& t : p.journal.tmps) {
      EXPECT_NE(t.name.find(".zibtmp-00aa11bb22cc."), std::string::npos);
    }
  }
}

// A mode-only change to a file with more than one hard link: the mode belongs to the file and not
// to a name, so changing it in place would change every name. With two or more links, the plan
// writes a copy into "bin" and replaces the name instead.
TEST(ApplyPlanTest, KeptFileWithOtherNamesGetsItsOwnCopy) {
  struct SCase {
    const char* name;
    uint64_t links;
    std::vector<std::string> tmpDirs;
    std::vector<std::string> ops;
    uint64_t written;  // new bytes counted for the space check
  } cases[] = {
      {"one name: the mode changes in place", 1, {}, {"mode bin/run.sh"}, 0},
      {"two names: a copy replaces it", 2, {"bin"}, {"replace bin/run.sh"}, 1000},
      {"many names", 7, {"bin"}, {"replace bin/run.sh"}, 1000},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SItem> items = {{"bin/run.sh", F, F, EMethod::Same, Old}};
    const std::vector<SEntry> entries = entriesOf(items);
    SPlanInput in;
    ASSERT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
    in.work[0].state = Old;
    // Device and inode of the file found are carried into the op, as the checks below show.
    in.work[0].curLinks = c.links;
    in.work[0].curDev = 5;
    in.work[0].curIno = 77;
    SJournal j;
    ASSERT_EQ(planCommit(in.work, "00aa11bb22cc", foldersIn({"bin"}), &j), EXAPATCH_SUCCESS);
    EXPECT_EQ(tmpDirsOf(j), c.tmpDirs);
    EXPECT_EQ(opsOf(j), c.ops);
    // the file found is what an undo puts back
    ASSERT_EQ(j.ops.size(), 1u);
    EXPECT_EQ(j.ops[0].dev, 5u);
    EXPECT_EQ(j.ops[0].ino, 77u);
    // Space is one 4096 block per changed entry, plus the new bytes written, plus the encoded
    // journal; with two names that is 4096 + 1000 + the journal's size.
    EXPECT_EQ(spaceNeeded(in.work, j), 4096 + c.written + encodeJournal(j).size());
  }
}

// preparePlan refuses any entry that would write the journal at the root, or anything below the
// journal's ".new" name, while the same name deeper down is allowed. checkStates gives
// ALREADY_PATCHED when every entry is New, INVALID_FILE_FOUND when any entry is Neither, and
// success for a mix of Old and New.
TEST(ApplyPlanTest, RefusalsBeforeAnythingIsWritten) {
  struct SCase {
    const char* name;
    std::vector<SItem> items;
    int prepared;  // preparePlan
    int checked;   // checkStates, when prepared
  } cases[] = {
      {"writes the journal",
       {{".zibpatch-journal", N, F, EMethod::Full, Old}},
       EXAPATCH_INVALID_PATCH_FILE,
       0},
      {"writes below the unfinished journal's name",
       {{".zibpatch-journal.new/x", N, F, EMethod::Full, Old}},
       EXAPATCH_INVALID_PATCH_FILE,
       0},
      {"a journal's name deeper down is an ordinary file",
       {{"a/.zibpatch-journal", F, F, EMethod::Full, Old}},
       EXAPATCH_SUCCESS,
       EXAPATCH_SUCCESS},
      {"every entry holds the new version",
       {{"a", F, F, EMethod::Full, New}, {"b", N, F, EMethod::Full, New}},
       EXAPATCH_SUCCESS,
       EXAPATCH_ALREADY_PATCHED},
      {"one entry matches neither version",
       {{"a", F, F, EMethod::Full, Old}, {"b", F, F, EMethod::Full, EState::Neither}},
       EXAPATCH_SUCCESS,
       EXAPATCH_INVALID_FILE_FOUND},
      {"some old, some new",
       {{"a", F, F, EMethod::Full, Old}, {"b", F, F, EMethod::Full, New}},
       EXAPATCH_SUCCESS,
       EXAPATCH_SUCCESS},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SEntry> entries = entriesOf(c.items);
    SPlanInput in;
    ASSERT_EQ(preparePlan(entries, &in), c.prepared);
    // checkStates is only reached for entry lists that preparePlan accepted.
    if (c.prepared != EXAPATCH_SUCCESS) continue;
    for (size_t i = 0; i < c.items.size(); ++i) in.work[i].state = c.items[i].state;
    EXPECT_EQ(checkStates(in.work), c.checked);
  }

  // a folder the system will not describe leaves no place for a temporary
  const std::vector<SItem> items = {{"a/f", F, F, EMethod::Full, Old}};
  const std::vector<SEntry> entries = entriesOf(items);
  SPlanInput in;
  ASSERT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
  in.work[0].state = Old;
  SJournal j;
  // When the folder callback reports an error, planCommit refuses with CANT_BUILD_TEMPFILE instead
  // of guessing a place.
  EXPECT_EQ(planCommit(
                in.work, "ab",
                [](const std::vector<std::string>&) {
                  SFoldersThere t;
                  t.error = true;
                  return t;
                },
                &j),
            EXAPATCH_CANT_BUILD_TEMPFILE);
}

// A found node needs a digest only when its kind and size match a file version; a wrong size or a
// folder is Neither at once, and links are judged by their target alone. Mode matters only where
// content stays the same: "new file" is New even at 0644, while the mode-only entry is Old at 0644
// and New at its own 0755. An added path that is still absent counts as Old.
TEST(ApplyPlanTest, WhatWasFoundTellsTheVersion) {
  SEntry file;
  file.oldKind = F;
  file.newKind = F;
  file.oldSize = 3;
  file.oldHash[0] = 1;
  file.newSize = 4;
  file.newHash[0] = 2;
  file.mode = 0755;
  SEntry modeOnly = file;
  modeOnly.method = EMethod::Same;
  modeOnly.newSize = 3;
  modeOnly.newHash = modeOnly.oldHash;
  SEntry link;
  link.oldKind = L;
  link.newKind = L;
  link.oldLink = "a";
  link.newLink = "b";
  SEntry added;
  added.newKind = F;
  added.newSize = 4;
  added.newHash[0] = 2;

  auto found = [](EKind kind, uint64_t size, uint32_t mode, const char* target) {
    SNodeInfo n;
    n.kind = kind;
    n.size = size;
    n.mode = mode;
    n.link = target;
    return n;
  };
  // The digests differ only in their first byte, which is enough to tell them apart.
  Digest h1{}, h2{}, other{};
  h1[0] = 1;
  h2[0] = 2;
  other[0] = 9;
  struct SCase {
    const char* name;
    const SEntry* e;
    SNodeInfo found;
    bool needsDigest;
    Digest digest;
    EState state;
  } cases[] = {
      {"old file", &file, found(F, 3, 0644, ""), true, h1, EState::Old},
      {"new file", &file, found(F, 4, 0644, ""), true, h2, EState::New},
      {"same size, other bytes", &file, found(F, 3, 0644, ""), true, other, EState::Neither},
      {"other size", &file, found(F, 5, 0644, ""), false, h1, EState::Neither},
      {"a folder where a file was", &file, found(D, 0, 0755, ""), false, h1, EState::Neither},
      {"mode not yet changed", &modeOnly, found(F, 3, 0644, ""), true, h1, EState::Old},
      {"mode changed", &modeOnly, found(F, 3, 0755, ""), true, h1, EState::New},
      {"old link", &link, found(L, 1, 0777, "a"), false, other, EState::Old},
      {"new link", &link, found(L, 1, 0777, "b"), false, other, EState::New},
      {"link elsewhere", &link, found(L, 1, 0777, "c"), false, other, EState::Neither},
      {"added file not there yet", &added, found(N, 0, 0, ""), false, other, EState::Old},
      {"added file there", &added, found(F, 4, 0644, ""), true, h2, EState::New},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needsDigest(*c.e, c.found), c.needsDigest);
    EXPECT_EQ(classifyEntry(*c.e, c.found, c.needsDigest, c.digest), c.state);
  }
}

// Only "manual" (a link becoming a folder) and "next" (a folder becoming a link) may be passed as
// links; a plain folder entry and a path the patch does not list may not.
TEST(ApplyPlanTest, OnlyALinkThePatchHandlesMayStandOnTheWay) {
  const std::vector<SItem> items = {{"data", D, D, EMethod::Full, New},
                                    {"manual", L, D, EMethod::Full, Old},
                                    {"next", D, L, EMethod::Full, Old}};
  const std::vector<SEntry> entries = entriesOf(items);
  SPlanInput in;
  ASSERT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
  EXPECT_TRUE(mayPassLink(in, "manual"));
  EXPECT_TRUE(mayPassLink(in, "next"));
  EXPECT_FALSE(mayPassLink(in, "data"));
  EXPECT_FALSE(mayPassLink(in, "elsewhere"));
}

// "b" is already new and gets no op, so two blocks are counted (replace "a", aside "c") and only
// "a" adds 1000 new bytes. workTotal reads the entries and not their states: the old sizes 10, 20
// and 30, plus 1000 written and 1000 read back for each entry whose new kind is a file ("a" and
// "b", not "c").
TEST(ApplyPlanTest, SpaceAndWorkCountOnlyWhatIsWritten) {
  const std::vector<SItem> items = {{"a", F, F, EMethod::Full, Old},
                                    {"b", F, F, EMethod::Full, New},
                                    {"c", F, N, EMethod::Full, Old}};
  std::vector<SEntry> entries = entriesOf(items);
  entries[0].oldSize = 10;
  entries[1].oldSize = 20;
  entries[2].oldSize = 30;
  SPlanInput in;
  ASSERT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
  for (size_t i = 0; i < items.size(); ++i) in.work[i].state = items[i].state;
  SJournal j;
  ASSERT_EQ(planCommit(in.work, "ab", foldersIn({}), &j), EXAPATCH_SUCCESS);
  // a block per changed entry, the new bytes of "a", the journal itself
  EXPECT_EQ(spaceNeeded(in.work, j), 2 * 4096 + 1000 + encodeJournal(j).size());
  // every old file checked, every new file written and read back
  EXPECT_EQ(workTotal(entries), 10u + 20 + 30 + 2 * 1000 + 2 * 1000);
}

TEST(ApplyPlanTest, SharedFramesStartAheadButNeverBeforeTheirNewBases) {
  // three frames of two files each; the second frame reads the written "g",
  // the third one a file of the first frame (taken from its content)
  std::vector<SEntry> entries = entriesOf({{"a", N, F, EMethod::Full, Old},
                                           {"f1a", N, F, EMethod::Shared, Old},
                                           {"f1b", N, F, EMethod::Shared, Old},
                                           {"g", N, F, EMethod::Full, Old},
                                           {"h2a", N, F, EMethod::Shared, Old},
                                           {"h2b", N, F, EMethod::Shared, Old},
                                           {"k3a", N, F, EMethod::Shared, Old},
                                           {"k3b", N, F, EMethod::Shared, Old}});
  // Shared entries that share a data offset form one frame: indexes 1 and 2 at 100, 4 and 5 at
  // 200, 6 and 7 at 300.
  const uint64_t frameOf[] = {0, 100, 100, 0, 200, 200, 300, 300};
  for (size_t i = 0; i < entries.size(); ++i) entries[i].dataOffset = frameOf[i];
  // EBaseSource::New makes an entry read the named file's new version, which ties frame 200 to the
  // writing of "g".
  for (size_t i : {4, 5}) entries[i].bases = {{"g", 1000, {}, EBaseSource::New}};
  for (size_t i : {6, 7}) entries[i].bases = {{"f1b", 1000, {}, EBaseSource::New}};
  SPlanInput in;
  ASSERT_EQ(preparePlan(entries, &in), EXAPATCH_SUCCESS);
  // every entry is written, each to its own temporary
  std::vector<size_t> jobs(entries.size());
  // The temporary number equals the entry index, so jobs and entries are numbered alike.
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i] = in.work[i].tmp = i;

  // A lookahead of 0 keeps the jobs in the order given.
  EXPECT_EQ(writeOrder(in, jobs, 0), jobs);
  const std::vector<size_t> order = writeOrder(in, jobs, 2);
  // the third frame starts before the first one's second file (it waits for
  // the first frame's content, not its files); the second frame waits for
  // "g", which it reads
  EXPECT_EQ(order, (std::vector<size_t>{1, 0, 6, 2, 3, 4, 5, 7}));
  for (size_t lookahead : {1, 2, 3, 8}) {
    SCOPED_TRACE("lookahead " + std::to_string(lookahead));
    std::vector<size_t> o = writeOrder(in, jobs, lookahead);
    // Equal multisets mean each job appears exactly once, none lost and none repeated, whatever
    // the lookahead.
    EXPECT_EQ(std::multiset<size_t>(o.begin(), o.end()),
              std::multiset<size_t>(jobs.begin(), jobs.end()));
    auto at = [&](size_t entry) { return std::find(o.begin(), o.end(), entry) - o.begin(); };
    // "g" (index 3) is always written before the two entries that read it (4 and 5).
    EXPECT_LT(at(3), at(4));
    EXPECT_LT(at(3), at(5));
  }
}

}  // namespace
