// Files built from old files at other paths: what the builder finds, what the
// applier checks, and what readers of each format version take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstring>

#include "Applier.h"
#include "ExpApplyTestTree.h"
#include "FileSystem.h"
#include "Journal.h"
#include "PatchBuilder.h"
#include "PatchFormat.h"
#include "PatchStream.h"

using namespace ExpApply;
using namespace ExpApplyTest;

namespace {

// `bytes` with a few bytes changed at spread-out places.
std::string edited(std::string bytes, uint32_t seed) {
  for (size_t i = 1; i <= 5; ++i) bytes[(i * 7919 * seed) % bytes.size()] ^= 0x5a;
  return bytes;
}

const SEntry* entryAt(const SPatchIndex& index, const std::string& path) {
  for (const SEntry& e : index.entries)
    if (e.path == path) return &e;
  return nullptr;
}

// Two releases of a library tree where most new files are old files under
// other names: a version in the file name, a version folder, a move.
class PatchBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir = tmp / "old";
    newDir = tmp / "new";
    lib = randomBytes(300000, 1);
    module = randomBytes(120000, 2);
    readme = randomBytes(50000, 3);
    writeFile(oldDir + "/lib/libfoo-1.2.3.so", lib);
    writeFile(oldDir + "/lang/3.11/mod/core.py", module);
    writeFile(oldDir + "/docs/readme.txt", readme);
    writeFile(oldDir + "/keep.txt", "unchanged\n");
    writeFile(newDir + "/lib/libfoo-1.2.4.so", edited(lib, 1));
    writeFile(newDir + "/lang/3.12/mod/core.py", edited(module, 2));
    writeFile(newDir + "/share/doc/readme.txt", readme);
    writeFile(newDir + "/keep.txt", "unchanged\n");
    // a copy of a file the update leaves alone: the player may have changed
    // it, so it is no base
    writeFile(newDir + "/share/keep-copy.txt", "unchanged\n");
  }

  std::string build(uint32_t maxFormat, ZibPatch::SBuildSummary* sum = nullptr) {
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    opt.maxFormat = maxFormat;
    ZibPatch::SBuildSummary local;
    std::string error;
    std::string out = tmp / ("p" + std::to_string(maxFormat) + ".zp");
    EXPECT_TRUE(ZibPatch::buildPatch(oldDir, newDir, out, opt, sum ? sum : &local, &error))
        << error;
    return out;
  }

  std::string copyOld() {
    std::string target = tmp / "target";
    copyTree(oldDir, target);
    return target;
  }

  CTempDir tmp;
  std::string oldDir, newDir, lib, module, readme;
};

TEST_F(PatchBaseTest, RenamedMovedAndVersionRenamedFilesComeFromTheirOldSelves) {
  ZibPatch::SBuildSummary sum;
  std::string patch = build(kFormatVersionBases, &sum);
  EXPECT_EQ(sum.format, kFormatVersionBases);
  EXPECT_EQ(sum.fromBases, 3u);
  SPatchIndex index = indexOf(patch);
  EXPECT_EQ(index.header.version, kFormatVersionBases);
  ASSERT_NE(entryAt(index, "share/keep-copy.txt"), nullptr);
  EXPECT_NE(entryAt(index, "share/keep-copy.txt")->method, EMethod::DeltaFrom);
  struct {
    const char* path;
    const char* base;
  } expected[] = {
      {"lib/libfoo-1.2.4.so", "lib/libfoo-1.2.3.so"},
      {"lang/3.12/mod/core.py", "lang/3.11/mod/core.py"},
      {"share/doc/readme.txt", "docs/readme.txt"},
  };
  for (const auto& x : expected) {
    SCOPED_TRACE(x.path);
    const SEntry* e = entryAt(index, x.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->method, EMethod::DeltaFrom);
    ASSERT_FALSE(e->bases.empty());
    EXPECT_EQ(e->bases.front().path, x.base);
    // a near copy costs a small part of the file
    EXPECT_LT(e->dataSize, e->newSize / 20);
  }
  std::string target = copyOld();
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(PatchBaseTest, MissingOrAlteredBaseIsRefusedAndTheTreeStays) {
  std::string patch = build(kFormatVersionBases);
  // a removed base is the patch's own entry in its new state: only the base
  // check can notice; an altered one is not the version the patch starts from
  struct SCase {
    const char* name;
    void (*spoil)(const std::string& target);
  } cases[] = {
      {"base removed", [](const std::string& t) { ::unlink((t + "/docs/readme.txt").c_str()); }},
      {"base altered, same size",
       [](const std::string& t) {
         std::string bytes = readFile(t + "/docs/readme.txt");
         bytes[100] ^= 1;
         writeFile(t + "/docs/readme.txt", bytes);
       }},
      {"base is a link to the right bytes",
       [](const std::string& t) {
         writeFile(t + "/docs/elsewhere.txt", readFile(t + "/docs/readme.txt"));
         ::unlink((t + "/docs/readme.txt").c_str());
         makeLink("elsewhere.txt", t + "/docs/readme.txt");
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = tmp / "target";
    copyTree(oldDir, target);
    c.spoil(target);
    TSnapshot before = snapshot(target);
    EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_INVALID_FILE_FOUND);
    EXPECT_EQ(snapshot(target), before);
    ASSERT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
  }
}

TEST_F(PatchBaseTest, FormatOneKeepsBasesAtTheirOwnPaths) {
  ZibPatch::SBuildSummary sum;
  std::string patch = build(kFormatVersion, &sum);
  EXPECT_EQ(sum.format, kFormatVersion);
  EXPECT_EQ(sum.fromBases, 0u);
  // the version field a reader of format 1 checks
  std::string head = readFile(patch).substr(0, 12);
  EXPECT_EQ(head.substr(0, 8), "ZIBPATCH");
  EXPECT_EQ(head.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
  SPatchIndex index = indexOf(patch);
  for (const SEntry& e : index.entries) {
    EXPECT_NE(e.method, EMethod::DeltaFrom) << e.path;
    EXPECT_TRUE(e.bases.empty()) << e.path;
  }
  std::string target = copyOld();
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(PatchBaseTest, SeveralBasesJoinedInOrder) {
  // a new file made of two old ones: the bases are joined in the listed order
  std::string joinedNew = edited(readme + module, 3);
  std::string prefix = readme + module;
  std::string blob;
  ASSERT_TRUE(ZibPatch::compressBlob(
      reinterpret_cast<const uint8_t*>(joinedNew.data()), joinedNew.size(),
      reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), 3, &blob));
  SEntry e = addedFile("both.bin", joinedNew, EMethod::DeltaFrom, blob.size());
  e.bases = {{"docs/readme.txt", readme.size(), contentDigest(readme)},
             {"lang/3.11/mod/core.py", module.size(), contentDigest(module)}};
  std::string target = copyOld();
  std::string patch = writeHandMadePatch(tmp / "joined.zp", {e}, blob, kFormatVersionBases);
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(readFile(target + "/both.bin"), joinedNew);

  // a base that differs from the one named: refused before anything changes
  SEntry wrongBase = e;
  wrongBase.bases[0].hash[0] ^= 1;
  std::string target3 = tmp / "target3";
  copyTree(oldDir, target3);
  TSnapshot before3 = snapshot(target3);
  patch = writeHandMadePatch(tmp / "wrongbase.zp", {wrongBase}, blob, kFormatVersionBases);
  EXPECT_EQ(applyPatchFiles({patch}, target3).rc, EXAPATCH_INVALID_FILE_FOUND);
  EXPECT_EQ(snapshot(target3), before3);

  // the same bases the other way round make other bytes: refused, nothing left
  std::swap(e.bases[0], e.bases[1]);
  std::string target2 = tmp / "target2";
  copyTree(oldDir, target2);
  patch = writeHandMadePatch(tmp / "swapped.zp", {e}, blob, kFormatVersionBases);
  TSnapshot before = snapshot(target2);
  EXPECT_EQ(applyPatchFiles({patch}, target2).rc, EXAPATCH_CORRUPT_PATCH_FILE);
  EXPECT_EQ(snapshot(target2), before);
}

// A release whose new files share most of their bytes with each other and
// little with the old tree: compiled modules of one compiler.
class NewBasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDir = tmp / "old";
    newDir = tmp / "new";
    const std::string common = randomBytes(200000, 7);
    writeFile(oldDir + "/lib/unrelated.bin", randomBytes(50000, 8));
    writeFile(newDir + "/mods/a.go", common);
    writeFile(newDir + "/mods/b.go", edited(common, 1));
    writeFile(newDir + "/mods/c.go", edited(common, 2) + randomBytes(3000, 9));
    // a base that cannot be read back by its permissions alone
    writeFile(newDir + "/mods/d.go", edited(common, 3), 0200);
    writeFile(newDir + "/mods/e.go", edited(common, 4));
    patch = tmp / "p.zp";
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    std::string error;
    EXPECT_TRUE(ZibPatch::buildPatch(oldDir, newDir, patch, opt, &sum, &error)) << error;
  }

  CTempDir tmp;
  std::string oldDir, newDir, patch;
  ZibPatch::SBuildSummary sum;
};

TEST_F(NewBasesTest, FilesComeFromEarlierNewFilesAndTheResultMatches) {
  EXPECT_EQ(sum.format, kFormatVersionNewBases);
  SPatchIndex index = indexOf(patch);
  EXPECT_EQ(index.header.version, kFormatVersionNewBases);
  for (const char* path : {"mods/b.go", "mods/c.go", "mods/e.go"}) {
    SCOPED_TRACE(path);
    const SEntry* e = entryAt(index, path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->method, EMethod::DeltaFromAny);
    ASSERT_FALSE(e->bases.empty());
    EXPECT_EQ(e->bases.back().source, EBaseSource::New);
    EXPECT_LT(e->bases.back().path, e->path);
    EXPECT_LT(e->dataSize, 20000u);
  }
  // on all cores and on one thread
  for (unsigned threads : {0u, 1u}) {
    SCOPED_TRACE(threads);
    std::string target = tmp / ("target" + std::to_string(threads));
    copyTree(oldDir, target);
    CPatchStream stream;
    ASSERT_EQ(stream.open({patch}), 0);
    SApplyOptions opt;
    opt.threads = threads;
    EXPECT_EQ(applyPatch(stream, target, opt), EXAPATCH_SUCCESS);
    EXPECT_EQ(snapshot(target), snapshot(newDir));
  }
}

TEST_F(NewBasesTest, BaseAlreadyInPlaceIsReadFromTheTree) {
  // a tree where an earlier run's files stand already: the base is read
  // where it is, checked like any other
  std::string target = tmp / "target";
  copyTree(oldDir, target);
  writeFile(target + "/mods/a.go", readFile(newDir + "/mods/a.go"));
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

// Changes every temporary of new content the run opens for reading, just
// before the reader gets it.
class CTamperingFileSystem : public _Util::FileSystem {
 public:
  int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY && std::strstr(path, kTmpMark) != nullptr) {
      int fd = ::openat(dirFd, path, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        const char x = 'X';
        if (::pwrite(fd, &x, 1, 100) == 1) ++tampered;
        ::close(fd);
      }
    }
    return _Util::FileSystem::openAt(dirFd, path, flags, mode);
  }
  std::atomic<int> tampered{0};  // the apply's pool threads open in parallel
};

TEST_F(NewBasesTest, NewBaseChangedAfterItsWritingIsRefused) {
  std::string target = tmp / "target";
  copyTree(oldDir, target);
  const TSnapshot before = snapshot(target);
  CTamperingFileSystem fsys;
  int rc;
  {
    _Util::ScopedFileSystem scope(fsys);
    CPatchStream stream;
    ASSERT_EQ(stream.open({patch}), 0);
    rc = applyPatch(stream, target, SApplyOptions());
  }
  EXPECT_GT(fsys.tampered, 0);
  EXPECT_EQ(rc, EXAPATCH_INVALID_FILE_FOUND);
  EXPECT_EQ(snapshot(target), before);
  // the next run, left alone, makes the new version
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(target), snapshot(newDir));
}

TEST_F(NewBasesTest, FormatTwoNeverNamesNewFiles) {
  ZibPatch::SBuildOptions opt;
  opt.level = 3;
  opt.maxFormat = kFormatVersionBases;
  ZibPatch::SBuildSummary two;
  std::string error;
  std::string out = tmp / "p2.zp";
  ASSERT_TRUE(ZibPatch::buildPatch(oldDir, newDir, out, opt, &two, &error)) << error;
  EXPECT_LE(two.format, kFormatVersionBases);
  EXPECT_EQ(two.fromNewBases, 0u);
  for (const SEntry& e : indexOf(out).entries) EXPECT_NE(e.method, EMethod::DeltaFromAny);
  EXPECT_GT(two.patchSize, sum.patchSize);
}

TEST_F(PatchBaseTest, ReadersRefuseWhatTheirVersionDoesNotKnow) {
  const std::string content = "content";
  SEntry good = addedFile("f", content, EMethod::DeltaFrom, 1);
  good.bases = {{"keep.txt", 10, contentDigest("unchanged\n")}};
  auto with = [&](void (*change)(SEntry*)) {
    SEntry e = good;
    change(&e);
    return e;
  };
  struct SCase {
    const char* name;
    SEntry entry;
    uint32_t version;
  } cases[] = {
      {"DeltaFrom in a format 1 patch", good, kFormatVersion},
      {"Shared in a format 3 patch", with([](SEntry* e) { e->method = EMethod::Shared; }),
       kFormatVersionNewBases},
      {"Shared part past the largest frame", with([](SEntry* e) {
         e->method = EMethod::Shared;
         e->frameOffset = kMaxSharedFrame;
       }),
       kFormatVersionShared},
      {"a newer format", good, kFormatVersionMax + 1},
      {"unknown method", with([](SEntry* e) { e->method = static_cast<EMethod>(6); }),
       kFormatVersionMax},
      {"no base", with([](SEntry* e) { e->bases.clear(); }), kFormatVersionBases},
      {"base outside the tree", with([](SEntry* e) { e->bases[0].path = "../keep.txt"; }),
       kFormatVersionBases},
      {"empty base", with([](SEntry* e) { e->bases[0].size = 0; }), kFormatVersionBases},
      {"base in the journal", with([](SEntry* e) { e->bases[0].path = ".zibpatch-journal/x"; }),
       kFormatVersionBases},
      {"too many bases", with([](SEntry* e) { e->bases.assign(kMaxBases + 1, e->bases[0]); }),
       kFormatVersionBases},
      {"joined bases too large", with([](SEntry* e) {
         e->bases.assign(2, e->bases[0]);
         e->bases[0].size = kMaxJoinedBases;
       }),
       kFormatVersionBases},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = tmp / "target";
    copyTree(oldDir, target);
    TSnapshot before = snapshot(target);
    std::string patch = writeHandMadePatch(tmp / "hostile.zp", {c.entry}, "x", c.version);
    EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_INVALID_PATCH_FILE);
    EXPECT_EQ(snapshot(target), before);
    ASSERT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
  }
}

}  // namespace
