// Large files sent as copies of their old version: what the copy finder finds
// after each kind of edit, the frames made of its copies, and patches with such
// files applied by the real applier.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "CopyFinder.h"
#include "CopyFrame.h"
#include "ExpApplyTestTree.h"
#include "PatchBuilder.h"

using namespace ExpApplyTest;
using ZibPatch::SCopy;

namespace {

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An asset pack: random runs between near copies of one recurring 64 KiB
// chunk (seeds from `seed` to about `seed` + size / 40 KiB, and `seed` + 1000:
// new bytes of the tests take seeds from 5000 on, found nowhere in a pack).
// Each copy of the chunk has one byte of its own changed; `chunks` gets where
// the copies start.
std::string assetPack(size_t size, uint32_t seed, std::vector<size_t>* chunks = nullptr) {
  const std::string chunk = randomBytes(64 << 10, seed + 1000);
  std::string out;
  for (uint32_t k = 0; out.size() < size; ++k) {
    out += randomBytes(20000 + (k * 7919) % 30000, seed + k);
    if (chunks) chunks->push_back(out.size());
    std::string copy = chunk;
    copy[(k * 4099) % copy.size()] ^= 0x77;
    out += copy;
  }
  out.resize(size);
  return out;
}

uint64_t literalBytes(const std::vector<SCopy>& copies, size_t size) {
  return size - ZibPatch::copiedBytes(copies);
}

// Every copy is what it says, in order, apart and long enough.
void expectTrueCopies(const std::vector<SCopy>& copies, const std::string& base,
                      const std::string& data) {
  uint64_t end = 0;
  for (const SCopy& c : copies) {
    ASSERT_GE(c.at, end);
    ASSERT_GE(c.length, ZibPatch::kMinCopy);
    ASSERT_LE(c.at + c.length, data.size());
    ASSERT_LE(c.from + c.length, base.size());
    ASSERT_EQ(std::memcmp(data.data() + c.at, base.data() + c.from, c.length), 0)
        << "copy at " << c.at << " from " << c.from;
    end = c.at + c.length;
  }
}

std::vector<SCopy> copiesOf(const std::string& base, const std::string& data, unsigned threads,
                        uint64_t literalLimit = UINT64_MAX) {
  return ZibPatch::findCopies(bytesOf(base), base.size(), bytesOf(data), data.size(),
                              literalLimit, threads);
}

TEST(CopyFinderTest, EachKindOfEditLeavesOnlyItsOwnBytesOutside) {
  const std::string base = assetPack(6 << 20, 1);
  const std::string fresh = randomBytes(3000, 5001);
  struct SCase {
    const char* name;
    std::string data;
    uint64_t newBytes;  // bytes of the new version found in no copy, at most
  } cases[] = {
      {"unchanged", base, 0},
      {"overwrite", base.substr(0, 1000000) + fresh + base.substr(1003000), 3000},
      {"insertion", base.substr(0, 2000000) + fresh + base.substr(2000000), 3000},
      {"deletion", base.substr(0, 3000000) + base.substr(3003000), 0},
      {"halves swapped", base.substr(3 << 20) + base.substr(0, 3 << 20), 0},
      {"several edits",
       base.substr(0, 500000) + fresh + base.substr(500000, 2000000) + base.substr(2600000, 2000000) +
           fresh.substr(0, 100) + base.substr(4600000),
       3100},
  };
  for (const SCase& c : cases) {
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      std::vector<SCopy> copies = copiesOf(base, c.data, threads);
      expectTrueCopies(copies, base, c.data);
      EXPECT_LE(literalBytes(copies, c.data.size()), c.newBytes);
    }
  }
}

TEST(CopyFinderTest, AfterAnInsertionTheCopyAtItsOwnPlaceIsTakenNotALookalike) {
  std::vector<size_t> chunks;
  const std::string base = assetPack(4 << 20, 2, &chunks);
  ASSERT_GT(chunks.size(), 40u);
  // inside one of the recurring chunks, which has many near copies elsewhere
  const size_t insertAt = chunks[30] + 1000;
  const std::string inserted = randomBytes(700, 5002);
  const std::string data = base.substr(0, insertAt) + inserted + base.substr(insertAt);
  std::vector<SCopy> copies = copiesOf(base, data, 1);
  expectTrueCopies(copies, base, data);
  EXPECT_LE(literalBytes(copies, data.size()), inserted.size());
  // one copy before the insertion, one after it to the end
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].at - copies[1].from, inserted.size());
  EXPECT_EQ(copies[1].at + copies[1].length, data.size());
}

TEST(CopyFinderTest, UnrelatedOrTinyInputsGiveNoCopies) {
  const std::string base = randomBytes(2 << 20, 3);
  const std::string other = randomBytes(2 << 20, 4);
  EXPECT_TRUE(copiesOf(base, other, 4, other.size() / 32).empty());
  std::vector<SCopy> unlimited = copiesOf(base, other, 4);
  expectTrueCopies(unlimited, base, other);
  EXPECT_TRUE(copiesOf(base.substr(0, 31), base, 1).empty());
  EXPECT_TRUE(copiesOf(base, base.substr(0, 31), 1).empty());
  EXPECT_TRUE(copiesOf(base, "", 1).empty());
}

// Decodes `frame` against `prefix` the way the applier does.
std::string decode(const std::string& frame, const std::string& prefix, size_t size) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  EXPECT_EQ(ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, prefix.data(), prefix.size())), 0u);
  EXPECT_EQ(ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31)), 0u);
  std::string out(size, '\0');
  size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(dctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST(CopyFrameTest, CopiesBecomeAFrameThatDecodesAgainstTheBase) {
  const std::string base = assetPack(3 << 20, 6);
  const std::string data = base.substr(0, 1234567) + randomBytes(2048, 5003) + base.substr(1300000) +
                           randomBytes(100, 5004);
  std::vector<SCopy> copies = copiesOf(base, data, 2);
  std::string frame;
  ASSERT_TRUE(ZibPatch::compressCopies(bytesOf(data), data.size(), bytesOf(base), base.size(),
                                       copies, 19, &frame));
  EXPECT_LT(frame.size(), 2048u + 100u + 2000u);
  EXPECT_EQ(decode(frame, base, data.size()), data);
}

TEST(CopyFrameTest, CopiesThatDoNotFitAreRefused) {
  const std::string base = randomBytes(1 << 20, 9);
  const std::string data = base;
  struct SCase {
    const char* name;
    std::vector<SCopy> copies;
  } cases[] = {
      {"past the base's end", {{0, base.size() - 100, 200}}},
      {"past the file's end", {{data.size() - 100, 0, 200}}},
      {"overlapping", {{0, 0, 1000}, {500, 500, 1000}}},
      {"out of order", {{5000, 5000, 100}, {0, 0, 100}}},
      {"wrong bytes", {{0, 1, data.size() - 1}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame;
    EXPECT_FALSE(ZibPatch::compressCopies(bytesOf(data), data.size(), bytesOf(base), base.size(),
                                          c.copies, 3, &frame));
  }
}

// Builder and applier together, with a file above the size from which ways
// are no longer tried one by one.
class PatchCopiesTest : public ::testing::Test {
 protected:
  ZibPatch::SBuildSummary build(const std::string& oldBytes, const std::string& newBytes) {
    writeFile(tmp / "old/pack.dat", oldBytes);
    writeFile(tmp / "new/pack.dat", newBytes);
    writeFile(tmp / "old/small.txt", "one\n");
    writeFile(tmp / "new/small.txt", "two\n");
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    ZibPatch::SBuildSummary sum;
    std::string error;
    EXPECT_TRUE(ZibPatch::buildPatch(tmp / "old", tmp / "new", patch, opt, &sum, &error)) << error;
    return sum;
  }
  void expectApplies() {
    copyTree(tmp / "old", tmp / "target");
    EXPECT_EQ(applyPatchFiles({patch}, tmp / "target").rc, EXAPATCH_SUCCESS);
    EXPECT_EQ(snapshot(tmp / "target"), snapshot(tmp / "new"));
  }

  CTempDir tmp;
  const std::string patch = tmp / "p.zp";
};

TEST_F(PatchCopiesTest, ALargeNearCopyIsSentAsCopiesAndApplies) {
  const std::string oldBytes = assetPack(20 << 20, 10);
  std::string newBytes = oldBytes.substr(0, 7 << 20) + randomBytes(1500, 5005) +
                         oldBytes.substr((7 << 20) + 300);
  newBytes.replace(15 << 20, 800, randomBytes(800, 5006));
  ZibPatch::SBuildSummary sum = build(oldBytes, newBytes);
  EXPECT_EQ(sum.fromCopies, 1u);
  EXPECT_LT(sum.patchSize, 40000u);
  expectApplies();
}

TEST_F(PatchCopiesTest, ALargeFileFarFromItsBaseTakesTheCompressor) {
  const std::string oldBytes = assetPack(20 << 20, 13);
  // half of it new: no near copy
  const std::string newBytes = oldBytes.substr(0, 10 << 20) + randomBytes(10 << 20, 5007);
  ZibPatch::SBuildSummary sum = build(oldBytes, newBytes);
  EXPECT_EQ(sum.fromCopies, 0u);
  expectApplies();
}

}  // namespace
