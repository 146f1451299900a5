/*
 * Checks _Util::isPlainFileName against a table of names. Dots and spaces inside a name are
 * allowed, and so is a leading dot. The empty name, ".", "..", and any name holding a slash, a
 * backslash or a NUL byte must be refused.
 */
#include "FileName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileNameTest, PlainNamesStandForOneEntryOfTheirFolder) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"Launcher_bg.bmp", true},
      {"ZIB.launcher", true},
      {"name with space.png", true},
      {"..png", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/bin/sh", false},
      {"a/b.png", false},
      {"dir/", false},
      {"a\\b.png", false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  // The name is streamed into the failure message so a broken row shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(_Util::isPlainFileName(c.name), c.plain) << c.name;
}

}  // namespace
