// What the player reads: the error sentences and their facts, and the status
// line (stage, bytes, speed, time left).
#include <gtest/gtest.h>

#include <string>

#include "DownloadUtil.h"
#include "ErrorText.h"
#include "FailureDetail.h"
#include "HttpTestServer.h"
#include "LauncherUtil.h"
#include "ProcessState.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateStatus.h"
#include "util/Util_File.h"

namespace {

using namespace Launcher;

class PlayerTextTest : public ::testing::Test {
 protected:
  void SetUp() override { resetProcessStateForTesting(); }
  void TearDown() override { resetProcessStateForTesting(); }
};

TEST_F(PlayerTextTest, EveryResultShownToThePlayerHasASentenceAndNoOtherHasOne) {
  for (int32_t value = 0; value < RESULT_CODE_COUNT; ++value) {
    const RESULT_CODE rc = static_cast<RESULT_CODE>(value);
    const char* sentence = playerSentence(rc);
    if (isVisibleError(rc)) {
      ASSERT_NE(nullptr, sentence) << toString(rc);
      EXPECT_GT(std::string(sentence).size(), 20u) << toString(rc);
      EXPECT_EQ('.', std::string(sentence).back()) << toString(rc);
      // the explanation never repeats the internal name
      EXPECT_EQ(std::string::npos, std::string(sentence).find(toString(rc))) << toString(rc);
    } else {
      EXPECT_EQ(nullptr, sentence) << toString(rc);
      EXPECT_EQ("", describeFailure(rc, FailureFacts(), SMessageContext()).sentence)
          << toString(rc);
    }
  }
  EXPECT_EQ(nullptr, playerSentence(static_cast<RESULT_CODE>(RESULT_CODE_COUNT)));
  EXPECT_EQ(nullptr, playerSentence(static_cast<RESULT_CODE>(-1)));
}

// What the player reads for `rc` with `facts`: the sentence and its facts.
std::string _shown(RESULT_CODE rc, const FailureFacts& facts) {
  const SErrorMessage message = describeFailure(rc, facts, SMessageContext());
  return message.facts.empty() ? message.sentence : message.sentence + "\n" + message.facts;
}

TEST_F(PlayerTextTest, EachKindOfFailureShowsOnlyItsOwnFacts) {
  FailureFacts facts;
  facts.host = "cdn.example.com";
  facts.httpStatus = 503;
  facts.file = "/opt/ZIB.launcher.app/Contents/Resources/launcher_config.json";
  facts.diskFolder = "/home/p/.local/share/ZIBKorrin/";
  facts.diskNeeded = 1200000000;
  facts.diskFree = 300000000;
  struct Case {
    RESULT_CODE rc;
    const char* fact;
  };
  const Case cases[] = {
      {FAIL_TO_DOWNLOAD, "\nServer: cdn.example.com (answered HTTP 503)"},
      {FAIL_TO_DOWNLOAD_CONFIG, "\nServer: cdn.example.com (answered HTTP 503)"},
      {MISMATCH_FILE_SIZE, "\nServer: cdn.example.com (answered HTTP 503)"},
      {FAIL_TO_PARSE_JSON, "\nFile: /opt/ZIB.launcher.app/Contents/Resources/launcher_config.json"},
      {INVALID_BRAND, "\nFile: /opt/ZIB.launcher.app/Contents/Resources/launcher_config.json"},
      {NOT_ENOUGH_DISK_FREE_SPACE,
       "\nFolder: /home/p/.local/share/ZIBKorrin/\nFree: 300.0 MB, needed: 1.20 GB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(playerSentence(c.rc)) + c.fact, _shown(c.rc, facts)) << toString(c.rc);
  // a failure of another kind does not borrow the facts
  EXPECT_EQ(playerSentence(FAIL_TO_RUN_PROCESS), _shown(FAIL_TO_RUN_PROCESS, facts));
  // without facts: the sentence alone
  EXPECT_EQ(playerSentence(FAIL_TO_DOWNLOAD), _shown(FAIL_TO_DOWNLOAD, FailureFacts()));
  facts.httpStatus = 0;
  EXPECT_NE(std::string::npos,
            _shown(FAIL_TO_DOWNLOAD, facts).find("Server: cdn.example.com (no answer)"));
}

TEST_F(PlayerTextTest, HostsNeverCarryCredentialsOrControlBytes) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://cdn.example.com/app_game/linux/1.1/a.zip", "cdn.example.com"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"https://user:secret@cdn.example.com:443/x?y#z", "cdn.example.com:443"},
      {"https://a@b@cdn.example.com/", "cdn.example.com"},
      {"http://evil\x1b[2J.example.com/", "evil[2J.example.com"},
      {"no scheme at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.host, hostOfUrl(c.url)) << c.url;
  noteFileFailure("/tmp/a\nb\x1b[31m.json");
  EXPECT_EQ("/tmp/ab[31m.json", lastFailureFacts().file);
}

TEST_F(PlayerTextTest, AFailedDownloadRemembersTheServerAndItsAnswer) {
  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  ZibTest::HttpTestServer server;
  server.server().Get("/cfg",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  ASSERT_TRUE(server.start());
  URLConfig::URLs urls;
  urls.add(server.baseURL(), false);
  const RESULT_CODE rc = DownloadUtil::downloadText(
      ZibTest::updateEnv(), urls, "/cfg",
      [](const std::string&, const std::string&) { return SUCCESS; }, 5);
  EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG, rc);
  const FailureFacts facts = lastFailureFacts();
  EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), facts.host);
  EXPECT_EQ(404, facts.httpStatus);
  EXPECT_NE(std::string::npos,
            _shown(rc, facts).find("Server: 127.0.0.1:" + std::to_string(server.port()) +
                                   " (answered HTTP 404)"));

  // nobody listening: no answer
  URLConfig::URLs down;
  down.add("http://127.0.0.1:" + std::to_string(ZibTest::HttpTestServer::unusedPort()), false);
  _Util::FilePtr file(_Util::fopen(bundle.home() + "f.part", _Util::FMODE::APPEND), true);
  EXPECT_EQ(FAIL_TO_DOWNLOAD,
            DownloadUtil::downloadFile(ZibTest::updateEnv(), down, "/f", file, true, 0));
  EXPECT_EQ(0, lastFailureFacts().httpStatus);
}

TEST_F(PlayerTextTest, AShortDiskRemembersNeededFreeAndWhere) {
  ZibTest::TestBundle bundle;
  const std::string folder = bundle.home() + "space/";
  const uint64_t needed = UINT64_MAX / 2;
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE,
            checkDiskFreeSpace(ZibTest::updateEnv(), folder.c_str(), needed));
  const FailureFacts facts = lastFailureFacts();
  EXPECT_EQ(folder, facts.diskFolder);
  EXPECT_EQ(needed, facts.diskNeeded);
  EXPECT_EQ(_Util::getDiskFreeSpace(folder.c_str()) / 1000000, facts.diskFree / 1000000);
  EXPECT_NE(std::string::npos,
            _shown(NOT_ENOUGH_DISK_FREE_SPACE, facts).find("Folder: " + folder + "\nFree: "));
}

TEST(UpdateStatusText, SizesAndDurationsReadNaturally) {
  EXPECT_EQ("0 B", formatBytes(0));
  EXPECT_EQ("999 B", formatBytes(999));
  EXPECT_EQ("1.5 KB", formatBytes(1500));
  EXPECT_EQ("12.3 MB", formatBytes(12300000));
  EXPECT_EQ("1.00 GB", formatBytes(999999999));
  EXPECT_EQ("1.20 GB", formatBytes(1200000000));
  EXPECT_EQ("1 s", formatDuration(0));
  EXPECT_EQ("45 s", formatDuration(45));
  EXPECT_EQ("2 min", formatDuration(61));
  EXPECT_EQ("1 h 5 min", formatDuration(3900));
}

TEST(UpdateStatusText, StagesNameWhatHappens) {
  StageReport report;
  const struct {
    UpdateStage stage;
    UPDATE component;
    const char* title;
  } cases[] = {
      {UpdateStage::NONE, UPDATE::NONE, ""},
      {UpdateStage::CHECKING, UPDATE::NONE, "Checking for updates"},
      {UpdateStage::DOWNLOADING, UPDATE::APP_GAME, "Downloading game 1.1"},
      {UpdateStage::INSTALLING, UPDATE::APP_LOADER, "Installing game client 1.1"},
      {UpdateStage::PATCHING, UPDATE::APP_GAME, "Applying patch to game 1.1"},
      {UpdateStage::DOWNLOADING, UPDATE::LAUNCHER, "Downloading launcher 1.1"},
      {UpdateStage::STARTING, UPDATE::NONE, "Starting the game"},
      {UpdateStage::REPAIRING, UPDATE::APP_GAME, "Repairing game 1.1"},
  };
  for (const auto& c : cases) {
    report.stage = c.stage;
    report.component = c.component;
    report.version = "1.1";
    EXPECT_EQ(c.title, stageTitle(report));
  }
}

TEST(UpdateStatusText, ADownloadShowsBytesSpeedAndTimeLeft) {
  StageReport report;
  report.stage = UpdateStage::DOWNLOADING;
  report.component = UPDATE::APP_GAME;
  report.version = "1.1";
  report.totalBytes = 500000000;
  UpdateStatus status;
  status.setStage(report, 100.0);
  EXPECT_EQ("Downloading game 1.1: 0 B/500.0 MB", status.text());
  status.setProgress(0.01, 100.5);  // under a second: no speed yet
  EXPECT_EQ("Downloading game 1.1: 5.0/500.0 MB", status.text());
  status.setProgress(0.02, 102.0);  // 10 MB in 2 s
  EXPECT_EQ("Downloading game 1.1: 10.0/500.0 MB, 5.0 MB/s, 2 min left", status.text());
  for (int second = 3; second <= 20; ++second)
    status.setProgress(0.02 + 0.004 * (second - 2), 100.0 + second);  // 2 MB/s lately
  EXPECT_EQ("Downloading game 1.1: 46.0/500.0 MB, 2.0 MB/s, 4 min left", status.text());
  // a new attempt from byte 0 starts the measure afresh
  status.setProgress(0.0, 121.0);
  EXPECT_EQ("Downloading game 1.1: 0 B/500.0 MB", status.text());

  report.stage = UpdateStage::INSTALLING;
  report.totalBytes = 0;
  status.setStage(report, 130.0);
  status.setProgress(0.42, 131.0);
  EXPECT_EQ("Installing game 1.1", status.text());  // an unzip counts per file
  report.stage = UpdateStage::PATCHING;
  status.setStage(report, 132.0);
  status.setProgress(0.42, 133.0);
  EXPECT_EQ("Applying patch to game 1.1: 42%", status.text());
  report.stage = UpdateStage::DOWNLOADING;
  status.setStage(report, 140.0);  // size unknown: percent
  status.setProgress(0.5, 141.0);
  EXPECT_EQ("Downloading game 1.1: 50%", status.text());
}

TEST(UpdateStatusText, ARepairNamesItsFilesAndBytesWhateverItsProgress) {
  const struct {
    uint64_t files;
    uint64_t bytes;
    const char* line;
  } cases[] = {
      {1, 512, "Repairing game 1.2: 1 file, 512 B"},
      {3, 4100000, "Repairing game 1.2: 3 files, 4.1 MB"},
      {0, 0, "Repairing game 1.2: 0 files, 0 B"},
      {50000, 1200000000, "Repairing game 1.2: 50000 files, 1.20 GB"},
  };
  for (const auto& c : cases) {
    StageReport report;
    report.stage = UpdateStage::REPAIRING;
    report.component = UPDATE::APP_GAME;
    report.version = "1.2";
    report.fileCount = c.files;
    report.totalBytes = c.bytes;
    UpdateStatus status;
    status.setStage(report, 10.0);
    EXPECT_EQ(c.line, status.text());
    status.setProgress(0.5, 12.0);  // the bar shows the fetched bytes; the line stays
    EXPECT_EQ(c.line, status.text());
    EXPECT_EQ(c.bytes / 2, status.doneBytes());
    // the command line's --repair prints the same words
    EXPECT_EQ(c.line, repairLine(UPDATE::APP_GAME, "1.2", c.files, c.bytes));
  }
}

}  // namespace
