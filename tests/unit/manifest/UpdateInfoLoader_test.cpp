// Manifest downloads over real loopback servers: the fallback over the CDN
// base URLs, the "loadRemote.fail" record, and the background prefetchers.

#include "UpdateInfoLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "HttpTestServer.h"
#include "ManifestTestSupport.h"
#include "ProcessState.h"
#include "TestHost.h"
#include "URLConfig.h"

namespace {

using Launcher::CUpdateINFO;
using Launcher::CUpdateInfoLoader;
using Launcher::RESULT_CODE;
using Launcher::UPDATE;
using Launcher::URLConfig;
using ManifestTest::RecordCapture;
using ZibTest::HttpTestServer;

// The config loaded in SetUp maps app_game and the launcher to these paths, and the servers serve
// and count requests on the same strings, so a hit on one path shows which component the loader
// asked for.
constexpr const char* kGamePath = "/v/app_game/update.json";
constexpr const char* kLauncherPath = "/v/launcher/update.json";

// Splices `extra` verbatim before the closing braces, so it must begin with a comma;
// manifest("launcher", "3.0.0") gives {"update":{"name":"launcher","version":"3.0.0"}}.
std::string manifest(const char* name, const char* version, const char* extra = "") {
  return std::string("{\"update\":{\"name\":\"") + name + "\",\"version\":\"" + version + "\"" +
         extra + "}}";
}

// What the shared CDN list looks like; compared before and after a load.
struct ListState {
  std::string current;
  std::deque<std::string> pending;
  std::vector<std::string> all;
  // Equal only when the current base, the queue still to try and the full list all match, so a
  // load that advanced or reordered the shared list fails the comparison.
  bool operator==(const ListState& o) const {
    return current == o.current && pending == o.pending && all == o.all;
  }
};

// Copies the three views into value members, so a snapshot taken before a load is not changed by
// what the load later does to the list.
ListState stateOf(const URLConfig::URLs& urls) {
  return {urls.current(), urls.pending(), urls.all()};
}

class ManifestDownloadTest : public ::testing::Test {
 protected:
  // The capture outlives every test, so records left by an earlier test would otherwise break the
  // record counts checked here.
  void SetUp() override {
    RecordCapture::instance().clear();
    Launcher::resetProcessStateForTesting();
    ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"http://127.0.0.1:1/"},
        "updates":{"launcher":")") +
                                kLauncherPath + R"(","app_game":")" + kGamePath + R"("}})"));
  }
  // Loads are cancelled and the prefetchers destroyed before the servers stop, so no prefetcher
  // can still be waiting on a server that has gone.
  void TearDown() override {
    _host.cancelAll();
    // the prefetch threads end before the host's cancellation pool dies
    CUpdateInfoLoader::clearInstances();
    _first.stop();
    _second.stop();
  }

  // Body and status are captured by value, so the handler keeps working after the caller's strings
  // are gone; every request on `path` gets the same answer.
  static void serve(HttpTestServer& server, const char* path, const std::string& body,
                    int status = 200) {
    server.server().Get(path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The order of add() is the fallback order: the first server is tried first. The same list is
  // copied into the shared CDN list, so the shared list and `_urls`, which tests pass to
  // loadRemote, start out equal.
  void startBoth() {
    ASSERT_TRUE(_first.start());
    ASSERT_TRUE(_second.start());
    _urls.clear();
    _urls.add(_first.baseURL(), false);
    _urls.add(_second.baseURL(), false);
    URLConfig::CDN() = _urls;
  }

  ManifestTest::QuietHost _host;
  HttpTestServer _first;
  HttpTestServer _second;
  // The list handed straight to loadRemote; its copy, not this object, is what the prefetchers
  // use.
  URLConfig::URLs _urls;
};

// --- loadRemote ------------------------------------------------------------------

TEST_F(ManifestDownloadTest, FirstBaseServesOtherComponentSecondIsUsed) {
  // the first CDN serves the app loader's manifest under the game's path
  serve(_first, kGamePath,
        manifest("app_loader", "9.9.9",
                 R"(,"path":"loader","full":{"file":"loader.zip"},
                    "from":{"1.0.0":{"file":"loader.rtp","type":"rtp"}})"));
  // A valid launcher manifest on the first base, so the launcher prefetcher should never need the
  // second one.
  serve(_first, kLauncherPath, manifest("launcher", "3.0.0"));
  serve(_second, kGamePath, manifest("app_game", "2.0.0", R"(,"full":{"file":"game.zip"},
                    "from":{"1.5.0":{"file":"game.rtp"}})"));
  serve(_second, kLauncherPath, manifest("launcher", "3.0.1"));
  startBoth();
  // Snapshot taken after startBoth, so only changes made by the two loads can break the equality
  // checked at the end.
  const ListState shared = stateOf(URLConfig::CDN());

  CUpdateInfoLoader& game = CUpdateInfoLoader::getInstance(UPDATE::APP_GAME);
  CUpdateInfoLoader& launcher = CUpdateInfoLoader::getInstance(UPDATE::LAUNCHER);
  ASSERT_TRUE(game.start(ZibTest::updateEnv()));
  ASSERT_TRUE(launcher.start(ZibTest::updateEnv()));
  // wait() returns the result of the load that start() began on the prefetcher's thread.
  ASSERT_EQ(Launcher::SUCCESS, game.wait());
  ASSERT_EQ(Launcher::SUCCESS, launcher.wait());

  const CUpdateINFO& info = game.getManifest();
  EXPECT_EQ("app_game", info.name);
  EXPECT_EQ("2.0.0", info.version);
  EXPECT_EQ("game.zip", info.getFullVersion().file);
  ASSERT_NE(nullptr, info.getItem("1.5.0"));
  // nothing of the rejected document survives into the accepted one
  EXPECT_EQ(nullptr, info.getItem("1.0.0"));
  // "loader" came only from the rejected document; the current path is the folder of kGamePath,
  // "/v/app_game", not a path given by any manifest.
  EXPECT_EQ("", info.path);
  EXPECT_EQ("/v/app_game", info.getCurrentPath());

  // One request per base: the first is rejected by the name check and the second is accepted, with
  // no retry of either.
  EXPECT_EQ(1u, _first.count(kGamePath));
  EXPECT_EQ(1u, _second.count(kGamePath));
  // the game's fallback moved neither the launcher's prefetcher nor the shared list
  EXPECT_EQ("3.0.0", launcher.getManifest().version);
  EXPECT_EQ(0u, _second.count(kLauncherPath));
  EXPECT_TRUE(stateOf(URLConfig::CDN()) == shared);

  // A rejected base leaves a mismatch record with its full URL; no fail record appears because a
  // later base delivered.
  auto mismatches = RecordCapture::instance().named("loadRemote.version_name_mismatch");
  ASSERT_EQ(1u, mismatches.size());
  EXPECT_EQ(_first.url(kGamePath), mismatches[0].texts["fullURL"]);
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.fail").empty());
}

// What each of the two servers answers on the game path, and the code loadRemote must return once
// both have failed.
struct FailCase {
  const char* label;
  int firstStatus;
  const char* firstBody;
  int secondStatus;
  const char* secondBody;
  RESULT_CODE expected;
};

class ManifestFailTest : public ManifestDownloadTest,
                         public ::testing::WithParamInterface<FailCase> {};

TEST_P(ManifestFailTest, NoBaseDeliversQueuesLoadRemoteFail) {
  const FailCase& c = GetParam();
  serve(_first, kGamePath, c.firstBody, c.firstStatus);
  serve(_second, kGamePath, c.secondBody, c.secondStatus);
  startBoth();

  CUpdateINFO info;
  // loadRemote is given `_urls` directly, not the shared list, and is expected to try each base
  // once before giving up.
  EXPECT_EQ(c.expected, info.loadRemote(ZibTest::updateEnv(), _urls, UPDATE::APP_GAME));
  EXPECT_EQ(1u, _first.count(kGamePath));
  EXPECT_EQ(1u, _second.count(kGamePath));

  // One fail record for the whole load, not one per failed base.
  auto records = RecordCapture::instance().named("loadRemote.fail");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("error", records[0].logClass);
  EXPECT_EQ("app_game", records[0].texts["type"]);
  EXPECT_EQ(kGamePath, records[0].texts["updateJSON"]);
}

// Labels become test names through the lambda below. MissingThenGarbage expects the second base's
// parse error rather than the first base's 404, and empty 200 bodies count as a download failure,
// not a parse failure.
INSTANTIATE_TEST_SUITE_P(
    Servers, ManifestFailTest,
    ::testing::Values(
        FailCase{"BothOtherComponent", 200, R"({"update":{"name":"launcher"}})", 200,
                 R"({"update":{"name":"app_loader"}})", Launcher::MISMATCH_VERSION_NAME},
        FailCase{"BothServerError", 500, "oops", 503, "busy", Launcher::FAIL_TO_DOWNLOAD_CONFIG},
        FailCase{"MissingThenGarbage", 404, "", 200, "<html/>", Launcher::FAIL_TO_PARSE_JSON},
        FailCase{"EmptyBodies", 200, "", 200, "", Launcher::FAIL_TO_DOWNLOAD_CONFIG}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.label; });

// NONE has no manifest path in the config, so the call fails before any request reaches a server.
TEST_F(ManifestDownloadTest, ComponentWithoutManifestPathRequestsNothing) {
  startBoth();
  CUpdateINFO info;
  EXPECT_EQ(Launcher::INVALID_PARAM_TARGET,
            info.loadRemote(ZibTest::updateEnv(), _urls, UPDATE::NONE));
  EXPECT_TRUE(_first.requests().empty());
  EXPECT_TRUE(_second.requests().empty());
}

TEST_F(ManifestDownloadTest, SecondLoadStartsOverFromAnEmptyManifest) {
  serve(_first, kGamePath, manifest("app_game", "2.0.0", R"(,"from":{"1.0":{"file":"a"}})"));
  startBoth();
  CUpdateINFO info;
  ASSERT_EQ(Launcher::SUCCESS, info.loadRemote(ZibTest::updateEnv(), _urls, UPDATE::APP_GAME));
  ASSERT_NE(nullptr, info.getItem("1.0"));

  // The first server is stopped and the new list points only at an unused port, so the second load
  // fails at the download step.
  _first.stop();
  URLConfig::URLs unreachable;
  unreachable.add("http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/", false);
  EXPECT_EQ(Launcher::FAIL_TO_DOWNLOAD_CONFIG,
            info.loadRemote(ZibTest::updateEnv(), unreachable, UPDATE::APP_GAME));
  // The failed load leaves neither the version nor the items of the earlier successful load, so
  // every load starts from an empty manifest.
  EXPECT_EQ("", info.version);
  EXPECT_EQ(nullptr, info.getItem("1.0"));
}

// --- prefetchers -------------------------------------------------------------------

TEST_F(ManifestDownloadTest, StartTwiceLoadsOnceAndWaitRepeats) {
  serve(_first, kGamePath, manifest("app_game", "1.1"));
  startBoth();
  CUpdateInfoLoader& game = CUpdateInfoLoader::getInstance(UPDATE::APP_GAME);
  // A second start() before or after the load ends still returns true but starts no new request.
  EXPECT_TRUE(game.start(ZibTest::updateEnv()));
  EXPECT_TRUE(game.start(ZibTest::updateEnv()));
  EXPECT_EQ(Launcher::SUCCESS, game.wait());
  EXPECT_EQ(Launcher::SUCCESS, game.wait());
  EXPECT_TRUE(game.start(ZibTest::updateEnv()));
  EXPECT_EQ(Launcher::SUCCESS, game.wait());
  // Three start() calls and three waits together cost a single request.
  EXPECT_EQ(1u, _first.count(kGamePath));
  EXPECT_EQ("1.1", game.getManifest().version);
}

TEST_F(ManifestDownloadTest, UnstartedAndNonePrefetchers) {
  startBoth();
  CUpdateInfoLoader& none = CUpdateInfoLoader::getInstance(UPDATE::NONE);
  // NONE cannot start, and wait() on a prefetcher that never started reports NOT_COMPLETE instead
  // of loading.
  EXPECT_FALSE(none.start(ZibTest::updateEnv()));
  EXPECT_EQ(Launcher::NOT_COMPLETE, none.wait());

  CUpdateInfoLoader& loader = CUpdateInfoLoader::getInstance(UPDATE::APP_LOADER);
  // getInstance hands back the same object for the same component.
  EXPECT_EQ(&loader, &CUpdateInfoLoader::getInstance(UPDATE::APP_LOADER));
  EXPECT_EQ(UPDATE::APP_LOADER, loader.getComponent());
  EXPECT_EQ(Launcher::NOT_COMPLETE, loader.wait());
  EXPECT_TRUE(_first.requests().empty());
}

TEST_F(ManifestDownloadTest, ClearedPrefetchersStartFresh) {
  serve(_first, kGamePath, manifest("app_game", "1.1"));
  startBoth();
  ASSERT_TRUE(CUpdateInfoLoader::getInstance(UPDATE::APP_GAME).start(ZibTest::updateEnv()));
  ASSERT_EQ(Launcher::SUCCESS, CUpdateInfoLoader::getInstance(UPDATE::APP_GAME).wait());

  // Destroys the prefetchers; the next getInstance builds a new one with an empty manifest and no
  // result.
  CUpdateInfoLoader::clearInstances();
  CUpdateInfoLoader& fresh = CUpdateInfoLoader::getInstance(UPDATE::APP_GAME);
  EXPECT_EQ(Launcher::NOT_COMPLETE, fresh.wait());
  EXPECT_EQ("", fresh.getManifest().version);
  ASSERT_TRUE(fresh.start(ZibTest::updateEnv()));
  EXPECT_EQ(Launcher::SUCCESS, fresh.wait());
  // Two requests, one from each prefetcher instance, because clearing drops the first one's
  // result.
  EXPECT_EQ(2u, _first.count(kGamePath));
}

TEST_F(ManifestDownloadTest, PlainLoaderLoadsWhenWaitedFor) {
  // the base class of the prefetchers loads synchronously over the shared list
  struct Plain : CUpdateInfoLoader {
    Plain() : CUpdateInfoLoader(UPDATE::APP_GAME) {}
  };
  serve(_first, kGamePath, manifest("app_game", "4.0"));
  startBoth();
  Plain plain;
  // start() on the base class returns false and sends nothing; the request is made inside wait(),
  // so the server must already be up by then.
  EXPECT_FALSE(plain.start(ZibTest::updateEnv()));
  EXPECT_TRUE(_first.requests().empty());
  EXPECT_EQ(Launcher::SUCCESS, plain.wait());
  EXPECT_EQ("4.0", plain.getManifest().version);
}

// A server whose manifest request hangs until the test lets it go.
class StalledManifestTest : public ManifestDownloadTest {
 protected:
  // The handler is registered before the server starts and only on the first server; the list and
  // the shared CDN list hold just that one base.
  void SetUp() override {
    ManifestDownloadTest::SetUp();
    _first.server().Get(kGamePath, [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _entered = true;
      }
      _changed.notify_all();
      // Polls in 20 ms steps until the test sets `_released` or waitWhileRunning returns false, so
      // the request stays open while the test acts.
      while (!_released && _first.waitWhileRunning(std::chrono::milliseconds(20))) {
      }
      res.set_content(manifest("app_game", "1.0"), "application/json");
    });
    ASSERT_TRUE(_first.start());
    _urls.clear();
    _urls.add(_first.baseURL(), false);
    URLConfig::CDN() = _urls;
  }
  // Releases the handler before the base tear-down, so a request still looping can return and the
  // server can stop.
  void TearDown() override {
    _released = true;
    ManifestDownloadTest::TearDown();
  }
  // False if the handler was not entered within 20 seconds; the predicate also covers a notify
  // that came before this wait began.
  bool waitUntilEntered() {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(20), [this] { return _entered; });
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _entered = false;
  // Atomic because the server thread reads it while the test thread writes it; `_entered` is
  // guarded by `_mutex` instead.
  std::atomic<bool> _released{false};
};

TEST_F(StalledManifestTest, ClearAfterCancelAllEndsARunningLoad) {
  ASSERT_TRUE(CUpdateInfoLoader::getInstance(UPDATE::APP_GAME).start(ZibTest::updateEnv()));
  ASSERT_TRUE(waitUntilEntered());
  _host.cancelAll();
  // destroys the prefetcher: its cancelled load ends and the thread is joined
  CUpdateInfoLoader::clearInstances();
  // The handler was never released, so the load can only have ended through the cancellation.
  EXPECT_FALSE(_released);
}

TEST_F(StalledManifestTest, ClearWaitsForTheLoadingThread) {
  ASSERT_TRUE(CUpdateInfoLoader::getInstance(UPDATE::APP_GAME).start(ZibTest::updateEnv()));
  ASSERT_TRUE(waitUntilEntered());
  // Released before clearing, so clearInstances has to wait for a thread whose request is about to
  // complete.
  _released = true;
  CUpdateInfoLoader::clearInstances();
  EXPECT_EQ(1u, _first.count(kGamePath));
}

TEST_F(StalledManifestTest, UserCancelEndsTheLoadWithoutFailRecord) {
  CUpdateInfoLoader& game = CUpdateInfoLoader::getInstance(UPDATE::APP_GAME);
  ASSERT_TRUE(game.start(ZibTest::updateEnv()));
  ASSERT_TRUE(waitUntilEntered());
  // The user-cancel flag is set before the cancellation, so wait() reports USERCANCELED and the
  // load queues no fail record.
  _host.setCancel();
  _host.cancelAll();
  EXPECT_EQ(Launcher::USERCANCELED, game.wait());
  EXPECT_TRUE(RecordCapture::instance().named("loadRemote.fail").empty());
}

}  // namespace
