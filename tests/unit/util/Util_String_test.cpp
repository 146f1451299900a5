/*
 * Checks the string helpers and the logger: case-insensitive comparison and ordering, substring
 * replacement, trimming of trailing characters, printf-style formatting, conversion between UTF-8
 * and wide strings with its failure logging, timestamps, and log level names and listeners.
 * LogCapture collects logger output so the conversion test can check which failures were logged,
 * and the listener test registers its callbacks only once because the logger keeps them for the
 * whole process.
 */
#include "Util_String.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "LogCapture.h"
#include "Logger.h"

using namespace _Util;

TEST(UtilStringTest, CaseInsensitiveComparison) {
  EXPECT_EQ(stricmp("Launcher", "LAUNCHER"), 0);
  // Results are reduced to -1, 0 or 1, and a string that is a prefix of the other sorts first.
  EXPECT_EQ(stricmp("abc", "abd"), -1);
  EXPECT_EQ(stricmp("abc", "ab"), 1);
  EXPECT_EQ(stricmp("ab", "abc"), -1);
  // bytes above 0x7F compare as negative numbers and sort before ASCII
  EXPECT_EQ(stricmp("\xC3\xA9", "a"), -1);
  // strnicmp compares at most n characters: 8 stops before the differing digit, 9 reaches it, and
  // 0 compares nothing.
  EXPECT_EQ(strnicmp("ABCDEFGH1", "abcdefgh2", 8), 0);
  EXPECT_EQ(strnicmp("ABCDEFGH1", "abcdefgh2", 9), -1);
  EXPECT_EQ(strnicmp("x", "y", 0), 0);

  // OrderStrCI treats keys that differ only in case as one key, so the second assignment
  // overwrites the first.
  std::map<std::string, int, OrderStrCI> levels;
  levels["Debug"] = 1;
  levels["debug"] = 2;
  EXPECT_EQ(levels.size(), 1u);
}

TEST(UtilStringTest, ReplaceString) {
  struct Case {
    std::string text;
    const char* search;
    const char* replacement;
    std::string expected;
  };
  // Matches are replaced left to right without rescanning inserted text: "xxx" holds one
  // non-overlapping "xx", and replacing "a" with "aa" does not loop. An empty or null search
  // leaves the text unchanged, and a null replacement deletes like an empty one.
  const Case cases[] = {
      {"xxx", "xx", "x", "xx"},
      {"abc", "q", "z", "abc"},
      {"a{{n}}b{{n}}", "{{n}}", "", "ab"},
      {"a{{n}}b", "{{n}}", nullptr, "ab"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "", "z", "abc"},
      {"abc", nullptr, "z", "abc"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    replaceString(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  std::string number = "{{n}}";
  // An integer replacement is written in decimal.
  replaceString(number, "{{n}}", int64_t{42});
  EXPECT_EQ(number, "42");
  // The overload taking a C string returns a new string, empty for null or empty input.
  EXPECT_EQ(replaceString(nullptr, "a", "b"), "");
  EXPECT_EQ(replaceString("", "a", "b"), "");
}

TEST(UtilStringTest, TrimmingAndTrail) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b//", "a/b/"}, {"a/b", "a/b/"}, {"/", ""}, {"", ""}, {"///", ""}};
  for (const auto& [in, out] : cases) {
    std::string s = in;
    EXPECT_EQ(fixTrail(s, '/'), out) << in;
  }
  std::string s = "abc...";
  // Every trailing dot is removed, not just one.
  trimR(s, '.');
  EXPECT_EQ(s, "abc");
}

TEST(UtilStringTest, Formatting) {
  EXPECT_EQ(formatString("%s=\"%s\"", "brand", "AB12"), "brand=\"AB12\"");
  EXPECT_EQ(formatString("%s", ""), "");
  const std::string big(5000, 'x');
  // A 5000-character argument checks that long output is not truncated.
  EXPECT_EQ(formatString("%s!", big.c_str()), big + "!");
  // Only ASCII letters change case; the multibyte bytes pass through unchanged.
  EXPECT_EQ(toLowerCase("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(toUpperCase("ab12"), "AB12");
  EXPECT_EQ(_Util::strlen(static_cast<const char*>(nullptr)), 0u);
  // Returns the index of the character, or npos for no match or for empty or null input.
  EXPECT_EQ(_tstrchr("abc", 'c'), 2u);
  EXPECT_EQ(_tstrchr("", 'c'), std::string::npos);
  EXPECT_EQ(_tstrchr(nullptr, 'c'), std::string::npos);
}

TEST(UtilStringTest, Utf8Conversion) {
  const std::wstring wide = L"K\u00f6rrin \U0001F3AE";
  const std::string narrow = convertString(wide);
  EXPECT_EQ(narrow, "K\xC3\xB6rrin \xF0\x9F\x8E\xAE");
  EXPECT_EQ(convertString(narrow), wide);

  ZibTest::LogCapture& capture = ZibTest::LogCapture::instance();
  // Clearing first makes the failures below the first captured lines.
  capture.clear();
  const wchar_t loneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  // Invalid input in either direction yields an empty result rather than a partial one.
  EXPECT_EQ(convertString(loneSurrogate), "");
  EXPECT_EQ(convertString(std::string("a\xC0\xAF")), L"") << "overlong form";
  EXPECT_EQ(convertString(std::string("a\xE2\x82")), L"") << "cut sequence";
  EXPECT_EQ(convertString(static_cast<const char*>(nullptr)), L"");
  const std::vector<std::string> logged = capture.lines();
  // The wide-to-UTF-8 failure logs with the to_bytes prefix and the first UTF-8-to-wide failure
  // with the plain prefix; the null input need not log, so only three lines are required.
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[0].rfind("fail to convertString converter.to_bytes : ", 0), 0u);
  EXPECT_EQ(logged[1].rfind("fail to convertString : ", 0), 0u);
}

TEST(UtilStringTest, TimeString) {
  time_t seconds = 0;
  // With a time_t pointer the call stores the current time in it, checked against a fixed lower
  // bound below, and the text has no fraction; without one, three millisecond digits are added.
  const std::string plain = getTimeString(&seconds);
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << plain;
  EXPECT_GT(seconds, 1700000000);
  const std::string withMillis = getTimeString();
  EXPECT_TRUE(std::regex_match(withMillis, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
      << withMillis;
}

TEST(LoggerTest, LevelNames) {
  EXPECT_EQ(toLogLevel("FATAL"), LogLevel::FATAL);
  EXPECT_EQ(toLogLevel("Debug"), LogLevel::DEBUG);
  EXPECT_EQ(toLogLevel("verbose"), LogLevel::VERBOSE);
  // Names match regardless of case, and empty, null or unknown names give NONE.
  EXPECT_EQ(toLogLevel(""), LogLevel::NONE);
  EXPECT_EQ(toLogLevel(nullptr), LogLevel::NONE);
  EXPECT_EQ(toLogLevel("chatty"), LogLevel::NONE);
  EXPECT_STREQ(toString(LogLevel::NONE), "");
  // An out-of-range level prints as empty, like NONE.
  EXPECT_STREQ(toString(static_cast<LogLevel>(6)), "");
  EXPECT_STREQ(toString(LogLevel::ERROR), "error");
}

TEST(LoggerTest, EveryListenerGetsTheSameFormattedLineInOrder) {
  // listeners live as long as the process, so these write to static storage
  // and are added once however often the test runs in it
  static std::vector<std::string> seen;
  static std::once_flag added;
  std::call_once(added, [] {
    Logger& logger = Logger::getInstance();
    logger.on([](LogLevel level, const std::string& m) {
      seen.push_back(std::string("1:") + toString(level) + ":" + m);
    });
    logger.on(Logger::Listener());  // ignored
    logger.on([](LogLevel, const std::string& m) { seen.push_back("2:" + m); });
  });
  // Cleared on each run, so only lines from this run count.
  seen.clear();
  Logger::debug("value %d of %s", 7, "x");
  // Each listener that was added gets the line formatted once from the printf arguments, in the
  // order the listeners were added.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1:debug:value 7 of x");
  EXPECT_EQ(seen[1], "2:value 7 of x");
}
