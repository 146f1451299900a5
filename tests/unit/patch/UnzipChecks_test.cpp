// The checks unzip makes over a package's directory before its first write
// (UnzipChecks.h), on packages built in memory: names, kept entries, local
// headers, overlapping entries, and the order conflicts that keep the pool
// off a package.

#include "UnzipChecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Crc32.h"
#include "MemoryZipSource.h"

using Launcher::CZipSource;
using Launcher::ZipDirectory;
using Launcher::PatchApply::UnzipEntry;
using Launcher::PatchApply::UnzipRefusal;
using Strings = std::vector<std::string>;

namespace {

using MemorySource = ZibTest::MemoryZipSource;

// One stored entry of a built package.
struct Item {
  // The defaults describe an ordinary entry with its own local header under its central name; a
  // non-empty local gives that header a different name.
  Item(std::string n, std::string d, std::string local = "", int shares = -1, bool noLocal = false)
      : name(std::move(n)),
        data(std::move(d)),
        localName(std::move(local)),
        sharesWith(shares),
        noLocalHeader(noLocal) {}
  std::string name;
  std::string data;
  std::string localName;       // the local header's name when it differs
  int sharesWith = -1;         // the entry whose local header this one points at
  bool noLocalHeader = false;  // its offset points at no local header
};

// Appends the low 16 bits of v little-endian: put16(out, 0x1234) adds 0x34 and then 0x12.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so all four bytes come out little-endian.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP of stored entries, made by a Unix host (folders end with a slash).
std::string buildZip(const std::vector<Item>& items) {
  // file collects the local headers and their data in order; central collects the directory
  // records that are appended after them.
  std::string file, central;
  std::vector<uint32_t> offsets;
  for (const Item& item : items) {
    const uint32_t crc =
        Launcher::crc32Update(Launcher::kCrc32Initial, item.data.data(), item.data.size());
    // An entry normally points at the local header about to be written; sharing reuses an earlier
    // entry's offset, so sharesWith must name an entry that is already built.
    uint32_t offset = static_cast<uint32_t>(file.size());
    if (item.sharesWith >= 0) offset = offsets[static_cast<size_t>(item.sharesWith)];
    // Offset 1 never starts a local header here, because the first header starts at 0 and each one
    // is at least 30 bytes long.
    if (item.noLocalHeader) offset = 1;
    // Only an entry with its own header writes one: a 30-byte fixed part (version 20, stored, no
    // flags, zero time and date, both sizes equal to the data size), then the name and the raw
    // data.
    if (item.sharesWith < 0 && !item.noLocalHeader) {
      const std::string& local = item.localName.empty() ? item.name : item.localName;
      put32(file, 0x04034b50);
      put16(file, 20), put16(file, 0), put16(file, 0), put32(file, 0);
      put32(file, crc), put32(file, item.data.size()), put32(file, item.data.size());
      put16(file, local.size()), put16(file, 0);
      file += local + item.data;
    }
    offsets.push_back(offset);
    put32(central, 0x02014b50);
    // A version-made-by of 3<<8|20 marks a Unix host, so the upper 16 bits of the external
    // attributes carry the Unix mode: 040755 for a name ending in '/', 0100644 otherwise.
    put16(central, 3 << 8 | 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, crc);
    put32(central, item.data.size()), put32(central, item.data.size());
    put16(central, item.name.size()), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0);
    const bool folder = !item.name.empty() && item.name.back() == '/';
    put32(central, (folder ? 040755u : 0100644u) << 16);
    put32(central, offset);
    central += item.name;
  }
  // The central directory follows the last local header; the end record after it gives the entry
  // count for this disk and in total, the directory's size and offset, and an empty comment.
  const uint32_t directoryOffset = static_cast<uint32_t>(file.size());
  file += central;
  put32(file, 0x06054b50);
  put16(file, 0), put16(file, 0), put16(file, items.size()), put16(file, items.size());
  put32(file, central.size()), put32(file, directoryOffset), put16(file, 0);
  return file;
}

struct Checked {
  Launcher::RESULT_CODE result;
  UnzipRefusal refusal;
  std::vector<UnzipEntry> entries;
};

// Builds the package in memory, reads its central directory and runs the checks with the given
// kept entries; Checked{} starts value-initialized.
Checked check(const std::vector<Item>& items, const Launcher::KeptEntries& kept = {}) {
  const MemorySource package(buildZip(items));
  ZipDirectory directory;
  EXPECT_TRUE(readCentralDirectory(package, directory));
  Checked checked{};
  checked.result = readUnzipEntries(directory, package, kept, checked.entries, checked.refusal);
  return checked;
}

TEST(UnzipChecks, RefusesThePackageNamingTheEntryAndTheCheck) {
  struct Case {
    const char* label;
    std::vector<Item> items;
    Launcher::KeptEntries kept;
    Launcher::RESULT_CODE code;
    std::string api;
    std::string name;
  };
  // In "climbs out" the first entry is acceptable, so the refusal must name the second one; a
  // missing local header gives FAIL_TO_OPEN_ZIP_ITEM, and every other case gives FAIL_TO_UNZIP.
  const std::vector<Case> cases = {
      {"climbs out",
       {{"ok.txt", "a"}, {"../evil", "b"}},
       {},
       Launcher::FAIL_TO_UNZIP,
       "_checkEntryName",
       "../evil"},
      {"absolute", {{"/etc/x", "b"}}, {}, Launcher::FAIL_TO_UNZIP, "_checkEntryName", "/etc/x"},
      {"backslash", {{"a\\b", "b"}}, {}, Launcher::FAIL_TO_UNZIP, "_checkEntryName", "a\\b"},
      {"empty component", {{"a//b", "b"}}, {}, Launcher::FAIL_TO_UNZIP, "_checkEntryName", "a//b"},
      {"dot as a file", {{".", "x"}}, {}, Launcher::FAIL_TO_UNZIP, "_checkEntryName", "."},
      {"names a kept folder",
       {{"KD.Storage/slot.sav", "x"}},
       {"KD.Storage"},
       Launcher::FAIL_TO_UNZIP,
       "_checkKeptEntry",
       "KD.Storage/slot.sav"},
      {"a file where a kept folder is",
       {{"KD.Storage", "x"}},
       {"KD.Storage"},
       Launcher::FAIL_TO_UNZIP,
       "_checkKeptEntry",
       "KD.Storage"},
      {"no local header at its offset",
       {{"a.txt", "a"}, {"b.txt", "b", "", -1, true}},
       {},
       Launcher::FAIL_TO_OPEN_ZIP_ITEM,
       "_checkEntrySpan",
       "b.txt"},
      {"two entries share stored bytes",
       {{"a.txt", "aaaa"}, {"b.txt", "aaaa", "", 0}},
       {},
       Launcher::FAIL_TO_UNZIP,
       "_checkEntrySpan",
       "b.txt"},
  };
  // Each case must fail with the same code in both the result and the refusal, and the refusal
  // must name the check and the offending entry; a null api compares as empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Checked checked = check(c.items, c.kept);
    EXPECT_EQ(checked.result, c.code);
    EXPECT_EQ(checked.refusal.code, c.code);
    EXPECT_EQ(checked.refusal.api != nullptr ? checked.refusal.api : "", c.api);
    EXPECT_EQ(checked.refusal.name, c.name);
  }
}

TEST(UnzipChecks, AcceptedEntriesCarryTheirPlaceKindAndLocalAgreement) {
  // The kept entry is "KD.Storage", so "KD.Storage.txt", which only starts with that name, is
  // accepted; "top.bin" has the local name "TOP.bin".
  const Checked checked = check({{"d/", ""},
                                 {"d/e/f.txt", "hello"},
                                 {"top.bin", "xyz", "TOP.bin"},
                                 {"KD.Storage.txt", "not kept"}},
                                {"KD.Storage"});
  ASSERT_EQ(checked.result, Launcher::SUCCESS);
  ASSERT_EQ(checked.entries.size(), 4u);
  const UnzipEntry& folder = checked.entries[0];
  EXPECT_TRUE(folder.directory);
  EXPECT_EQ(folder.folders, Strings({"d"}));
  EXPECT_EQ(folder.leaf, "");
  const UnzipEntry& file = checked.entries[1];
  EXPECT_FALSE(file.directory || file.symlink);
  EXPECT_EQ(file.folderKey, "d/e");
  EXPECT_EQ(file.leaf, "f.txt");
  EXPECT_EQ(file.mode, 0100644u);
  EXPECT_TRUE(file.localAgrees);
  // The data starts after the 30-byte fixed local header and the name, since buildZip writes no
  // extra field.
  EXPECT_EQ(file.dataOffset, file.zip.localHeaderOffset + 30 + file.zip.name.size());
  // a local name that differs is found when the entry is written, not here
  EXPECT_FALSE(checked.entries[2].localAgrees);
  // These are the sizes of the stored data: 5 for "hello", 3 for "xyz" and 8 for "not kept"; the
  // folder adds nothing.
  EXPECT_EQ(Launcher::PatchApply::unpackedSize(checked.entries), 5u + 3u + 8u);
}

// The place of one name without a package, as the walk over local headers
// asks for it: the rules readUnzipEntries applies to every listed entry.
TEST(UnzipChecks, DescribeEntryNamePlacesOneNameByTheNameAndKeptRules) {
  struct Case {
    std::string name;
    bool folderByMode;
    bool symlink;
    Launcher::KeptEntries kept;
    std::string api;  // empty: accepted
    Strings folders;
    std::string leaf;
    bool directory;
  };
  const Launcher::KeptEntries configs = {"Contents/Resources/configs"};
  // Points to note: "./" is refused as a link but accepted as a folder with no components, and "."
  // parts are dropped, so "./a/./b" gives folders {a} and leaf b. A name without a slash is a
  // folder when its mode says so. A link at a parent of a kept entry is refused, while the same
  // folder listed plainly is accepted.
  const std::vector<Case> cases = {
      {"../x", false, false, {}, "_checkEntryName", {}, "", false},
      {"a\\b", false, false, {}, "_checkEntryName", {}, "", false},
      {"./", false, true, {}, "_checkEntryName", {}, "", false},
      {"KD.Storage/", false, false, {"KD.Storage"}, "_checkKeptEntry", {}, "", false},
      {"KD.Storage/a/b.sav", false, false, {"KD.Storage"}, "_checkKeptEntry", {}, "", false},
      {"Contents/Resources", false, true, configs, "_checkKeptEntry", {}, "", false},
      {"d/e/f.txt", false, false, {}, "", {"d", "e"}, "f.txt", false},
      {"./a/./b", false, false, {}, "", {"a"}, "b", false},
      {"d/e/", false, false, {}, "", {"d", "e"}, "", true},
      {"d", true, false, {}, "", {"d"}, "", true},
      {"./", false, false, {}, "", {}, "", true},
      // a link stays a link whatever its name ends with
      {"d/", true, true, {}, "", {}, "d", false},
      // a folder that merely holds a kept entry may be listed
      {"Contents/Resources/", false, false, configs, "", {"Contents", "Resources"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnzipEntry entry;
    UnzipRefusal refusal;
    const Launcher::RESULT_CODE result = Launcher::PatchApply::describeEntryName(
        c.name, c.folderByMode, c.symlink, c.kept, entry, refusal);
    // For a refused name only the code and the refusal are checked; the entry itself is not
    // examined.
    if (!c.api.empty()) {
      EXPECT_EQ(result, Launcher::FAIL_TO_UNZIP);
      EXPECT_EQ(refusal.api != nullptr ? refusal.api : "", c.api);
      EXPECT_EQ(refusal.name, c.name);
      continue;
    }
    ASSERT_EQ(result, Launcher::SUCCESS);
    EXPECT_EQ(entry.folders, c.folders);
    EXPECT_EQ(entry.leaf, c.leaf);
    EXPECT_EQ(entry.directory, c.directory);
    EXPECT_EQ(entry.symlink, c.symlink);
  }
}

TEST(UnzipChecks, OrderConflictsAreNamesThatAreFileAndFolderOrListedTwice) {
  struct Case {
    std::vector<Item> items;
    bool conflicts;
  };
  // A name listed as a file that also lies on another entry's folder path conflicts in either
  // order, and so does a name listed twice; "x" and "y/x" are different places, and a folder
  // listed before its files does not conflict.
  const std::vector<Case> cases = {
      {{{"a/", ""}, {"a/b", "1"}, {"a/c/d", "2"}}, false},
      {{{"a", "1"}, {"a/b", "2"}}, true},
      {{{"a/b/c", "1"}, {"a/b", "2"}}, true},
      {{{"x", "1"}, {"y/x", "2"}}, false},
      {{{"x", "1"}, {"x", "2"}}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Checked checked = check(cases[i].items);
    // Every case passes the entry checks first, so any conflict found comes from hasOrderConflicts
    // alone.
    ASSERT_EQ(checked.result, Launcher::SUCCESS);
    EXPECT_EQ(Launcher::PatchApply::hasOrderConflicts(checked.entries), cases[i].conflicts);
  }
}

}  // namespace
