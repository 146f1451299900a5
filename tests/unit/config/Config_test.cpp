/*
 * Exercises Config's JSON loading through loadFile for paths and loadJSON for text, then checks
 * the normalisation applied after a successful load. The helper loaded wraps a members string in a
 * config object, so each case names only the keys it cares about. The failure tests pin down that
 * a bad brand or environment returns an error and leaves fields exactly as read, with zone NONE
 * and no storage name. A parameterised suite traces successful loads to their upper-cased brand,
 * default name and language, lower-cased environment, zone and storage name. The last test loads
 * the file PathResolver names inside the fixture's bundle into the process-wide instance.
 */
#include "Config.h"

#include <gtest/gtest.h>

#include <string>

#include "LauncherFixture.h"
#include "PathResolver.h"
#include "TestDirs.h"

namespace {

using Launcher::Config;
using Launcher::RESULT_CODE;
namespace Zone = Launcher::Zone;

// Builds the document {"config": {<members>}}, so callers pass only the inner key/value text. The
// result code goes out through rc, which must be non-null, because the Config itself is the return
// value.
Config loaded(const std::string& members, RESULT_CODE* rc) {
  Config config;
  *rc = config.loadJSON("{\"config\": {" + members + "}}");
  return config;
}

TEST(ConfigTest, MissingOrMalformedFileFailsToParse) {
  ZibTest::ScopedTempDir dir;
  Config config;
  // A missing file and a file with a trailing comma report the same code, so a caller cannot tell
  // them apart from the result alone.
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON, config.loadFile(dir.sub("missing.json")));
  ZibTest::writeText(dir.sub("bad.json"), "{\"config\": {\"brandId\": \"ab\",}}");
  EXPECT_EQ(Launcher::FAIL_TO_PARSE_JSON, config.loadFile(dir.sub("bad.json")));
  // After both failures the default-constructed fields are still empty and the zone is still NONE.
  EXPECT_EQ("", config.brandId);
  EXPECT_EQ(Zone::NONE, config.zone);
}

TEST(ConfigTest, EmptyBrandFailsEvenWithEverythingElse) {
  RESULT_CODE rc;
  const Config config = loaded(
      "\"brandId\": \"\", \"clientId\": \"c1\", \"siteId\": \"s\", \"pathId\": \"p\","
      "\"arch\": \"x64\", \"environment\": \"uat\", \"name\": \"n\", \"language\": \"de\","
      "\"tag\": \"t\"",
      &rc);
  // Every other member is present and valid, so the empty brandId alone causes this failure.
  EXPECT_EQ(Launcher::INVALID_BRAND, rc);
  // nothing is normalised after a failure
  EXPECT_EQ("uat", config.environment);
  EXPECT_EQ(Zone::NONE, config.zone);
  EXPECT_EQ("", config.storageName);
}

TEST(ConfigTest, UnknownEnvironmentFailsAndLeavesFieldsAsRead) {
  RESULT_CODE rc;
  const Config config = loaded("\"brandId\": \"ab12\", \"environment\": \"prod\"", &rc);
  // The normalisation cases below accept live, uat and test in any letter case; prod is not among
  // them.
  EXPECT_EQ(Launcher::INVALID_ENVIRONMENT, rc);
  EXPECT_EQ(Zone::NONE, config.zone);
  EXPECT_EQ("prod", config.environment);
  EXPECT_EQ("ab12", config.brandId);
  // name and language keep their empty read values, because defaults such as the brand for name or
  // en for language are only filled in on success.
  EXPECT_EQ("", config.name);
  EXPECT_EQ("", config.language);
}

// One row of expectations: members is the text placed inside the config object, and the other
// fields are the values Config must hold after a successful load.
struct NormalisationCase {
  const char* members;
  int zone;
  const char* environment;
  const char* brandId;
  const char* name;
  const char* language;
  const char* storageName;
};

class ConfigNormalisationTest : public ::testing::TestWithParam<NormalisationCase> {};

TEST_P(ConfigNormalisationTest, Loads) {
  const NormalisationCase& c = GetParam();
  RESULT_CODE rc;
  const Config config = loaded(c.members, &rc);
  // ASSERT stops the row on failure so the field checks add no noise, and the members text is
  // printed to identify the row.
  ASSERT_EQ(Launcher::SUCCESS, rc) << c.members;
  EXPECT_EQ(c.zone, config.zone);
  EXPECT_EQ(c.environment, config.environment);
  EXPECT_EQ(c.brandId, config.brandId);
  EXPECT_EQ(c.name, config.name);
  EXPECT_EQ(c.language, config.language);
  EXPECT_EQ(c.storageName, config.storageName);
  // isLive must agree with the zone, so it is true for the LIVE rows and false for the others.
  EXPECT_EQ(c.zone == Zone::LIVE, config.isLive());
}

// Worked example from the second row: brandId ab12 becomes AB12, name defaults to AB12, language
// to en, and no environment means live. The storage name is p9 because pathId is given; without
// pathId it is c1, and in uat it becomes c1_UAT.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigNormalisationTest,
    ::testing::Values(
        // no environment: live, defaults filled in, storage named after the client
        NormalisationCase{"\"brandId\": \"ab12\", \"clientId\": \"c1\"", Zone::LIVE, "live", "AB12",
                          "AB12", "en", "c1"},
        NormalisationCase{"\"brandId\": \"ab12\", \"clientId\": \"c1\", \"pathId\": \"p9\"",
                          Zone::LIVE, "live", "AB12", "AB12", "en", "p9"},
        // an empty environment string counts as missing
        NormalisationCase{"\"brandId\": \"ab\", \"clientId\": \"c1\", \"environment\": \"\"",
                          Zone::LIVE, "live", "AB", "AB", "en", "c1"},
        NormalisationCase{"\"brandId\": \"ab\", \"clientId\": \"c1\", \"environment\": \"UAT\"",
                          Zone::UAT, "uat", "AB", "AB", "en", "c1_UAT"},
        NormalisationCase{"\"brandId\": \"ab\", \"clientId\": \"c1\", \"environment\": \"TeSt\"",
                          Zone::TEST, "test", "AB", "AB", "en", "c1_TEST"},
        NormalisationCase{"\"brandId\": \"ab\", \"clientId\": \"c1\", \"environment\": \"LIVE\"",
                          Zone::LIVE, "live", "AB", "AB", "en", "c1"},
        // pathId wins whatever the zone
        NormalisationCase{"\"brandId\": \"ab\", \"clientId\": \"c1\", \"pathId\": \"kd\","
                          "\"environment\": \"test\"",
                          Zone::TEST, "test", "AB", "AB", "en", "kd"},
        // a given name stays as written; language as given
        NormalisationCase{"\"brandId\": \"ab\", \"name\": \"My brand\", \"language\": \"de\"",
                          Zone::LIVE, "live", "AB", "My brand", "de", ""},
        // only ASCII letters are upper-cased
        NormalisationCase{"\"brandId\": \"k\\u00e4-1\"", Zone::LIVE, "live", "K\xc3\xa4-1",
                          "K\xc3\xa4-1", "en", ""}));

// Members of the wrong JSON type (number, null, array) are skipped as if absent instead of failing
// the load. Since clientId and pathId are both skipped, storageName stays empty.
TEST(ConfigTest, NonStringMembersAndUnknownKeysAreIgnored) {
  RESULT_CODE rc;
  const Config config = loaded(
      "\"brandId\": \"ab\", \"clientId\": 1234, \"pathId\": null, \"tag\": [\"x\"],"
      "\"siteId\": \"s1\", \"arch\": \"arm64\", \"unknown\": \"u\"",
      &rc);
  ASSERT_EQ(Launcher::SUCCESS, rc);
  EXPECT_EQ("", config.clientId);
  EXPECT_EQ("", config.pathId);
  EXPECT_EQ("", config.tag);
  EXPECT_EQ("s1", config.siteId);
  EXPECT_EQ("arm64", config.arch);
  EXPECT_EQ("", config.storageName);
}

TEST(ConfigTest, MembersOutsideTheConfigSectionAreIgnored) {
  Config config;
  // Keys at the root or in some other object are not read, and a config member that is a string
  // rather than an object yields no brand, so both end as INVALID_BRAND.
  EXPECT_EQ(Launcher::INVALID_BRAND,
            config.loadJSON("{\"brandId\": \"ab\", \"other\": {\"brandId\": \"ab\"}}"));
  EXPECT_EQ(Launcher::INVALID_BRAND, config.loadJSON("{\"config\": \"brandId\"}"));
}

using ConfigFileTest = ZibTest::LauncherFixture;

// Writes launcher_config.json where DefaultConfigPath looks for it inside the fixture's bundle,
// then loads it into the singleton.
TEST_F(ConfigFileTest, ProcessConfigurationLoadsFromTheBundleResources) {
  ZibTest::writeText(bundle + "Contents/Resources/launcher_config.json",
                     "{\n  \"config\": {\n    \"brandId\": \"zb\",\n    \"clientId\": \"cid\",\n"
                     "    \"environment\": \"uat\",\n    \"tag\": \"beta\"\n  }\n}\n");
  const std::string path = Launcher::PathResolver::DefaultConfigPath();
  EXPECT_EQ(bundle + "Contents/Resources/launcher_config.json", path);
  Config& config = Config::getInstance();
  ASSERT_EQ(Launcher::SUCCESS, config.loadFile(path));
  // getInstance returns the same object on each call, so values loaded here are visible to every
  // later caller.
  EXPECT_EQ(&config, &Config::getInstance());
  EXPECT_EQ("ZB", config.brandId);
  EXPECT_EQ("uat", config.environment);
  EXPECT_EQ("beta", config.tag);
  // clientId cid in the uat zone, with no pathId, gives the storage name cid_UAT.
  EXPECT_EQ("cid_UAT", config.storageName);
}

}  // namespace
