#include "OfflineStart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FileIndex.h"
#include "LauncherUtil.h"
#include "MainProcess.h"
#include "PathResolver.h"
#include "RecordCapture.h"
#include "TestBundle.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "VersionInfo.h"
#include "VersionRecord.h"
#include "ZipStaging.h"
#include "util/Util_File.h"

using namespace Launcher;
using ZibTest::RecordCapture;
using ZibTest::TestBundle;
using ZibTest::TestHost;

namespace {

// --- the rules --------------------------------------------------------------

TEST(OfflineStartRules, WhichFailuresGiveWhichReason) {
  struct Case {
    RESULT_CODE rc;
    bool launcherPackageRefused;
    OfflineReason reason;
    bool retryable;
  };
  const Case cases[] = {
      {FAIL_TO_DOWNLOAD_CONFIG, false, OfflineReason::UNREACHABLE, true},
      {FAIL_TO_LOAD_REMOTE_VERSION, false, OfflineReason::UNVERIFIED, true},
      {INVALID_FILE, true, OfflineReason::UNVERIFIED, false},
      {NOT_EXISTS_RUN_FILE, true, OfflineReason::UNVERIFIED, false},
      // the same codes of another step are no refused launcher package
      {INVALID_FILE, false, OfflineReason::NONE, false},
      {NOT_EXISTS_RUN_FILE, false, OfflineReason::NONE, false},
      // a download that broke off mid-update: the update was checked
      {FAIL_TO_DOWNLOAD, false, OfflineReason::NONE, true},
      {FAIL_TO_RESUME_DOWNLOAD, false, OfflineReason::NONE, true},
      {NOT_ENOUGH_DISK_FREE_SPACE, false, OfflineReason::NONE, false},
      {FAIL_TO_UNZIP, true, OfflineReason::NONE, false},
      {USERCANCELED, false, OfflineReason::NONE, false},
      {RUNNING_GAME, false, OfflineReason::NONE, false},
      {SUCCESS, true, OfflineReason::NONE, false},
      {NEED_RERUN, false, OfflineReason::NONE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reason, offlineReasonOf(c.rc, c.launcherPackageRefused)) << toString(c.rc);
    EXPECT_EQ(c.retryable, isRetryableFailure(c.rc)) << toString(c.rc);
  }
  EXPECT_STREQ("Playing offline: the update server could not be reached.",
               offlineNotice(OfflineReason::UNREACHABLE));
  EXPECT_STREQ("Playing offline: the update could not be verified.",
               offlineNotice(OfflineReason::UNVERIFIED));
  EXPECT_STREQ("", offlineNotice(OfflineReason::NONE));
}

// --- what an interrupted update leaves ----------------------------------------

class UnfinishedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.path() + "game/";
    backup = dir.path() + "backup/";
    ASSERT_TRUE(_Util::forceDirectory(install));
  }
  bool unfinished() { return hasUnfinishedUpdate({"", install}, backup); }

  ZibTest::ScopedTempDir dir;
  std::string install;
  std::string backup;
};

TEST_F(UnfinishedUpdateTest, StagingJournalOrHeldBackupEntriesMeanHalfUpdated) {
  EXPECT_FALSE(unfinished());
  // an empty backup folder, or one with an empty journal only, holds nothing
  ASSERT_TRUE(_Util::forceDirectory(backup));
  EXPECT_FALSE(unfinished());

  ASSERT_TRUE(_Util::writeFile("x", stagingJournalOf(install)));
  EXPECT_TRUE(unfinished());
  ASSERT_TRUE(_Util::removeFile(stagingJournalOf(install)));

  ASSERT_TRUE(_Util::forceDirectory(stagingFolderOf(install)));
  EXPECT_TRUE(unfinished());
  ASSERT_TRUE(_Util::removeDirectory(stagingFolderOf(install)));

  ASSERT_TRUE(_Util::writeFile("level", backup + "data/level.dat"));
  EXPECT_TRUE(unfinished());
  ASSERT_TRUE(_Util::removeDirectory(backup + "data"));
  EXPECT_FALSE(unfinished());
}

// --- the pending records --------------------------------------------------------

TEST(OfflineStartLogTest, KeepsTheNewestRecordsUntilTakenAndSkipsDamagedLines) {
  ZibTest::ScopedTempDir dir;
  const std::string path = dir.path() + "cfg/offline_starts.txt";
  COfflineStartLog log(path);
  EXPECT_TRUE(log.take().empty());

  for (size_t i = 0; i < COfflineStartLog::kMaxRecords + 3; ++i)
    ASSERT_TRUE(log.append({"unreachable", "FAIL_TO_DOWNLOAD_CONFIG", static_cast<int64_t>(i)}));
  std::vector<COfflineStartLog::Record> records = log.take();
  ASSERT_EQ(COfflineStartLog::kMaxRecords, records.size());
  EXPECT_EQ(3, records.front().time);
  EXPECT_EQ(static_cast<int64_t>(COfflineStartLog::kMaxRecords + 2), records.back().time);
  EXPECT_FALSE(_Util::exists(path));
  EXPECT_TRUE(log.take().empty());

  ASSERT_TRUE(
      _Util::writeFile("unverified FAIL_TO_LOAD_REMOTE_VERSION 7\n"
                       "garbage\n"
                       "unreachable X notanumber\n"
                       "unreachable X 1 extra\n"
                       "\n",
                       path));
  ASSERT_TRUE(log.append({"unreachable", "FAIL_TO_DOWNLOAD_CONFIG", 8}));
  records = log.take();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("unverified", records[0].reason);
  EXPECT_EQ("FAIL_TO_LOAD_REMOTE_VERSION", records[0].result);
  EXPECT_EQ(7, records[0].time);
  EXPECT_EQ(8, records[1].time);
}

// --- the main process ------------------------------------------------------------

// A host whose player answers the failure dialog as told, and whose UI thread
// (the test) can wait for the worker's results.
struct ChoosingHost : TestHost {
  void postResultToUIThread(RESULT_CODE rc) override {
    TestHost::postResultToUIThread(rc);
    std::lock_guard<std::mutex> lock(_postMutex);
    ++_posted;
    _postedChanged.notify_all();
  }
  // Whether `count` results were posted within a generous bound.
  bool waitForPostedResults(size_t count) {
    std::unique_lock<std::mutex> lock(_postMutex);
    return _postedChanged.wait_for(lock, std::chrono::seconds(120),
                                   [this, count] { return _posted >= count; });
  }
  FailureChoice askAfterFailure(RESULT_CODE rc, bool offerRetry, bool offerPlayOffline,
                                bool offerRepair) override {
    record(std::string("ask ") + toString(rc) + (offerRetry ? " retry" : "") +
           (offerPlayOffline ? " offline" : "") + (offerRepair ? " repair" : ""));
    if (choices.empty())
      return MainProcess::askAfterFailure(rc, offerRetry, offerPlayOffline, offerRepair);
    const FailureChoice choice = choices.front();
    choices.erase(choices.begin());
    if (choice == FailureChoice::CLOSE) showError(rc);
    return choice;
  }
  void onStageChanged(const StageReport& report) override { record("stage " + stageTitle(report)); }
  std::vector<FailureChoice> choices;

 private:
  std::mutex _postMutex;
  std::condition_variable _postedChanged;
  size_t _posted = 0;
};

class OfflineStartTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordCapture::instance().clear(); }

  // The app loader and the game installed and recorded.
  void install() {
    for (UPDATE u : {UPDATE::APP_LOADER, UPDATE::APP_GAME}) {
      CVersionInfo::getInstance(u).version = "1.0.0";
      ASSERT_TRUE(_Util::forceDirectory(getUpdatePath(u)));
    }
  }
  void loadUrlConfig(bool offlineStart) {
    ASSERT_TRUE(URLConfig::load(
        std::string(
            R"({"urls":{"vesko":"http://127.0.0.1:9","cdn":"http://127.0.0.1:9"},)"
            R"("updates":{"launcher":"/l.json","app_loader":"/a.json","app_game":"/g.json"},)") +
        R"("offline_start":)" + (offlineStart ? "true" : "false") + "}"));
  }
  std::string pending() { return _Util::readAllFile<std::string>(host.offlineStartLogPath()); }

  TestBundle bundle;
  ChoosingHost host;
};

TEST_F(OfflineStartTest, ServersDownWithOfflineStartStartTheInstalledGameWithTheNotice) {
  install();
  loadUrlConfig(true);
  host.setPatchResult(FAIL_TO_DOWNLOAD_CONFIG);
  EXPECT_TRUE(host.called("ask FAIL_TO_DOWNLOAD_CONFIG retry offline"));
  EXPECT_TRUE(host.called("runApp"));
  EXPECT_EQ(SUCCESS, host.finalResult());
  EXPECT_EQ(
      std::vector<std::string>{
          "Playing offline|Playing offline: the update server could not be reached."},
      host.messages);
  EXPECT_EQ(0u, pending().rfind("unreachable FAIL_TO_DOWNLOAD_CONFIG ", 0)) << pending();
  // queued for the next online start, not now
  EXPECT_TRUE(RecordCapture::instance().named("launcher.offline").empty());
}

TEST_F(OfflineStartTest, EveryConditionMissingKeepsTheFailure) {
  struct Case {
    const char* what;
    bool offlineStart;
    bool installed;
    bool backupHeld;
    bool launcherUpdated;
  };
  const Case cases[] = {
      {"offline start off", false, true, false, false},
      {"not installed", true, false, false, false},
      {"interrupted update", true, true, true, false},
      {"launcher self-update pending", true, true, false, true},
  };
  for (const Case& c : cases) {
    TestBundle caseBundle;
    ChoosingHost caseHost;
    if (c.installed) install();
    loadUrlConfig(c.offlineStart);
    const std::string backup = PathResolver::QVTmpPath("backup", true);
    if (c.backupHeld) ASSERT_TRUE(_Util::writeFile("x", backup + "data/level.dat"));
    if (c.launcherUpdated) caseHost.setUpdated(UPDATE::LAUNCHER);
    caseHost.setPatchResult(FAIL_TO_DOWNLOAD_CONFIG);
    EXPECT_TRUE(caseHost.called("ask FAIL_TO_DOWNLOAD_CONFIG retry")) << c.what;
    EXPECT_FALSE(caseHost.called("runApp")) << c.what;
    EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG, caseHost.finalResult()) << c.what;
    ASSERT_EQ(1u, caseHost.messages.size()) << c.what;
    EXPECT_NE(std::string::npos, caseHost.messages[0].find("\nCode: FAIL_TO_DOWNLOAD_CONFIG"))
        << caseHost.messages[0];
    EXPECT_FALSE(_Util::exists(caseHost.offlineStartLogPath())) << c.what;
  }
}

TEST_F(OfflineStartTest, ARefusedLauncherPackageStartsTheGameAsUnverified) {
  install();
  loadUrlConfig(true);
  // a plain INVALID_FILE of another step is no reason
  host.choices = {FailureChoice::CLOSE};
  host.setPatchResult(INVALID_FILE);
  EXPECT_FALSE(host.called("runApp"));

  TestBundle otherBundle;
  ChoosingHost other;
  install();
  loadUrlConfig(true);
  other.setLauncherPackageRefused();
  other.setPatchResult(INVALID_FILE);
  EXPECT_TRUE(other.called("ask INVALID_FILE offline"));
  EXPECT_TRUE(other.called("runApp"));
  EXPECT_EQ(
      std::vector<std::string>{
          "Playing offline|Playing offline: the update could not be verified."},
      other.messages);
}

TEST_F(OfflineStartTest, AGameThatDoesNotStartOfflineIsReportedAndNothingIsKept) {
  install();
  loadUrlConfig(true);
  host.runAppAnswer = FAIL_TO_RUN_PROCESS;
  host.setPatchResult(FAIL_TO_LOAD_REMOTE_VERSION);
  EXPECT_EQ(FAIL_TO_RUN_PROCESS, host.finalResult());
  ASSERT_EQ(1u, host.messages.size());
  EXPECT_NE(std::string::npos, host.messages[0].find("\nCode: FAIL_TO_RUN_PROCESS"))
      << host.messages[0];
  EXPECT_FALSE(_Util::exists(host.offlineStartLogPath()));
}

TEST_F(OfflineStartTest, KeptOfflineStartsAreReportedByTheNextStartThatReachesTheServers) {
  COfflineStartLog log(host.offlineStartLogPath());
  ASSERT_TRUE(log.append({"unverified", "FAIL_TO_LOAD_REMOTE_VERSION", 1766000000}));
  loadUrlConfig(true);
  // a failed start keeps them
  host.setPatchResult(FAIL_TO_DOWNLOAD);
  EXPECT_TRUE(RecordCapture::instance().named("launcher.offline").empty());
  EXPECT_TRUE(_Util::exists(host.offlineStartLogPath()));

  TestBundle otherBundle;
  ChoosingHost other;
  COfflineStartLog again(other.offlineStartLogPath());
  ASSERT_TRUE(again.append({"unverified", "FAIL_TO_LOAD_REMOTE_VERSION", 1766000000}));
  other.setPatchResult(SUCCESS);
  const auto records = RecordCapture::instance().named("launcher.offline");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("unverified", records[0].text("reason"));
  EXPECT_EQ("FAIL_TO_LOAD_REMOTE_VERSION", records[0].text("result"));
  EXPECT_FALSE(_Util::exists(other.offlineStartLogPath()));
}

TEST_F(OfflineStartTest, RetryRunsANewPassInTheSameProcess) {
  // every server refuses the connection: each pass fails at once
  loadUrlConfig(false);
  host.choices = {FailureChoice::RETRY, FailureChoice::RETRY};
  ASSERT_TRUE(host.runThread());
  // the UI thread of this test: each posted result is handed to setPatchResult
  for (size_t handled = 0; handled < 3; ++handled) {
    ASSERT_TRUE(host.waitForPostedResults(handled + 1))
        << handled << " " << ::testing::PrintToString(host.calls());
    host.setPatchResult(host.postedResults[handled]);
  }
  host.onLauncherExit();
  ASSERT_EQ(3u, host.postedResults.size());
  for (RESULT_CODE rc : host.postedResults) EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG, rc);
  EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG, host.finalResult());
  EXPECT_TRUE(host.called("stage Checking for updates"));
  // the failure is shown once, after the last pass; one exit record
  EXPECT_EQ(1u, host.messages.size());
  EXPECT_EQ(1u, RecordCapture::instance().named("launcher.exit").size());
}

// The game recorded at 1.0.0 on disk, with a kept index of `indexVersion`
// (none when empty).
void recordGameWithIndex(const std::string& indexVersion) {
  const std::string recordPath = CVersionInfo::recordFilePath(UPDATE::APP_GAME);
  CVersionRecord record;
  record.version = "1.0.0";
  ASSERT_TRUE(_Util::forceDirectory(getUpdatePath(UPDATE::APP_GAME)));
  ASSERT_EQ(SUCCESS, record.save(recordPath));
  if (indexVersion.empty()) return;
  FileIndex index;
  index.component = "app_game";
  index.version = indexVersion;
  index.packageFile = "app_game-" + indexVersion + ".zip";
  ASSERT_EQ(SUCCESS, saveKeptIndex(recordPath, index));
}

TEST_F(OfflineStartTest, RepairIsOfferedOnlyForAFileFailureOfAnIndexedInstall) {
  struct Case {
    const char* what;
    RESULT_CODE rc;
    const char* indexVersion;
    bool offered;
  };
  const Case cases[] = {
      {"no kept index", FAIL_TO_RUN_PROCESS, "", false},
      {"an index of another version", FAIL_TO_RUN_PROCESS, "0.9.0", false},
      {"a failure no repair cures", NOT_ENOUGH_DISK_FREE_SPACE, "1.0.0", false},
      {"the game did not start", FAIL_TO_RUN_PROCESS, "1.0.0", true},
      {"its file is missing", NOT_EXISTS_RUN_FILE, "1.0.0", true},
      {"a file of the wrong size", MISMATCH_FILE_SIZE, "1.0.0", true},
  };
  for (const Case& c : cases) {
    TestBundle caseBundle;
    ChoosingHost caseHost;
    loadUrlConfig(false);
    recordGameWithIndex(c.indexVersion);
    caseHost.setPatchResult(c.rc);
    EXPECT_EQ(c.offered, caseHost.called(std::string("ask ") + toString(c.rc) + " repair"))
        << c.what;
    // the failure is shown once either way, and nothing runs after it
    EXPECT_EQ(c.rc, caseHost.finalResult()) << c.what;
    EXPECT_EQ(1u, caseHost.messages.size()) << c.what;
    EXPECT_TRUE(caseHost.postedResults.empty()) << c.what;
  }
}

TEST_F(OfflineStartTest, ARepairThatCannotLoadTheManifestIsTheResultAndNoPassFollows) {
  // every server refuses the connection: the repair cannot load the manifest
  loadUrlConfig(false);
  recordGameWithIndex("1.0.0");
  host.choices = {FailureChoice::REPAIR, FailureChoice::CLOSE};
  host.setPatchResult(FAIL_TO_RUN_PROCESS);
  EXPECT_TRUE(host.called("ask FAIL_TO_RUN_PROCESS repair"));
  ASSERT_TRUE(host.waitForPostedResults(1)) << ::testing::PrintToString(host.calls());
  // the repair's failure is the worker's result: no pass (which begins by
  // checking for updates) ran after it
  const RESULT_CODE repaired = host.postedResults[0];
  EXPECT_NE(SUCCESS, repaired);
  EXPECT_FALSE(host.called("stage Checking for updates")) << ::testing::PrintToString(host.calls());
  host.setPatchResult(repaired);
  host.onLauncherExit();
  EXPECT_EQ(1u, host.postedResults.size());
  EXPECT_EQ(repaired, host.finalResult());
  EXPECT_EQ(1u, host.messages.size());
  EXPECT_EQ(1u, RecordCapture::instance().named("launcher.exit").size());
}

}  // namespace
