/*
 * Exercises CURLWrapper against an in-process HTTP server whose routes are registered in SetUp:
 * the status and result-code predicates, how a body reaches a string or a callback sink, header
 * lines and POST, redirects, the metadata getters, and the ways a transfer can end early through a
 * body cap, a stall rule, a timeout or cancellation from another thread. Each test builds its own
 * wrapper, chains setURL and setOutput with any options, calls perform, and then reads the
 * wrapper's getters. The server's recorded requests show what the wrapper actually sent.
 */
#include "util/CURLWrapper.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HttpTestServer.h"

namespace {

using _Util::CCancelObj;
using _Util::CURLWrapper;
using ZibTest::HttpTestServer;
using Clock = std::chrono::steady_clock;

// Registers every route before start(), so each test can use any of them. The server is a member,
// so every test gets its own server instance.
class CURLWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    // Answers 304 with no body, so the sink is never called.
    s.Get("/not-modified",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Get("/dated", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
      res.set_content("dated", "text/plain");
    });
    // One MiB body, sent with its length, so it arrives in several chunks and is the size the cap
    // cases measure against.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    // The handler ignores the request; the header tests read what arrived from the server's
    // request log instead.
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("ok", "text/plain");
      (void)req;
    });
    // Echoes the POST body so a test can compare what was sent.
    s.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // Headers and a first part of the body, then silence until the server stops.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("0123456789", 10);
                                 // The handler blocks here until the server stops or 30 seconds
                                 // pass, then returns false to abort the response, so the client
                                 // sees ten body bytes and then silence.
                                 server.waitWhileRunning(std::chrono::seconds(30));
                                 return false;
                               });
    });
    // No answer at all until the server stops.
    s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      server.waitWhileRunning(std::chrono::seconds(30));
      res.set_content("late", "text/plain");
    });
    // Used only by the body-cap case, which expects a capped transfer from this path to end in a
    // write error.
    server.serveEndless("/endless");
    server.serveTrickle("/unannounced", std::string(3000, 'u'), 0, 1000,
                        std::chrono::milliseconds(0));
    ASSERT_TRUE(server.start());
  }

  HttpTestServer server;
};

// Only the 2xx range counts as success, and every other status listed counts as invalid except
// 304, which is neither, so a not-modified answer is handled on its own. A result code of 0 is
// CURLE_OK.
TEST_F(CURLWrapperTest, StatusPredicates) {
  for (int status : {200, 204, 206, 299}) {
    EXPECT_TRUE(CURLWrapper::isSuccessStatusCode(status)) << status;
    EXPECT_FALSE(CURLWrapper::isInvalidStatusCode(status)) << status;
  }
  for (int status : {0, 199, 300, 302, 404, 416, 500}) {
    EXPECT_FALSE(CURLWrapper::isSuccessStatusCode(status)) << status;
    EXPECT_TRUE(CURLWrapper::isInvalidStatusCode(status)) << status;
  }
  EXPECT_FALSE(CURLWrapper::isSuccessStatusCode(304));
  EXPECT_FALSE(CURLWrapper::isInvalidStatusCode(304));
  EXPECT_TRUE(CURLWrapper::isSuccessResultCode(0));
  EXPECT_FALSE(CURLWrapper::isSuccessResultCode(CURLE_WRITE_ERROR));
}

// A body sent with an error status is refused by the wrapper rather than written, so perform
// returns CURLE_WRITE_ERROR and the string stays empty. The wrapper marks itself canceled, and the
// 404 status can still be read afterwards.
TEST_F(CURLWrapperTest, ErrorStatusWithBodyIsRefusedAndCancels) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/missing")).setOutput(body);
  const int32_t rc = wrapper.perform();
  EXPECT_EQ(CURLE_WRITE_ERROR, rc);
  EXPECT_EQ(404, wrapper.getHttpStatusCode());
  EXPECT_EQ("", body);
  EXPECT_TRUE(wrapper.isCanceled());
  EXPECT_FALSE(wrapper.isSuccess(rc));
}

// With no body there is nothing to refuse, so the transfer ends with CURLE_OK and no cancellation.
// isSuccess still reports false, because 304 is not a success status.
TEST_F(CURLWrapperTest, NotModifiedWithoutBodyCompletesWithStatus304) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/not-modified")).setOutput(body);
  const int32_t rc = wrapper.perform();
  EXPECT_EQ(CURLE_OK, rc);
  EXPECT_EQ(304, wrapper.getHttpStatusCode());
  EXPECT_FALSE(wrapper.isSuccess(rc));
  EXPECT_FALSE(wrapper.isCanceled());
}

// With no HTTP response at all, the status getter reports 0.
TEST_F(CURLWrapperTest, ConnectionRefusedGivesCouldntConnectAndStatusZero) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL("http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/x")
      .setOutput(body);
  EXPECT_EQ(CURLE_COULDNT_CONNECT, wrapper.perform());
  EXPECT_EQ(0, wrapper.getHttpStatusCode());
}

// The string is emptied as soon as setOutput is called, before perform, so a failed transfer never
// leaves stale text looking like a result.
TEST_F(CURLWrapperTest, TextOutputIsClearedBeforeTheTransfer) {
  CURLWrapper wrapper;
  std::string body = "stale";
  wrapper.setURL(server.url("/ok")).setOutput(body);
  EXPECT_EQ("", body);
  const int32_t rc = wrapper.perform();
  EXPECT_TRUE(wrapper.isSuccess(rc));
  EXPECT_EQ("hello", body);
}

// A sink that returns false aborts the transfer on that call: only the first chunk is kept, curl
// reports a write error, and the wrapper counts as canceled. The 1 MiB body makes a second chunk
// certain.
TEST_F(CURLWrapperTest, SinkRefusingTheSecondChunkKeepsOnlyTheFirst) {
  CURLWrapper wrapper;
  std::string delivered;
  size_t calls = 0;
  size_t firstChunk = 0;
  wrapper.setURL(server.url("/big")).setOutput([&](const char* bytes, size_t length) {
    if (++calls == 2) return false;
    firstChunk = length;
    delivered.append(bytes, length);
    return true;
  });
  EXPECT_EQ(CURLE_WRITE_ERROR, wrapper.perform());
  EXPECT_EQ(2u, calls);
  EXPECT_EQ(firstChunk, delivered.size());
  EXPECT_LT(delivered.size(), size_t{1} << 20);
  EXPECT_TRUE(wrapper.isCanceled());
}

// A default-constructed Sink holds no callable, and it is treated like a sink that refuses the
// first chunk.
TEST_F(CURLWrapperTest, MissingSinkRefusesTheBody) {
  CURLWrapper wrapper;
  wrapper.setURL(server.url("/ok")).setOutput(CURLWrapper::Sink());
  EXPECT_EQ(CURLE_WRITE_ERROR, wrapper.perform());
  EXPECT_TRUE(wrapper.isCanceled());
}

// Header lines accumulate across calls, and a null line is skipped without dropping the lines
// around it.
TEST_F(CURLWrapperTest, HeaderLinesAccumulate) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/echo"))
      .addHttpHeader("X-First: one")
      .addHttpHeader(nullptr)
      .addHttpHeader("X-Second: two")
      .setOutput(body);
  ASSERT_EQ(CURLE_OK, wrapper.perform());
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("one", requests[0].header("X-First"));
  EXPECT_EQ("two", requests[0].header("X-Second"));
}

// Without an explicit Content-Type, a POST body goes out as form-urlencoded. A header added after
// setOutput still reaches the request, so header lines take effect at perform time.
TEST_F(CURLWrapperTest, PostSendsTheBodyWithFormTypeUnlessAHeaderSaysOtherwise) {
  const char* json = R"([{"a":1}])";
  for (bool typed : {false, true}) {
    server.clearRequests();
    CURLWrapper wrapper;
    std::string body;
    wrapper.setURL(server.url("/post"))
        .setMethod(CURLWrapper::POST)
        .setPostBody(json)
        .setOutput(body);
    if (typed) wrapper.addHttpHeader("Content-Type: application/json");
    ASSERT_EQ(CURLE_OK, wrapper.perform());
    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ(json, requests[0].body);
    EXPECT_EQ(typed ? "application/json" : "application/x-www-form-urlencoded",
              requests[0].header("Content-Type"));
  }
}

// Redirects are followed, and getFinalURL reports the URL the body came from, not the URL that was
// requested.
TEST_F(CURLWrapperTest, RedirectIsFollowedAndFinalURLReported) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/moved")).setOutput(body);
  const int32_t rc = wrapper.perform();
  EXPECT_TRUE(wrapper.isSuccess(rc));
  EXPECT_EQ("hello", body);
  EXPECT_EQ(server.url("/ok"), wrapper.getFinalURL());
}

// getFileTime is the Last-Modified header as seconds since the epoch, and getContentLength is the
// five bytes of "dated".
TEST_F(CURLWrapperTest, FileTimeAndContentLength) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/dated")).setOutput(body);
  ASSERT_EQ(CURLE_OK, wrapper.perform());
  EXPECT_EQ(1700000000, wrapper.getFileTime());
  EXPECT_EQ(5, wrapper.getContentLength());

  // The same wrapper is reused on a route with no Last-Modified header; -1 shows that the file
  // time is not carried over from the earlier transfer.
  wrapper.setURL(server.url("/ok"));
  ASSERT_EQ(CURLE_OK, wrapper.perform());
  EXPECT_EQ(-1, wrapper.getFileTime());
}

// The cached status code is refreshed by every perform. The string bound by the first setOutput
// stays the output for the second transfer.
TEST_F(CURLWrapperTest, StatusCacheIsResetByEachPerform) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/not-modified")).setOutput(body);
  ASSERT_EQ(CURLE_OK, wrapper.perform());
  EXPECT_EQ(304, wrapper.getHttpStatusCode());
  wrapper.setURL(server.url("/ok"));
  ASSERT_EQ(CURLE_OK, wrapper.perform());
  EXPECT_EQ(200, wrapper.getHttpStatusCode());
  EXPECT_EQ("hello", body);
}

// Cancelling before perform makes the transfer fail without delivering a byte, and the wrapper
// stays marked canceled.
TEST_F(CURLWrapperTest, CancelledBeforePerformDeliversNothing) {
  CURLWrapper wrapper;
  std::string body;
  wrapper.setURL(server.url("/ok")).setOutput(body);
  wrapper.cancel();
  EXPECT_NE(CURLE_OK, wrapper.perform());
  EXPECT_EQ("", body);
  EXPECT_TRUE(wrapper.isCanceled());
}

// A body cap holds whether the server announces the length or not; the sink
// never sees more than the cap.
TEST_F(CURLWrapperTest, BodyLongerThanTheCapIsRefused) {
  // Cases: a cap equal to the announced length passes. A cap one byte below an announced length is
  // refused before any byte is delivered (CURLE_FILESIZE_EXCEEDED). A body of unannounced length
  // is cut off at the cap with a write error after at most 2500 bytes. The endless body is stopped
  // at 1 MiB. A cap of 0 means no cap.
  const struct {
    const char* path;
    int64_t cap;
    int32_t result;
    size_t delivered;  // at most
  } cases[] = {
      {"/big", 1 << 20, CURLE_OK, 1 << 20},
      {"/big", (1 << 20) - 1, CURLE_FILESIZE_EXCEEDED, 0},
      {"/unannounced", 3000, CURLE_OK, 3000},
      {"/unannounced", 2500, CURLE_WRITE_ERROR, 2500},
      {"/endless", 1 << 20, CURLE_WRITE_ERROR, 1 << 20},
      {"/big", 0, CURLE_OK, 1 << 20},
  };
  for (const auto& c : cases) {
    CURLWrapper wrapper;
    std::string body;
    wrapper.setURL(server.url(c.path)).setMaxBodySize(c.cap).setOutput(body);
    EXPECT_EQ(c.result, wrapper.perform()) << c.path << " " << c.cap;
    EXPECT_LE(body.size(), c.delivered) << c.path << " " << c.cap;
    // Only successful cases must deliver exactly the expected size; failing cases are bounded from
    // above by the check before.
    if (c.result == CURLE_OK) {
      EXPECT_EQ(c.delivered, body.size()) << c.path;
    }
  }
}

// Too little progress for too long ends the transfer, also before any header.
TEST_F(CURLWrapperTest, StallRuleEndsASilentTransfer) {
  for (const char* path : {"/stall-body", "/stall-headers"}) {
    CURLWrapper wrapper;
    std::string body;
    wrapper.setURL(server.url(path))
        .setStallRule({CURLWrapper::kStallMinBytesPerSecond, 1})
        .setOutput(body);
    const auto started = Clock::now();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, wrapper.perform()) << path;
    // The stalled handlers wait up to 30 seconds, so ending in under 15 seconds shows the stall
    // rule ended the transfer, not the server.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << path;
  }
}

TEST_F(CURLWrapperTest, TimeOutEndsAStalledTransfer) {
  CURLWrapper wrapper;
  std::string body;
  // A whole-transfer limit of 1 ends the stalled body with the same timeout code as the stall
  // rule.
  wrapper.setURL(server.url("/stall-body")).setTimeOut(1).setOutput(body);
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, wrapper.perform());
}

// A transfer that stalls (in the body, or before any header) ends soon after
// another thread cancels it, directly or through its pool.
TEST_F(CURLWrapperTest, CancelFromAnotherThreadEndsAStalledTransferWithinASecondOrTwo) {
  for (const char* path : {"/stall-body", "/stall-headers"}) {
    for (bool throughPool : {false, true}) {
      // A new pool and wrapper are made for each combination; the wrapper joins the pool through
      // its constructor, which lets pool.cancelAll reach it.
      CCancelObj::Pool pool;
      CURLWrapper wrapper(&pool);
      std::atomic<bool> bodyArrived{false};
      std::string body;
      wrapper.setURL(server.url(path)).setOutput([&](const char* bytes, size_t length) {
        body.append(bytes, length);
        bodyArrived = true;
        return true;
      });
      Clock::time_point cancelledAt;
      std::thread canceller([&] {
        // Wait for the stall: the first chunk, or (no body coming) a moment.
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (!bodyArrived && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The time is taken before cancelling, so the measured delay covers the time the cancel
        // takes to reach perform.
        cancelledAt = Clock::now();
        if (throughPool) {
          pool.cancelAll();
        } else {
          wrapper.cancel();
        }
      });
      const int32_t rc = wrapper.perform();
      const auto ended = Clock::now();
      canceller.join();
      // CURLE_ABORTED_BY_CALLBACK, rather than a timeout code, shows that the cancel flag is
      // picked up inside a curl callback while the transfer is stalled, both mid-body and before
      // any header.
      EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, rc) << path;
      EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(3000)) << path;
      EXPECT_TRUE(wrapper.isCanceled());
    }
  }
}

}  // namespace
