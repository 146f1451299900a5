/*
 * Platform-independent system information. It turns macOS versions into marketing names from two
 * fixed tables, creates random UUIDs through _UUID::create, and reads PRETTY_NAME out of an
 * os-release text. It also formats UUID bytes and normalises UUID text. normalizeUUIDText parses
 * text into 16 bytes and hands them to toUUIDString, so every accepted spelling comes out in the
 * same upper-case hyphenated form.
 */
#include "Util_SysInfo.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "Util_Crypto.h"

namespace _Util {

namespace {

// Version 10 by minor version 0..15. Built once, on first use.
const std::vector<std::string>& _macOS10Names() {
  // The index is the minor version, so the sixteen entries must stay in order for 10.0 to 10.15.
  static const std::vector<std::string> names = {
      "Cheetah",      "Puma",        "Jaguar",        "Pahther",   "Tiger",    "Leopard",
      "Snow Leopard", "Lion",        "Mountain Lion", "Mavericks", "Yosemite", "El Capitan",
      "Sierra",       "High Sierra", "Mojave",        "Catalina"};
  return names;
}

// Versions after 10 by major version alone.
const std::map<int, std::string>& _macOSNames() {
  // Only majors 11, 12 and 13 have names; every other major answers empty.
  static const std::map<int, std::string> names = {
      {11, "Big Sur"}, {12, "Monterey"}, {13, "Ventura"}};
  return names;
}

int _hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string resolveMacOSName(int major, int minor) {
  // Above 10 the minor version is ignored: 12.5 gives "Monterey".
  if (major > 10) {
    const auto& names = _macOSNames();
    auto found = names.find(major);
    return found == names.end() ? std::string() : found->second;
  }
  // A minor outside 0..15 gives empty, for example 10.16.
  if (major == 10 && minor >= 0 && minor < static_cast<int>(_macOS10Names().size())) {
    return _macOS10Names()[minor];
  }
  return std::string();
}

std::string getMacOSFullname(int major, int minor) {
  // 10.11 gives "OS X El Capitan", 10.12 gives "macOS Sierra", and 14.2, having no name, gives
  // "macOS 14.2".
  const char* prefix = (major == 10 && minor < 12) ? "OS X" : "macOS";
  std::string name = resolveMacOSName(major, minor);
  char text[64];
  if (!name.empty()) return std::string(prefix) + " " + name;
  snprintf(text, sizeof(text), "%s %d.%d", prefix, major, minor);
  return text;
}

bool genUUID(TDATA_VECTOR<uint8_t>& buffer) { return _UUID::create(buffer.buffer(_UUID::SIZE)); }

std::string prettyNameFromOSRelease(const std::string& osRelease) {
  static const char kKey[] = "PRETTY_NAME=";
  std::istringstream lines(osRelease);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with the key match, and the first such line wins.
    if (line.compare(0, sizeof(kKey) - 1, kKey) != 0) continue;
    std::string raw = line.substr(sizeof(kKey) - 1);
    while (!raw.empty() && isspace(static_cast<unsigned char>(raw.back()))) raw.pop_back();
    if (raw.empty()) return raw;
    const char quote = raw[0];
    if (quote != '"' && quote != '\'') return raw;
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == quote) break;
      // Backslash escapes count only inside double quotes, so "Foo \"X\"" reads as Foo "X". A
      // backslash at the very end stays literal. The value stops at the first unescaped closing
      // quote, or takes the rest of the line when there is none.
      if (c == '\\' && quote == '"' && i + 1 < raw.size()) c = raw[++i];
      value += c;
    }
    return value;
  }
  return std::string();
}

std::string genUUIDBase64() {
  TDATA_VECTOR<uint8_t> buffer;
  if (!genUUID(buffer)) return std::string();
  return encodeBase64(buffer);
}

std::string toUUIDString(const uint8_t* bytes) {
  if (bytes == nullptr) return std::string();
  // 36 characters plus the terminator.
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string normalizeUUIDText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  const size_t length = end - begin;
  // After trimming, only 32 bare digits or 36 characters in 8-4-4-4-12 form are accepted.
  const bool hyphenated = length == 36;
  if (length != 32 && !hyphenated) return std::string();

  uint8_t bytes[_UUID::SIZE];
  size_t digits = 0;
  for (size_t i = begin; i < end; ++i) {
    const size_t at = i - begin;
    // Hyphens are required at 8, 13, 18 and 23, leaving exactly 32 digits. In the 32-character
    // form a '-' fails as a hex digit.
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[i] != '-') return std::string();
      continue;
    }
    const int value = _hexValue(text[i]);
    if (value < 0) return std::string();
    // An even digit overwrites its byte with the high nibble and an odd one ORs in the low nibble,
    // so "A1" gives 0xA0 and then 0xA1.
    if (digits % 2 == 0) {
      bytes[digits / 2] = static_cast<uint8_t>(value << 4);
    } else {
      bytes[digits / 2] |= static_cast<uint8_t>(value);
    }
    ++digits;
  }
  bool allZero = true;
  for (uint8_t b : bytes) allZero = allZero && b == 0;
  // The all-zero UUID counts as none, so getOSUUID moves on to its next source.
  if (allZero) return std::string();
  return toUUIDString(bytes);
}

}  // namespace _Util
