// Small files compressed together in frames they share (patch format 4): what
// the builder groups, what the applier makes of honest and of hostile frames,
// and the tree it refuses.
#include <gtest/gtest.h>
#include <zstd.h>

#include <map>

#include "Applier.h"
#include "ExpApplyTestTree.h"
#include "PatchBuilder.h"
#include "PatchFormat.h"
#include "PatchStream.h"

using namespace ExpApply;
using namespace ExpApplyTest;

namespace {

// A release of compiled modules: each repeats runs the others have too, and
// changed versions of the old ones, some in place, some under a new folder.
class PatchSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> runs;
    for (uint32_t k = 0; k < 12; ++k) runs.push_back(randomBytes(3000, 100 + k));
    for (int m = 0; m < 30; ++m) {
      std::string module;
      for (int r = 0; r < 8; ++r) module += runs[(m * 5 + r * 7) % runs.size()];
      module += randomBytes(500, 200 + m);
      const std::string name = "m" + std::to_string(10 + m) + ".go";
      std::string next = module;
      next[1000 + m] ^= 0x40;
      if (m % 3 == 0) {
        writeFile(oldDir + "/mods/" + name, module);  // changed in place
        writeFile(newDir + "/mods/" + name, next);
      } else {
        writeFile(oldDir + "/mods-1/" + name, module);  // moved to a new folder
        writeFile(newDir + "/mods-2/" + name, next);
      }
    }
  }

  std::string build(uint32_t maxFormat, ZibPatch::SBuildSummary* sum) {
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    opt.maxFormat = maxFormat;
    std::string error;
    const std::string out = tmp / ("p" + std::to_string(maxFormat) + ".zp");
    EXPECT_TRUE(ZibPatch::buildPatch(oldDir, newDir, out, opt, sum, &error)) << error;
    return out;
  }

  // Applies through the library's core on `threads` threads.
  int applyOn(const std::string& patch, const std::string& target, unsigned threads) {
    CPatchStream stream;
    if (stream.open({patch}) != EXAPATCH_SUCCESS) return -1;
    SApplyOptions opt;
    opt.threads = threads;
    return applyPatch(stream, target, opt);
  }

  CTempDir tmp;
  const std::string oldDir = tmp / "old";
  const std::string newDir = tmp / "new";
};

TEST_F(PatchSharedTest, SmallFilesShareFramesThatEveryApplyDecodesRight) {
  ZibPatch::SBuildSummary three, four;
  build(kFormatVersionNewBases, &three);
  const std::string patch = build(kFormatVersionShared, &four);
  EXPECT_EQ(four.format, kFormatVersionShared);
  EXPECT_GE(four.shared, 2u);
  EXPECT_LT(four.patchSize, three.patchSize);
  // the entries of a frame name one blob and lie one after another in it
  std::map<uint64_t, uint64_t> frameEnds;
  for (const SEntry& e : indexOf(patch).entries) {
    if (e.method != EMethod::Shared) continue;
    EXPECT_EQ(e.frameOffset, frameEnds[e.dataOffset]) << e.path;
    frameEnds[e.dataOffset] = e.frameOffset + e.newSize;
  }
  EXPECT_FALSE(frameEnds.empty());
  for (unsigned threads : {0u, 1u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string target = tmp / ("target" + std::to_string(threads));
    copyTree(oldDir, target);
    EXPECT_EQ(applyOn(patch, target, threads), EXAPATCH_SUCCESS);
    EXPECT_EQ(snapshot(target), snapshot(newDir));
  }
}

TEST_F(PatchSharedTest, ATreeWhoseFrameBaseIsAlreadyNewIsRefusedAndStays) {
  ZibPatch::SBuildSummary sum;
  const std::string patch = build(kFormatVersionShared, &sum);
  // a file changed in place already holds its new version: the frames that
  // were compressed against its old one cannot be decoded
  const std::string target = tmp / "target";
  copyTree(oldDir, target);
  writeFile(target + "/mods/m10.go", readFile(newDir + "/mods/m10.go"));
  const TSnapshot before = snapshot(target);
  EXPECT_EQ(applyPatchFiles({patch}, target).rc, EXAPATCH_INVALID_FILE_FOUND);
  EXPECT_EQ(snapshot(target), before);
}

// Hand-made patches: two files taken from one frame of `content`.
class SharedFrameTest : public ::testing::Test {
 protected:
  // `content` compressed as one frame, against `prefix` when given.
  std::string frameOf(const std::string& content, const std::string& prefix = "") {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!prefix.empty()) {
      EXPECT_EQ(ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size())), 0u);
    }
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size()));
    ZSTD_freeCCtx(cctx);
    return frame;
  }
  SEntry part(const std::string& path, const std::string& bytes, uint64_t at,
              const std::string& frame) {
    SEntry e = addedFile(path, bytes, EMethod::Shared, frame.size());
    e.frameOffset = at;
    return e;
  }
  int apply(const std::vector<SEntry>& entries, const std::string& data, unsigned threads = 0) {
    const std::string target = tmp / "target";
    EXPECT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
    makeDir(target);
    const std::string patch = writeHandMadePatch(tmp / "p.zp", entries, data, kFormatVersionShared);
    CPatchStream stream;
    EXPECT_EQ(stream.open({patch}), EXAPATCH_SUCCESS);
    SApplyOptions opt;
    opt.threads = threads;
    const int rc = applyPatch(stream, target, opt);
    if (rc != EXAPATCH_SUCCESS) {
      EXPECT_TRUE(snapshot(target).empty()) << "the tree changed";
    }
    return rc;
  }

  CTempDir tmp;
  const std::string a = randomBytes(5000, 1);
  const std::string b = randomBytes(7000, 2);
  const std::string frame = frameOf(a + b);
};

TEST_F(SharedFrameTest, HonestPartsApplyAndHostileOnesAreRefused) {
  const std::string huge = frameOf(std::string(kMaxSharedFrame + 1, 'z'));
  struct SCase {
    const char* name;
    std::vector<SEntry> entries;
    std::string data;
    int rc;
  } cases[] = {
      {"both parts", {part("a", a, 0, frame), part("b", b, a.size(), frame)}, frame, 0},
      {"a part past the frame's end",
       {part("a", a, 0, frame), part("b", b, a.size() + 1, frame)},
       frame,
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a part that is not what the list says",
       {part("a", a, 0, frame), part("b", b, a.size() - 1, frame)},
       frame,
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"a frame larger than any shared one",
       {part("a", std::string(10, 'z'), 0, huge)},
       huge,
       EXAPATCH_CORRUPT_PATCH_FILE},
      {"sharers that disagree on the frame's size",
       [&] {
         std::vector<SEntry> v = {part("a", a, 0, frame), part("b", b, a.size(), frame)};
         v[1].dataSize -= 1;
         return v;
       }(),
       frame,
       EXAPATCH_INVALID_PATCH_FILE},
      {"sharers that disagree on the bases",
       [&] {
         std::vector<SEntry> v = {part("a", a, 0, frame), part("b", b, a.size(), frame)};
         v[1].bases = {{"a", a.size(), contentDigest(a), EBaseSource::New}};
         return v;
       }(),
       frame,
       EXAPATCH_INVALID_PATCH_FILE},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.entries, c.data), c.rc);
  }
}

TEST_F(SharedFrameTest, AFrameReadsFilesOfAnEarlierFrameFromItsContent) {
  // the second frame is compressed against "a", a file of the first one
  const std::string c = b.substr(100, 3000) + a.substr(0, 4000);
  const std::string d = randomBytes(2000, 3) + a.substr(1000, 2000);
  const std::string second = frameOf(c + d, a);
  auto laterParts = [&](uint64_t offset) {
    std::vector<SEntry> v = {part("c", c, 0, second), part("d", d, c.size(), second)};
    for (SEntry& e : v) {
      e.dataOffset = offset;
      e.bases = {{"a", a.size(), contentDigest(a), EBaseSource::New}};
    }
    return v;
  };
  std::vector<SEntry> entries = {part("a", a, 0, frame), part("b", b, a.size(), frame)};
  for (const SEntry& e : laterParts(frame.size())) entries.push_back(e);
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_EQ(apply(entries, frame + second, threads), EXAPATCH_SUCCESS);
    EXPECT_EQ(readFile(tmp / "target/c"), c);
    EXPECT_EQ(readFile(tmp / "target/d"), d);
  }
  // a damaged first frame fails the second one too, and nothing is written
  std::string damaged = frame;
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_NE(apply(entries, damaged + second, 8), EXAPATCH_SUCCESS);
}

}  // namespace
