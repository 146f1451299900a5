// The download utilities against a real nginx: what a CDN does with ranges and
// conditional requests.

#include <gtest/gtest.h>
#include <utime.h>

#include "DownloadUtil.h"
#include "FileItem.h"
#include "HttpTestServer.h"
#include "NetTestSupport.h"
#include "Nginx.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "UpdateInfo.h"
#include "util/Util_File.h"

namespace {

using namespace Launcher;
using ZibTest::HttpTestServer;
using ZibTest::Nginx;

constexpr int64_t kServerTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  return bytes;
}

std::string le(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// The ".cache" bytes for a server time and a request path.
std::string cacheBytes(int64_t time, const std::string& path) {
  return le(53210, 2) + le(1, 2) + le(0, 4) + le(static_cast<uint64_t>(time), 8) + path +
         std::string(1, '\0');
}

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ZibTest::NetCapture::get().clear();
    putFile("cdn/pkg.bin", pattern(1000), kServerTime);
    putFile("cdn/img/logo.png", "logo v1", kServerTime);
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    // A second CDN with the same package.
    fallback.server().Get("/pkg.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(1000), "application/octet-stream");
    });
    ASSERT_TRUE(fallback.start());
    URLConfig::CDN().clear();
    URLConfig::CDN().add(nginx.url("/cdn"), false);
    URLConfig::CDN().add(fallback.baseURL(), false);
  }

  // the bundle's end resets the process-wide state (URL lists, test hooks)

  void putFile(const std::string& relative, const std::string& content, int64_t time) {
    const std::string path = nginx.root() + relative;
    ZibTest::writeText(path, content);
    utimbuf times{static_cast<time_t>(time), static_cast<time_t>(time)};
    ASSERT_EQ(0, utime(path.c_str(), &times));
  }

  RESULT_CODE download(const std::string& path, const char* remote, bool resume, int64_t expected) {
    _Util::FilePtr file(_Util::fopen(path, _Util::FMODE::APPEND), true);
    return DownloadUtil::downloadCdnFile(ZibTest::updateEnv(), remote, file, resume, expected);
  }

  // The access log line of the next request nginx answered.
  std::string nextLogLine() {
    const auto lines = nginx.waitForAccessLog(++_logLines);
    return lines.size() < _logLines ? std::string() : lines[_logLines - 1];
  }

  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  Nginx nginx;
  HttpTestServer fallback;
  size_t _logLines = 0;
};

TEST_F(NginxDownloadTest, RangeRequestResumesAPartFile) {
  const std::string part = bundle.home() + "pkg.bin.part";
  ZibTest::writeText(part, pattern(1000).substr(0, 100));
  EXPECT_EQ(SUCCESS, download(part, "/pkg.bin", true, 1000));
  EXPECT_EQ(pattern(1000), ZibTest::readText(part));
  EXPECT_EQ("GET /cdn/pkg.bin 206 900 \"bytes=100-\" \"-\"", nextLogLine());
  EXPECT_EQ(0u, fallback.requests().size());
}

TEST_F(NginxDownloadTest, ExpectedSizeIsCheckedAgainstTheRest) {
  const std::string part = bundle.home() + "pkg.bin.part";
  ZibTest::writeText(part, pattern(1000).substr(0, 100));
  // 100 held + 900 announced is not 1100: refused and reported at each base
  // URL; the walk ends with the last attempt's result.
  EXPECT_EQ(MISMATCH_FILE_SIZE, download(part, "/pkg.bin", true, 1100));
  EXPECT_EQ(2u, ZibTest::NetCapture::get().records("MISMATCH_FILE_SIZE").size());
  EXPECT_EQ(1u, fallback.count("/pkg.bin"));
  EXPECT_EQ(pattern(1000).substr(0, 100), ZibTest::readText(part));
}

TEST_F(NginxDownloadTest, RangePastTheEndEndsTheWalk) {
  const std::string part = bundle.home() + "pkg.bin.part";
  ZibTest::writeText(part, pattern(1200));
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD, download(part, "/pkg.bin", true, 1000));
  EXPECT_NE(std::string::npos, nextLogLine().find(" 416 "));
  EXPECT_EQ(0u, fallback.requests().size());
  EXPECT_EQ(pattern(1200), ZibTest::readText(part));
}

// A package left longer than the file on the CDN (of unknown size here, so
// only the CDN can tell) is refused with 416 at every start: it is discarded
// once and the package fetched again from the first byte.
TEST_F(NginxDownloadTest, PackageWhosePartialFileTheCDNRefusesIsFetchedAgain) {
  const std::string target = bundle.home() + "pkg.bin";
  ZibTest::writeText(target + ".part", pattern(1200));
  CUpdateINFO::Item item;
  item.file = "/pkg.bin";
  item.size = 0;
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(pattern(1000), ZibTest::readText(target));
  EXPECT_FALSE(ZibTest::pathExists(target + ".part"));
  EXPECT_NE(std::string::npos, nextLogLine().find(" 416 "));
  EXPECT_EQ("GET /cdn/pkg.bin 200 1000 \"-\" \"-\"", nextLogLine());
  EXPECT_EQ(0u, fallback.requests().size());
}

TEST_F(NginxDownloadTest, FullDownloadWithoutResumeSendsNoRange) {
  const std::string part = bundle.home() + "pkg.bin.part";
  ZibTest::writeText(part, "leftover");
  EXPECT_EQ(SUCCESS, download(part, "/pkg.bin", false, 1000));
  EXPECT_EQ(pattern(1000), ZibTest::readText(part));
  EXPECT_EQ("GET /cdn/pkg.bin 200 1000 \"-\" \"-\"", nextLogLine());
}

// First run: unconditional, the cache records the server time and the path.
// Second run: conditional, 304, nothing on disk changes. A cache written for
// another path, or a missing local file, makes the request unconditional.
TEST_F(NginxDownloadTest, ConditionalRefreshKeepsTheLocalCopyCurrent) {
  const std::string local = bundle.home() + "persist/img/logo.png";
  const std::string cache = local + ".cache";
  const char* remote = "/img/logo.png";

  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_EQ("logo v1", ZibTest::readText(local));
  EXPECT_EQ(cacheBytes(kServerTime, remote), ZibTest::readText(cache));
  EXPECT_EQ("GET /cdn/img/logo.png 200 7 \"-\" \"-\"", nextLogLine());
  EXPECT_FALSE(ZibTest::pathExists(local + ".part"));

  // Mark both files so that any rewrite would show.
  utimbuf old{1000, 1000};
  ASSERT_EQ(0, utime(local.c_str(), &old));
  ASSERT_EQ(0, utime(cache.c_str(), &old));

  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_EQ("GET /cdn/img/logo.png 304 0 \"-\" \"Tue, 14 Nov 2023 22:13:20 GMT\"", nextLogLine());
  EXPECT_EQ("logo v1", ZibTest::readText(local));
  EXPECT_EQ(cacheBytes(kServerTime, remote), ZibTest::readText(cache));
  EXPECT_EQ(1000, _Util::getModifyTimeStampFromFile(local));
  EXPECT_EQ(1000, _Util::getModifyTimeStampFromFile(cache));
  EXPECT_FALSE(ZibTest::pathExists(local + ".part"));

  // The path is compared ignoring case.
  ZibTest::writeText(cache, cacheBytes(kServerTime, "/IMG/LOGO.PNG"));
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_NE(std::string::npos, nextLogLine().find(" 304 "));

  ZibTest::writeText(cache, cacheBytes(kServerTime, "/img/other.png"));
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_EQ("GET /cdn/img/logo.png 200 7 \"-\" \"-\"", nextLogLine());
  EXPECT_EQ(cacheBytes(kServerTime, remote), ZibTest::readText(cache));

  ASSERT_EQ(0, ::unlink(local.c_str()));
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_EQ("GET /cdn/img/logo.png 200 7 \"-\" \"-\"", nextLogLine());
  EXPECT_EQ("logo v1", ZibTest::readText(local));
}

TEST_F(NginxDownloadTest, ChangedServerFileReplacesTheLocalCopy) {
  const std::string local = bundle.home() + "persist/logo.png";
  const char* remote = "/img/logo.png";
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_NE(std::string::npos, nextLogLine().find(" 200 "));

  putFile("cdn/img/logo.png", "logo version 2", kServerTime + 3600);
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), remote, local.c_str()));
  EXPECT_EQ("GET /cdn/img/logo.png 200 14 \"-\" \"Tue, 14 Nov 2023 22:13:20 GMT\"", nextLogLine());
  EXPECT_EQ("logo version 2", ZibTest::readText(local));
  EXPECT_EQ(cacheBytes(kServerTime + 3600, remote), ZibTest::readText(local + ".cache"));
}

TEST_F(NginxDownloadTest, ShortOrForeignCacheFileCountsAsNoCondition) {
  const std::string local = bundle.home() + "persist/logo.png";
  ZibTest::writeText(local, "old");
  for (const std::string& junk : {std::string("xyz"), std::string(24, '\0')}) {
    ZibTest::writeText(local + ".cache", junk);
    ASSERT_EQ(SUCCESS,
              DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/img/logo.png", local.c_str()));
    EXPECT_EQ("GET /cdn/img/logo.png 200 7 \"-\" \"-\"", nextLogLine());
  }
  EXPECT_EQ(cacheBytes(kServerTime, "/img/logo.png"), ZibTest::readText(local + ".cache"));
}

// The URL configuration request as a static API server sees it: the query
// carries the filled-in placeholders and does not change what is served.
TEST_F(NginxDownloadTest, URLConfigurationFromAStaticAPIServer) {
  const std::string document =
      R"({"urls":{"vesko":")" + nginx.url("/api") + R"(","cdn":")" + nginx.url("/cdn") + R"("}})";
  putFile("api/v1.3/zib/launcher", document, kServerTime);
  URLConfig::Vesko().clear();
  URLConfig::Vesko().add(nginx.url("/api"), false);
  const std::string savePath = bundle.home() + "saved/url_config.json";

  EXPECT_EQ(SUCCESS,
            URLConfig::downloadAndLoad(ZibTest::updateEnv(),
                                       FileItem::url_config().Remote().c_str(), savePath, 5));
  EXPECT_EQ(document, ZibTest::readText(savePath));
  const std::string line = nextLogLine();
  EXPECT_EQ(0u, line.find("GET /api/v1.3/zib/launcher?clientid=client1&os=linux&architecture="))
      << line;
  EXPECT_NE(std::string::npos, line.find("&_=")) << line;
  EXPECT_EQ(std::string::npos, line.find("{{")) << line;
  EXPECT_NE(std::string::npos, line.find(" 200 ")) << line;
  URLConfig::Vesko().clear();
}

}  // namespace
