/*
 * Tests CJsonMapper, which binds string fields to section/key pairs through regist, fills them
 * from a file, JSON text, a parsed value or a reader callback, and writes them back with save.
 * Record registers three fields in two sections and gives version a default, so tests can see
 * which fields a load leaves untouched. Counting overrides both virtual load steps to show that
 * loadFile and the text form of loadJSON reach each of them once. Further tests cover failed
 * parses, wrong JSON types, duplicate registration, clear, saving to new or blocked paths, and
 * copies and moves that keep their registrations bound to their own fields.
 */
#include "JsonMapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestDirs.h"
#include "Util_File.h"
#include "Util_Json.h"

using Launcher::CJsonMapper;
using Launcher::RESULT_CODE;
using ZibTest::readText;
using ZibTest::ScopedTempDir;
using ZibTest::writeText;

namespace {

// A record with a default, as derived classes have them.
class Record : public CJsonMapper {
 public:
  // version already holds 1.0.0 from its member initializer before these calls run, so a load that
  // finds no value for it leaves that default in place.
  Record() {
    regist(version, "update", "version");
    regist(name, "update", "name");
    regist(url, "server", "url");
  }
  std::string version = "1.0.0";
  std::string name;
  std::string url;
};

// Counts the calls of the virtual operations reached from loadFile and the
// text form of loadJSON.
class Counting : public Record {
 public:
  using CJsonMapper::loadJSON;
  // Counts reader-based loads and then delegates, so the base behaviour is unchanged.
  RESULT_CODE load(const Reader& reader) override {
    ++loads;
    return CJsonMapper::load(reader);
  }
  // Overriding this overload would hide the string form of loadJSON, so the using declaration
  // above brings it back. The root's extra flag defaults to false, which lets the later load of {}
  // reset sawExtra.
  RESULT_CODE loadJSON(const rapidjson::Value& value) override {
    ++valueLoads;
    sawExtra = _Util::getMemberBool(value, "extra", false);
    return CJsonMapper::loadJSON(value);
  }
  int loads = 0;
  int valueLoads = 0;
  bool sawExtra = false;
};

class JsonMapperTest : public ::testing::Test {
 protected:
  // Writes the text to a file in the per-test temporary folder and returns that file's path.
  std::string file(const std::string& name, const std::string& text) {
    writeText(temp.sub(name), text);
    return temp.sub(name);
  }
  ScopedTempDir temp;
};

}  // namespace

TEST_F(JsonMapperTest, MissingAndMalformedFilesFailAlikeAndChangeNothing) {
  Record record;
  record.name = "kept";
  // A missing file, a trailing comma, empty text and truncated text all report FAIL_TO_PARSE_JSON.
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON, record.loadFile(temp.sub("missing.json")));
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON,
            record.loadFile(file("bad.json", "{\"update\":{\"name\":\"x\"},}")));
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON, record.loadJSON(std::string("")));
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON, record.loadJSON("{\"update\":"));
  // A failed parse assigns nothing, so name and version keep the values they had before.
  EXPECT_EQ("kept", record.name);
  EXPECT_EQ("1.0.0", record.version);
}

TEST_F(JsonMapperTest, WrongTypesReadAsMissing) {
  struct Case {
    const char* text;
  };
  // Each text spoils the update section in a different way: a section that is a string, an empty
  // or numeric value, a null or array value. The server section stays valid, so the load still
  // succeeds and url is filled.
  const Case cases[] = {
      {"{\"update\":\"a string, not a section\",\"server\":{\"url\":\"u\"}}"},
      {"{\"update\":{\"version\":\"\",\"name\":7},\"server\":{\"url\":\"u\"}}"},
      {"{\"update\":{\"version\":null,\"name\":[\"x\"]},\"server\":{\"url\":\"u\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record record;
    record.name = "before";
    EXPECT_EQ(Launcher::SUCCESS, record.loadJSON(std::string(c.text)));
    // An empty string counts as missing, just like a wrong type.
    EXPECT_EQ("1.0.0", record.version);  // the constructor's default survives
    EXPECT_EQ("before", record.name);
    EXPECT_EQ("u", record.url);
  }
  Record record;
  // A root that is an array or a plain string is not an error either; it simply has no sections to
  // read.
  EXPECT_EQ(Launcher::SUCCESS, record.loadJSON("[1,2]"));  // a root that is not an object
  EXPECT_EQ(Launcher::SUCCESS, record.loadJSON("\"text\""));
  EXPECT_EQ("1.0.0", record.version);
}

TEST_F(JsonMapperTest, LoadFileFillsEveryRegisteredField) {
  Record record;
  const std::string path =
      file("r.json",
           "{\"update\":{\"version\":\"2.1\",\"name\":\"zib\",\"other\":\"x\"},"
           "\"server\":{\"url\":\"https://cdn.example/\"},\"unknown\":{\"url\":\"no\"}}");
  // Unregistered keys, such as other in update and the whole unknown section, are ignored.
  EXPECT_EQ(Launcher::SUCCESS, record.loadFile(path));
  EXPECT_EQ("2.1", record.version);
  EXPECT_EQ("zib", record.name);
  EXPECT_EQ("https://cdn.example/", record.url);
}

TEST_F(JsonMapperTest, LoadNeedsAReaderAndKeepsFieldsOnEmptyAnswers) {
  Record record;
  // A default-constructed Reader is empty and is rejected with INVALID_PARAM before any field
  // changes.
  EXPECT_EQ(Launcher::INVALID_PARAM, record.load(CJsonMapper::Reader()));
  EXPECT_EQ("1.0.0", record.version);
  std::vector<std::string> asked;
  // The reader is asked once for each registered field. An empty answer leaves that field alone,
  // so only name changes.
  EXPECT_EQ(Launcher::SUCCESS, record.load([&](const char* section, const char* key) {
    asked.push_back(std::string(section) + "/" + key);
    return std::string(key) == "name" ? std::string("from reader") : std::string();
  }));
  EXPECT_EQ(3u, asked.size());
  EXPECT_EQ("from reader", record.name);
  EXPECT_EQ("1.0.0", record.version);
}

TEST_F(JsonMapperTest, VirtualLoadRunsForFilesTextsAndValues) {
  Counting record;
  const std::string path = file("c.json", "{\"extra\":true,\"update\":{\"name\":\"n\"}}");
  EXPECT_EQ(Launcher::SUCCESS, record.loadFile(path));
  EXPECT_EQ(1, record.loads);
  EXPECT_EQ(1, record.valueLoads);
  EXPECT_TRUE(record.sawExtra);
  EXPECT_EQ(Launcher::SUCCESS, record.loadJSON("{}"));
  EXPECT_EQ(2, record.loads);
  EXPECT_EQ(2, record.valueLoads);
  EXPECT_FALSE(record.sawExtra);
  EXPECT_EQ("n", record.name);
}

TEST_F(JsonMapperTest, RegisteringAFieldTwiceKeepsTheFirstPair) {
  Record record;
  // regist returns false for a field that is already bound, and the original update/name pair
  // stays in force.
  EXPECT_FALSE(record.regist(record.name, "elsewhere", "other"));
  EXPECT_EQ(Launcher::SUCCESS, record.loadJSON("{\"elsewhere\":{\"other\":\"no\"}}"));
  EXPECT_EQ("", record.name);
  EXPECT_EQ(Launcher::SUCCESS, record.loadJSON("{\"update\":{\"name\":\"yes\"}}"));
  EXPECT_EQ("yes", record.name);
}

TEST_F(JsonMapperTest, SaveWritesNonEmptyFieldsAndRoundTrips) {
  Record record;
  record.name = "zib";
  const std::string path = temp.sub("deep/er/chain/record.json");
  // save creates the missing deep/er/chain folders before it writes the file.
  EXPECT_EQ(Launcher::SUCCESS, record.save(path));

  _Util::JsonDocument document;
  ASSERT_TRUE(_Util::parseFile(document, path));
  ASSERT_TRUE(document.IsObject());
  // Empty fields are left out, and a section whose fields are all empty is not written at all, so
  // only update appears.
  EXPECT_EQ(1u, document.MemberCount());  // only the section that has values
  const _Util::JsonValue* update = _Util::getMemberPtr(document, "update");
  ASSERT_NE(nullptr, update);
  EXPECT_EQ(2u, update->MemberCount());  // the empty name is left out
  EXPECT_STREQ("1.0.0", _Util::getMemberString(update, "version", ""));
  EXPECT_STREQ("zib", _Util::getMemberString(update, "name", ""));
  EXPECT_EQ(nullptr, _Util::getMemberPtr(document, "server"));
  // The output is indented, four spaces per level.
  EXPECT_NE(std::string::npos, readText(path).find("\n    \"update\": {"));  // pretty

  Record loaded;
  // Clearing version first shows that the loaded value comes from the file, not from the
  // constructor default.
  loaded.version.clear();
  EXPECT_EQ(Launcher::SUCCESS, loaded.loadFile(path));
  EXPECT_EQ("1.0.0", loaded.version);
  EXPECT_EQ("zib", loaded.name);
  EXPECT_EQ("", loaded.url);
}

TEST_F(JsonMapperTest, SaveAfterClearWritesAnEmptyObject) {
  Record record;
  record.name = "x";
  // clear empties every registered field, including the constructor default of version.
  record.clear();
  EXPECT_EQ("", record.version);
  EXPECT_EQ("", record.name);
  EXPECT_EQ(Launcher::SUCCESS, record.save(temp.sub("empty.json")));
  // With every field empty, save writes exactly {} with no whitespace.
  EXPECT_EQ("{}", readText(temp.sub("empty.json")));
}

TEST_F(JsonMapperTest, SaveThatCannotOpenTheFileFails) {
  Record record;
  // A directory already sitting at the target path makes the file impossible to open, so save
  // reports FAIL_TO_WRITE_FILE and the directory stays.
  ASSERT_TRUE(_Util::forceDirectory(temp.sub("taken.json")));
  EXPECT_EQ(Launcher::FAIL_TO_WRITE_FILE, record.save(temp.sub("taken.json")));
  EXPECT_TRUE(_Util::existsDirectory(temp.sub("taken.json")));
}

TEST_F(JsonMapperTest, SaveUnderANameWithSpacesMakesNoStrayFolder) {
  Record record;
  // Spaces stay inside one path component, so no folder is created from the text before a space.
  EXPECT_EQ(Launcher::SUCCESS, record.save(temp.sub("My Games/x/my record.json")));
  EXPECT_TRUE(_Util::existsFile(temp.sub("My Games/x/my record.json")));
  EXPECT_FALSE(_Util::exists(temp.sub("My ")));
  EXPECT_FALSE(_Util::exists(temp.sub("My Games/x/my ")));
}

TEST_F(JsonMapperTest, CopiesKeepWorkingRegistrations) {
  Record original;
  original.name = "original";
  // The copy's registrations point at the copy's own members, so loading into it or clearing it
  // leaves original unchanged.
  Record copy = original;
  EXPECT_EQ(Launcher::SUCCESS, copy.loadJSON("{\"update\":{\"name\":\"copy\"}}"));
  EXPECT_EQ("copy", copy.name);
  EXPECT_EQ("original", original.name);
  copy.clear();
  EXPECT_EQ("original", original.name);
  EXPECT_EQ("1.0.0", original.version);

  std::vector<Record> moved;
  // After the move into the vector the registrations follow the new object, so loading through
  // moved[0] fills its own url.
  moved.emplace_back(std::move(copy));
  EXPECT_EQ(Launcher::SUCCESS, moved[0].loadJSON("{\"server\":{\"url\":\"u\"}}"));
  EXPECT_EQ("u", moved[0].url);
}
