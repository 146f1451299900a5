/*
 * Byte-string helpers that map letter case for ASCII only: case mapping and comparison, trimming,
 * in-place replacement, printf-style formatting into std::string, UTF-32/UTF-8 conversion through
 * appendUtf8 and decodeUtf8, and UTC timestamps. stricmp and strnicmp share _strcmpImpl. strnicmp
 * bounds that loop with a counting stop test, and OrderStrCI orders map keys through stricmp. The
 * replaceString and convertString overloads that take C strings turn null into empty text and
 * defer to the std::string forms.
 */
#include "Util_String.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "Logger.h"
#include "Utf8.h"

namespace _Util {

size_t strlen(const char* s) { return s == nullptr ? 0 : std::strlen(s); }
size_t strlen(const wchar_t* s) { return s == nullptr ? 0 : std::wcslen(s); }

size_t _tstrchr(const char* s, char ch) {
  if (s == nullptr || *s == '\0') return std::string::npos;
  const char* found = std::strchr(s, ch);
  // strchr finds the terminator when ch is '\0', so that case also answers npos.
  if (found == nullptr || ch == '\0') return std::string::npos;
  return static_cast<size_t>(found - s);
}

namespace {
int _asciiLower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
int _asciiUpper(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
}  // namespace

std::string toLowerCase(const std::string& s) {
  std::string out(s);
  // Going through unsigned char passes bytes of 0x80 and up as 128..255, which the mapping leaves
  // unchanged.
  for (char& c : out) c = static_cast<char>(_asciiLower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpperCase(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(_asciiUpper(static_cast<unsigned char>(c)));
  return out;
}

int _strcmpImpl(const char* left, const char* right, const CharMapping& mapping,
                const StopTest& stop) {
  // An empty stop test becomes one that never stops, so the loop can call it without checking.
  const StopTest shouldStop = stop ? stop : StopTest([] { return false; });
  if (shouldStop()) return 0;
  for (size_t i = 0;; ++i) {
    // The shorter string orders first: with "ab" and "abc", left ends at i = 2 while right goes
    // on, giving -1.
    if (left[i] == '\0') return right[i] == '\0' ? 0 : -1;
    if (right[i] == '\0') return 1;
    // Because the mapped bytes are compared as signed char, 0xC3 becomes -61 and sorts before
    // every ASCII letter.
    const auto l = static_cast<signed char>(mapping(static_cast<unsigned char>(left[i])));
    const auto r = static_cast<signed char>(mapping(static_cast<unsigned char>(right[i])));
    if (l != r) return l > r ? 1 : -1;
    if (shouldStop()) return 0;
  }
}

int stricmp(const char* left, const char* right, const StopTest& stop) {
  return _strcmpImpl(left, right, _asciiLower, stop);
}

int strnicmp(const char* left, const char* right, size_t n) {
  size_t calls = 0;
  // The counter's call n+1 stops the loop, so at most n pairs compare. With n = 2, "abX" against
  // "ABy": call 1 precedes a/A, call 2 precedes b/B, and call 3 (3 > 2) returns 0. With n = 0 the
  // first call already stops.
  return _strcmpImpl(left, right, _asciiLower, [&calls, n] { return ++calls > n; });
}

bool OrderStrCI::operator()(const std::string& a, const std::string& b) const {
  return stricmp(a.c_str(), b.c_str()) < 0;
}

void trimR(std::string& s, char ch) {
  const size_t last = s.find_last_not_of(ch);
  // npos means the string is empty or made only of ch, so everything from 0 is erased.
  s.erase(last == std::string::npos ? 0 : last + 1);
}

std::string& fixTrail(std::string& s, char ch) {
  trimR(s, ch);
  if (!s.empty()) s += ch;
  return s;
}

void replaceString(std::string& s, const char* search, const char* replacement) {
  if (search == nullptr || *search == '\0') return;
  const std::string with = replacement == nullptr ? "" : replacement;
  const size_t searchLength = std::strlen(search);
  // The search resumes after the inserted text: replacing "a" with "aa" in "aa" gives "aaaa", not
  // an endless loop.
  for (size_t pos = s.find(search); pos != std::string::npos; pos = s.find(search, pos)) {
    s.replace(pos, searchLength, with);
    pos += with.size();
  }
}

void replaceString(std::string& s, const char* search, int64_t number) {
  replaceString(s, search, std::to_string(number).c_str());
}

std::string replaceString(const char* source, const char* search, const char* replacement) {
  if (source == nullptr || *source == '\0') return std::string();
  std::string out(source);
  replaceString(out, search, replacement);
  return out;
}

std::string formatStringV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list measure;
  // A va_list can be walked only once, so measuring and producing each use their own copy and the
  // caller's args stays unconsumed.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A length of 0 (empty result) and a negative one (format error) both give an empty string.
  if (length <= 0) return std::string();
  std::string out(static_cast<size_t>(length), '\0');
  va_list produce;
  va_copy(produce, args);
  // size + 1 lets vsnprintf put its terminator on the string's own trailing null, so all length
  // characters fit.
  std::vsnprintf(&out[0], out.size() + 1, format, produce);
  va_end(produce);
  return out;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = formatStringV(format, args);
  va_end(args);
  return out;
}

std::string convertString(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t ch : wide) {
    // Each wchar_t is taken as one code point; a single failure discards the whole result.
    if (!appendUtf8(out, static_cast<uint32_t>(ch))) {
      Logger::debug("fail to convertString converter.to_bytes : %s", "invalid code point");
      return std::string();
    }
  }
  return out;
}

std::string convertString(const wchar_t* wide) {
  return wide == nullptr ? std::string() : convertString(std::wstring(wide));
}

std::wstring convertString(const std::string& narrow) {
  std::wstring out;
  out.reserve(narrow.size());
  for (size_t i = 0; i < narrow.size();) {
    uint32_t cp = 0;
    // The loop has no increment: it relies on decodeUtf8 to move i past each sequence it reads.
    if (!decodeUtf8(narrow, i, cp)) {
      Logger::debug("fail to convertString : %s", "invalid UTF-8 sequence");
      return std::wstring();
    }
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::wstring convertString(const char* narrow) {
  return narrow == nullptr ? std::wstring() : convertString(std::string(narrow));
}

std::string getTimeString(time_t* outTime) {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  if (outTime != nullptr) *outTime = seconds;
  struct tm utc {};
  // gmtime_r fills a local tm instead of a shared one, keeping the function reentrant.
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%FT%T", &utc);
  std::string out(text);
  // Milliseconds are added only without outTime, and %03d pads 7 ms to ".007".
  if (outTime == nullptr) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    out += formatString(".%03d", static_cast<int>(millis));
  }
  return out;
}

}  // namespace _Util
