// The patch reader against hand-made hostile patches.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <fstream>

#include "ExpApplyTestTree.h"
#include "PatchFormat.h"
#include "PatchStream.h"

using namespace ExpApply;
using namespace ExpApplyTest;

namespace {

// Writes a patch holding `entries` and the data `data`.
std::string writePatch(const CTempDir& tmp, const std::vector<SEntry>& entries,
                       const std::string& data = "") {
  std::vector<uint8_t> raw = encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  SHeader h;
  h.dataOffset = kHeaderSize;
  h.dataSize = data.size();
  h.manifestOffset = kHeaderSize + data.size();
  h.manifestSize = packed.size();
  h.manifestRawSize = raw.size();
  h.manifestHash = sha256(packed.data(), packed.size());
  uint8_t head[kHeaderSize];
  encodeHeader(h, head);
  std::string bytes(reinterpret_cast<char*>(head), kHeaderSize);
  bytes += data + packed;
  std::string path = tmp / "hostile.zibpatch";
  writeFile(path, bytes);
  return path;
}

SEntry addFile(const std::string& path, const std::string& content, std::string* data) {
  SEntry e;
  e.path = path;
  e.newKind = EKind::File;
  e.newSize = content.size();
  e.newHash = fileDigest(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  e.mode = 0644;
  e.method = EMethod::Full;
  std::string blob(ZSTD_compressBound(content.size()), '\0');
  blob.resize(ZSTD_compress(blob.data(), blob.size(), content.data(), content.size(), 3));
  e.dataOffset = data->size();
  e.dataSize = blob.size();
  *data += blob;
  return e;
}

SEntry addLink(const std::string& path, const std::string& target) {
  SEntry e;
  e.path = path;
  e.newKind = EKind::Symlink;
  e.newLink = target;
  return e;
}

class PatchFormatTest : public ::testing::Test {
 protected:
  int32_t applyEntries(const std::vector<SEntry>& entries, const std::string& data) {
    makeDir(tmp / "target");
    return applyPatchFiles({writePatch(tmp, entries, data)}, tmp / "target").rc;
  }
  CTempDir tmp;
};

TEST_F(PatchFormatTest, UnsafePathsAreRefused) {
  for (const char* path :
       {"../escape.txt", "/etc/escape.txt", "a/../../escape.txt", "a//b", "./a", "a/.", ""}) {
    SCOPED_TRACE(path);
    std::string data;
    std::vector<SEntry> entries = {addFile(path, "evil", &data)};
    EXPECT_EQ(applyEntries(entries, data), EXAPATCH_INVALID_PATCH_FILE);
    EXPECT_FALSE(std::ifstream(tmp / "escape.txt").good());
  }
}

TEST_F(PatchFormatTest, PathsThroughLinksAndLinksOutsideAreRefused) {
  std::string data;
  struct SCase {
    const char* name;
    std::vector<SEntry> entries;
  } cases[] = {
      {"file below a new link", {addLink("lnk", "."), addFile("lnk/f", "x", &data)}},
      {"absolute link", {addLink("lnk", "/etc")}},
      {"link climbing out", {addLink("sub/lnk", "../../outside")}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyEntries(c.entries, data), EXAPATCH_INVALID_PATCH_FILE);
    EXPECT_TRUE(snapshot(tmp / "target").empty());
  }
}

TEST_F(PatchFormatTest, EntriesOutOfOrderOrDuplicatedAreRefused) {
  std::string data;
  SEntry b = addFile("b", "1", &data), a = addFile("a", "2", &data);
  EXPECT_EQ(applyEntries({b, a}, data), EXAPATCH_INVALID_PATCH_FILE);
  EXPECT_EQ(applyEntries({a, a}, data), EXAPATCH_INVALID_PATCH_FILE);
}

TEST_F(PatchFormatTest, BlobOutsideDataOrLyingSizeIsRefused) {
  std::string data;
  SEntry e = addFile("f", std::string(10000, 'z'), &data);
  SEntry past = e;
  past.dataOffset = 1;  // reaches past the end of the data
  EXPECT_EQ(applyEntries({past}, data), EXAPATCH_INVALID_PATCH_FILE);
  SEntry bigger = e;
  bigger.newSize = 1 << 30;  // the frame says 10000 bytes
  EXPECT_EQ(applyEntries({bigger}, data), EXAPATCH_CORRUPT_PATCH_FILE);
  SEntry wrongHash = e;
  wrongHash.newHash[0] ^= 1;
  EXPECT_EQ(applyEntries({wrongHash}, data), EXAPATCH_CORRUPT_PATCH_FILE);
  EXPECT_TRUE(snapshot(tmp / "target").empty());
  EXPECT_EQ(applyEntries({e}, data), EXAPATCH_SUCCESS);
  EXPECT_EQ(readFile(tmp / "target/f"), std::string(10000, 'z'));
}

TEST(PatchFormatParse, GarbageManifestsNeverParse) {
  SHeader h;
  h.dataSize = 0;
  std::vector<SEntry> out;
  std::vector<uint8_t> raw = encodeManifest({addLink("a", "b")});
  ASSERT_EQ(decodeManifest(raw.data(), raw.size(), h, &out), EXAPATCH_SUCCESS);
  // every truncation of a valid manifest is refused, none is read past its end
  for (size_t n = 0; n < raw.size(); ++n)
    EXPECT_NE(decodeManifest(raw.data(), n, h, &out), EXAPATCH_SUCCESS) << n;
  const uint8_t hugeCount[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(decodeManifest(hugeCount, sizeof hugeCount, h, &out), EXAPATCH_CORRUPT_PATCH_FILE);
}

TEST(PatchFormatParse, LinkTargetsInsideTheTree) {
  EXPECT_TRUE(isLinkTargetInside("a", "b"));
  EXPECT_TRUE(isLinkTargetInside("d/a", "../b"));
  EXPECT_TRUE(isLinkTargetInside("d/e/a", "./../../b"));
  // after a name ".." climbs out of wherever that name leads (it may be a link)
  EXPECT_FALSE(isLinkTargetInside("d/a", "./x/../y"));
  EXPECT_FALSE(isLinkTargetInside("out", "sub/up/../outside"));
  EXPECT_FALSE(isLinkTargetInside("a", "../b"));
  EXPECT_FALSE(isLinkTargetInside("d/a", "../../b"));
  EXPECT_FALSE(isLinkTargetInside("d/a", "x/../../../b"));
  EXPECT_FALSE(isLinkTargetInside("a", "/abs"));
}

}  // namespace
