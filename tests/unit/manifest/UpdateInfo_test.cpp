// Manifest documents: what loadRemoteJSON accepts and rejects, the items it
// builds and the path rule they are built with.

#include "UpdateInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "Config.h"
#include "ManifestTestSupport.h"

namespace {

using Launcher::CUpdateINFO;
using Launcher::RESULT_CODE;
using Launcher::UPDATE;
using ManifestTest::RecordCapture;

// Passed to every load and expected back, unchanged, as the fullURL text of the error records.
constexpr const char* kURL = "http://127.0.0.1:1/v/app_game/update.json";

// Fixture for the document tests. The capture is cleared so record counts see only this test. The
// JSON path is set so that {{currentPath}} resolves to "v/app_game" in every load.
class ManifestDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordCapture::instance().clear();
    _info.setJSONPath("v/app_game/update.json");
  }

  // Defaults to APP_GAME. SUCCESS needs the document's update.name to match this type, ignoring
  // case.
  RESULT_CODE load(const std::string& text, UPDATE u = UPDATE::APP_GAME) {
    return _info.loadRemoteJSON(u, text, kURL);
  }

  // Declared before _info, so it is constructed before it and destroyed after it.
  ManifestTest::QuietHost _host;
  CUpdateINFO _info;
};

// --- rejected documents --------------------------------------------------------

struct Rejected {
  // Also used as the generated test name, so each label must be a valid, unique identifier.
  const char* label;
  const char* text;
  RESULT_CODE expected;
};

class ManifestRejectTest : public ManifestDocumentTest,
                           public ::testing::WithParamInterface<Rejected> {};

// Any rejected document yields exactly one parseError record. It carries the requested update
// type, the result code as text and the whole document, so an HTML error page from a proxy can be
// read in the log. No name-mismatch record is written.
TEST_P(ManifestRejectTest, QueuesParseErrorWithTheWholeDocument) {
  const Rejected& c = GetParam();
  EXPECT_EQ(c.expected, load(c.text));

  auto records = RecordCapture::instance().named("loadRemote.parseError");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("error", records[0].logClass);
  EXPECT_EQ("app_game", records[0].texts["update_type"]);
  EXPECT_EQ(Launcher::toString(c.expected), records[0].texts["ret"]);
  EXPECT_EQ(c.text, records[0].texts["content"]);
  EXPECT_EQ(kURL, records[0].texts["fullURL"]);
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.version_name_mismatch").empty());
}

// Text that is not valid JSON (an HTML page, empty input, a trailing comma) gives
// FAIL_TO_PARSE_JSON. Valid JSON without an "update" object at the root gives INVALID_FORMAT,
// including a root array whose element holds one.
INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestRejectTest,
    ::testing::Values(
        Rejected{"NotJson", "<html>502 Bad Gateway</html>", Launcher::FAIL_TO_PARSE_JSON},
        Rejected{"Empty", "", Launcher::FAIL_TO_PARSE_JSON},
        Rejected{"TrailingComma", "{\"update\":{\"name\":\"app_game\",}}",
                 Launcher::FAIL_TO_PARSE_JSON},
        Rejected{"NoUpdate", "{\"name\":\"app_game\",\"version\":\"1\"}", Launcher::INVALID_FORMAT},
        Rejected{"UpdateNotObject", "{\"update\":\"app_game\"}", Launcher::INVALID_FORMAT},
        Rejected{"RootArray", "[{\"update\":{\"name\":\"app_game\"}}]", Launcher::INVALID_FORMAT}),
    [](const ::testing::TestParamInfo<Rejected>& info) { return info.param.label; });

// A well-formed document for another component is not a parse error: it returns
// MISMATCH_VERSION_NAME and records both the requested type and the remote name.
TEST_F(ManifestDocumentTest, OtherComponentIsRejectedWithItsRecord) {
  EXPECT_EQ(Launcher::MISMATCH_VERSION_NAME,
            load(R"({"update":{"name":"app_loader","version":"2.0.0"}})"));

  auto records = RecordCapture::instance().named("loadRemote.version_name_mismatch");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("error", records[0].logClass);
  EXPECT_EQ("app_game", records[0].texts["update_type"]);
  EXPECT_EQ("app_loader", records[0].texts["update_type.remote"]);
  EXPECT_EQ(kURL, records[0].texts["fullURL"]);
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.parseError").empty());
}

// An absent name counts as a mismatch, and the remote name is recorded as empty text.
TEST_F(ManifestDocumentTest, MissingNameIsAMismatch) {
  EXPECT_EQ(Launcher::MISMATCH_VERSION_NAME, load(R"({"update":{"version":"2.0.0"}})"));
  auto records = RecordCapture::instance().named("loadRemote.version_name_mismatch");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("", records[0].texts["update_type.remote"]);
}

TEST_F(ManifestDocumentTest, NameInCapitalsIsAccepted) {
  // The name compares without regard to case, and the version is still read on success.
  EXPECT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"APP_GAME","version":"1.0.1"}})"));
  EXPECT_EQ("1.0.1", _info.version);
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.version_name_mismatch").empty());
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.parseError").empty());
}

// --- path rule -----------------------------------------------------------------

TEST_F(ManifestDocumentTest, CurrentPathIsTheRequestFolder) {
  // The current path is the JSON path up to its last slash. "v/launcher/update.json" gives
  // "v/launcher"; doubled slashes before the file name are dropped, so "/v/launcher//update.json"
  // gives "/v/launcher". A bare file name gives "".
  CUpdateINFO info;
  info.setJSONPath("v/launcher/update.json");
  EXPECT_EQ("v/launcher", info.getCurrentPath());
  info.setJSONPath("/v/launcher//update.json");
  EXPECT_EQ("/v/launcher", info.getCurrentPath());
  info.setJSONPath("update.json");
  EXPECT_EQ("", info.getCurrentPath());
}

TEST_F(ManifestDocumentTest, CurrentPathAndVersionPlaceholders) {
  CUpdateINFO info;
  info.setJSONPath("v/launcher/update.json");
  ASSERT_EQ(Launcher::SUCCESS, info.loadRemoteJSON(UPDATE::LAUNCHER, R"({"update":{
      "name":"launcher","version":"1.2.3","path":"{{currentPath}}/{{version}}",
      "full":{"file":"pkg.zip","size":10}}})",
                                                   kURL));
  // "{{currentPath}}/{{version}}" becomes "v/launcher/1.2.3", and a slash and the file name are
  // then appended.
  EXPECT_EQ("v/launcher/1.2.3/pkg.zip", info.getFullVersion().file);
  EXPECT_EQ(10u, info.getFullVersion().size);
}

struct PathCase {
  const char* label;
  const char* pathMember;      // JSON text of the "path" member, or null for none
  const char* expectedPrefix;  // the resolved path
};

class ManifestPathTest : public ManifestDocumentTest,
                         public ::testing::WithParamInterface<PathCase> {};

// The same resolved prefix is applied to the full item and to every item under "from".
TEST_P(ManifestPathTest, ItemFileIsResolvedPathPlusFile) {
  const PathCase& c = GetParam();
  std::string text = R"({"update":{"name":"app_game","version":"7.0")";
  // A null pathMember leaves the "path" member out of the document entirely.
  if (c.pathMember != nullptr) text += std::string(",\"path\":") + c.pathMember;
  text += R"(,"full":{"file":"pkg.zip"},"from":{"6.0":{"file":"p.rtp"}}}})";
  ASSERT_EQ(Launcher::SUCCESS, load(text));
  EXPECT_EQ(std::string(c.expectedPrefix) + "pkg.zip", _info.getFullVersion().file);
  ASSERT_NE(nullptr, _info.getItem("6.0"));
  EXPECT_EQ(std::string(c.expectedPrefix) + "p.rtp", _info.getItem("6.0")->file);
}

// Trailing slashes collapse to the single slash that is added, so "cdn/game//" gives "cdn/game/".
// An empty, all-slash, absent or non-string path adds no prefix at all. Every {{version}}
// occurrence is replaced, and an unknown placeholder is kept as literal text.
INSTANTIATE_TEST_SUITE_P(
    Paths, ManifestPathTest,
    ::testing::Values(PathCase{"Plain", "\"cdn/game\"", "cdn/game/"},
                      PathCase{"TwoTrailingSlashes", "\"cdn/game//\"", "cdn/game/"},
                      PathCase{"OnlySlashes", "\"//\"", ""}, PathCase{"Empty", "\"\"", ""},
                      PathCase{"Absent", nullptr, ""}, PathCase{"NotAString", "42", ""},
                      PathCase{"VersionTwice", "\"{{version}}/x/{{version}}\"", "7.0/x/7.0/"},
                      PathCase{"CurrentPath", "\"{{currentPath}}\"", "v/app_game/"},
                      PathCase{"UnknownPlaceholderStays", "\"a/{{nothing}}\"", "a/{{nothing}}/"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.label; });

TEST_F(ManifestDocumentTest, LauncherPlaceholdersAreFilledFirst) {
  // The config is a process-wide singleton, so the client id is saved here and put back after the
  // load.
  Launcher::Config& config = Launcher::Config::getInstance();
  const std::string savedClientId = config.clientId;
  // The client id itself holds {{version}}, so the result shows the order of substitution; with
  // the other order, the placeholder would survive into the file path.
  config.clientId = "client{{version}}";
  const RESULT_CODE r =
      load(R"({"update":{"name":"app_game","version":"3.1","path":"c/{{clientId}}",
                "full":{"file":"f.zip"}}})");
  // Restored before any ASSERT, so a failure cannot leave the changed id visible to later tests.
  config.clientId = savedClientId;
  ASSERT_EQ(Launcher::SUCCESS, r);
  // the client id is put in before {{version}} is replaced
  EXPECT_EQ("c/client3.1/f.zip", _info.getFullVersion().file);
}

// --- items ---------------------------------------------------------------------

TEST_F(ManifestDocumentTest, FullAndFromMayBeMissing) {
  // Only name and version are needed. With no "full", the full item has an empty file and size 0,
  // and getItem returns null for a version that has no item.
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"1"}})"));
  EXPECT_EQ("", _info.getFullVersion().file);
  EXPECT_EQ(0u, _info.getFullVersion().size);
  EXPECT_EQ(nullptr, _info.getItem("0.9"));
  EXPECT_TRUE(_info.getItems().empty());
}

TEST_F(ManifestDocumentTest, FullAndFromThatAreNotObjectsAreIgnored) {
  // A "full" or "from" member of the wrong JSON type is ignored without failing the load.
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"1","full":"pkg.zip",
                     "from":[{"file":"p.rtp"}]}})"));
  EXPECT_EQ("", _info.getFullVersion().file);
  EXPECT_TRUE(_info.getItems().empty());
}

TEST_F(ManifestDocumentTest, FromMembersThatAreNotObjectsAreSkipped) {
  // Each "from" member is checked on its own: the string and the null are dropped, and only the
  // object becomes an item. Path "p" gives "p/q.rtp".
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"2","path":"p",
                     "from":{"1.0":"p.rtp","1.1":{"file":"q.rtp","size":5},"1.2":null}}})"));
  EXPECT_EQ(nullptr, _info.getItem("1.0"));
  EXPECT_EQ(nullptr, _info.getItem("1.2"));
  ASSERT_NE(nullptr, _info.getItem("1.1"));
  EXPECT_EQ("p/q.rtp", _info.getItem("1.1")->file);
  EXPECT_EQ(1u, _info.getItems().size());
}

TEST_F(ManifestDocumentTest, VersionsAreMatchedByteForByte) {
  // Keys are compared exactly: case matters, there is no prefix match, and an item under the empty
  // key cannot be fetched with an empty version.
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"2",
                     "from":{"":{"file":"empty.rtp"},"1.0-RC":{"file":"rc.rtp"}}}})"));
  EXPECT_EQ(nullptr, _info.getItem(""));
  EXPECT_EQ(nullptr, _info.getItem("1.0-rc"));
  EXPECT_EQ(nullptr, _info.getItem("1.0"));
  ASSERT_NE(nullptr, _info.getItem("1.0-RC"));
}

TEST_F(ManifestDocumentTest, LaterDuplicateFromMemberWins) {
  // When a key repeats, the later member replaces the earlier one entirely, including its type.
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"2",
                     "from":{"1":{"file":"a.rtp"},"1":{"file":"b.zip","type":"zip"}}}})"));
  ASSERT_NE(nullptr, _info.getItem("1"));
  EXPECT_EQ("b.zip", _info.getItem("1")->file);
  EXPECT_EQ(Launcher::FileType::ZIP, _info.getItem("1")->type);
}

struct ItemCase {
  const char* label;
  const char* itemJson;
  int expectedType;
  uint64_t expectedSize;
};

class ManifestItemTest : public ManifestDocumentTest,
                         public ::testing::WithParamInterface<ItemCase> {};

// The item text becomes the "full" member, so these cases check the full item's type and size.
TEST_P(ManifestItemTest, TypeAndSize) {
  const ItemCase& c = GetParam();
  ASSERT_EQ(Launcher::SUCCESS,
            load(std::string(R"({"update":{"name":"app_game","version":"2","full":)") + c.itemJson +
                 "}}"));
  EXPECT_EQ(c.expectedType, _info.getFullVersion().type);
  EXPECT_EQ(c.expectedSize, _info.getFullVersion().size);
}

// The type is RTP only for "rtp" in any case; any other text, a non-string or a missing type gives
// ZIP. The size counts only when it is a JSON integer, so "100" and 100.0 give 0, and 5000000000
// is kept whole in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Items, ManifestItemTest,
    ::testing::Values(
        ItemCase{"NoType", R"({"file":"f","size":100})", Launcher::FileType::ZIP, 100},
        ItemCase{"RtpInCapitals", R"({"file":"f","type":"RTP"})", Launcher::FileType::RTP, 0},
        ItemCase{"RtpLower", R"({"file":"f","type":"rtp"})", Launcher::FileType::RTP, 0},
        ItemCase{"OtherType", R"({"file":"f","type":"tar"})", Launcher::FileType::ZIP, 0},
        ItemCase{"TypeNotAString", R"({"file":"f","type":0})", Launcher::FileType::ZIP, 0},
        ItemCase{"SizeAsString", R"({"file":"f","size":"100"})", Launcher::FileType::ZIP, 0},
        ItemCase{"SizeAsFloat", R"({"file":"f","size":100.0})", Launcher::FileType::ZIP, 0},
        ItemCase{"LargeSize", R"({"file":"f","size":5000000000})", Launcher::FileType::ZIP,
                 5000000000ull}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return info.param.label; });

// clear resets the parsed fields, both kinds of item and the current path taken from setJSONPath.
TEST_F(ManifestDocumentTest, ClearEmptiesEverything) {
  ASSERT_EQ(Launcher::SUCCESS, load(R"({"update":{"name":"app_game","version":"2","path":"p",
                     "full":{"file":"f.zip","size":3},"from":{"1":{"file":"a.rtp"}}}})"));
  _info.clear();
  EXPECT_EQ("", _info.name);
  EXPECT_EQ("", _info.version);
  EXPECT_EQ("", _info.path);
  EXPECT_EQ("", _info.getFullVersion().file);
  EXPECT_EQ(0u, _info.getFullVersion().size);
  EXPECT_TRUE(_info.getItems().empty());
  EXPECT_EQ("", _info.getCurrentPath());
}

// With no object, init still applies the path: the file is "" without a path and the path itself
// with one. The size stays 0 and the type stays ZIP.
TEST(ManifestItem, InitWithoutObjectOrPath) {
  CUpdateINFO::Item item;
  item.init(nullptr, nullptr);
  EXPECT_EQ("", item.file);
  EXPECT_EQ(0u, item.size);
  EXPECT_EQ(Launcher::FileType::ZIP, item.type);
  item.init(nullptr, "base/");
  EXPECT_EQ("base/", item.file);
}

// clear empties file and size but keeps the parsed type.
TEST(ManifestItem, ClearKeepsTheType) {
  rapidjson::Document document;
  document.Parse(R"({"file":"x.rtp","size":9,"type":"rtp"})");
  CUpdateINFO::Item item;
  item.init(&document, "p/");
  item.clear();
  EXPECT_EQ("", item.file);
  EXPECT_EQ(0u, item.size);
  EXPECT_EQ(Launcher::FileType::RTP, item.type);
}

}  // namespace
