// In-game resources against a real nginx: images into persist storage in name
// order with conditional refreshes, the splash reload, routes.json, and image
// names that must never become paths outside the persist storage folder.

#include "tarn/TarnResourceDownloader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../manifest/ManifestTestSupport.h"
#include "Config.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "Nginx.h"
#include "PathResolver.h"
#include "ProcessState.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "URLConfig.h"

namespace {

using Launcher::TarnResourceDownloader;
using Launcher::URLConfig;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::writeText;

constexpr const char* kRoutesBody = "{\"routes\":[\"eu-1\",\"us-2\"]}";

struct LogLine {
  std::string method;
  std::string uri;
  int status = 0;
  std::string ifModifiedSince;
};

// "<method> <uri> <status> <bytes> "<range>" "<if-modified-since>""
LogLine parseLine(const std::string& line) {
  // For a line such as `GET /img/icon.png 200 11 "-" "-"`, the stream reads the first three
  // fields, and the two rightmost quotes then enclose the last field, giving "-".
  LogLine parsed;
  std::istringstream in(line);
  in >> parsed.method >> parsed.uri >> parsed.status;
  const size_t last = line.rfind('"');
  const size_t first = last == std::string::npos ? last : line.rfind('"', last - 1);
  if (first != std::string::npos) parsed.ifModifiedSince = line.substr(first + 1, last - first - 1);
  return parsed;
}

class TarnResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every request in these tests goes to a real nginx process, so without one the whole suite is
    // skipped rather than failed.
    if (!ZibTest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    Launcher::resetProcessStateForTesting();
    Launcher::Config& config = Launcher::Config::getInstance();
    config.pathId = "tarn_test";
    config.clientId = "client7";
    _persist = Launcher::PathResolver::PersistStoragePath();
    // The persist folder must lie inside the scoped home, so that no test writes outside its
    // temporary tree.
    ASSERT_EQ(0u, _persist.find(_home.path())) << _persist;

    writeText(_nginx.root() + "img/Launcher_bg.bmp", "BM splash v1");
    writeText(_nginx.root() + "img/icon.png", "PNG icon v1");
    // Served on purpose: if a hostile entry were fetched it would succeed, so an empty access log
    // proves the request was never made, not merely that it failed.
    writeText(_nginx.root() + "img/evil.png", "must never be stored");
    writeText(_nginx.root() + "v1.4/routes/tarn", kRoutesBody);
    ASSERT_TRUE(_nginx.start()) << _nginx.errorLog();
    // The CDN serves the images and Vesko serves the routes, and both point at the same nginx, so
    // one access log shows both kinds of request.
    useCDN(_nginx.baseURL() + "/");
    useVesko(_nginx.baseURL());
  }
  void TearDown() override {
    _nginx.stop();
    Launcher::resetProcessStateForTesting();
  }

  static void useCDN(const std::string& base) {
    URLConfig::CDN().clear();
    URLConfig::CDN().add(base, false);
  }
  static void useVesko(const std::string& base) {
    URLConfig::Vesko().clear();
    URLConfig::Vesko().add(base, false);
  }
  static std::string unusedBase() {
    // A port with no listener, so any request to it fails to connect.
    return "http://127.0.0.1:" + std::to_string(ZibTest::HttpTestServer::unusedPort()) + "/";
  }

  // nginx logs a request just after answering it: wait until `expected`
  // lines are there (the checks then tell whether the right ones came)
  std::vector<LogLine> requests(size_t expected) {
    std::vector<LogLine> lines;
    for (const std::string& line : _nginx.waitForAccessLog(expected, 10000))
      lines.push_back(parseLine(line));
    return lines;
  }
  // Waits until `expectedLines` lines are logged in total (0 takes whatever is there now), then
  // keeps those whose URI starts with `prefix`.
  std::vector<LogLine> requestsFor(const std::string& prefix, size_t expectedLines = 0) {
    std::vector<LogLine> found;
    for (const LogLine& line : requests(expectedLines))
      if (line.uri.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }

  ZibTest::ScopedHome _home;
  ManifestTest::QuietHost _host;
  ZibTest::Nginx _nginx;
  std::string _persist;
};

TEST_F(TarnResourceTest, ImagesInNameOrderThenConditionalRefresh) {
  URLConfig::InGameResources()["icon.png"] = "img/icon.png";
  URLConfig::InGameResources()["Launcher_bg.bmp"] = "img/Launcher_bg.bmp";

  TarnResourceDownloader::run(ZibTest::updateEnv());

  EXPECT_EQ("BM splash v1", readText(_persist + "Launcher_bg.bmp"));
  EXPECT_EQ("PNG icon v1", readText(_persist + "icon.png"));
  EXPECT_EQ(kRoutesBody, readText(_persist + "routes.json"));
  EXPECT_EQ(1, _host.splashRefreshes.load());

  // two images and the routes document
  auto first = requestsFor("/img/", 3);
  ASSERT_EQ(2u, first.size());
  // "L" sorts before "i"
  EXPECT_EQ("/img/Launcher_bg.bmp", first[0].uri);
  EXPECT_EQ("/img/icon.png", first[1].uri);
  for (const LogLine& line : first) {
    EXPECT_EQ(200, line.status) << line.uri;
    EXPECT_EQ("-", line.ifModifiedSince) << line.uri;
  }
  auto routes = requestsFor("/v1.4/routes/tarn");
  ASSERT_EQ(1u, routes.size());
  // The query carries the client id from Config, followed by a `_=` parameter.
  EXPECT_EQ(0u, routes[0].uri.find("/v1.4/routes/tarn?clientid=client7&_="));

  TarnResourceDownloader::run(ZibTest::updateEnv());

  // Six lines in total: three from each run, of which four are image requests.
  auto all = requestsFor("/img/", 6);
  ASSERT_EQ(4u, all.size());
  // Entries 2 and 3 come from the second run, which sends If-Modified-Since and gets 304 for the
  // unchanged files.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(304, all[i].status) << all[i].uri;
    EXPECT_NE("-", all[i].ifModifiedSince) << all[i].uri;
  }
  // the unchanged splash image is shown again
  EXPECT_EQ(2, _host.splashRefreshes.load());
  EXPECT_EQ("BM splash v1", readText(_persist + "Launcher_bg.bmp"));
  EXPECT_EQ("PNG icon v1", readText(_persist + "icon.png"));
}

TEST_F(TarnResourceTest, HostileNamesAreSkipped) {
  // The last name is built with an explicit length of 9 so that the embedded NUL stays in the
  // string.
  const std::vector<std::string> hostile = {"../evil.png",
                                            "sub/evil.png",
                                            "a\\evil.png",
                                            ".",
                                            "..",
                                            "",
                                            "/tmp/evil.png",
                                            std::string("evil\0.png", 9)};
  for (size_t i = 0; i < hostile.size(); ++i)
    URLConfig::InGameResources()[hostile[i]] =
        "hostile/" + std::to_string(i) + "/../../img/evil.png";
  URLConfig::InGameResources()["icon.png"] = "img/icon.png";
  // Confirms that all nine keys are distinct, including the empty one and the one with the NUL.
  ASSERT_EQ(hostile.size() + 1, URLConfig::InGameResources().size());
  ZibTest::LogCapture::instance().clear();

  TarnResourceDownloader::run(ZibTest::updateEnv());

  EXPECT_EQ("PNG icon v1", readText(_persist + "icon.png"));
  EXPECT_TRUE(requestsFor("/hostile/").empty());
  EXPECT_TRUE(requestsFor("/img/evil.png").empty());
  // "../evil.png" would land in the folder that contains persist storage.
  EXPECT_FALSE(pathExists(Launcher::PathResolver::resolve_path_id() + "evil.png"));
  EXPECT_FALSE(pathExists(_persist + "sub"));
  EXPECT_FALSE(pathExists(_persist + "evil"));
  EXPECT_FALSE(pathExists("/tmp/evil.png"));

  size_t skipped = 0;
  for (const std::string& line : ZibTest::LogCapture::instance().lines())
    if (line.find("skip in-game resource with invalid name") != std::string::npos) ++skipped;
  // Exactly one skip line is expected for each hostile name.
  EXPECT_EQ(hostile.size(), skipped);
  // No splash refresh is expected, since no Launcher_bg.bmp entry is in the table.
  EXPECT_EQ(0, _host.splashRefreshes.load());
}

TEST_F(TarnResourceTest, SplashThatCannotBeFetchedIsNotReloaded) {
  URLConfig::InGameResources()["Launcher_bg.bmp"] = "img/Launcher_bg.bmp";
  writeText(_persist + "Launcher_bg.bmp", "old splash");
  // The CDN is unreachable while the routes service is not, so only the image fetch fails.
  useCDN(unusedBase());

  TarnResourceDownloader::run(ZibTest::updateEnv());

  EXPECT_EQ(0, _host.splashRefreshes.load());
  EXPECT_EQ("old splash", readText(_persist + "Launcher_bg.bmp"));
  // routes come from the API service, which still answers
  EXPECT_EQ(kRoutesBody, readText(_persist + "routes.json"));
}

TEST_F(TarnResourceTest, MissingSplashOnTheCdnIsNotReloaded) {
  // nginx answers 404 for this path, and the test checks that no file is written and no refresh
  // happens.
  URLConfig::InGameResources()["Launcher_bg.bmp"] = "img/none.bmp";
  TarnResourceDownloader::run(ZibTest::updateEnv());
  EXPECT_EQ(0, _host.splashRefreshes.load());
  EXPECT_FALSE(pathExists(_persist + "Launcher_bg.bmp"));
}

TEST_F(TarnResourceTest, EmptyTableStillFetchesRoutesStoredAsSent) {
  // The routes body is not parsed: it is stored exactly as sent.
  writeText(_nginx.root() + "v1.4/routes/tarn", "not json <at all>");
  TarnResourceDownloader::run(ZibTest::updateEnv());
  EXPECT_TRUE(requestsFor("/img/").empty());
  EXPECT_EQ("not json <at all>", readText(_persist + "routes.json"));
}

TEST_F(TarnResourceTest, UnreachableApiKeepsThePreviousRoutes) {
  writeText(_persist + "routes.json", "previous routes");
  // With Vesko unreachable, the routes file written before the run must survive unchanged.
  useVesko(unusedBase());
  TarnResourceDownloader::run(ZibTest::updateEnv());
  EXPECT_EQ("previous routes", readText(_persist + "routes.json"));
}

}  // namespace
