/*
 * Tests the little-endian byte helpers in ByteOrder.h and the UTF-8 encoder and decoder in Utf8.h.
 * Each encoding must decode back to its code point, and every refused input must leave the output
 * and position untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "Utf8.h"

namespace {

TEST(ByteOrderTest, NumbersRoundTripLowestByteFirst) {
  // The bytes are all distinct, so a swapped byte would show. The top byte has its high bit set,
  // so the 64-bit load must not sign-extend.
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(_Util::loadLe16(bytes), 0x0201u);
  EXPECT_EQ(_Util::loadLe32(bytes), 0x04030201u);
  EXPECT_EQ(_Util::loadLe64(bytes), 0x8807060504030201ull);
  // For each width from 1 to 8, loading and then storing or appending must give back exactly the
  // first size bytes.
  for (size_t size = 1; size <= 8; ++size) {
    uint8_t stored[16] = {};  // room beyond 8: the compiler cannot see size <= 8
    _Util::storeLittleEndian(stored, _Util::loadLittleEndian(bytes, size), size);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + size),
              std::vector<uint8_t>(bytes, bytes + size));
    std::string appended;
    _Util::appendLittleEndian(appended, _Util::loadLittleEndian(bytes, size), size);
    EXPECT_EQ(appended, std::string(reinterpret_cast<const char*>(bytes), size)) << size;
  }
}

// The cases sit on each boundary between one-, two-, three- and four-byte encodings. Surrogates
// and values above 0x10FFFF must be refused with nothing appended.
TEST(Utf8Test, EncodesEveryLengthAndRefusesNonScalars) {
  const struct {
    uint32_t cp;
    const char* utf8;  // null: refused
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, nullptr},
      {0xDFFF, nullptr},
      {0x110000, nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(_Util::appendUtf8(out, c.cp), c.utf8 != nullptr) << std::hex << c.cp;
    if (c.utf8 == nullptr) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_EQ(out, c.utf8);
    // The decode must return the original code point and move at past the whole sequence.
    size_t at = 0;
    uint32_t back = 0;
    ASSERT_TRUE(_Util::decodeUtf8(out, at, back));
    EXPECT_EQ(back, c.cp);
    EXPECT_EQ(at, out.size());
  }
}

TEST(Utf8Test, DecoderRefusesMalformedSequences) {
  const std::string bad[] = {
      "\x80",              // continuation without a lead
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // truncated
      "\xC3\x28",          // bad continuation
      "\xF8\x88\x80\x80",  // five-byte lead
  };
  // cp starts at 7, so a refused decode that wrote cp, or that moved at, would show. The size is
  // printed because the bytes are not readable text.
  for (const std::string& text : bad) {
    size_t at = 0;
    uint32_t cp = 7;
    EXPECT_FALSE(_Util::decodeUtf8(text, at, cp)) << text.size();
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(cp, 7u);
  }
}

}  // namespace
