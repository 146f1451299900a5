// The ZIP64 extra field and the central directory as the one ZIP reader
// reads them (ZipHeaders.h): which fields a ZIP64 block replaces, and which
// damaged packages have no directory to read.

#include "ZipHeaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MemoryZipSource.h"

using Launcher::CZipSource;
using Launcher::ZipDirectory;

namespace {

// The 32-bit value a ZIP header writes when the real value is in the ZIP64 block.
constexpr uint64_t kMarker = 0xFFFFFFFF;

using MemorySource = ZibTest::MemoryZipSource;

// Little-endian bytes, lowest first: le(0x0102, 2) gives 0x02 then 0x01.
std::string le(uint64_t value, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// An extra field block: id, length, data.
std::string block(uint16_t id, const std::string& data) {
  return le(id, 2) + le(data.size(), 2) + data;
}

// Only fields holding the marker are replaced, taking the block's 8-byte values in the order size,
// compressed size, offset; the disk marker needs 4 more bytes.
TEST(ZipHeaders, Zip64BlockReplacesExactlyTheMarkedFieldsInOrder) {
  struct Case {
    const char* label;
    std::string extra;
    uint64_t size, compressed, offset;  // before
    bool diskMarker;
    bool ok;
    uint64_t wantSize, wantCompressed, wantOffset;
  };
  // Three 8-byte values in a row, which cases slice to give shorter blocks.
  const std::string three = le(5000000000ull, 8) + le(4000000000ull, 8) + le(6000000000ull, 8);
  // Example: two marked fields need 16 bytes, so a 12-byte block fails; a block whose declared 40
  // bytes run past the field's 24 is ignored, leaving the values unchanged and the call
  // successful.
  const std::vector<Case> cases = {
      {"no extra field", "", 1, 2, 3, false, true, 1, 2, 3},
      {"no ZIP64 block among others", block(0x5455, "abcde"), kMarker, 2, 3, false, true, kMarker,
       2, 3},
      {"all three", block(1, three), kMarker, kMarker, kMarker, false, true, 5000000000ull,
       4000000000ull, 6000000000ull},
      {"only the offset: the block's first value", block(0x5455, "ab") + block(1, three), 7, 8,
       kMarker, false, true, 7, 8, 5000000000ull},
      {"sizes, not the offset", block(1, three.substr(0, 16)), kMarker, kMarker, 9, false, true,
       5000000000ull, 4000000000ull, 9},
      {"block shorter than its fields", block(1, three.substr(0, 12)), kMarker, kMarker, 9, false,
       false, 0, 0, 0},
      {"disk marker without its 4 bytes", block(1, three.substr(0, 8)), kMarker, 2, 3, true, false,
       0, 0, 0},
      {"disk marker with its 4 bytes", block(1, three.substr(0, 8) + le(0, 4)), kMarker, 2, 3, true,
       true, 5000000000ull, 2, 3},
      {"block longer than the field: ignored", le(1, 2) + le(40, 2) + three, kMarker, 2, 3, false,
       true, kMarker, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Copies, because applyZip64Block writes the new values through these references.
    uint64_t size = c.size, compressed = c.compressed, offset = c.offset;
    const bool ok =
        Launcher::applyZip64Block(reinterpret_cast<const unsigned char*>(c.extra.data()),
                                  c.extra.size(), size, compressed, offset, c.diskMarker);
    EXPECT_EQ(ok, c.ok);
    // On failure the outputs are not checked.
    if (!ok) continue;
    EXPECT_EQ(size, c.wantSize);
    EXPECT_EQ(compressed, c.wantCompressed);
    EXPECT_EQ(offset, c.wantOffset);
  }
}

// Starts from a fixture that reads, then breaks it one way at a time; each broken copy must be
// refused.
TEST(ZipHeaders, DamagedPackagesHaveNoDirectoryToRead) {
  std::ifstream in(std::string(ZIB_TEST_FIXTURES) + "/zip/infozip.zip", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 200u);
  ZipDirectory directory;
  ASSERT_TRUE(Launcher::readCentralDirectory(MemorySource(whole), directory));
  ASSERT_FALSE(directory.entries.empty());
  // The last end record signature and the first directory header signature give the offsets the
  // patches use.
  const size_t end = whole.rfind(std::string("PK\x05\x06", 4));
  const size_t central = whole.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(central, std::string::npos);

  struct Case {
    const char* label;
    std::string bytes;
  };
  // Overwrites bytes in a copy at the given offset, keeping its length.
  auto patched = [&](size_t at, const std::string& with) {
    std::string bytes = whole;
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  // Offsets follow the end record: +4 the disk number, +8 the two entry counts, +16 the directory
  // offset; the directory cut keeps only 20 of its bytes before the end record.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the data", whole.substr(0, central / 2)},
      {"cut in the directory", whole.substr(0, central + 20) + whole.substr(end)},
      {"directory signature smashed", patched(central + 3, "\x09")},
      {"entry count larger than the directory holds",
       patched(end + 8, le(60000, 2) + le(60000, 2))},
      {"directory offset past the end record", patched(end + 16, le(end + 1, 4))},
      {"spans disks", patched(end + 4, le(1, 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipDirectory read;
    // Each damaged copy must be rejected, not read partly.
    EXPECT_FALSE(Launcher::readCentralDirectory(MemorySource(c.bytes), read));
  }
}

}  // namespace
