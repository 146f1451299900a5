/*
 * Tests URLConfig from its smallest part up: the TFallbacks list, which holds one current value
 * plus a queue of pending alternatives; the URLs list built on it, which fills in placeholders and
 * joins paths; and the static load functions, which parse a JSON document into lists, flags,
 * images, manifest paths and telemetry settings. The state load writes lasts from one load to the
 * next, so several tests load twice and check what the second document left alone. SetUp clears
 * the captured network log and the published telemetry variable before each test. The last tests
 * drive loading from files and from local HTTP servers.
 */
#include "URLConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "FileItem.h"
#include "HttpTestServer.h"
#include "NetTestSupport.h"
#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"

namespace {

using namespace Launcher;
using Fallbacks = URLConfig::TFallbacks<std::string>;
using Texts = std::vector<std::string>;

// Copies the pending range into a vector so EXPECT_EQ can compare it with a Texts literal.
Texts pendingOf(const Fallbacks& list) {
  return Texts(list.pending().begin(), list.pending().end());
}

// --- TFallbacks --------------------------------------------------------------

TEST(TFallbacks, RotationAndRecovery) {
  // A fresh list has empty text as current and every added value pending in the order added;
  // setNext moves the head of the queue into current.
  Fallbacks list;
  list.add("A", false).add("B", false).add("C", false);
  EXPECT_EQ((Texts{"A", "B", "C"}), list.all());
  EXPECT_EQ("", list.current());

  ASSERT_TRUE(list.setNext());
  EXPECT_EQ("A", list.current());
  EXPECT_EQ((Texts{"B", "C"}), pendingOf(list));

  // Choosing C takes it out of the queue, and A, the previous current, goes back in ahead of B.
  list.setCurrent("C", false);
  EXPECT_EQ("C", list.current());
  EXPECT_EQ((Texts{"A", "B"}), pendingOf(list));

  list.recover();  // nothing used up yet
  EXPECT_EQ("C", list.current());
  EXPECT_EQ((Texts{"A", "B"}), pendingOf(list));

  // setNext drops C for good instead of queuing it again, so only B stays pending.
  ASSERT_TRUE(list.setNext());  // C is used up
  EXPECT_EQ("A", list.current());
  EXPECT_EQ((Texts{"B"}), pendingOf(list));

  // Once something has been used up, recover puts every value back in the order added and clears
  // current, as just after the adds.
  list.recover();
  EXPECT_EQ("", list.current());
  EXPECT_EQ((Texts{"A", "B", "C"}), pendingOf(list));
}

TEST(TFallbacks, AddIgnoresEmptyAndKnownValues) {
  Fallbacks list;
  // Empty text is dropped, the second "A" is ignored, and true makes B current at once, so B never
  // enters the queue.
  list.add("", false).add("A", false).add("A", false).add("B", true);
  EXPECT_EQ((Texts{"A", "B"}), list.all());
  EXPECT_EQ("B", list.current());
  EXPECT_EQ((Texts{"A"}), pendingOf(list));
  // Adding a known value as current only selects it.
  list.add("A", true);
  EXPECT_EQ("A", list.current());
  // A leaves the queue and B, the old current, goes back in; all() keeps the order of first
  // adding.
  EXPECT_EQ((Texts{"B"}), pendingOf(list));
  EXPECT_EQ((Texts{"A", "B"}), list.all());
}

TEST(TFallbacks, SetCurrentIgnoresUnknownEmptyAndCurrentValues) {
  Fallbacks list;
  list.add("A", false).add("B", false);
  ASSERT_TRUE(list.setNext());
  // An already current value, an unknown one and empty text each leave both current and queue as
  // they were.
  for (const char* value : {"A", "Z", ""}) {
    list.setCurrent(value, false);
    EXPECT_EQ("A", list.current()) << value;
    EXPECT_EQ((Texts{"B"}), pendingOf(list)) << value;
  }
}

TEST(TFallbacks, SetCurrentWithRecoverStartsFromAFreshQueue) {
  Fallbacks list;
  list.add("A", false).add("B", false).add("C", false);
  list.setNext();
  list.setNext();
  list.setNext();  // C, nothing left
  // With the queue empty, setNext returns false and keeps the last current (C) instead of clearing
  // it.
  EXPECT_FALSE(list.setNext());
  EXPECT_EQ("C", list.current());
  // True as the second argument rebuilds the queue from all values minus the chosen one, so A and
  // C come back even though both were used up.
  list.setCurrent("B", true);
  EXPECT_EQ("B", list.current());
  EXPECT_EQ((Texts{"A", "C"}), pendingOf(list));
}

TEST(TFallbacks, CopiesRotateIndependentlyAndClearEmpties) {
  Fallbacks list;
  list.add("A", false).add("B", false);
  // The copy rotates on its own; the original still has no current and two pending values until
  // clear empties both lists.
  Fallbacks copy = list;
  copy.setNext();
  copy.setNext();
  EXPECT_EQ("B", copy.current());
  EXPECT_EQ("", list.current());
  EXPECT_EQ(2u, list.pending().size());
  list.clear();
  EXPECT_TRUE(list.all().empty());
  EXPECT_TRUE(list.pending().empty());
  EXPECT_FALSE(list.setNext());
}

// --- URLs, load, API --------------------------------------------------------

class URLConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network log is later searched for a leaked key, and the variable is unset so each test
    // sees only what its own load publishes.
    ZibTest::NetCapture::get().clear();
    ::unsetenv("QV_RUM_CONFIG_JSON");
  }

  // Its resources() and home() folders are where the file tests write documents.
  ZibTest::TestBundle bundle;  // clientId "client1"
};

TEST_F(URLConfigTest, URLsExpandPlaceholdersBeforeCheckingForDuplicates) {
  URLConfig::URLs urls;
  // {{clientId}} becomes client1 before the duplicate check, so the second, literal URL counts as
  // known and is dropped.
  urls.add("https://api.example/{{clientId}}", false);
  urls.add("https://api.example/client1", false);
  EXPECT_EQ((Texts{"https://api.example/client1"}), urls.all());
}

TEST_F(URLConfigTest, ResolveConcatenatesWithTheCurrentBaseURL) {
  URLConfig::URLs urls;
  EXPECT_EQ("", urls.resolve("/p"));
  urls.add("https://a.example/base/", false).add("https://b.example", false);
  EXPECT_EQ("https://a.example/base//p", urls.resolve("/p"));
  EXPECT_EQ("https://a.example/base/", urls.current());
  urls.setNext();
  EXPECT_EQ("https://b.examplep", urls.resolve("p"));
}

TEST_F(URLConfigTest, BaseURLListsAcceptTextOrArrays) {
  // vesko may be a single text; in the cdn array, members that are not text (7, null) are skipped,
  // and loading selects no current value.
  EXPECT_TRUE(URLConfig::load(std::string(
      R"({"urls":{"vesko":"https://api.example","cdn":["https://c1",7,"https://c2",null]}})")));
  EXPECT_EQ((Texts{"https://api.example"}), URLConfig::Vesko().all());
  EXPECT_EQ((Texts{"https://c1", "https://c2"}), URLConfig::CDN().all());
  EXPECT_EQ("", URLConfig::CDN().current());

  // An empty array, or a member of another type, leaves the list as it was.
  EXPECT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":[],"cdn":{"x":1}}})")));
  EXPECT_EQ((Texts{"https://api.example"}), URLConfig::Vesko().all());
  EXPECT_EQ((Texts{"https://c1", "https://c2"}), URLConfig::CDN().all());
}

TEST_F(URLConfigTest, DocumentWithoutAPIServiceURLFailsButStillAppliesTheRest) {
  // load returns false when no API URL comes out of urls.vesko, yet the cdn list is still applied;
  // a missing urls object, or urls as text, also fails.
  EXPECT_FALSE(URLConfig::load(std::string(R"({"urls":{"vesko":[],"cdn":"https://cdn"}})")));
  EXPECT_EQ((Texts{"https://cdn"}), URLConfig::CDN().all());
  EXPECT_FALSE(URLConfig::load(std::string(R"({"cdn":"https://x"})")));
  EXPECT_FALSE(URLConfig::load(std::string(R"({"urls":"https://x"})")));
}

TEST_F(URLConfigTest, MalformedOrNonObjectDocumentChangesNothing) {
  // This known state comes first so the loop can show that empty, truncated, array, string and
  // trailing-comma documents each fail and change nothing.
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api","cdn":"https://cdn"},
      "updates":{"launcher":"/l.json"}})")));
  for (const char* text : {"", "{", "[1,2]", "\"text\"", R"({"urls":{"vesko":"x"},})"}) {
    EXPECT_FALSE(URLConfig::load(std::string(text))) << text;
  }
  EXPECT_EQ((Texts{"https://api"}), URLConfig::Vesko().all());
  EXPECT_EQ((Texts{"https://cdn"}), URLConfig::CDN().all());
  EXPECT_EQ("/l.json", URLConfig::resolveUpdateJSON(UPDATE::LAUNCHER));
}

TEST_F(URLConfigTest, OfflineStartIsOnOnlyForTrueAndEachDocumentDecidesAnew) {
  struct Case {
    const char* document;
    bool offlineStart;
  };
  // Only the JSON literal true turns the flag on; text, number, null, false or absence all give
  // false, and case two shows that each successful load sets the flag again rather than keeping
  // the last value.
  const Case cases[] = {
      {R"({"urls":{"vesko":"https://api"},"offline_start":true})", true},
      {R"({"urls":{"vesko":"https://api"}})", false},
      {R"({"urls":{"vesko":"https://api"},"offline_start":true})", true},
      {R"({"urls":{"vesko":"https://api"},"offline_start":"true"})", false},
      {R"({"urls":{"vesko":"https://api"},"offline_start":1})", false},
      {R"({"urls":{"vesko":"https://api"},"offline_start":null})", false},
      {R"({"urls":{"vesko":"https://api"},"offline_start":false})", false},
  };
  EXPECT_FALSE(URLConfig::offlineStart());
  for (const Case& c : cases) {
    EXPECT_TRUE(URLConfig::load(std::string(c.document))) << c.document;
    EXPECT_EQ(c.offlineStart, URLConfig::offlineStart()) << c.document;
  }
  // a document that does not parse leaves the setting of the last one
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"x"},"offline_start":true})")));
  EXPECT_FALSE(URLConfig::load(std::string("{")));
  EXPECT_TRUE(URLConfig::offlineStart());
  // _resetForTest puts the flag back to false.
  URLConfig::_resetForTest();
  EXPECT_FALSE(URLConfig::offlineStart());
}

TEST_F(URLConfigTest, TelemetrySettingsArePublishedButTheKeyIsNeverLogged) {
  const std::string secret = "k-3f9a-secret";
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},
      "rum":{"is_enable":true,"url":"https://rum.example/collect","key":")" +
                                          secret + R"("}})")));
  // The rum object is published to the environment variable as compact JSON, with its members in
  // the same order.
  const char* published = ::getenv("QV_RUM_CONFIG_JSON");
  ASSERT_NE(nullptr, published);
  EXPECT_EQ(R"({"is_enable":true,"url":"https://rum.example/collect","key":")" + secret + "\"}",
            std::string(published));
  EXPECT_TRUE(URLConfig::RUM().isEnabled());
  std::string url, key;
  int32_t version = -1;
  // Enabled and not handed out yet, so checkUpdated fills in url and key.
  ASSERT_TRUE(URLConfig::RUM().checkUpdated(url, key, version));
  EXPECT_EQ("https://rum.example/collect", url);
  EXPECT_EQ(secret, key);
  // The key must not appear in any captured network log line.
  for (const auto& line : ZibTest::NetCapture::get().lines()) {
    EXPECT_EQ(std::string::npos, line.find(secret)) << line;
  }

  // Absent "is_enable" turns telemetry off; "rum" of another type is skipped.
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},"rum":{}})")));
  EXPECT_FALSE(URLConfig::RUM().isEnabled());
  EXPECT_STREQ("{}", ::getenv("QV_RUM_CONFIG_JSON"));
  // Turning it on by hand shows that "rum" as text leaves the enabled state alone, and the
  // variable keeps "{}".
  URLConfig::RUM().setEnable(true);
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},"rum":"off"})")));
  EXPECT_TRUE(URLConfig::RUM().isEnabled());
  EXPECT_STREQ("{}", ::getenv("QV_RUM_CONFIG_JSON"));
  // RUM is shared by every test, so it is turned back off here.
  URLConfig::RUM().setEnable(false);
}

TEST_F(URLConfigTest, ImagesAreAddedOrReplacedNeverRemoved) {
  // Images merge across loads: the first adds bg.png and logo.png and skips the number n, the
  // second replaces bg.png, and the third, an array, leaves the map alone.
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},
      "in_game_resource":{"images":{"bg.png":"/img/bg.png","logo.png":"/img/logo.png","n":5}}})")));
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},
      "in_game_resource":{"images":{"bg.png":"/img/bg2.png"}}})")));
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},
      "in_game_resource":{"images":["x"]}})")));
  const URLConfig::ImageMap expected = {{"bg.png", "/img/bg2.png"}, {"logo.png", "/img/logo.png"}};
  EXPECT_EQ(expected, URLConfig::InGameResources());
}

TEST_F(URLConfigTest, ManifestPathsHavePlaceholdersFilledIn) {
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},"updates":{
      "launcher":"/{{clientId}}/launcher.json","app_loader":"/loader.json","app_game":""}})")));
  // {{clientId}} is filled in from the bundle; UPDATE::NONE has no path and gives empty text.
  EXPECT_EQ("/client1/launcher.json", URLConfig::resolveUpdateJSON(UPDATE::LAUNCHER));
  EXPECT_EQ("/loader.json", URLConfig::resolveUpdateJSON(UPDATE::APP_LOADER));
  EXPECT_EQ("", URLConfig::resolveUpdateJSON(UPDATE::NONE));
  // An empty text keeps the stored path.
  ASSERT_TRUE(URLConfig::load(std::string(R"({"urls":{"vesko":"https://api"},
      "updates":{"app_game":"/game.json","app_loader":""}})")));
  EXPECT_EQ("/loader.json", URLConfig::resolveUpdateJSON(UPDATE::APP_LOADER));
  EXPECT_EQ("/game.json", URLConfig::resolveUpdateJSON(UPDATE::APP_GAME));
}

TEST_F(URLConfigTest, TelemetryEndpointCountsChanges) {
  // update returns false without a URL and for the same URL with a key of empty text after a null
  // key, and true when URL or key changes; version counts the updates that returned true (1, then
  // 2); checkUpdated returns false and leaves its outputs untouched while disabled or when nothing
  // changed since the last hand-out.
  URLConfig::API api;
  std::string url = "unchanged", key = "unchanged";
  int32_t version = 0;
  EXPECT_TRUE(api.empty());
  EXPECT_FALSE(api.update(nullptr, "k"));
  EXPECT_TRUE(api.update("https://rum", nullptr));
  EXPECT_FALSE(api.update("https://rum", ""));
  EXPECT_FALSE(api.empty());
  // Not enabled: nothing is handed out.
  EXPECT_FALSE(api.checkUpdated(url, key, version));
  EXPECT_EQ("unchanged", url);
  api.setEnable(true);
  ASSERT_TRUE(api.checkUpdated(url, key, version));
  EXPECT_EQ("https://rum", url);
  EXPECT_EQ("", key);
  EXPECT_EQ(1, version);
  EXPECT_FALSE(api.checkUpdated(url, key, version));
  EXPECT_TRUE(api.update("https://rum", "k2"));
  ASSERT_TRUE(api.checkUpdated(url, key, version));
  EXPECT_EQ("k2", key);
  EXPECT_EQ(2, version);
}

TEST_F(URLConfigTest, LocalLoadPrefersTheSavedCopyAndPassesOverBrokenOnes) {
  // The saved copy under the launcher config path comes first and the shipped copy in the bundle
  // resources is the fallback; with neither present, load fails.
  const std::string saved = PathResolver::LauncherConfigPath() + "url_config.json";
  const std::string shipped = bundle.resources() + "url_config.json";
  EXPECT_FALSE(URLConfig::load());

  ZibTest::writeText(shipped, R"({"urls":{"vesko":"https://shipped"}})");
  EXPECT_TRUE(URLConfig::load());
  EXPECT_EQ((Texts{"https://shipped"}), URLConfig::Vesko().all());

  ZibTest::writeText(saved, R"({"urls":{"vesko":"https://saved"}})");
  EXPECT_TRUE(URLConfig::load());
  EXPECT_EQ((Texts{"https://saved"}), URLConfig::Vesko().all());

  ZibTest::writeText(saved, "{ broken");
  // The broken saved copy is passed over, so the shipped URL comes back.
  EXPECT_TRUE(URLConfig::load());
  EXPECT_EQ((Texts{"https://shipped"}), URLConfig::Vesko().all());

  ZibTest::writeText(shipped, R"({"urls":{"vesko":[]}})");
  URLConfig::Vesko().clear();
  EXPECT_FALSE(URLConfig::load());
}

TEST_F(URLConfigTest, DownloadAndLoadSavesOnlyAnAcceptedDocument) {
  ZibTest::TestHost host;
  ZibTest::HttpTestServer api;
  ZibTest::HttpTestServer second;
  std::string body;
  // Only the first server answers the endpoint; the second is a later base URL that the walk may
  // reach.
  api.server().Get("/v1.3/zib/launcher", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  ASSERT_TRUE(api.start());
  ASSERT_TRUE(second.start());
  URLConfig::Vesko().add(api.baseURL(), false);
  URLConfig::Vesko().add(second.baseURL(), false);
  const std::string savePath = bundle.home() + "config/url_config.json";
  const std::string remote = FileItem::url_config().Remote();

  body = R"({"urls":{"vesko":")" + api.baseURL() + R"(","cdn":"https://cdn.example"}})";
  // The request goes to the first base URL with clientid and os in its query; the body is saved
  // unchanged to savePath and applied, which sets the cdn list.
  EXPECT_EQ(SUCCESS, URLConfig::downloadAndLoad(ZibTest::updateEnv(), remote.c_str(), savePath));
  EXPECT_EQ(body, ZibTest::readText(savePath));
  EXPECT_EQ((Texts{"https://cdn.example"}), URLConfig::CDN().all());
  const auto requests = api.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0u, requests[0].target.find("/v1.3/zib/launcher?clientid=client1&os=linux&"))
      << requests[0].target;

  // A delivered but rejected document is not saved and ends the walk too.
  ::unlink(savePath.c_str());
  URLConfig::Vesko().add(second.baseURL(), false);
  body = "not json";
  EXPECT_EQ(SUCCESS, URLConfig::downloadAndLoad(ZibTest::updateEnv(), remote.c_str(), savePath));
  EXPECT_FALSE(ZibTest::pathExists(savePath));
  // The second server is never asked, and downloadAndLoad still reports SUCCESS, so SUCCESS here
  // means a document was delivered, not that it was accepted.
  EXPECT_EQ(0u, second.requests().size());
}

}  // namespace
