/*
 * Tests system-information helpers: macOS version names, base64 encoding, version-4 UUID creation
 * with its text and base64 forms, cleanup of machine-id text, os-release parsing, and a live check
 * of the running Linux host. decodeBase64 turns generated base64 back into bytes with OpenSSL so
 * the UUID bits can be checked. The host tests compare against uname and skip when the machine has
 * no hardware id.
 */
#include "util/Util_SysInfo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <set>

#include "util/Util_Crypto.h"

namespace {

using namespace _Util;

std::vector<uint8_t> decodeBase64(const std::string& text) {
  // A buffer as long as the text is always enough, since every 4 characters decode to at most 3
  // bytes; a negative n means the input was not base64.
  std::vector<uint8_t> bytes(text.size());
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the "=" fill as zero bytes.
  size_t fill = 0;
  // A 24-character UUID text ending in "==" decodes to 18 bytes, and taking off 2 for the fill
  // leaves 16.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++fill;
  bytes.resize(static_cast<size_t>(n) - fill);
  return bytes;
}

TEST(MacOSNames, ResolveByMinorUpToTenFifteenAndByMajorAfterwards) {
  struct Case {
    int major, minor;
    const char* name;
  } cases[] = {
      {10, 0, "Cheetah"},   {10, 3, "Pahther"}, {10, 11, "El Capitan"},
      {10, 15, "Catalina"}, {10, 16, ""},       {10, -1, ""},
      {9, 3, ""},           {11, 0, "Big Sur"}, {12, 7, "Monterey"},
      {13, 9, "Ventura"},   {14, 0, ""},        {0, 0, ""},
  };
  // For 10.x the name comes from the minor number up to 15, and from 11 on from the major; 10.16,
  // a negative minor, 9.x, 14 and 0 give empty text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, resolveMacOSName(c.major, c.minor)) << c.major << "." << c.minor;
  }
}

TEST(MacOSNames, FullNameUsesOSXBeforeSierraAndVersionWithoutName) {
  // 10.11 and earlier take "OS X", later versions "macOS", and a version without a name is written
  // as its numbers.
  EXPECT_EQ("OS X El Capitan", getMacOSFullname(10, 11));
  EXPECT_EQ("macOS Sierra", getMacOSFullname(10, 12));
  EXPECT_EQ("macOS Ventura", getMacOSFullname(13, 4));
  EXPECT_EQ("macOS 14.2", getMacOSFullname(14, 2));
  EXPECT_EQ("macOS 10.16", getMacOSFullname(10, 16));
}

TEST(Base64, EncodesWithFillAndRejectsEmptyInput) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"abc", "YWJj"}};
  // Fill follows the leftover bytes: 1 byte gives 2 characters plus "==", 2 give 3 plus "=", and 3
  // give 4 with no fill.
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, encodeBase64(reinterpret_cast<const uint8_t*>(c.in), strlen(c.in)));
  }
  // A null pointer or zero length gives empty text.
  EXPECT_EQ("", encodeBase64(nullptr, 3));
  EXPECT_EQ("", encodeBase64(reinterpret_cast<const uint8_t*>("abc"), 0));
  EXPECT_EQ("", encodeBase64(TDATA_VECTOR<uint8_t>()));
  TDATA_VECTOR<uint8_t> bytes = {0xFF, 0xFE, 0x00, 0x01};
  EXPECT_EQ("//4AAQ==", encodeBase64(bytes));
}

TEST(Base64, LongInputHasNoLineBreaks) {
  TDATA_VECTOR<uint8_t> bytes(1000, 0x41);
  const std::string text = encodeBase64(bytes);
  // 1000 bytes are 333 full groups plus 1 leftover byte, so 334 groups of 4 characters (1336) on
  // one line.
  EXPECT_EQ(4u * 334u, text.size());
  EXPECT_EQ(std::string::npos, text.find('\n'));
}

TEST(UUID, CreateRefusesNullAndMakesVersionFourUUIDs) {
  EXPECT_FALSE(_UUID::create(nullptr));
  _UUID id{};
  ASSERT_TRUE(_UUID::create(id.bytes));
  // Byte 6 must carry version 4 in its high nibble, and byte 8 the variant bits 10.
  EXPECT_EQ(0x40, id.bytes[6] & 0xF0);
  EXPECT_EQ(0x80, id.bytes[8] & 0xC0);

  TDATA_VECTOR<uint8_t> buffer(3, 0);
  // genUUID sets the buffer to 16 bytes whatever its size before.
  ASSERT_TRUE(genUUID(buffer));
  EXPECT_EQ(16u, buffer.size());
}

TEST(UUID, Base64FormIs24CharactersEndingInFillAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // 16 bytes are 5 full groups plus 1 leftover byte, so 24 characters ending in "=="; all 50
    // must differ.
    const std::string text = genUUIDBase64();
    ASSERT_EQ(24u, text.size());
    EXPECT_EQ("==", text.substr(22));
    const std::vector<uint8_t> bytes = decodeBase64(text);
    ASSERT_EQ(16u, bytes.size());
    EXPECT_EQ(0x40, bytes[6] & 0xF0);
    seen.insert(text);
  }
  EXPECT_EQ(50u, seen.size());
}

TEST(UUID, TextFormIsUpperCaseWithHyphens) {
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  // Bytes become upper-case hex in groups of 8-4-4-4-12; a null pointer gives empty text.
  EXPECT_EQ("01234567-89AB-CDEF-FEDC-BA9876543210", toUUIDString(bytes));
  EXPECT_EQ("", toUUIDString(nullptr));
}

TEST(UUID, NormalizesMachineIdAndFirmwareTexts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0123456789abcdeffedcba9876543210\n", "01234567-89AB-CDEF-FEDC-BA9876543210"},
      {"  01234567-89ab-cdef-fedc-ba9876543210 \n", "01234567-89AB-CDEF-FEDC-BA9876543210"},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"00000000000000000000000000000000", ""},
      {"0123456789abcdeffedcba987654321", ""},       // 31 digits
      {"0123456789abcdeffedcba98765432100", ""},     // 33 digits
      {"0123456789abcdeffedcba987654321g", ""},      // not hexadecimal
      {"012345678-9ab-cdef-fedc-ba9876543210", ""},  // hyphen misplaced
      {"", ""},
  };
  // Accepted: 32 hex digits, with or without hyphens in the standard places, trimmed of spaces and
  // newlines and turned to upper case; all zeros, a wrong length, a non-hex digit or a misplaced
  // hyphen give empty text.
  for (const auto& c : cases) EXPECT_EQ(c.out, normalizeUUIDText(c.in)) << c.in;
}

TEST(OSRelease, PrettyNameIsUnquotedAndUnescaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"NAME=Debian\n", ""},
      {"", ""},
  };
  // The PRETTY_NAME value loses its double or single quotes and its backslash escapes; an unquoted
  // value is taken as it is, and a missing key gives empty text.
  for (const auto& c : cases) EXPECT_EQ(c.out, prettyNameFromOSRelease(c.in)) << c.in;
}

TEST(SystemInfo, DescribesThisLinuxMachine) {
  struct utsname info;
  ASSERT_EQ(0, uname(&info));
  EXPECT_EQ("LINUX", getOSName());
  // The version is the uname release; architecture is checked only for the two machine names
  // listed.
  EXPECT_EQ(info.release, getOSVersion());
  EXPECT_FALSE(getOSFullname().empty());
  const std::string machine = info.machine;
  if (machine == "x86_64") {
    EXPECT_EQ("X86_64", getArchitecture());
  } else if (machine == "aarch64") {
    EXPECT_EQ("ARM64", getArchitecture());
  }
}

TEST(SystemInfo, HardwareUUIDIsCanonicalAndStable) {
  const std::string id = getOSUUID();
  // Two calls must agree; an id that exists is already canonical, 36 characters with hyphens.
  EXPECT_EQ(id, getOSUUID());
  if (id.empty()) GTEST_SKIP() << "this machine has neither a product UUID nor a machine id";
  EXPECT_EQ(id, normalizeUUIDText(id));
  EXPECT_EQ(36u, id.size());
}

}  // namespace
