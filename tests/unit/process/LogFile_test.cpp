// The run log: five runs kept, each bounded, nothing secret in it.
#include "LogFile.h"

#include <gtest/gtest.h>

#include <string>

#include "TestDirs.h"

using namespace Launcher;
using ZibTest::readText;
using ZibTest::ScopedTempDir;

namespace {

class RunLogTest : public ::testing::Test {
 protected:
  // One run of the launcher: opens the log and writes `line`.
  std::string run(const std::string& line, uint64_t maxBytes = CRunLog::kRunLogMaxBytes) {
    CRunLog log(folder(), maxBytes);
    EXPECT_TRUE(log.open());
    log.write(_Util::LogLevel::INFO, line);
    return log.path();
  }
  std::string folder() const { return dir.sub("state/zib-launcher/"); }
  std::string file(int age) const { return folder() + CRunLog::fileName(age); }

  ScopedTempDir dir;
};

TEST_F(RunLogTest, AFolderThatCannotBeMadeDropsEveryLine) {
  ZibTest::writeText(dir.sub("blocked"), "a file where the folder belongs");
  CRunLog log(dir.sub("blocked/zib-launcher/"));
  EXPECT_FALSE(log.open());
  log.write(_Util::LogLevel::INFO, "dropped");
  EXPECT_EQ("", log.path());
  CRunLog none("");
  EXPECT_FALSE(none.open());
}

TEST_F(RunLogTest, EachRunStartsAFileAndTheLastFiveAreKept) {
  for (int runNumber = 1; runNumber <= 7; ++runNumber)
    EXPECT_EQ(file(0), run("run " + std::to_string(runNumber)));
  // launcher.log is the last run, launcher.4.log the fifth-last; older ones are gone
  for (int age = 0; age < CRunLog::kKeptRuns; ++age) {
    const std::string text = readText(file(age));
    EXPECT_NE(std::string::npos, text.find("[info] run " + std::to_string(7 - age) + "\n"))
        << age << ": " << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one run per file: " << text;
  }
  EXPECT_FALSE(ZibTest::pathExists(file(CRunLog::kKeptRuns)));
}

TEST_F(RunLogTest, ARunWritesAtMostItsBoundThenSaysSo) {
  const uint64_t bound = 4096;
  CRunLog log(folder(), bound);
  ASSERT_TRUE(log.open());
  const std::string line(100, 'x');
  for (int i = 0; i < 1000; ++i) log.write(_Util::LogLevel::ERROR, line);
  const std::string text = readText(file(0));
  EXPECT_LE(text.size(), bound + 200);
  EXPECT_GE(text.size(), bound - 200);
  EXPECT_NE(std::string::npos, text.find("left out: the log reached 4096 bytes\n"));
  EXPECT_EQ(text.size() - 1, text.rfind('\n'));
}

TEST(RunLogText, UrlsLoseTheirCredentialsAndQueries) {
  const struct {
    const char* line;
    const char* logged;
  } cases[] = {
      {"GET https://user:secret@cdn.example.com/a.zip ok", "GET https://cdn.example.com/a.zip ok"},
      {"refused (bad signature) : http://127.0.0.1:8080/m.json?token=abc#frag",
       "refused (bad signature) : http://127.0.0.1:8080/m.json?..."},
      {"two: http://a@h1/x?k=1 and \"https://h2/y?sig=2\" end",
       "two: http://h1/x?... and \"https://h2/y?...\" end"},
      {"https://u:p@host", "https://host"},
      {"a mail@example.com and no URL", "a mail@example.com and no URL"},
      {"://@", "://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logged, withoutSecrets(c.line)) << c.line;
}

TEST(RunLogText, TheFolderFollowsXdgStateHomeElseHome) {
  ZibTest::ScopedHome home;
  EXPECT_EQ(home.path() + ".local/state/zib-launcher/", runLogDirectory());
  {
    ZibTest::ScopedEnv state("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ("/srv/state/zib-launcher/", runLogDirectory());
  }
  {
    // a relative value is no folder of this user
    ZibTest::ScopedEnv state("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(home.path() + ".local/state/zib-launcher/", runLogDirectory());
  }
}

}  // namespace
