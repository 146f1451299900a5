// The ZIP reader's sources and entry decoder on real files: a growing file
// reads nothing beyond what was handed over, the window answers reads that
// cross its edge, and an entry decoded in small steps as the file grows gives
// the bytes and the verdict of one decoding of the complete file.

#include "ZipSource.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "ZipEntryDecoder.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 5;
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A source that counts the reads it passes on.
class CountingSource : public CZipSource {
 public:
  explicit CountingSource(const CZipSource& source) : _source(source) {}
  uint64_t readable() const override { return _source.readable(); }
  bool readAt(uint64_t offset, void* into, size_t size) const override {
    ++reads;
    return _source.readAt(offset, into, size);
  }
  mutable int reads = 0;

 private:
  const CZipSource& _source;
};

class ZipSourceTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir.sub(name);
    writeText(path, bytes);
    return path;
  }
  ScopedTempDir dir;
};

}  // namespace

TEST_F(ZipSourceTest, MissingPackageDoesNotOpen) {
  CPackageFile missing(dir.sub("none.zip"));
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(missing.error(), ENOENT);
  char byte = 0;
  EXPECT_FALSE(missing.readAt(0, &byte, 1));
}

TEST_F(ZipSourceTest, GrowingFileReadsOnlyWhatWasHandedOver) {
  const std::string bytes = pattern(100);
  CGrowingPackageFile growing(file("part", bytes));
  ASSERT_TRUE(growing.isOpen());
  char into[16];
  EXPECT_FALSE(growing.readAt(0, into, 1));  // nothing handed over yet
  growing.grow(50);
  EXPECT_TRUE(growing.readAt(40, into, 10));
  EXPECT_EQ(std::string(into, 10), bytes.substr(40, 10));
  EXPECT_FALSE(growing.readAt(45, into, 10));  // on the file, not handed over
  EXPECT_FALSE(growing.readAt(50, into, 1));
  EXPECT_FALSE(growing.readAt(UINT64_MAX, into, 2));
  growing.grow(20);  // never shrinks
  EXPECT_EQ(growing.readable(), 50u);
  growing.grow(100);
  EXPECT_TRUE(growing.readAt(90, into, 10));
  EXPECT_EQ(std::string(into, 10), bytes.substr(90, 10));
  EXPECT_FALSE(growing.readAt(95, into, 10));  // beyond the file
}

TEST_F(ZipSourceTest, WindowAnswersReadsAcrossItsEdge) {
  const std::string bytes = pattern(100);
  CPackageFile package(file("p.zip", bytes));
  ASSERT_TRUE(package.isOpen());
  CountingSource counted(package);
  CWindowedSource window(counted, 16);
  char into[32];
  struct Read {
    uint64_t offset;
    size_t size;
    bool ok;
  };
  const Read reads[] = {
      {0, 4, true},   {4, 12, true},  {12, 8, true},  // the last crosses the edge at 16
      {30, 16, true},                                 // as large as the window: direct
      {90, 10, true}, {96, 5, false}, {100, 1, false}, {5, 3, true},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    ASSERT_EQ(window.readAt(r.offset, into, r.size), r.ok);
    if (r.ok) {
      EXPECT_EQ(std::string(into, r.size), bytes.substr(r.offset, r.size));
    }
  }
  // small reads in order cost one read per window
  CountingSource again(package);
  CWindowedSource inOrder(again, 16);
  for (uint64_t at = 0; at + 4 <= 64; at += 4) ASSERT_TRUE(inOrder.readAt(at, into, 4));
  EXPECT_EQ(again.reads, 4);
}

// Stored and deflated entries, good and with one fault, decoded from a file
// that grows a few bytes at a time through small buffers, and in one pump:
// the same code, and the entry's bytes when it is good.
TEST_F(ZipSourceTest, DecoderInSmallStepsGivesWhatOnePumpGives) {
  const std::string data = pattern(5000) + std::string(20000, 'z');
  const std::string deflated = rawDeflate(data);
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  struct Case {
    const char* label;
    uint16_t method;
    std::string stored;  // the entry's data in the file
    uint64_t declared;   // uncompressed size
    uint32_t crc;
    RESULT_CODE expected;
  };
  const Case cases[] = {
      {"stored", 0, data, data.size(), crc, SUCCESS},
      {"deflated", 8, deflated, data.size(), crc, SUCCESS},
      {"bytes after the deflate stream", 8, deflated + "x", data.size(), crc,
       FAIL_TO_READ_ZIP_ITEM},
      {"wrong CRC", 8, deflated, data.size(), crc ^ 1, FAIL_TO_READ_ZIP_ITEM},
      {"more than declared", 0, data, data.size() - 1, crc, FAIL_TO_READ_ZIP_ITEM},
      {"method 99", 99, data, data.size(), crc, FAIL_TO_OPEN_ZIP_ITEM},
  };
  const std::string prefix = "PREFIX";  // the data starts after a header
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = file(std::string(c.label) + ".bin", prefix + c.stored);
    ZipEntry entry;
    entry.method = c.method;
    entry.compressedSize = c.stored.size();
    entry.uncompressedSize = c.declared;
    entry.crc = c.crc;
    std::vector<char> in(1 << 16);
    std::vector<char> out(1 << 16);
    std::string whole;
    CPackageFile package(path);
    const RESULT_CODE once = decodeZipEntry(
        package, entry, prefix.size(), in, out,
        [&whole](const char* bytes, size_t size) {
          whole.append(bytes, size);
          return SUCCESS;
        },
        [] { return false; });
    EXPECT_EQ(toString(once), std::string(toString(c.expected)));

    CGrowingPackageFile growing(path);
    CZipEntryDecoder decoder(entry, prefix.size());
    std::vector<char> smallIn(7);
    std::vector<char> smallOut(5);
    std::string stepped;
    RESULT_CODE r = SUCCESS;
    bool done = false;
    const uint64_t end = prefix.size() + c.stored.size();
    for (uint64_t limit = 0; r == SUCCESS && !done; limit = std::min(end, limit + 13)) {
      growing.grow(limit);
      r = decoder.pump(
          growing, limit, smallIn, smallOut,
          [&stepped](const char* bytes, size_t size) {
            stepped.append(bytes, size);
            return SUCCESS;
          },
          [] { return false; }, done);
      if (limit == end && r == SUCCESS) {
        EXPECT_TRUE(done);
      }
    }
    EXPECT_EQ(toString(r), std::string(toString(c.expected)));
    if (c.expected == SUCCESS) {
      EXPECT_EQ(whole, data);
      EXPECT_EQ(stepped, data);
    }
  }
}
