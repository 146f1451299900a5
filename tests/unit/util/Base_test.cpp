/*
 * Checks the enum helpers in _base.h: names and predicates of RESULT_CODE, the names of UPDATE
 * components, parsing of Zone and FileType text, the Privilege checks and the joining of string
 * lists.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "_base.h"

using namespace Launcher;

// Values outside the named range, here 62 and -1, give UnknownValue.
TEST(ResultCodeTest, EveryValueHasItsEnumeratorNameAndUnknownOutside) {
  const std::pair<int, const char*> samples[] = {
      {0, "SUCCESS"},
      {1, "USERCANCELED"},
      {9, "NEED_RERUN"},
      {14, "RESOURCE_ALREADY_EXISTS"},
      {29, "FAIL_TO_LOAD_URL_CONFIG"},
      {40, "FAIL_TO_RENAME_DST"},
      {53, "FAIL_TO_UNZIP"},
      {61, "FAIL_TO_DELTE_INVALID_PATH"},
      {62, "UnknownValue"},
      {-1, "UnknownValue"},
  };
  for (const auto& [value, name] : samples)
    EXPECT_STREQ(toString(static_cast<RESULT_CODE>(value)), name) << value;

  std::set<std::string> names;
  // Every value below RESULT_CODE_COUNT must have a real name, and no two values may share one.
  // Because 62 is already UnknownValue, 62 distinct names tie the count to 62.
  for (int v = 0; v < RESULT_CODE_COUNT; ++v) {
    const std::string name = toString(static_cast<RESULT_CODE>(v));
    EXPECT_NE(name, "UnknownValue") << v;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 62u) << "every one of the 62 names is distinct";
}

TEST(ResultCodeTest, Predicates) {
  // The loop starts at -1 and ends at 62 so that out-of-range values are checked too. Only 0, 1,
  // 11 and 12 are quiet, and only 0 and 14 are acceptable.
  for (int v = -1; v <= 62; ++v) {
    const auto c = static_cast<RESULT_CODE>(v);
    const bool quiet = v == 0 || v == 1 || v == 11 || v == 12;
    EXPECT_EQ(isVisibleError(c), !quiet) << v;
    EXPECT_EQ(isSuccess(c), v == 0) << v;
    EXPECT_EQ(isCancel(c), v == 1) << v;
    EXPECT_EQ(isAcceptable(c), v == 0 || v == 14) << v;
  }
}

TEST(EnumerationTest, ComponentNames) {
  EXPECT_STREQ(toString(UPDATE::LAUNCHER), "launcher");
  EXPECT_STREQ(toString(UPDATE::APP_LOADER), "app_loader");
  EXPECT_STREQ(toString(UPDATE::APP_GAME), "app_game");
  EXPECT_STREQ(toString(UPDATE::NONE), "UnknownType");
  // 4 lies past the named values and gives the same UnknownType as NONE.
  EXPECT_STREQ(toString(static_cast<UPDATE>(4)), "UnknownType");
  EXPECT_FALSE(isSkip(UPDATE::APP_GAME));
}

TEST(EnumerationTest, ZoneAndFileTypeParsing) {
  // Parsing ignores case but not surrounding spaces or newlines. Empty, unknown and null text all
  // give NONE.
  const std::pair<const char*, int> zones[] = {
      {"LIVE", Zone::LIVE},  {"Live", Zone::LIVE},   {"uat", Zone::UAT},
      {"TeSt", Zone::TEST},  {"", Zone::NONE},       {"prod", Zone::NONE},
      {" live", Zone::NONE}, {"live\n", Zone::NONE}, {nullptr, Zone::NONE},
  };
  for (const auto& [text, value] : zones) EXPECT_EQ(Zone::toValue(text), value);
  EXPECT_STREQ(Zone::toString(0), "");
  EXPECT_STREQ(Zone::toString(2), "uat");

  EXPECT_EQ(FileType::toValue("RTP"), FileType::RTP);
  // Unrecognized text such as "patch", and null, both fall back to ZIP.
  EXPECT_EQ(FileType::toValue("patch"), FileType::ZIP);
  EXPECT_EQ(FileType::toValue(nullptr), FileType::ZIP);
  EXPECT_STREQ(FileType::toString(0), "rtp");
  EXPECT_STREQ(FileType::toString(1), "zip");
  EXPECT_STREQ(FileType::toString(2), "");

  // 2 is neither needed nor not needed, so isNotNeed is not simply the negation of isNeed.
  EXPECT_FALSE(Privilege::isNeed(2));
  EXPECT_FALSE(Privilege::isNotNeed(2));
  EXPECT_TRUE(Privilege::isNeed(1));
  EXPECT_TRUE(Privilege::isNotNeed(0));
}

TEST(EnumerationTest, ListJoining) {
  // A leading empty entry adds no separator, but an empty entry between two others still does,
  // giving two spaces.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b", "c"}, "a b c"},
      {{"", "b"}, "b"},
      {{"a", "", "b"}, "a  b"},
      {{}, ""},
  };
  for (const auto& [list, joined] : cases) EXPECT_EQ(toString(list, " "), joined);
}
