// The update environment: what a default one gives without any main process,
// and downloads driven only by the environment a test hands them.

#include "UpdateEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "DownloadUtil.h"
#include "HttpTestServer.h"
#include "MainProcess.h"
#include "UpdateStatus.h"
#include "util/Util_File.h"
#include "util/VolumeSpace.h"

using namespace Launcher;
using ZibTest::HttpTestServer;
using Clock = std::chrono::steady_clock;

namespace {

TEST(UpdateEnvironmentDefault, WorksWithoutAMainProcess) {
  ASSERT_EQ(nullptr, MainProcess::getInstance());
  const CUpdateEnvironment env;
  EXPECT_FALSE(env.isCanceled());
  EXPECT_EQ(nullptr, env.cancelPool());
  // nothing to report to: none of these may reach anything
  env.reportProgress(0.5f);
  env.reportStage(UpdateStage::DOWNLOADING, 10);
  env.reportTarget(UPDATE::APP_GAME, "1.0");
  env.markUpdated(UPDATE::APP_GAME);
  env.reportFileError("rename", 2, "gone");
  env.refreshSplash();
  EXPECT_FALSE(env.needsPrivilege(UPDATE::LAUNCHER));
  EXPECT_EQ(_Util::getModuleName() + "libexpapply.so", env.patchLibraryPath());
  EXPECT_EQ(DownloadUtil::kDiskReserveBytes, env.downloadReserveBytes());
  EXPECT_EQ(_Util::kUnpackSpareBytes, env.unpackSpareBytes());
  EXPECT_EQ(_Util::CURLWrapper::kStallSeconds, env.stallRule().seconds);
  EXPECT_EQ(_Util::CURLWrapper::kStallMinBytesPerSecond, env.stallRule().minBytesPerSecond);
  EXPECT_EQ(_Util::kFreeBytesUnknown, env.freeBytes(std::string("/nowhere/at/all")));
}

TEST(UpdateEnvironmentDefault, CopiesKeepWhatTheyWereGiven) {
  std::atomic<int> stages{0};
  CUpdateEnvironment built;
  built.withFreeBytes([](const std::string&) { return uint64_t(7); }, [](int) { return 8u; })
      .withProgress(nullptr, [&](UpdateStage, uint64_t, uint64_t) { ++stages; })
      .withPrivilegeQuestion([](UPDATE u) { return u == UPDATE::LAUNCHER; });
  const CUpdateEnvironment copy = built;
  EXPECT_EQ(7u, copy.freeBytes(std::string("/")));
  EXPECT_EQ(8u, copy.freeBytes(0));
  copy.reportStage(UpdateStage::CHECKING);
  EXPECT_EQ(1, stages.load());
  EXPECT_TRUE(copy.needsPrivilege(UPDATE::LAUNCHER));
  EXPECT_FALSE(copy.needsPrivilege(UPDATE::APP_GAME));
}

class EnvironmentDrivenDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // answers nothing until the server stops; counts the requests it holds
    hanging.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++held;
      hanging.waitWhileRunning(std::chrono::hours(1));
      res.status = 503;
    });
    answering.server().Get("/manifest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(hanging.start());
    ASSERT_TRUE(answering.start());
    urls.add(hanging.baseURL(), false);
    urls.add(answering.baseURL(), false);
  }

  RESULT_CODE fetch(const CUpdateEnvironment& env, std::string* body) {
    return DownloadUtil::downloadText(
        env, urls, "/manifest.json",
        [body](const std::string& text, const std::string&) {
          *body = text;
          return SUCCESS;
        },
        60);
  }

  std::atomic<int> held{0};
  HttpTestServer hanging;
  HttpTestServer answering;
  URLConfig::URLs urls;
};

// The stall rule comes from the environment: a silent server fails its base
// URL after the environment's seconds, not after the time limit, and the walk
// goes on to the next one.
TEST_F(EnvironmentDrivenDownloadTest, StallRuleOfTheEnvironmentEndsASilentServer) {
  const auto env =
      CUpdateEnvironment().withStallRule({_Util::CURLWrapper::kStallMinBytesPerSecond, 1});
  std::string body;
  const auto started = Clock::now();
  EXPECT_EQ(SUCCESS, fetch(env, &body));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ("{}", body);
  EXPECT_EQ(1, held.load());
}

// A cancelled environment stops the walk: no request is let run, and no
// further base URL is tried.
TEST_F(EnvironmentDrivenDownloadTest, CancelThroughTheEnvironmentEndsTheWalk) {
  const auto env = CUpdateEnvironment().withCancel(nullptr, [] { return true; });
  std::string body;
  const auto started = Clock::now();
  EXPECT_EQ(USERCANCELED, fetch(env, &body));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(0u, answering.count("/manifest.json"));
}

// The environment's pool reaches a running transfer: its cancelAll aborts
// the hanging request, and the walk ends there.
TEST_F(EnvironmentDrivenDownloadTest, CancelPoolOfTheEnvironmentAbortsARunningTransfer) {
  _Util::CCancelObj::Pool pool;
  std::atomic<bool> canceled{false};
  const auto env = CUpdateEnvironment().withCancel(&pool, [&canceled] { return canceled.load(); });
  std::string body;
  RESULT_CODE result = SUCCESS;
  std::thread worker([&] { result = fetch(env, &body); });
  // the request joined the pool before it reached the server
  while (held.load() == 0) std::this_thread::yield();
  canceled = true;
  pool.cancelAll();
  worker.join();
  EXPECT_EQ(USERCANCELED, result);
  EXPECT_EQ(0u, answering.count("/manifest.json"));
}

}  // namespace
