// The compact form of a kept index: read back exactly, refused whenever it is
// damaged, cut short, made from another JSON file or names a path outside the
// install folder; and the kept index's loading, which falls back to the JSON
// then and gives the same answer either way.
#include "CompactIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileIndex.h"
#include "TestDirs.h"
#include "util/Util_File.h"

namespace {

using Launcher::FileIndex;
using Launcher::IndexedFile;
using Launcher::IndexFileIdentity;

const std::string kHex(64, 'b');

// An index of the game with every kind of entry, as parseFileIndex accepts it.
FileIndex gameIndex(const std::string& version = "1.2") {
  FileIndex index;
  index.component = "app_game";
  index.version = version;
  index.packageFile = "game-" + version + ".zip";
  index.packageSize = 50000;
  IndexedFile folder;
  folder.path = "Korrin.app/Contents/";
  folder.kind = IndexedFile::Kind::Directory;
  folder.mode = 0755;
  IndexedFile file;
  file.path = "Korrin.app/Contents/MacOS/x";
  file.mode = 0755;
  file.size = 1234;
  file.sha256 = kHex;
  file.compressedSize = 600;
  file.method = 8;
  IndexedFile dotted = file;
  dotted.path = "./Korrin.app/./data.bin";
  dotted.localHeaderOffset = 700;
  IndexedFile link;
  link.path = "Korrin.app/Contents/l";
  link.kind = IndexedFile::Kind::Link;
  link.linkTarget = "MacOS/x";
  link.localHeaderOffset = 1400;
  link.compressedSize = 7;
  index.files = {folder, file, dotted, link};
  return index;
}

IndexFileIdentity someIdentity() {
  IndexFileIdentity identity;
  identity.size = 4321;
  identity.modifiedSeconds = 1700000000;
  identity.modifiedNanoseconds = 123456789;
  identity.inode = 77;
  identity.device = 2049;
  return identity;
}

// Whether the full decoder accepts `bytes`; the in-place reader must agree.
bool accepted(const std::string& bytes, const IndexFileIdentity& source) {
  FileIndex out;
  Launcher::CompactIndexView view;
  const bool decoded = Launcher::decodeCompactIndex(bytes, source, out);
  EXPECT_EQ(Launcher::viewCompactIndex(bytes, source, view), decoded);
  return decoded;
}

TEST(CompactIndexTest, RefusesEveryDamagedOrForeignForm) {
  const std::string good = Launcher::encodeCompactIndex(gameIndex(), someIdentity());
  FileIndex out;
  ASSERT_TRUE(Launcher::decodeCompactIndex(good, someIdentity(), out));
  // cut short anywhere, or with bytes after its end
  for (size_t size = 0; size < good.size(); ++size)
    EXPECT_FALSE(accepted(good.substr(0, size), someIdentity())) << size;
  EXPECT_FALSE(accepted(good + '\0', someIdentity()));
  // any byte changed: the magic, the identity, an entry, the CRC itself
  for (size_t at = 0; at < good.size(); ++at) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    EXPECT_FALSE(accepted(flipped, someIdentity())) << at;
  }
  // made from another JSON file: each part of the identity counts
  std::vector<IndexFileIdentity> others(5, someIdentity());
  others[0].size += 1;
  others[1].modifiedSeconds += 1;
  others[2].modifiedNanoseconds += 1;
  others[3].inode += 1;
  others[4].device += 1;
  for (const IndexFileIdentity& other : others) EXPECT_FALSE(accepted(good, other));
}

TEST(CompactIndexTest, RefusesAnEntryOutsideTheInstallFolderEvenWithAGoodCrc) {
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {{"climbing", "../outside"},
                                   {"climbing inside", "Korrin.app/../../outside"},
                                   {"absolute", "/etc/passwd"},
                                   {"empty", ""},
                                   {"NUL inside", std::string("a\0b", 3)}};
  for (const Case& c : cases) {
    FileIndex hostile = gameIndex();
    hostile.files[1].path = c.path;
    EXPECT_FALSE(accepted(Launcher::encodeCompactIndex(hostile, someIdentity()), someIdentity()))
        << c.name;
  }
  FileIndex shortHash = gameIndex();
  shortHash.files[1].sha256 = std::string(63, 'b');
  EXPECT_FALSE(accepted(Launcher::encodeCompactIndex(shortHash, someIdentity()), someIdentity()));
}

TEST(CompactIndexTest, ReadsBackEveryFieldOfEveryKind) {
  const FileIndex index = gameIndex();
  FileIndex out;
  ASSERT_TRUE(Launcher::decodeCompactIndex(Launcher::encodeCompactIndex(index, someIdentity()),
                                           someIdentity(), out));
  EXPECT_EQ(Launcher::serializeFileIndex(out), Launcher::serializeFileIndex(index));
  FileIndex empty = index;
  empty.files.clear();
  ASSERT_TRUE(Launcher::decodeCompactIndex(Launcher::encodeCompactIndex(empty, someIdentity()),
                                           someIdentity(), out));
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.version, "1.2");
}

TEST(CompactIndexTest, ReadInPlaceGivesTheVersionAndEveryEntrysKindSizeAndName) {
  const FileIndex index = gameIndex("1.7");
  const std::string bytes = Launcher::encodeCompactIndex(index, someIdentity());
  Launcher::CompactIndexView view;
  ASSERT_TRUE(Launcher::viewCompactIndex(bytes, someIdentity(), view));
  EXPECT_EQ(view.version, "1.7");
  ASSERT_EQ(view.files.size(), index.files.size());
  for (size_t i = 0; i < index.files.size(); ++i) {
    EXPECT_EQ(view.files[i].path, index.files[i].path);
    EXPECT_EQ(view.files[i].kind, index.files[i].kind);
    EXPECT_EQ(view.files[i].size, index.files[i].size);
    // a view into the bytes, not a copy
    EXPECT_GE(view.files[i].path.data(), bytes.data());
    EXPECT_LT(view.files[i].path.data(), bytes.data() + bytes.size());
  }
}

class KeptCompactIndexTest : public ::testing::Test {
 protected:
  std::string json() const { return Launcher::keptIndexPath(_record); }
  std::string compact() const { return Launcher::compactIndexPath(_record); }
  FileIndex load(Launcher::RESULT_CODE expected = Launcher::SUCCESS) {
    FileIndex index;
    EXPECT_EQ(Launcher::loadKeptIndex(_record, index), expected);
    return index;
  }
  // A compact form that says `version`, made from the JSON file as it is now.
  void forgeCompact(const std::string& version) {
    IndexFileIdentity identity;
    ASSERT_EQ(Launcher::identityOf(json(), identity), 0);
    ZibTest::writeText(compact(), Launcher::encodeCompactIndex(gameIndex(version), identity));
  }

  ZibTest::ScopedTempDir _dir;
  std::string _record = _dir.sub("versions/app_game.json");
};

TEST_F(KeptCompactIndexTest, AStaleOrDamagedCompactFormIsPassedOverForTheJson) {
  ASSERT_EQ(Launcher::saveKeptIndex(_record, gameIndex("1.2")), Launcher::SUCCESS);
  // the JSON rewritten behind the launcher's back: its identity changed
  ZibTest::writeText(json(), Launcher::serializeFileIndex(gameIndex("1.3")));
  EXPECT_EQ(load().version, "1.3");
  ZibTest::writeText(compact(), "ZIBKIDX1 and then nothing that fits");
  EXPECT_EQ(load().version, "1.3");
  // a refused JSON index stays refused beside the compact form of an earlier one
  ASSERT_EQ(Launcher::saveKeptIndex(_record, gameIndex("1.4")), Launcher::SUCCESS);
  ZibTest::writeText(json(), "{\"format\": 9}");
  load(Launcher::INVALID_FORMAT);
  // no JSON: no index, whatever lies beside it
  ASSERT_EQ(_Util::unlinkFile(json()), 0);
  load(Launcher::FAIL_TO_LOAD);
}

TEST_F(KeptCompactIndexTest, SavedWithTheJsonReadInsteadOfItAndRemovedWithIt) {
  const std::string text = Launcher::serializeFileIndex(gameIndex("1.2"));
  ASSERT_EQ(Launcher::saveKeptIndex(_record, text), Launcher::SUCCESS);
  EXPECT_TRUE(_Util::existsEntry(compact()));
  EXPECT_EQ(ZibTest::readText(json()), text);
  EXPECT_EQ(Launcher::serializeFileIndex(load()), text);
  // the compact form of this very JSON file is what a load reads
  forgeCompact("1.5");
  EXPECT_EQ(load().version, "1.5");
  // saving again replaces both; a refused text keeps no compact form
  ASSERT_EQ(Launcher::saveKeptIndex(_record, gameIndex("1.6")), Launcher::SUCCESS);
  EXPECT_EQ(load().version, "1.6");
  ASSERT_EQ(Launcher::saveKeptIndex(_record, std::string("{\"format\": 9}")), Launcher::SUCCESS);
  EXPECT_FALSE(_Util::existsEntry(compact()));
  load(Launcher::INVALID_FORMAT);
  ASSERT_EQ(Launcher::saveKeptIndex(_record, text), Launcher::SUCCESS);
  EXPECT_TRUE(Launcher::removeKeptIndex(_record));
  EXPECT_FALSE(_Util::existsEntry(compact()));
  EXPECT_FALSE(_Util::existsEntry(json()));
}

}  // namespace
