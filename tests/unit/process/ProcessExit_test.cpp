// The launcher's exit path against servers on 127.0.0.1 (API service, CDN and
// telemetry collector in one HttpTestServer): the exit record leaves at once,
// because exiting wakes the telemetry worker instead of waiting for its tick,
// and the exit record reads the version records only after the update worker
// has ended. Cheap and deterministic, so it also runs under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "HttpTestServer.h"
#include "MainProcess.h"
#include "RecordCapture.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "rum/LogReporter.h"

using namespace Launcher;
using ZibTest::HttpTestServer;
using ZibTest::RecordCapture;
using ZibTest::TestBundle;
using ZibTest::TestHost;

namespace {

// Far longer than any bound below: an exit that waited for a tick would fail.
constexpr std::chrono::seconds kTelemetryTick{120};
constexpr std::chrono::seconds kGenerousExit{30};

// A launcher host whose telemetry worker sleeps kTelemetryTick between sends.
class LongTickHost : public TestHost {
 public:
  std::chrono::milliseconds telemetryTick() const override { return kTelemetryTick; }
};

class ProcessExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordCapture::instance().clear();
    server.server().Post("/rum", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    // the launcher's manifest never comes: the update worker waits in its
    // first component step until it is cancelled
    server.server().Get(R"(/cdn/launcher/manifest\.json)",
                        [this](const httplib::Request&, httplib::Response& res) {
                          manifestAsked = true;
                          server.waitWhileRunning(std::chrono::hours(1));
                          res.status = 503;
                        });
    ASSERT_TRUE(server.start());
    ZibTest::writeText(bundle.resources() + "url_config.json", _urlConfig());
    // one reporter per process: a worker an earlier test started is ended
    // first, so the host's init starts one with its own tick
    RUM::LogReporter::getInstance().onExiting();
  }
  void TearDown() override { RUM::LogReporter::getInstance().onExiting(); }

  // The bodies of the posts the collector received.
  std::vector<std::string> posts() {
    std::vector<std::string> bodies;
    for (const auto& request : server.requests())
      if (request.method == "POST" && request.path == "/rum") bodies.push_back(request.body);
    return bodies;
  }

  bool postedRecord(const std::string& name) {
    for (const std::string& body : posts())
      if (body.find("\"" + name + "\"") != std::string::npos) return true;
    return false;
  }

  std::chrono::milliseconds timedExit(LongTickHost& host) {
    const auto start = std::chrono::steady_clock::now();
    host.onLauncherExit();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  HttpTestServer server;  // first made, last stopped
  TestBundle bundle;
  std::atomic<bool> manifestAsked{false};

 private:
  std::string _urlConfig() {
    return R"({"urls":{"vesko":")" + server.url("/api") + R"(","cdn":")" + server.url("/cdn/") +
           R"("},"rum":{"is_enable":true,"url":")" + server.url("/rum") +
           R"(","key":"k"},"updates":{"launcher":"launcher/manifest.json",)"
           R"("app_loader":"app_loader/manifest.json","app_game":"app_game/manifest.json"}})";
  }
};

TEST_F(ProcessExitTest, ExitAfterTheGameStartedPostsTheExitRecordWithoutWaitingForATick) {
  LongTickHost host;
  ASSERT_EQ(host.init(), SUCCESS);
  host.setPatchResult(SUCCESS);
  ASSERT_TRUE(host.called("runApp"));
  ASSERT_FALSE(postedRecord("launcher.exit")) << "queued, not yet posted";

  const auto took = timedExit(host);
  EXPECT_LT(took, kGenerousExit) << "the worker was left to its " << kTelemetryTick.count()
                                 << " s tick";
  EXPECT_TRUE(postedRecord("launcher.exit"));
  EXPECT_TRUE(postedRecord("launcher.start"));
  const auto exits = RecordCapture::instance().named("launcher.exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].text("result"), "SUCCESS");
}

TEST_F(ProcessExitTest, ClosingDuringAnUpdateEndsTheWorkerBeforeTheExitRecordReadsVersions) {
  LongTickHost host;
  ASSERT_EQ(host.init(), SUCCESS);
  ASSERT_TRUE(host.runThread());
  // the prefetchers run once the launcher's manifest was asked for (it
  // hangs); the worker waits for it in its first component step after the
  // in-game routes were answered
  for (int i = 0; i < 3000 && !(manifestAsked && server.count("/api/v1.4/routes/tarn") > 0); ++i)
    ASSERT_TRUE(server.waitWhileRunning(std::chrono::milliseconds(10)));
  ASSERT_TRUE(manifestAsked);
  ASSERT_EQ(server.count("/api/v1.4/routes/tarn"), 1u);
  // not needed for the outcome: gives the worker time to reach the version
  // record of the launcher, so that a sanitizer sees both threads touch them
  ASSERT_TRUE(server.waitWhileRunning(std::chrono::milliseconds(200)));

  host.setCancel();
  const auto took = timedExit(host);
  EXPECT_LT(took, kGenerousExit);
  ASSERT_EQ(host.postedResults.size(), 1u) << "the worker ended before the exit returned";
  EXPECT_TRUE(postedRecord("launcher.exit"));
  const auto exits = RecordCapture::instance().named("launcher.exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].text("result"), "USERCANCELED");
  EXPECT_NE(exits[0].text("version_app_game"), "(absent)");
}

}  // namespace
