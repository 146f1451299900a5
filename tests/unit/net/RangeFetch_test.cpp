// Range fetching against an in-process server that answers ranges honestly,
// wrongly, or not at all.

#include "RangeFetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HttpTestServer.h"
#include "util/CancelObj.h"

namespace {

using namespace Launcher;
using namespace Launcher::RangeFetch;
using ZibTest::HttpTestServer;
using Mode = HttpTestServer::RangeMode;
using Clock = std::chrono::steady_clock;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The package: 1 MiB, so that ranges can lie far apart.
const std::string kPackage = pattern(1 << 20);

class RangeFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Fetches `ranges` of "/pkg" into a copy of the package whose other bytes
  // stay 0; `copy` holds the result.
  RESULT_CODE fetch(const std::vector<ByteRange>& ranges, const Options& options = Options()) {
    copy.assign(kPackage.size(), '\0');
    return fetchRanges(
        env, server.url("/pkg"), kPackage.size(), ranges,
        [this](uint64_t offset, const char* bytes, size_t size) {
          std::lock_guard<std::mutex> lock(copyMutex);
          copy.replace(offset, size, bytes, size);
          return SUCCESS;
        },
        options);
  }

  // Whether `copy` holds the package's bytes in every range.
  bool holds(const std::vector<ByteRange>& ranges) const {
    for (const auto& range : ranges) {
      if (copy.compare(range.offset, range.length, kPackage, range.offset, range.length) != 0) {
        return false;
      }
    }
    return true;
  }

  size_t rangeRequests() {
    size_t n = 0;
    for (const auto& request : server.requests()) n += request.hasHeader("Range") ? 1 : 0;
    return n;
  }

  HttpTestServer server;
  CUpdateEnvironment env;
  std::mutex copyMutex;
  std::string copy;
};

const std::vector<ByteRange> kThreeApart = {{900000, 5000}, {1000, 100}, {400000, 70000}};

// --- The answers that are refused ------------------------------------------

// A server that ignores Range has no ranges to give: the fetch ends at once
// so that the caller takes the full package, without asking again.
TEST_F(RangeFetchTest, ServerIgnoringRangeEndsWithNoRanges) {
  server.serveIgnoringRange("/pkg", kPackage);
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD, fetch(kThreeApart));
  EXPECT_EQ(1u, server.count("/pkg"));
}

TEST_F(RangeFetchTest, RangeNotSatisfiableEndsWithNoRanges) {
  server.serveRangeNotSatisfiable("/pkg");
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD, fetch({{1000, 100}}));
}

// A wrong answer is asked once more: one fault is cured, a lasting one ends
// the fetch with its code after exactly two requests for the range.
TEST_F(RangeFetchTest, WrongAnswersAreAskedOnceMore) {
  struct Case {
    Mode mode;
    RESULT_CODE lasting;
  };
  for (const Case& c :
       {Case{Mode::WrongLength, MISMATCH_FILE_SIZE}, Case{Mode::WrongRange, MISMATCH_FILE_SIZE},
        Case{Mode::Truncated, FAIL_TO_DOWNLOAD}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    HttpTestServer once;
    once.serveRanges("/pkg", kPackage, c.mode, 1);
    ASSERT_TRUE(once.start());
    copy.assign(kPackage.size(), '\0');
    const auto sink = [this](uint64_t offset, const char* bytes, size_t size) {
      std::lock_guard<std::mutex> lock(copyMutex);
      copy.replace(offset, size, bytes, size);
      return SUCCESS;
    };
    EXPECT_EQ(SUCCESS, fetchRanges(env, once.url("/pkg"), kPackage.size(), {{1000, 100000}}, sink));
    EXPECT_TRUE(holds({{1000, 100000}}));
    EXPECT_EQ(2u, once.count("/pkg"));

    HttpTestServer always;
    always.serveRanges("/pkg", kPackage, c.mode);
    ASSERT_TRUE(always.start());
    EXPECT_EQ(c.lasting,
              fetchRanges(env, always.url("/pkg"), kPackage.size(), {{1000, 100000}}, sink));
    EXPECT_EQ(2u, always.count("/pkg"));
  }
}

TEST_F(RangeFetchTest, ErrorStatusFailsTheDownloadAfterOneMoreTry) {
  server.server().Get("/pkg",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  EXPECT_EQ(FAIL_TO_DOWNLOAD, fetch({{1000, 100}}));
  EXPECT_EQ(2u, server.count("/pkg"));
}

TEST_F(RangeFetchTest, RangesBeyondThePackageAreRefusedBeforeAnyRequest) {
  server.serveRanges("/pkg", kPackage);
  EXPECT_EQ(INVALID_PARAM, fetch({{kPackage.size() - 10, 11}}));
  EXPECT_EQ(INVALID_PARAM, fetch({{kPackage.size() + 1, 0}}));
  EXPECT_EQ(0u, server.count("/pkg"));
}

// The sink's refusal (a full disk) ends the fetch with its code.
TEST_F(RangeFetchTest, SinkRefusalEndsTheFetch) {
  server.serveRanges("/pkg", kPackage);
  const RESULT_CODE result =
      fetchRanges(env, server.url("/pkg"), kPackage.size(), kThreeApart,
                  [](uint64_t, const char*, size_t) { return NOT_ENOUGH_DISK_FREE_SPACE; });
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE, result);
}

// The base URL walk moves on from a broken server and stops at one without
// ranges.
TEST_F(RangeFetchTest, WalkMovesOnFromABrokenServerAndStopsWithoutRanges) {
  server.server().Get("/pkg",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  HttpTestServer good;
  good.serveRanges("/pkg", kPackage);
  ASSERT_TRUE(good.start());
  URLConfig::URLs urls;
  urls.add(server.baseURL(), false);
  urls.add(good.baseURL(), false);
  copy.assign(kPackage.size(), '\0');
  const auto sink = [this](uint64_t offset, const char* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(copyMutex);
    copy.replace(offset, size, bytes, size);
    return SUCCESS;
  };
  EXPECT_EQ(SUCCESS, fetchRanges(env, urls, "/pkg", kPackage.size(), kThreeApart, sink));
  EXPECT_TRUE(holds(kThreeApart));

  HttpTestServer ignoring;
  ignoring.serveIgnoringRange("/pkg", kPackage);
  ASSERT_TRUE(ignoring.start());
  URLConfig::URLs stop;
  stop.add(ignoring.baseURL(), false);
  stop.add(good.baseURL(), false);
  good.clearRequests();
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD,
            fetchRanges(env, stop, "/pkg", kPackage.size(), kThreeApart, sink));
  EXPECT_EQ(0u, good.count("/pkg"));
}

// Cancelling the update aborts the requests waiting for a silent server.
TEST_F(RangeFetchTest, CancelEndsAWaitingFetchWithUserCanceled) {
  std::mutex mutex;
  std::condition_variable entered;
  bool waiting = false;
  server.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting = true;
    }
    entered.notify_all();
    server.waitWhileRunning(std::chrono::minutes(5));
    res.status = 503;
  });
  _Util::CCancelObj::Pool pool;
  std::atomic<bool> canceled{false};
  CUpdateEnvironment cancelable;
  cancelable.withCancel(&pool, [&canceled] { return canceled.load(); });
  RESULT_CODE result = SUCCESS;
  std::thread worker([&] {
    result = fetchRanges(cancelable, server.url("/pkg"), kPackage.size(), kThreeApart,
                         [](uint64_t, const char*, size_t) { return SUCCESS; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    entered.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; });
  }
  const auto cancelledAt = Clock::now();
  canceled.store(true);
  pool.cancelAll();
  worker.join();
  EXPECT_EQ(USERCANCELED, result);
  EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(10));
  server.stop();
}

// --- What arrives --------------------------------------------------------------

TEST_F(RangeFetchTest, FarRangesArriveByOneRequestEach) {
  server.serveRanges("/pkg", kPackage);
  ASSERT_EQ(SUCCESS, fetch(kThreeApart));
  EXPECT_TRUE(holds(kThreeApart));
  EXPECT_EQ(3u, rangeRequests());
  for (const auto& request : server.requests()) EXPECT_EQ(206, request.status);
}

TEST_F(RangeFetchTest, NeighbouringRangesShareOneRequest) {
  server.serveRanges("/pkg", kPackage);
  const std::vector<ByteRange> near = {{1000, 100}, {1100 + 60000, 10}, {200, 50}};
  ASSERT_EQ(SUCCESS, fetch(near));
  EXPECT_TRUE(holds(near));
  ASSERT_EQ(1u, rangeRequests());
  EXPECT_EQ("bytes=200-61109", server.requests()[0].header("Range"));
}

// The first range is asked alone (it tells whether the server has ranges);
// then several requests are in flight at once: each handler waits until a
// second request arrived (bounded, so a serial client fails instead of
// hanging).
TEST_F(RangeFetchTest, SeveralRequestsRunAtOnceAfterTheFirst) {
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  int most = 0;
  server.server().Get("/pkg", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Range") == "bytes=1000-1099") {
      const std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(0, inside) << "the first range is asked alone";
      // the answer is the range already: httplib must not cut it again
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 206;
      res.set_header("Content-Range", "bytes 1000-1099/" + std::to_string(kPackage.size()));
      res.set_content(kPackage.substr(1000, 100), "application/octet-stream");
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      most = std::max(most, ++inside);
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 2; });
      --inside;
    }
    res.status = 500;
  });
  EXPECT_EQ(FAIL_TO_DOWNLOAD, fetch(kThreeApart));
  EXPECT_GE(most, 2);
}

TEST(RangeFetchRules, MergeRanges) {
  struct Case {
    std::vector<ByteRange> in;
    uint64_t gap;
    std::vector<ByteRange> out;
  };
  const std::vector<Case> cases = {
      {{}, 10, {}},
      {{{5, 0}}, 10, {}},                            // empty
      {{{95, 10}}, 10, {{95, 5}}},                   // clipped at the end
      {{{100, 1}}, 10, {}},                          // beyond the end
      {{{50, 5}, {0, 10}}, 10, {{0, 10}, {50, 5}}},  // sorted, gap 40 kept
      {{{0, 10}, {19, 1}}, 10, {{0, 20}}},           // gap 9 < 10 merged
      {{{0, 10}, {20, 1}}, 10, {{0, 10}, {20, 1}}},  // gap 10 kept
      {{{0, 30}, {5, 5}}, 10, {{0, 30}}},            // inside
      {{{0, 10}, {5, 10}, {40, 5}}, 30, {{0, 45}}},  // chain
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, mergeRanges(c.in, 100, c.gap));
}

TEST(RangeFetchRules, ContentRange) {
  struct Case {
    const char* value;
    bool matches;
  };
  const ByteRange asked{100, 50};
  for (const Case& c :
       {Case{"bytes 100-149/1000", true}, Case{"bytes 100-149/*", true},
        Case{"bytes 100-149/1000\r\n", true}, Case{"Bytes 100-149/1000", true},
        Case{"bytes 100-148/1000", false}, Case{"bytes 101-150/1000", false},
        Case{"bytes 100-149/999", false}, Case{"bytes 100-149", false}, Case{"bytes */1000", false},
        Case{"", false}, Case{"bytes 100-149/1000x", false},
        Case{"bytes 100-99999999999999999999999/1000", false}}) {
    EXPECT_EQ(c.matches, contentRangeIs(c.value, asked, 1000)) << c.value;
  }
}

}  // namespace
