// What a hostile or broken server can do to the downloads: endless, trickling,
// silent, oversized and lying answers against the in-process test server. The
// stall rule is shortened for these tests (a few seconds instead of 30).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "DownloadUtil.h"
#include "HttpTestServer.h"
#include "NetTestSupport.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "UpdateInfo.h"
#include "util/CURLWrapper.h"
#include "util/Util_File.h"

namespace {

using namespace Launcher;
using ZibTest::HttpTestServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kTestStallSeconds = 2;
// Generous: a stalled attempt ends after about kTestStallSeconds.
constexpr auto kStallBound = std::chrono::seconds(20);

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

const std::string kFile = pattern(1000);

// The peak resident size of this process so far, in KiB.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  // a stall ends a transfer after kTestStallSeconds instead of 30 s
  Launcher::CUpdateEnvironment env = Launcher::CUpdateEnvironment().withStallRule(
      {_Util::CURLWrapper::kStallMinBytesPerSecond, kTestStallSeconds});

  void SetUp() override {
    ZibTest::NetCapture::get().clear();
    // A: the misbehaving server. B: the good one.
    bad.serveEndless("/endless");
    bad.serveEndless("/endless-file");
    bad.serveHang("/hang");
    bad.serveHang("/hang-file");
    bad.serveTrickle("/trickle", pattern(100000), 0, 10, milliseconds(200));
    bad.serveTrickle("/trickle-file", kFile, kFile.size(), 10, milliseconds(200));
    bad.server().Get("/oversized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(DownloadUtil::kMaxTextBytes + 1, 'o'), "text/plain");
    });
    bad.serveUnannounced("/longer", pattern(2000), 256);
    bad.serveUnannounced("/shorter", pattern(900), 256);
    for (const char* path : {"/endless", "/hang", "/trickle", "/oversized"}) {
      good.server().Get(path, [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"good\":true}", "application/json");
      });
    }
    for (const char* path :
         {"/endless-file", "/hang-file", "/trickle-file", "/longer", "/shorter"}) {
      good.serveUnannounced(path, kFile, 256);
    }
    ASSERT_TRUE(bad.start());
    ASSERT_TRUE(good.start());
  }

  // the bundle's end resets the process-wide state (URL lists, test hooks)

  URLConfig::URLs badThenGood() {
    URLConfig::URLs urls;
    urls.add(bad.baseURL(), false);
    urls.add(good.baseURL(), false);
    return urls;
  }
  URLConfig::URLs goodOnly() {
    URLConfig::URLs urls;
    urls.add(good.baseURL(), false);
    return urls;
  }
  URLConfig::URLs badOnly() {
    URLConfig::URLs urls;
    urls.add(bad.baseURL(), false);
    return urls;
  }

  std::string path(const std::string& name) { return bundle.home() + name; }

  RESULT_CODE download(URLConfig::URLs urls, const std::string& local, const char* remote,
                       bool resume, int64_t expected) {
    _Util::FilePtr file(_Util::fopen(local, _Util::FMODE::APPEND), true);
    return DownloadUtil::downloadFile(env, urls, remote, file, resume, expected);
  }

  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  HttpTestServer bad;
  HttpTestServer good;
};

// --- Text documents: memory and time are bounded ----------------------------

TEST_F(ServerLimitsTest, MisbehavingTextServerFailsItsBaseURLAndTheNextOneAnswers) {
  const struct {
    const char* path;
  } cases[] = {{"/endless"}, {"/oversized"}, {"/trickle"}, {"/hang"}};
  for (const auto& c : cases) {
    URLConfig::URLs urls = badThenGood();
    std::string received;
    std::string from;
    const auto started = Clock::now();
    // A time limit far above the stall rule: only the stall rule or the size
    // cap can end the bad attempt this early.
    const RESULT_CODE result = DownloadUtil::downloadText(
        env, urls, c.path,
        [&](const std::string& body, const std::string& url) {
          received = body;
          from = url;
          return SUCCESS;
        },
        600);
    EXPECT_EQ(SUCCESS, result) << c.path;
    EXPECT_EQ("{\"good\":true}", received) << c.path;
    EXPECT_EQ(good.url(c.path), from) << c.path;
    EXPECT_LT(Clock::now() - started, kStallBound) << c.path;
    EXPECT_EQ(1u, good.count(c.path)) << c.path;
  }
}

TEST_F(ServerLimitsTest, EndlessManifestKeepsPeakMemoryLow) {
  const long before = peakResidentKiB();
  ASSERT_GT(before, 0);
  URLConfig::URLs urls = badOnly();
  bool handled = false;
  const RESULT_CODE result = DownloadUtil::downloadText(
      env, urls, "/endless",
      [&](const std::string&, const std::string&) {
        handled = true;
        return SUCCESS;
      },
      CUpdateINFO::kTimeoutSeconds);
  EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG, result);
  EXPECT_FALSE(handled);
  const long grown = peakResidentKiB() - before;
  RecordProperty("peak_growth_kib", static_cast<int>(grown));
  EXPECT_LT(grown, 64 * 1024) << "peak resident size grew by " << grown << " KiB";
}

// --- Files: never past the declared size, never the last free space ---------

TEST_F(ServerLimitsTest, FileBodyPastTheDeclaredSizeIsCutOffAndDropped) {
  const struct { const char* path; } cases[] = {{"/endless-file"}, {"/longer"}};
  for (const auto& c : cases) {
    const std::string local = path("file.part");
    std::remove(local.c_str());
    EXPECT_EQ(MISMATCH_FILE_SIZE, download(badOnly(), local, c.path, true, 1000)) << c.path;
    EXPECT_EQ(0u, _Util::fileSize(local.c_str())) << c.path;

    // With a good base URL after it, the walk ends with the whole file.
    EXPECT_EQ(SUCCESS, download(badThenGood(), local, c.path, true, 1000)) << c.path;
    EXPECT_EQ(kFile, ZibTest::readText(local)) << c.path;
  }
}

TEST_F(ServerLimitsTest, FinishedFileOfAnotherSizeIsDropped) {
  const std::string local = path("file.part");
  EXPECT_EQ(MISMATCH_FILE_SIZE, download(badOnly(), local, "/shorter", true, 1000));
  EXPECT_EQ(0u, _Util::fileSize(local.c_str()));
  EXPECT_TRUE(ZibTest::NetCapture::get().hasLineContaining("downloaded 900 bytes of 1000"));
  EXPECT_EQ(SUCCESS, download(badThenGood(), local, "/shorter", true, 1000));
  EXPECT_EQ(kFile, ZibTest::readText(local));
}

TEST_F(ServerLimitsTest, BodyWithoutSizeStopsBeforeTheDiskRunsFull) {
  const std::string local = path("endless.part");
  _Util::FilePtr probe(_Util::fopen(local, _Util::FMODE::APPEND), true);
  const uint64_t available = DownloadUtil::availableBytes(env, probe.get());
  probe.close();
  ASSERT_GT(available, 8u * 1024 * 1024);
  // Pretend the volume holds only 4 MiB more than the reserve.
  env.withDownloadReserve(available - 4 * 1024 * 1024);
  const auto started = Clock::now();
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE, download(badThenGood(), local, "/endless", false, 0));
  EXPECT_LT(Clock::now() - started, kStallBound);
  EXPECT_EQ(0u, _Util::fileSize(local.c_str()));
  // Another server cannot make room: the walk ends there.
  EXPECT_EQ(0u, good.count("/endless"));
}

TEST_F(ServerLimitsTest, StalledFileTransferFailsItsBaseURLAndKeepsWhatArrived) {
  const struct { const char* path; } cases[] = {{"/trickle-file"}, {"/hang-file"}};
  for (const auto& c : cases) {
    const std::string local = path("stalled.part");
    std::remove(local.c_str());
    const auto started = Clock::now();
    EXPECT_EQ(FAIL_TO_DOWNLOAD, download(badOnly(), local, c.path, true, 1000)) << c.path;
    EXPECT_LT(Clock::now() - started, kStallBound) << c.path;
    const int64_t kept = _Util::fileSize(local.c_str());
    EXPECT_LT(kept, 1000) << c.path;
    EXPECT_EQ(kFile.substr(0, static_cast<size_t>(kept)), ZibTest::readText(local)) << c.path;

    // Another base URL continues after the kept bytes.
    good.clearRequests();
    EXPECT_EQ(SUCCESS, download(goodOnly(), local, c.path, true, 1000)) << c.path;
    EXPECT_EQ(kFile, ZibTest::readText(local)) << c.path;
    const auto requests = good.requests();
    ASSERT_EQ(1u, requests.size()) << c.path;
    if (kept > 0) {
      EXPECT_EQ("bytes=" + std::to_string(kept) + "-", requests[0].header("Range")) << c.path;
    }
  }
}

}  // namespace
