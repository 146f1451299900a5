// Files made as runs of their old version plus a byte difference (method
// Diff, patch format 5): what the builder chooses for a program whose
// addresses moved, what readers of older formats say, hostile blobs the
// applier must refuse with the tree as it was, and patches that come out the
// same byte for byte whatever the thread count.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>

#include "ByteOrder.h"
#include "DiffDecoder.h"
#include "DiffEncoder.h"
#include "ExpApplyTestTree.h"
#include "PatchBuilder.h"

using namespace ExpApplyTest;
using ExpApply::EKind;
using ExpApply::EMethod;
using ExpApply::SEntry;

namespace {

// A program-like file: 16-byte instructions, 12 bytes of code and a 32-bit
// address that grows along the file.
std::string program(size_t instructions, uint32_t seed, uint32_t shiftFrom = UINT32_MAX,
                    uint32_t shift = 0) {
  const std::string code = randomBytes(12 * instructions, seed);
  std::string out;
  out.reserve(instructions * 16);
  for (size_t k = 0; k < instructions; ++k) {
    out.append(code, 12 * k, 12);
    uint32_t address = static_cast<uint32_t>(0x400000 + k * 16);
    if (k >= shiftFrom) address += shift;
    char le[4];
    _Util::storeLittleEndian(le, address, 4);
    out.append(le, 4);
  }
  return out;
}

// The next release of program(n, seed): a block of new code in the middle,
// every address after it moved.
std::string nextRelease(size_t instructions, uint32_t seed) {
  const size_t cut = instructions / 2;
  std::string v2 = program(instructions, seed, static_cast<uint32_t>(cut), 0x340);
  v2.insert(cut * 16, randomBytes(0x340, seed + 99));
  return v2;
}

std::string zstdFrame(const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
  return out;
}

void putNumber(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

struct SRecord {
  int64_t seek;
  uint64_t diffLen, extraLen;
};

std::string controlOf(const std::vector<SRecord>& records) {
  std::string c;
  for (const SRecord& r : records) {
    putNumber(&c, (static_cast<uint64_t>(r.seek) << 1) ^ static_cast<uint64_t>(r.seek >> 63));
    putNumber(&c, r.diffLen);
    putNumber(&c, r.extraLen);
  }
  return c;
}

// A Diff blob of the three frames as given, with sizes that say so.
std::string blobOf(const std::string& control, const std::string& diff, const std::string& extra) {
  std::string blob;
  for (const std::string* f : {&control, &diff, &extra})
    _Util::appendLittleEndian(blob, f->size(), 8);
  return blob + control + diff + extra;
}

class PatchDiffTest : public ::testing::Test {
 protected:
  CTempDir tmp;

  ZibPatch::SBuildSummary build(const std::string& oldDir, const std::string& newDir,
                                const std::string& out, uint32_t maxFormat, unsigned threads = 0) {
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    opt.maxFormat = maxFormat;
    opt.threads = threads;
    ZibPatch::SBuildSummary sum;
    std::string error;
    EXPECT_TRUE(ZibPatch::buildPatch(oldDir, newDir, out, opt, &sum, &error)) << error;
    return sum;
  }

  // The old tree: one file "prog" of `old` bytes; a patch changing it to
  // `target` with the Diff blob `blob`, declaring `version`.
  std::string handMade(const std::string& old, const std::string& target, const std::string& blob,
                       uint32_t version = ExpApply::kFormatVersionDiff) {
    SEntry e;
    e.path = "prog";
    e.oldKind = EKind::File;
    e.newKind = EKind::File;
    e.oldSize = old.size();
    e.oldHash = contentDigest(old);
    e.newSize = target.size();
    e.newHash = contentDigest(target);
    e.mode = 0644;
    e.method = EMethod::Diff;
    e.dataSize = blob.size();
    return writeHandMadePatch(tmp / "hand.zp", {e}, blob, version);
  }
};

TEST_F(PatchDiffTest, AProgramWhoseAddressesMovedIsMadeAsADifferenceAndApplies) {
  const std::string v1 = program(40000, 7), v2 = nextRelease(40000, 7);
  makeDir(tmp / "old");
  makeDir(tmp / "new");
  writeFile(tmp / "old/prog", v1, 0755);
  writeFile(tmp / "new/prog", v2, 0755);
  writeFile(tmp / "old/readme", "one");
  writeFile(tmp / "new/readme", "two");

  const ZibPatch::SBuildSummary four = build(tmp / "old", tmp / "new", tmp / "p4.zp", 4);
  const ZibPatch::SBuildSummary five = build(tmp / "old", tmp / "new", tmp / "p5.zp", 5);
  EXPECT_EQ(four.asDiff, 0u);
  EXPECT_LE(four.format, 4u);
  EXPECT_EQ(five.asDiff, 1u);
  EXPECT_EQ(five.format, ExpApply::kFormatVersionDiff);
  // the difference stream is nearly all zeros: far smaller than copies
  EXPECT_LT(five.patchSize * 3, four.patchSize) << five.patchSize << " vs " << four.patchSize;
  const ExpApply::SPatchIndex index = indexOf(tmp / "p5.zp");
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0].method, EMethod::Diff);
  EXPECT_EQ(index.entries[1].method, EMethod::Delta);  // too small for a difference

  copyTree(tmp / "old", tmp / "tree");
  ASSERT_EQ(applyPatchFiles({tmp / "p5.zp"}, tmp / "tree").rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(snapshot(tmp / "tree"), snapshot(tmp / "new"));
}

TEST_F(PatchDiffTest, TheEncoderMakesWhatTheDecoderTakesBack) {
  struct SCase {
    const char* name;
    std::string old, target;
  } cases[] = {
      {"program", program(5000, 3), nextRelease(5000, 3)},
      {"unrelated", randomBytes(70000, 1), randomBytes(90000, 2)},
      {"one byte old", "x", randomBytes(1000, 4)},
      {"runs of one byte", std::string(300000, '\0'), std::string(200000, '\0') + "tail"},
      {"shorter", randomBytes(100000, 5), randomBytes(100000, 5).substr(30000, 5000)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string blob;
    ASSERT_TRUE(ZibPatch::encodeDiff(reinterpret_cast<const uint8_t*>(c.old.data()), c.old.size(),
                                     reinterpret_cast<const uint8_t*>(c.target.data()),
                                     c.target.size(), 3, &blob));
    writeFile(tmp / "blob", blob);
    ExpApply::CPatchStream stream;
    ASSERT_EQ(stream.open({tmp / "blob"}), 0);
    ExpApply::SDiffInput in{
        &stream,     0, blob.size(), 4096, reinterpret_cast<const uint8_t*>(c.old.data()),
        c.old.size()};
    std::string back(c.target.size(), '\0');
    uint64_t last = 0;
    ASSERT_EQ(ExpApply::decodeDiff(
                  in, reinterpret_cast<uint8_t*>(&back[0]), back.size(),
                  [&](uint64_t made, uint64_t total) {
                    EXPECT_EQ(total, last + made);
                    last = total;
                  },
                  [] { return false; }),
              0);
    EXPECT_EQ(last, c.target.size());
    EXPECT_TRUE(back == c.target);
  }
}

TEST_F(PatchDiffTest, ReadersOfEarlierFormatsRefuseADifference) {
  const std::string old = randomBytes(1000, 1), target = old;
  const std::string blob = blobOf(zstdFrame(controlOf({{0, 1000, 0}})),
                                  zstdFrame(std::string(1000, '\0')), zstdFrame(""));
  makeDir(tmp / "tree");
  writeFile(tmp / "tree/prog", old);
  const TSnapshot before = snapshot(tmp / "tree");
  for (uint32_t version = 1; version < ExpApply::kFormatVersionDiff; ++version) {
    SCOPED_TRACE(version);
    EXPECT_EQ(applyPatchFiles({handMade(old, target, blob, version)}, tmp / "tree").rc,
              EXAPATCH_INVALID_PATCH_FILE);
    EXPECT_EQ(snapshot(tmp / "tree"), before);
  }
  // and a patch above what this reader knows
  EXPECT_EQ(
      applyPatchFiles({handMade(old, target, blob, ExpApply::kFormatVersionMax + 1)}, tmp / "tree")
          .rc,
      EXAPATCH_INVALID_PATCH_FILE);
}

TEST_F(PatchDiffTest, HostileBlobsAreRefusedWithTheTreeAsItWas) {
  const std::string old = randomBytes(4000, 11);
  std::string target = old.substr(1000, 2000) + "NEW!" + old.substr(0, 100);
  const std::string zeros2000(2000, '\0'), zeros100(100, '\0');
  const std::string good = controlOf({{1000, 2000, 4}, {-3000, 100, 0}});
  struct SCase {
    const char* name;
    std::string blob;
    int rc;
  } cases[] = {
      // first the blob as it should be: the cases below each break one thing
      {"valid", blobOf(zstdFrame(good), zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")), 0},
      {"run past the old file's end",
       blobOf(zstdFrame(controlOf({{3000, 2000, 4}, {-5000, 100, 0}})),
              zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"run before the old file's start",
       blobOf(zstdFrame(controlOf({{1000, 2000, 4}, {-4000, 100, 0}})),
              zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"records make more than the new size",
       blobOf(zstdFrame(controlOf({{1000, 2000, 4}, {-3000, 101, 0}})),
              zstdFrame(zeros2000 + zeros100 + '\0'), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"records make less than the new size",
       blobOf(zstdFrame(controlOf({{1000, 2000, 4}})), zstdFrame(zeros2000), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a record that makes nothing",
       blobOf(zstdFrame(controlOf({{1000, 2000, 4}, {0, 0, 0}, {-3000, 100, 0}})),
              zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"control bytes after the last record",
       blobOf(zstdFrame(good + '\x01'), zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"difference stream longer than the records take",
       blobOf(zstdFrame(good), zstdFrame(zeros2000 + zeros100 + '\0'), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"extra stream shorter than the records take",
       blobOf(zstdFrame(good), zstdFrame(zeros2000 + zeros100), zstdFrame("NEW")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a number of more than 64 bits",
       blobOf(zstdFrame(std::string(10, '\xff') + '\x01' + good), zstdFrame(zeros2000 + zeros100),
              zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"sizes that do not add up to the blob",
       blobOf(zstdFrame(good), zstdFrame(zeros2000 + zeros100), zstdFrame("NEW!")) + "x",
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a stream that is no zstd frame",
       blobOf(zstdFrame(good), std::string(40, 'z'), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a frame cut short",
       blobOf(zstdFrame(good), zstdFrame(randomBytes(2100, 3)).substr(0, 100), zstdFrame("NEW!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"wrong bytes that parse",
       blobOf(zstdFrame(good), zstdFrame(zeros2000 + zeros100), zstdFrame("OLD!")),
       EXAPATCH_CORRUPT_PATCH_FILE},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTempDir dir;
    makeDir(dir / "tree");
    writeFile(dir / "tree/prog", old);
    const TSnapshot before = snapshot(dir / "tree");
    ASSERT_EQ(applyPatchFiles({handMade(old, target, c.blob)}, dir / "tree").rc, c.rc);
    if (c.rc == 0)
      EXPECT_EQ(readFile(dir / "tree/prog"), target);
    else
      EXPECT_EQ(snapshot(dir / "tree"), before);
  }
}

// Not in the ThreadSanitizer build: instrumented, its builds take more
// than the test's five minutes there; the builder's threads are watched by the
// other patch tests, and this one runs in the normal and AddressSanitizer builds.
#if !defined(__SANITIZE_THREAD__)
// The trees of the tests below: a program whose addresses moved and 40
// small modules, and, with `big`, the large edited file of buildTwoVersions
// (above the size at which the copy finder cuts a file into parts).
void buildProgramTrees(const std::string& root, bool big) {
  makeDir(root + "/old");
  makeDir(root + "/new");
  if (big) buildTwoVersions(root + "/old", root + "/new", 17 << 20);
  writeFile(root + "/old/prog", program(30000, 5), 0755);
  writeFile(root + "/new/prog", nextRelease(30000, 5), 0755);
  makeDir(root + "/old/lib");
  makeDir(root + "/new/lib");
  for (int k = 0; k < 40; ++k) {
    const std::string name = "lib/m" + std::to_string(k) + ".py";
    writeFile(root + "/old/" + name, randomBytes(3000 + 97 * k, 100 + k));
    writeFile(root + "/new/" + name, randomBytes(3000 + 97 * k, 100 + k) + std::to_string(k));
  }
}

TEST_F(PatchDiffTest, TheSameTreesGiveTheSameBytesWhateverTheThreadCount) {
  struct Case {
    uint32_t format;
    bool big;  // the large file: format 3 only, the difference mode is slow on it
  };
  // each case runs twice at the most threads: a second run catches what
  // differs from run to run, the first what depends on the thread count
  for (const Case& c : {Case{3, true}, Case{5, false}}) {
    SCOPED_TRACE(c.format);
    const std::string root = tmp / ("f" + std::to_string(c.format));
    makeDir(root);
    buildProgramTrees(root, c.big);
    std::string first;
    for (unsigned threads : {1u, 8u, 8u}) {
      const std::string out = root + "/p" + std::to_string(threads) + ".zp";
      build(root + "/old", root + "/new", out, c.format, threads);
      const std::string bytes = readFile(out);
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first)
            << threads << " threads: " << bytes.size() << " vs " << first.size();
    }
  }
}

#endif

}  // namespace
