/*
 * These tests check how a macOS application bundle is mapped to the program to start.
 * parseBundleExecutable takes the top-level CFBundleExecutable string from an XML Info.plist text.
 * CAppBundle::resolve turns a path, or a bare name plus search folders, into a state, the bundle
 * path and an executable under Contents/MacOS. The parse tests are table-driven and compare the
 * value only when something is found. The resolve tests build folder trees in a temporary
 * directory, mostly with makeProbeBundle, and cover the not-found, invalid and folder-name
 * fallback cases.
 */
#include "AppBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ProcessTestSupport.h"
#include "TestDirs.h"

namespace {

using RESPAWNER::CAppBundle;
using State = RESPAWNER::CAppBundle::State;

// Wraps dictBody in the XML header, DOCTYPE and top-level dict, so each case writes only the
// entries under test.
std::string _plist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dictBody + "\n</dict>\n</plist>\n";
}

// When found is false, value is not compared.
struct ParseCase {
  const char* label;
  std::string text;
  bool found;
  std::string value;
};

// Only a string element directly following the key in the top-level dict counts. The key inside
// nested dicts, inside arrays or inside escaped text is ignored. Predefined entities and numeric
// references are expanded, and ones above ASCII come out as UTF-8. Comments are skipped and CDATA
// is taken literally. Unknown entities, a reference to NUL, markup inside the string and an
// unclosed string all fail. The binary case gives an explicit length so all 11 bytes stay in the
// text.
TEST(ParseBundleExecutableTest, ReadsOnlyTheTopLevelStringOfTheKey) {
  const ParseCase cases[] = {
      {"not a property list", "", false, ""},
      {"binary property list", std::string("bplist00\xd1\x01\x02", 11), false, ""},
      {"key missing", _plist("<key>CFBundleName</key><string>X</string>"), false, ""},
      {"key of a nested dictionary only",
       _plist("<key>Inner</key><dict><key>CFBundleExecutable</key><string>evil</string></dict>"),
       false, ""},
      {"key inside an array of dictionaries",
       "<plist><array><dict><key>CFBundleExecutable</key><string>x</string></dict></array>"
       "</plist>",
       false, ""},
      {"key followed by an integer", _plist("<key>CFBundleExecutable</key><integer>1</integer>"),
       false, ""},
      {"string never closed", _plist("<key>CFBundleExecutable</key><string>abc"), false, ""},
      {"markup inside the string", _plist("<key>CFBundleExecutable</key><string>a<b/>c</string>"),
       false, ""},
      {"unknown entity", _plist("<key>CFBundleExecutable</key><string>a&nbsp;b</string>"), false,
       ""},
      {"character reference to NUL", _plist("<key>CFBundleExecutable</key><string>a&#0;</string>"),
       false, ""},
      {"plain", _plist("<key>CFBundleExecutable</key>\n\t<string>ZIB.launcher</string>"), true,
       "ZIB.launcher"},
      {"after a nested dictionary that has the key too",
       _plist("<key>Inner</key><dict><key>CFBundleExecutable</key><string>evil</string></dict>"
              "<key>CFBundleExecutable</key><string>good</string>"),
       true, "good"},
      {"key text inside another value is no key",
       _plist("<key>Note</key><string>&lt;key&gt;CFBundleExecutable&lt;/key&gt;</string>"
              "<key>CFBundleExecutable</key><string>real</string>"),
       true, "real"},
      {"entities and spaces kept",
       _plist("<key>CFBundleExecutable</key><string> A &amp; B&#x41;&#66;&quot;</string>"), true,
       " A & BAB\""},
      {"comment between key and string",
       _plist("<key>CFBundleExecutable</key><!-- <string>no</string> --><string>yes</string>"),
       true, "yes"},
      {"CDATA", _plist("<key>CFBundleExecutable</key><string><![CDATA[a<b>]]></string>"), true,
       "a<b>"},
      {"empty string element", _plist("<key>CFBundleExecutable</key><string/>"), true, ""},
      {"non-ASCII", _plist("<key>CFBundleExecutable</key><string>Spiel&#xE4;</string>"), true,
       "Spiel\xc3\xa4"},
  };
  for (const ParseCase& c : cases) {
    // The starting value differs from every expected value, including the empty one, so a match
    // proves the parser wrote it.
    std::string value = "unchanged";
    EXPECT_EQ(RESPAWNER::parseBundleExecutable(c.text, value), c.found) << c.label;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.label;
    }
  }
}

// Each test gets its own temporary folder for its bundle trees.
class AppBundleResolveTest : public ::testing::Test {
 protected:
  ZibTest::ScopedTempDir _dir;
};

// The empty string, missing paths, a folder without Contents/MacOS, a plain file named .app and
// the names ., .. and / all give NOT_FOUND with no executable. The search list holds the temp
// folder, so Missing as a bare name is also looked up there without success.
TEST_F(AppBundleResolveTest, NotABundleIsNotFound) {
  std::filesystem::create_directories(_dir.sub("Plain.app/Contents"));  // no MacOS/
  ZibTest::writeText(_dir.sub("file.app"), "x");
  const std::string targets[] = {"",
                                 _dir.sub("Missing.app"),
                                 _dir.sub("Plain.app"),
                                 _dir.sub("file.app"),
                                 "Missing",
                                 ".",
                                 "..",
                                 "/"};
  for (const std::string& target : targets) {
    const CAppBundle bundle = CAppBundle::resolve(target, {_dir.path()});
    EXPECT_EQ(bundle.state, State::NOT_FOUND) << target;
    EXPECT_TRUE(bundle.executable.empty()) << target;
  }
}

// Trailing slashes are dropped, so all three spellings resolve to one bundle path. The executable
// is the name from Info.plist, not the folder name.
TEST_F(AppBundleResolveTest, InfoPlistNamesTheExecutable) {
  RespawnerTest::makeProbeBundle(_dir.sub("Game.app"), "Korrin",
                                 RespawnerTest::infoPlistNaming("Korrin"));
  for (const std::string& target :
       {_dir.sub("Game.app"), _dir.sub("Game.app/"), _dir.sub("Game.app///")}) {
    const CAppBundle bundle = CAppBundle::resolve(target, {});
    EXPECT_EQ(bundle.state, State::OK) << target;
    EXPECT_EQ(bundle.path, _dir.sub("Game.app")) << target;
    EXPECT_EQ(bundle.executable, _dir.sub("Game.app/Contents/MacOS/Korrin")) << target;
  }
}

// Relative paths are read against the working directory. The cwd is restored right after both
// resolves, before any expectation runs. A name containing a slash is a path, while Game.app alone
// is a bare name and is looked up only in the empty search list.
TEST_F(AppBundleResolveTest, RelativePathIsTakenFromTheWorkingDirectory) {
  RespawnerTest::makeProbeBundle(_dir.sub("sub/Game.app"), "Game", "");
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(_dir.path().c_str()), 0);
  const CAppBundle bundle = CAppBundle::resolve("sub/Game.app", {});
  const CAppBundle bareName = CAppBundle::resolve("Game.app", {});
  ASSERT_EQ(chdir(previous.c_str()), 0);
  EXPECT_EQ(bundle.state, State::OK);
  EXPECT_EQ(bundle.executable, _dir.sub("sub/Game.app/Contents/MacOS/Game"));
  EXPECT_EQ(bareName.state, State::NOT_FOUND);  // a bare name is never a path
}

// When Info.plist is missing, binary or lacks the key, the executable is the folder name with a
// trailing .app removed, or the whole name when there is no suffix. Only Contents/MacOS is
// created, so the state is OK even though no executable file exists.
TEST_F(AppBundleResolveTest, WithoutUsableInfoPlistTheFolderNameIsTheExecutable) {
  const struct {
    std::string folder;
    std::string plist;
    std::string executable;
  } cases[] = {
      {"ZIB.launcher.app", "", "ZIB.launcher"},
      {"NoSuffix", "", "NoSuffix"},
      {"Binary.app", "bplist00", "Binary"},
      {"NoKey.app", _plist("<key>CFBundleName</key><string>x</string>"), "NoKey"},
  };
  for (const auto& c : cases) {
    const std::string folder = _dir.sub(c.folder);
    std::filesystem::create_directories(folder + "/Contents/MacOS");
    if (!c.plist.empty()) ZibTest::writeText(folder + "/Contents/Info.plist", c.plist);
    const CAppBundle bundle = CAppBundle::resolve(folder, {});
    EXPECT_EQ(bundle.state, State::OK) << c.folder;
    EXPECT_EQ(bundle.executable, folder + "/Contents/MacOS/" + c.executable) << c.folder;
  }
}

// A plist name that would leave Contents/MacOS, whether by parent steps, an absolute path, a
// subfolder, . or .., makes the bundle INVALID with no executable instead of falling back to the
// folder name. An empty name is INVALID too.
TEST_F(AppBundleResolveTest, ExecutableNameOutsideContentsMacOSMakesTheBundleInvalid) {
  const char* names[] = {"../../../bin/sh", "/bin/sh", "sub/exe", "..", "."};
  int index = 0;
  for (const char* name : names) {
    const std::string folder = _dir.sub("Bad" + std::to_string(index++) + ".app");
    std::filesystem::create_directories(folder + "/Contents/MacOS");
    ZibTest::writeText(folder + "/Contents/Info.plist", RespawnerTest::infoPlistNaming(name));
    const CAppBundle bundle = CAppBundle::resolve(folder, {});
    EXPECT_EQ(bundle.state, State::INVALID) << name;
    EXPECT_TRUE(bundle.executable.empty()) << name;
  }
  const std::string empty = _dir.sub("Empty.app");
  std::filesystem::create_directories(empty + "/Contents/MacOS");
  ZibTest::writeText(empty + "/Contents/Info.plist",
                     _plist("<key>CFBundleExecutable</key><string></string>"));
  EXPECT_EQ(CAppBundle::resolve(empty, {}).state, State::INVALID);
}

// A bare name is tried in the search folders in list order, both as given and with .app added.
// Tool finds _dir's Tool.app because _dir is listed first, Tool.app with second listed first finds
// second's copy, and Other matches a folder without the suffix. An empty list finds nothing.
TEST_F(AppBundleResolveTest, BareNameIsLookedUpInTheSearchFoldersInOrder) {
  ZibTest::ScopedTempDir second;
  RespawnerTest::makeProbeBundle(second.sub("Tool.app"), "Tool", "");
  RespawnerTest::makeProbeBundle(_dir.sub("Tool.app"), "Tool", "");
  RespawnerTest::makeProbeBundle(second.sub("Other"), "Other", "");

  CAppBundle bundle = CAppBundle::resolve("Tool", {_dir.path(), second.path()});
  EXPECT_EQ(bundle.state, State::OK);
  EXPECT_EQ(bundle.path, _dir.sub("Tool.app"));

  bundle = CAppBundle::resolve("Tool.app", {second.path(), _dir.path()});
  EXPECT_EQ(bundle.path, second.sub("Tool.app"));

  bundle = CAppBundle::resolve("Other", {_dir.path(), second.path()});
  EXPECT_EQ(bundle.executable, second.sub("Other/Contents/MacOS/Other"));

  EXPECT_EQ(CAppBundle::resolve("Tool", {}).state, State::NOT_FOUND);
}

}  // namespace
