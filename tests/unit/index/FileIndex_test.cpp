// The file index: its format, the rules that refuse a hostile index as a
// whole, and the kept index beside a version record.
#include "FileIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FaultyFileSystem.h"
#include "TestDirs.h"

namespace {

using Launcher::FileIndex;
using Launcher::IndexedFile;

// A 64-character lower-case hex string, the length of a SHA-256 digest written in hex. Every file
// entry here uses it as its hash, and the hostile cases edit it to be non-hex, upper-case or too
// short.
const std::string kHex(64, 'a');

// A small valid index of the game: a folder, a deflated and a stored file, a link.
FileIndex sampleIndex() {
  FileIndex index;
  index.component = "app_game";
  index.version = "1.2";
  index.packageFile = "game-1.2.zip";
  index.packageSize = 10000;
  // A folder entry sets only its path, kind and mode. It has no size, hash, offset or method.
  IndexedFile folder;
  folder.path = "Korrin.app/Contents/";
  folder.kind = IndexedFile::Kind::Directory;
  folder.mode = 0755;
  IndexedFile run;
  run.path = "Korrin.app/Contents/MacOS/x";
  run.mode = 0755;
  run.size = 1234;
  run.sha256 = kHex;
  // "run" is deflated (method 8): 1234 bytes in 600 compressed bytes at offset 0. The stored copy
  // starts at 700 and the link at 900, so the entries follow one another inside the 10000-byte
  // package.
  run.localHeaderOffset = 0;
  run.compressedSize = 600;
  run.method = 8;
  // The stored entry is copied from "run" so that it inherits the hash. A stored entry (method 0)
  // keeps compressed equal to size, here 100 and 100, and the "stored size mismatch" case breaks
  // exactly that.
  IndexedFile stored = run;
  stored.path = "Korrin.app/Contents/data.bin";
  stored.mode = 0644;
  stored.size = 100;
  stored.compressedSize = 100;
  stored.method = 0;
  stored.localHeaderOffset = 700;
  // A link has no hash or size. Its target "MacOS/x" is resolved from the link's own folder,
  // Korrin.app/Contents/, so it lands on the "run" file.
  IndexedFile link;
  link.path = "Korrin.app/Contents/l";
  link.kind = IndexedFile::Kind::Link;
  link.linkTarget = "MacOS/x";
  link.localHeaderOffset = 900;
  link.compressedSize = 7;
  index.files = {folder, run, stored, link};
  return index;
}

// The edits below search this exact text. They therefore rely on how the serializer writes it:
// "format":1 with no space, "files": [ with one space, and the list closing as "\n]}".
std::string sampleText() { return Launcher::serializeFileIndex(sampleIndex()); }

// The sample's text with the first `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = sampleText();
  // If `from` is not found, the EXPECT_NE fails the current test and the text is returned
  // unedited, so that case shows up as a failure rather than passing silently.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The sample with one more entry line (a JSON object) at the end of "files".
std::string withEntry(const std::string& entry) { return edited("\n]}", ",\n " + entry + "\n]}"); }

// A stored regular file one byte long, with mode 420 (0644), at offset 2000. 2000 + 1 stays inside
// the 10000-byte package and past the sample's last entry, which ends at 907. Only the path
// varies, so a case built from it is refused for its path alone.
std::string fileEntry(const std::string& path) {
  return "{\"path\":\"" + path + "\",\"type\":\"file\",\"mode\":420,\"size\":1,\"sha256\":\"" +
         kHex + "\",\"offset\":2000,\"compressed\":1,\"method\":0}";
}

// `name` is printed with each failing expectation, so a failure tells which case it was.
struct HostileCase {
  const char* name;
  std::string text;
};

// Each case changes one thing in an otherwise valid index. The test expects only some code other
// than SUCCESS, not a particular error.
TEST(FileIndexTest, RefusesEveryHostileIndexAsAWhole) {
  // Worked examples: "data beyond package" puts the stored entry at offset 9900, and 9900 + 100
  // compressed bytes is exactly 10000. A refusal is still expected, so the check counts more than
  // offset plus compressed size. The overflow cases use 2^64-1, where a sum would wrap. In "mode
  // beyond permissions", 493 is 0755 and 65535 sets bits above the permission bits.
  const std::vector<HostileCase> cases = {
      {"no JSON", "{\"format\": 1,"},
      {"not an object", "[1]"},
      {"wrong format", edited("\"format\":1", "\"format\":2")},
      {"format as text", edited("\"format\":1", "\"format\":\"1\"")},
      {"no format", edited("\"format\":1,", "")},
      {"unknown component", edited("\"app_game\"", "\"app_other\"")},
      {"no version", edited("\"version\":\"1.2\",", "")},
      {"no package size", edited(",\"size\":10000}", "}")},
      {"files not a list", edited("\"files\": [", "\"files\": {\"a\":[") + "}"},
      {"climbing path", withEntry(fileEntry("../outside"))},
      {"climbing inside path", withEntry(fileEntry("Korrin.app/../../outside"))},
      {"absolute path", withEntry(fileEntry("/etc/passwd"))},
      {"backslash path", withEntry(fileEntry("a\\\\b"))},
      {"empty component", withEntry(fileEntry("a//b"))},
      {"empty path", withEntry(fileEntry(""))},
      {"kept entry", withEntry(fileEntry("KD.Storage"))},
      {"beneath a kept entry", withEntry(fileEntry("KD.Storage/save1"))},
      {"beneath another kept entry", withEntry(fileEntry("windows/x.ini"))},
      {"duplicate", withEntry(fileEntry("Korrin.app/Contents/data.bin"))},
      {"duplicate after dot", withEntry(fileEntry("Korrin.app/./Contents/data.bin"))},
      {"file typed as folder name", withEntry(fileEntry("Korrin.app/y/"))},
      {"offset beyond package", edited("\"offset\":700", "\"offset\":10001")},
      {"data beyond package", edited("\"offset\":700", "\"offset\":9900")},
      {"offset overflow", edited("\"offset\":700", "\"offset\":18446744073709551615")},
      {"compressed overflow", edited("\"compressed\":600", "\"compressed\":18446744073709551615")},
      {"negative size", edited("\"size\":1234", "\"size\":-1")},
      {"stored size mismatch", edited("\"compressed\":100", "\"compressed\":99")},
      {"bad hex", edited(kHex, std::string(63, 'a') + "g")},
      {"upper-case hex", edited(kHex, std::string(64, 'A'))},
      {"short hex", edited(kHex, std::string(62, 'a'))},
      {"unknown method", edited("\"method\":8", "\"method\":12")},
      {"unknown type", edited("\"type\":\"file\"", "\"type\":\"fifo\"")},
      {"mode beyond permissions", edited("\"mode\":493", "\"mode\":65535")},
      {"file without hash", edited(",\"sha256\":\"" + kHex + "\"", "")},
      {"link climbing out", edited("\"target\":\"MacOS/x\"", "\"target\":\"../../../etc\"")},
      {"absolute link", edited("\"target\":\"MacOS/x\"", "\"target\":\"/etc\"")},
      {"empty link", edited("\"target\":\"MacOS/x\"", "\"target\":\"\"")},
  };
  // The control adds a fileEntry at a harmless path and must parse. This shows the entry shape
  // itself is accepted, so each path case below fails only because of its path.
  FileIndex control;
  ASSERT_EQ(Launcher::parseFileIndex(withEntry(fileEntry("Korrin.app/ok")), control),
            Launcher::SUCCESS);
  for (const HostileCase& c : cases) {
    // A fresh index for every case, so nothing left by one parse affects the next.
    FileIndex index;
    EXPECT_NE(Launcher::parseFileIndex(c.text, index), Launcher::SUCCESS) << c.name;
  }
}

TEST(FileIndexTest, RefusesAnIndexAboveTheLimitUnread) {
  std::string text = sampleText();
  // Pads the valid text with spaces to one byte past kMaxFileIndexBytes. Trailing whitespace keeps
  // the JSON valid, so INVALID_FORMAT can only come from the size limit.
  text.append(Launcher::kMaxFileIndexBytes + 1 - text.size(), ' ');
  FileIndex index;
  EXPECT_EQ(Launcher::parseFileIndex(text, index), Launcher::INVALID_FORMAT);
}

TEST(FileIndexTest, ReadsWhatItWritesAndWritesItAgainTheSame) {
  FileIndex index;
  // Parsing the serializer's output has to give back each field, and serializing the result again
  // has to give the same bytes.
  ASSERT_EQ(Launcher::parseFileIndex(sampleText(), index), Launcher::SUCCESS);
  EXPECT_EQ(index.component, "app_game");
  EXPECT_EQ(index.version, "1.2");
  EXPECT_EQ(index.packageFile, "game-1.2.zip");
  EXPECT_EQ(index.packageSize, 10000u);
  ASSERT_EQ(index.files.size(), 4u);
  EXPECT_EQ(index.files[0].kind, IndexedFile::Kind::Directory);
  EXPECT_EQ(index.files[1].path, "Korrin.app/Contents/MacOS/x");
  EXPECT_EQ(index.files[1].mode, 0755u);
  EXPECT_EQ(index.files[1].size, 1234u);
  EXPECT_EQ(index.files[1].sha256, kHex);
  EXPECT_EQ(index.files[1].compressedSize, 600u);
  EXPECT_EQ(index.files[1].method, 8);
  EXPECT_EQ(index.files[2].localHeaderOffset, 700u);
  EXPECT_EQ(index.files[3].kind, IndexedFile::Kind::Link);
  EXPECT_EQ(index.files[3].linkTarget, "MacOS/x");
  // A byte-for-byte round trip. It holds only if the parser keeps the entries in file order and
  // loses no field the serializer writes.
  EXPECT_EQ(Launcher::serializeFileIndex(index), sampleText());
}

TEST(FileIndexTest, AcceptsTheDocumentedExampleAndAnEmptyPackage) {
  // Hand-written JSON with spaces after colons and commas, unlike the serializer's output. The
  // link carries no size or hash, and the folder carries no offset or method, and all of this is
  // accepted.
  const std::string example =
      "{\"format\": 1, \"component\": \"app_game\", \"version\": \"1.2\",\n"
      " \"package\": {\"file\": \"game-1.2.zip\", \"size\": 123456},\n"
      " \"files\": [\n"
      "  {\"path\": \"Korrin.app/Contents/MacOS/x\", \"type\": \"file\", \"mode\": 493,\n"
      "   \"size\": 1234, \"sha256\": \"" +
      kHex +
      "\", \"offset\": 0, \"compressed\": 600, \"method\": 8},\n"
      "  {\"path\": \"Korrin.app/Contents/l\", \"type\": \"link\", \"target\": \"x\",\n"
      "   \"offset\": 700, \"compressed\": 1, \"method\": 0},\n"
      "  {\"path\": \"Korrin.app/Contents/dir/\", \"type\": \"dir\", \"mode\": 493}\n"
      " ]}";
  FileIndex index;
  EXPECT_EQ(Launcher::parseFileIndex(example, index), Launcher::SUCCESS);
  EXPECT_EQ(index.files.size(), 3u);
  // `index` is parsed into again. It held three entries, and it has to come back empty, so a parse
  // replaces the earlier file list rather than adding to it.
  FileIndex empty = sampleIndex();
  empty.files.clear();
  EXPECT_EQ(Launcher::parseFileIndex(Launcher::serializeFileIndex(empty), index),
            Launcher::SUCCESS);
  EXPECT_TRUE(index.files.empty());
}

TEST(FileIndexTest, TheLauncherKeepsItsEntriesButNotTheGamesOnes) {
  // Apart from the component name, the sample passes for "launcher" as it does for "app_game".
  FileIndex launcher = sampleIndex();
  launcher.component = "launcher";
  FileIndex index;
  EXPECT_EQ(Launcher::parseFileIndex(Launcher::serializeFileIndex(launcher), index),
            Launcher::SUCCESS);
  // A copy of the stored entry moved under Contents/Resources/configs/. For the launcher that path
  // is kept, so the whole index is refused with INVALID_FORMAT.
  IndexedFile configs = launcher.files[2];
  configs.path = "Contents/Resources/configs/a.json";
  launcher.files.push_back(configs);
  EXPECT_EQ(Launcher::parseFileIndex(Launcher::serializeFileIndex(launcher), index),
            Launcher::INVALID_FORMAT);
}

// Each test gets a fresh temporary folder. The record's "versions" folder is not created here, so
// a save has to create it itself.
class KeptIndexTest : public ::testing::Test {
 protected:
  ZibTest::ScopedTempDir _dir;
  std::string _record = _dir.sub("versions/app_game.json");
};

TEST_F(KeptIndexTest, AMissingOrRefusedKeptIndexIsNoIndex) {
  FileIndex index;
  // Nothing has been saved yet, so loading reports FAIL_TO_LOAD. A kept file that fails to parse
  // reports INVALID_FORMAT instead, which lets a caller tell an absent index from a refused one.
  EXPECT_EQ(Launcher::loadKeptIndex(_record, index), Launcher::FAIL_TO_LOAD);
  ZibTest::writeText(Launcher::keptIndexPath(_record), edited("\"format\":1", "\"format\":9"));
  EXPECT_EQ(Launcher::loadKeptIndex(_record, index), Launcher::INVALID_FORMAT);
}

TEST_F(KeptIndexTest, AFailedSaveLeavesTheEarlierIndex) {
  ASSERT_EQ(Launcher::saveKeptIndex(_record, sampleIndex()), Launcher::SUCCESS);
  FileIndex other = sampleIndex();
  other.version = "1.3";
  {
    // The first rename fails with EIO while `scoped` routes file operations through `faulty`.
    // Leaving version 1.2 intact below requires the new text to reach the kept path only through
    // that rename.
    ZibTest::FaultyFileSystem faulty;
    faulty.failNth(ZibTest::FsOp::Rename, 1, EIO);
    _Util::ScopedFileSystem scoped(faulty);
    EXPECT_EQ(Launcher::saveKeptIndex(_record, other), Launcher::FAIL_TO_WRITE_FILE);
  }
  FileIndex kept;
  // Loaded after `scoped` has ended, so this read goes through the real file system again.
  ASSERT_EQ(Launcher::loadKeptIndex(_record, kept), Launcher::SUCCESS);
  EXPECT_EQ(kept.version, "1.2");
}

TEST_F(KeptIndexTest, SavedBesideTheRecordLoadedAndRemoved) {
  // The kept index sits beside the record, named by appending ".index.json" to the record's file
  // name.
  EXPECT_EQ(Launcher::keptIndexPath(_record), _dir.sub("versions/app_game.json.index.json"));
  ASSERT_EQ(ZibTest::pathExists(_dir.sub("versions")), false);
  // This overload takes the index as text and stores it byte for byte, as the next line checks.
  ASSERT_EQ(Launcher::saveKeptIndex(_record, sampleText()), Launcher::SUCCESS);
  EXPECT_EQ(ZibTest::readText(Launcher::keptIndexPath(_record)), sampleText());
  FileIndex kept;
  ASSERT_EQ(Launcher::loadKeptIndex(_record, kept), Launcher::SUCCESS);
  EXPECT_EQ(kept.files.size(), 4u);
  // Removing reports true both when a file was deleted and, at the last line, when none was left
  // to delete.
  EXPECT_TRUE(Launcher::removeKeptIndex(_record));
  EXPECT_FALSE(ZibTest::pathExists(Launcher::keptIndexPath(_record)));
  EXPECT_TRUE(Launcher::removeKeptIndex(_record));
}

}  // namespace
