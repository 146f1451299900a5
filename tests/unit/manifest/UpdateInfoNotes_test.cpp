// Release notes of a manifest: what loadRemoteJSON keeps of "notes", and the
// text displayableNotes makes of hostile bytes before a window or a terminal
// shows them.

#include <gtest/gtest.h>

#include <string>

#include "ManifestTestSupport.h"
#include "UpdateInfo.h"

namespace {

using Launcher::CUpdateINFO;
using Launcher::SUCCESS;
using Launcher::UPDATE;

// The source URL passed to loadRemoteJSON; no request is made to it.
constexpr const char* kURL = "http://127.0.0.1:1/v/app_game/update.json";

class ManifestNotesTest : public ::testing::Test {
 protected:
  void SetUp() override { _info.setJSONPath("v/app_game/update.json"); }

  // A manifest of app_game 1.2 with `notesMember` (a JSON member or "") in "update".
  void load(const std::string& notesMember) {
    // Each load starts from an empty manifest; the JSON path is set again after clear() because
    // "g.zip" is resolved against it.
    _info.clear();
    _info.setJSONPath("v/app_game/update.json");
    const std::string text =
        R"({"update": {"name": "app_game", "version": "1.2", "path": "{{currentPath}}",
            "full": {"file": "g.zip", "size": 3, "type": "zip"})" +
        (notesMember.empty() ? "" : ", " + notesMember) + "}}";
    // An ASSERT inside a helper ends only load(), so the calling case still runs its own checks;
    // the text is printed on failure.
    ASSERT_EQ(SUCCESS, _info.loadRemoteJSON(UPDATE::APP_GAME, text, kURL)) << text;
  }

  ManifestTest::QuietHost _host;
  CUpdateINFO _info;
};

TEST_F(ManifestNotesTest, NotesThatAreNoTextOrTooLongAreIgnored) {
  struct Case {
    const char* label;
    std::string member;
  };
  // Each case must leave the notes empty while the rest of the manifest still loads; text made
  // only of control characters counts as empty once it is cleaned.
  const Case cases[] = {
      {"none", ""},
      {"number", R"("notes": 5)"},
      {"object", R"("notes": {"file": "n.md"})"},
      {"null", R"("notes": null)"},
      {"empty", R"("notes": "")"},
      {"only control characters", R"("notes": "\u001b\u0007\r\n")"},
      {"one byte too long",
       "\"notes\": \"" + std::string(CUpdateINFO::kMaxNotesBytes + 1, 'x') + "\""},
  };
  for (const Case& c : cases) {
    load(c.member);
    EXPECT_EQ("", _info.getNotes()) << c.label;
    // "g.zip" with the path "{{currentPath}}" resolves against the folder of the JSON path, giving
    // "v/app_game/g.zip".
    EXPECT_EQ("v/app_game/g.zip", _info.getFullVersion().file) << c.label << ": the rest still loads";
  }
}

TEST_F(ManifestNotesTest, NotesAtTheLimitAreKept) {
  // Exactly kMaxNotesBytes bytes are kept whole; one byte more drops the notes entirely, as the
  // previous test shows.
  load("\"notes\": \"" + std::string(CUpdateINFO::kMaxNotesBytes, 'x') + "\"");
  EXPECT_EQ(CUpdateINFO::kMaxNotesBytes, _info.getNotes().size());
}

TEST_F(ManifestNotesTest, MarkdownIsKeptAsPlainText) {
  // Markdown and HTML markup are kept verbatim; only the trailing newline is removed.
  load(R"("notes": "# Korrin 1.2\n\n* **Salt Marshes**\t<b>new</b>\n")");
  EXPECT_EQ("# Korrin 1.2\n\n* **Salt Marshes**\t<b>new</b>", _info.getNotes());
}

TEST_F(ManifestNotesTest, ClearAndARejectedDocumentLeaveNoNotes) {
  load(R"("notes": "New")");
  ASSERT_EQ("New", _info.getNotes());
  _info.clear();
  EXPECT_EQ("", _info.getNotes());
  load(R"("notes": "New")");
  _info.clear();
  // "{" is not valid JSON; after clear() the rejected document leaves no notes behind.
  EXPECT_NE(SUCCESS, _info.loadRemoteJSON(UPDATE::APP_GAME, "{", kURL));
  EXPECT_EQ("", _info.getNotes());
}

TEST(ManifestNotesText, HostileBytesBecomePlainText) {
  struct Case {
    const char* label;
    std::string raw;
    std::string shown;
  };
  // An escape byte is dropped but the printable bytes after it stay. A raw 0x9b byte is not valid
  // UTF-8 and becomes U+FFFD, while the same control as a two-byte UTF-8 sequence is removed. An
  // overlong or surrogate sequence gets one U+FFFD per byte.
  const Case cases[] = {
      {"CSI colour", "red \x1b[31mtext\x1b[0m", "red [31mtext[0m"},
      {"OSC title with BEL",
       "a\x1b]0;pwned\x07"
       "b",
       "a]0;pwnedb"},
      {"C1 CSI as UTF-8",
       "a\xc2\x9b"
       "31mb",
       "a31mb"},
      {"C1 CSI as a raw byte",
       "a\x9b"
       "31mb",
       "a\xef\xbf\xbd"
       "31mb"},
      {"backspace, DEL, NUL",
       std::string("a\bb\x7f"
                   "c\0d",
                   8),
       "abcd"},
      {"CR LF and lone CR", "one\r\ntwo\rthree", "one\ntwo\nthree"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"overlong slash",
       "a\xc0\xaf"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"truncated sequence at the end", "caf\xc3", "caf\xef\xbf\xbd"},
      {"surrogate",
       "a\xed\xa0\x80"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"letters of any script kept", "\xc3\xbc\xe6\x97\xa5\xf0\x9f\x8e\xae",
       "\xc3\xbc\xe6\x97\xa5\xf0\x9f\x8e\xae"},
      {"trailing white space", "done \t\n\n", "done"},
  };
  // displayableNotes is static, so these cases need no manifest and no host.
  for (const Case& c : cases) EXPECT_EQ(c.shown, CUpdateINFO::displayableNotes(c.raw)) << c.label;
}

}  // namespace
