// The patch reader against hand-made hostile patches.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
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
  // Lays out the patch as header, then the data blobs, then the compressed manifest, so the
  // manifest offset is the header size plus the data length. For example, 10 data bytes put the
  // data at kHeaderSize and the manifest at kHeaderSize + 10. The stored hash covers the
  // compressed manifest bytes, not the raw encoding.
  std::vector<uint8_t> raw = encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  // The buffer is sized by ZSTD_compressBound so the level-3 output fits, then shrunk to the
  // length zstd reports.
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
  // Every call writes to the same file name, so each apply in a test overwrites the previous
  // patch.
  std::string path = tmp / "hostile.zibpatch";
  writeFile(path, bytes);
  return path;
}

// Appends the compressed content to `data` and records the blob's place in it. The offset is the
// length of `data` before the append, so entries built one after another get blobs back to back:
// the first at 0, the next at the first blob's size.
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

// A link entry sets only its path, kind and target, and carries no blob, so it needs no data.
SEntry addLink(const std::string& path, const std::string& target) {
  SEntry e;
  e.path = path;
  e.newKind = EKind::Symlink;
  e.newLink = target;
  return e;
}

class PatchFormatTest : public ::testing::Test {
 protected:
  // The same target folder is reused by every call in a test, so a refused apply must leave it
  // untouched for the next case to start empty.
  int32_t applyEntries(const std::vector<SEntry>& entries, const std::string& data) {
    makeDir(tmp / "target");
    return applyPatchFiles({writePatch(tmp, entries, data)}, tmp / "target").rc;
  }
  CTempDir tmp;
};

// The empty path is refused just like the paths that climb, start at the root or hold empty, "."
// or ".." parts.
TEST_F(PatchFormatTest, UnsafePathsAreRefused) {
  for (const char* path :
       {"../escape.txt", "/etc/escape.txt", "a/../../escape.txt", "a//b", "./a", "a/.", ""}) {
    SCOPED_TRACE(path);
    std::string data;
    std::vector<SEntry> entries = {addFile(path, "evil", &data)};
    EXPECT_EQ(applyEntries(entries, data), EXAPATCH_INVALID_PATCH_FILE);
    // Checks the folder above the target, where a climbing path would land.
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
    // Nothing may be created, not even the link that came before a refused entry.
    EXPECT_TRUE(snapshot(tmp / "target").empty());
  }
}

TEST_F(PatchFormatTest, EntriesOutOfOrderOrDuplicatedAreRefused) {
  std::string data;
  // "b" gets the blob at offset 0 and "a" the next one, so the refusal of {b, a} comes from the
  // path order, not from the order of the blobs.
  SEntry b = addFile("b", "1", &data), a = addFile("a", "2", &data);
  EXPECT_EQ(applyEntries({b, a}, data), EXAPATCH_INVALID_PATCH_FILE);
  EXPECT_EQ(applyEntries({a, a}, data), EXAPATCH_INVALID_PATCH_FILE);
}

TEST_F(PatchFormatTest, BlobOutsideDataOrLyingSizeIsRefused) {
  std::string data;
  SEntry e = addFile("f", std::string(10000, 'z'), &data);
  SEntry past = e;
  // The only blob starts at 0 and fills the whole data, so keeping its size and starting one byte
  // later ends one byte past the data. This is a layout error, refused as invalid before anything
  // is decoded.
  past.dataOffset = 1;  // reaches past the end of the data
  EXPECT_EQ(applyEntries({past}, data), EXAPATCH_INVALID_PATCH_FILE);
  SEntry bigger = e;
  // A size or digest that disagrees with the decoded content is reported as corrupt, not invalid:
  // it can only be found by decompressing.
  bigger.newSize = 1 << 30;  // the frame says 10000 bytes
  EXPECT_EQ(applyEntries({bigger}, data), EXAPATCH_CORRUPT_PATCH_FILE);
  SEntry wrongHash = e;
  wrongHash.newHash[0] ^= 1;
  EXPECT_EQ(applyEntries({wrongHash}, data), EXAPATCH_CORRUPT_PATCH_FILE);
  EXPECT_TRUE(snapshot(tmp / "target").empty());
  // The untouched entry applies, which shows the earlier refusals came from the spoiled fields and
  // not from the tree.
  EXPECT_EQ(applyEntries({e}, data), EXAPATCH_SUCCESS);
  EXPECT_EQ(readFile(tmp / "target/f"), std::string(10000, 'z'));
}

// A link entry has no blob, so a header whose data size is 0 is enough for the valid manifest to
// parse.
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
  // This byte table must be refused as corrupt, not merely fail to parse.
  EXPECT_EQ(decodeManifest(hugeCount, sizeof hugeCount, h, &out), EXAPATCH_CORRUPT_PATCH_FILE);
}

// Three files: "a" whole, "b" from "a" (new) and an old file, "c" from "b".
std::vector<SEntry> entriesWithNewBases() {
  std::string data;
  SEntry a = addFile("a", "first file", &data);
  SEntry b = addFile("b", "second file", &data);
  SEntry c = addFile("c", "third file", &data);
  // Only the manifest of these entries is ever encoded, so the blobs stay as addFile compressed
  // them. Their new content just supplies the sizes and digests that the bases must match.
  b.method = c.method = EMethod::DeltaFromAny;
  b.bases = {
      {"a", a.newSize, a.newHash, EBaseSource::New},
      {"old/x", 7, fileDigest(reinterpret_cast<const uint8_t*>("oldbase"), 7), EBaseSource::Old}};
  c.bases = {{"b", b.newSize, b.newHash, EBaseSource::New}};
  return {a, b, c};
}

// The header's version tells decodeManifest which manifest features it may accept.
SHeader headerFor(uint32_t version) {
  SHeader h;
  h.version = version;
  h.dataSize = 1 << 20;  // every blob offset is inside
  return h;
}

TEST(PatchFormatParse, NewBasesRoundTripAsVersionThree) {
  const std::vector<SEntry> entries = entriesWithNewBases();
  // A base whose source is New is what raises the required version to kFormatVersionNewBases.
  EXPECT_EQ(formatVersionFor(entries), kFormatVersionNewBases);
  std::vector<uint8_t> raw = encodeManifest(entries);
  std::vector<SEntry> out;
  ASSERT_EQ(decodeManifest(raw.data(), raw.size(), headerFor(kFormatVersionNewBases), &out),
            EXAPATCH_SUCCESS);
  ASSERT_EQ(out.size(), entries.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(out[i].path);
    EXPECT_EQ(out[i].method, entries[i].method);
    ASSERT_EQ(out[i].bases.size(), entries[i].bases.size());
    for (size_t k = 0; k < out[i].bases.size(); ++k) {
      EXPECT_EQ(out[i].bases[k].path, entries[i].bases[k].path);
      EXPECT_EQ(out[i].bases[k].size, entries[i].bases[k].size);
      EXPECT_EQ(out[i].bases[k].hash, entries[i].bases[k].hash);
      EXPECT_EQ(out[i].bases[k].source, entries[i].bases[k].source);
    }
  }
  // readers of the older versions refuse it as not acceptable
  for (uint32_t version : {kFormatVersion, kFormatVersionBases}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(decodeManifest(raw.data(), raw.size(), headerFor(version), &out),
              EXAPATCH_INVALID_PATCH_FILE);
  }
}

TEST(PatchFormatParse, OlderMethodsKeepTheirVersionAndBytes) {
  std::string data;
  SEntry full = addFile("f", "content", &data);
  // A Full entry alone keeps the oldest version, and adding a DeltaFrom entry with a base asks
  // only for kFormatVersionBases.
  EXPECT_EQ(formatVersionFor({full}), kFormatVersion);
  SEntry from = full;
  from.method = EMethod::DeltaFrom;
  from.bases = {{"old/x", 7, Digest{}}};
  EXPECT_EQ(formatVersionFor({full, from}), kFormatVersionBases);
  // version 2's layout exactly: no source byte before a base of DeltaFrom
  const size_t entryBytes = 2 + 1 + 1 + 1 + 8 + 32 + 2 + 1 + 8 + 8;  // path "f", kinds, file
  const size_t baseBytes = 1 + 2 + 5 + 8 + 32;                       // count, "old/x"
  // The 4 leading bytes come before the entries in both sizes.
  EXPECT_EQ(encodeManifest({from}).size(), 4 + entryBytes + baseBytes);
  EXPECT_EQ(encodeManifest({full}).size(), 4 + entryBytes);
}

TEST(PatchFormatParse, NewBasesMustBeFilesWrittenEarlier) {
  const std::vector<SEntry> good = entriesWithNewBases();
  struct SCase {
    const char* name;
    // Each case is a captureless lambda, which converts to this plain function pointer.
    void (*spoil)(std::vector<SEntry>* entries);
  } cases[] = {
      {"unknown path", [](std::vector<SEntry>* v) { (*v)[2].bases[0].path = "zz"; }},
      {"a later entry",
       [](std::vector<SEntry>* v) {
         (*v)[1].bases[0] = {"c", (*v)[2].newSize, (*v)[2].newHash, EBaseSource::New};
       }},
      {"itself",
       [](std::vector<SEntry>* v) {
         (*v)[2].bases[0] = {"c", (*v)[2].newSize, (*v)[2].newHash, EBaseSource::New};
       }},
      {"a cycle",
       [](std::vector<SEntry>* v) {
         (*v)[0].method = EMethod::DeltaFromAny;
         (*v)[0].bases = {{"c", (*v)[2].newSize, (*v)[2].newHash, EBaseSource::New}};
       }},
      {"another size", [](std::vector<SEntry>* v) { (*v)[2].bases[0].size += 1; }},
      {"another digest", [](std::vector<SEntry>* v) { (*v)[2].bases[0].hash[0] ^= 1; }},
      {"an entry that only changes its mode",
       [](std::vector<SEntry>* v) {
         // Turned into an unchanged file with the same old and new content and no blob, "a" is no
         // longer written by the patch, so "b" may not take it as a New base.
         SEntry& a = (*v)[0];
         a.oldKind = EKind::File;
         a.oldSize = a.newSize;
         a.oldHash = a.newHash;
         a.method = EMethod::Same;
         a.dataSize = a.dataOffset = 0;
       }},
      {"a folder",
       [](std::vector<SEntry>* v) {
         (*v)[0].newKind = EKind::Dir;
         (*v)[0].mode = 0755;
       }},
      {"a path outside", [](std::vector<SEntry>* v) { (*v)[2].bases[0].path = "../b"; }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy of the good entries, so one case's changes never carry into
    // the next.
    std::vector<SEntry> entries = good;
    c.spoil(&entries);
    std::vector<uint8_t> raw = encodeManifest(entries);
    std::vector<SEntry> out;
    EXPECT_EQ(decodeManifest(raw.data(), raw.size(), headerFor(kFormatVersionNewBases), &out),
              EXAPATCH_INVALID_PATCH_FILE);
  }
  // a source this reader does not know
  std::vector<uint8_t> raw = encodeManifest(good);
  // the last base written is c's: source New, then the path "b"
  const std::vector<uint8_t> base = {1, 1, 0, 'b'};
  // find_end returns the last match, which is c's base; setting its first byte to 2 gives a base
  // source the reader must refuse as invalid.
  auto at = std::find_end(raw.begin(), raw.end(), base.begin(), base.end());
  ASSERT_NE(at, raw.end());
  *at = 2;
  std::vector<SEntry> out;
  EXPECT_EQ(decodeManifest(raw.data(), raw.size(), headerFor(kFormatVersionNewBases), &out),
            EXAPATCH_INVALID_PATCH_FILE);
}

TEST(PatchFormatParse, LinkTargetsInsideTheTree) {
  EXPECT_TRUE(isLinkTargetInside("a", "b"));
  // From "d/a" the link sits in "d", and ".." leads back to the tree's root, where "b" lies.
  EXPECT_TRUE(isLinkTargetInside("d/a", "../b"));
  // In "d/e", "." stays put and the two ".." names lead to "d" and then to the root, so the target
  // stays inside.
  EXPECT_TRUE(isLinkTargetInside("d/e/a", "./../../b"));
  // after a name ".." climbs out of wherever that name leads (it may be a link)
  EXPECT_FALSE(isLinkTargetInside("d/a", "./x/../y"));
  EXPECT_FALSE(isLinkTargetInside("out", "sub/up/../outside"));
  // A link at the root has nowhere to climb, so any leading ".." leaves the tree.
  EXPECT_FALSE(isLinkTargetInside("a", "../b"));
  EXPECT_FALSE(isLinkTargetInside("d/a", "../../b"));
  // Besides ".." after a name, the target climbs one level higher than "d/a" allows.
  EXPECT_FALSE(isLinkTargetInside("d/a", "x/../../../b"));
  EXPECT_FALSE(isLinkTargetInside("a", "/abs"));
}

}  // namespace
