// The download utilities against in-process servers that misbehave on purpose.

#include "DownloadUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HttpTestServer.h"
#include "NetTestSupport.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "util/Util_File.h"

namespace {

using namespace Launcher;
using ZibTest::HttpTestServer;
using ZibTest::NetCapture;
using Clock = std::chrono::steady_clock;

// Builds bytes that cycle through 23 letters from 'a', so each offset has a known value (byte 100
// is 'a' + 100 % 23 = 'i') and a resume from the wrong offset shows up as a content mismatch. Any
// prefix of pattern(n) equals pattern of that shorter length.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The 1000-byte file that every file test expects in full.
const std::string kFile = pattern(1000);

// Sets the body only when it is non-empty, so routes answering 304, 404 or 416 with "" send a
// status and no content.
void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  if (!body.empty()) res.set_content(body, "application/octet-stream");
}

// Two in-process servers. A misbehaves on each route in its own way and B answers correctly, so a
// result or body from B shows that the walk moved past A.
class DownloadUtilTest : public ::testing::Test {
 protected:
  // Clears the shared log capture so that the log assertions see only this test's lines. The
  // routes are registered before the servers start.
  void SetUp() override {
    NetCapture::get().clear();
    auto& a = serverA.server();
    auto& b = serverB.server();
    // Text documents.
    a.Get("/cfg-500", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 500, "server error");
    });
    a.Get("/cfg-ok",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "A-body"); });
    a.Get("/cfg-empty",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 200, ""); });
    // Holds the answer back for up to 30 seconds, so only the client's time limit can end this
    // attempt early.
    a.Get("/cfg-stall", [this](const httplib::Request&, httplib::Response& res) {
      serverA.waitWhileRunning(std::chrono::seconds(30));
      answer(res, 200, "late");
    });
    // Redirects to B's /cfg-ok, so the body comes from B while the attempt stays under A's URL.
    a.Get("/cfg-moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(serverB.url("/cfg-ok"), 302);
    });
    // B answers every config path that A breaks with its own body, so a fallback shows in the body
    // the handler receives.
    for (const char* path : {"/cfg-500", "/cfg-ok", "/cfg-empty", "/cfg-stall"}) {
      b.Get(path,
            [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "B-body"); });
    }
    // Only B has this route. A answers 404 because it has no route at all, so neither base URL
    // delivers.
    b.Get("/cfg-missing",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 404, "nothing"); });

    // Files. B serves every file correctly, ranges included.
    for (const char* path :
         {"/file", "/file-404", "/file-416", "/file-304", "/file-stall", "/file-mismatch"}) {
      // httplib answers a Range request for set_content with 206 and the rest of the body, which
      // the resume tests rely on.
      b.Get(path, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFile, "application/octet-stream");
      });
    }
    // A fails the plain file with 500, so each /file download must fall back to B.
    a.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 500, "server error");
    });
    a.Get("/file-416",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 416, ""); });
    a.Get("/file-404",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 404, ""); });
    a.Get("/file-304",
          [](const httplib::Request&, httplib::Response& res) { answer(res, 304, ""); });
    // Declares 1000 bytes but sends only the first 10. The next provider call blocks for up to 30
    // seconds and returns false, which aborts the body, so the client sees a transfer that stops
    // after 10 bytes.
    a.Get("/file-stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFile.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(kFile.data(), 10);
                                 serverA.waitWhileRunning(std::chrono::seconds(30));
                                 return false;
                               });
    });
    // A bigger file than the one expected: the rest after byte 100 is 1000 bytes.
    a.Get("/file-mismatch", [](const httplib::Request&, httplib::Response& res) {
      // Asked with Range bytes=100-, this answers with a content length of 1000. The 100 bytes
      // held plus 1000 make 1100, not the expected 1000.
      res.set_content(pattern(1100), "application/octet-stream");
    });
    // Without a modification time.
    for (HttpTestServer* server : {&serverA, &serverB}) {
      // Echoes the requested path in the body, so a test can read which path was actually sent
      // after the placeholders are filled in.
      server->server().Get(R"(/res/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("image " + req.path, "image/png");
      });
    }

    ASSERT_TRUE(serverA.start());
    ASSERT_TRUE(serverB.start());
    // The order is A then B. The same list is installed as the CDN list, which downloadCdnFile and
    // updateCDNFile walk.
    urls.clear();
    urls.add(serverA.baseURL(), false);
    urls.add(serverB.baseURL(), false);
    URLConfig::CDN() = urls;
  }

  // the bundle's end resets the process-wide state (URL lists, test hooks)

  // The file downloaded into `name` in a fresh temporary folder, opened for
  // appending like the package downloads do.
  std::string partPath(const std::string& name) { return bundle.home() + name; }

  // Opens the file in append mode, so the bytes already in it stay and a resumed download can
  // count them.
  RESULT_CODE downloadInto(const std::string& path, const char* remote, bool resume,
                           int64_t expected) {
    _Util::FilePtr file(_Util::fopen(path, _Util::FMODE::APPEND), true);
    return DownloadUtil::downloadCdnFile(ZibTest::updateEnv(), remote, file, resume, expected);
  }

  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  HttpTestServer serverA;
  HttpTestServer serverB;
  URLConfig::URLs urls;
};

// --- The fallback walk -------------------------------------------------------

TEST_F(DownloadUtilTest, WalkRefusesAnAbsentPath) {
  // Counts calls so the test can check that an invalid path is refused before any attempt is made.
  int attempts = 0;
  auto attempt = [&](const std::string&) {
    ++attempts;
    return SUCCESS;
  };
  // A null path and an empty path both give INVALID_PARAM_TARGET.
  EXPECT_EQ(INVALID_PARAM_TARGET,
            DownloadUtil::try_to_download(ZibTest::updateEnv(), urls, nullptr, attempt));
  EXPECT_EQ(INVALID_PARAM_TARGET,
            DownloadUtil::try_to_download(ZibTest::updateEnv(), urls, "", attempt));
  EXPECT_EQ(0, attempts);
}

TEST_F(DownloadUtilTest, WalkWithoutBaseURLsFailsWithoutAttempt) {
  // An empty URL list gives FAIL_TO_DOWNLOAD without calling the attempt, and the walk logs the
  // path it could not try.
  URLConfig::URLs none;
  int attempts = 0;
  EXPECT_EQ(FAIL_TO_DOWNLOAD, DownloadUtil::try_to_download(ZibTest::updateEnv(), none, "/x",
                                                            [&](const std::string&) {
                                                              ++attempts;
                                                              return SUCCESS;
                                                            }));
  EXPECT_EQ(0, attempts);
  EXPECT_TRUE(NetCapture::get().hasLineContaining("try to download empty url /x"));
}

TEST_F(DownloadUtilTest, WalkStopsAtEndingResultsAndTriesEveryURLOtherwise) {
  // Three base URLs that are never contacted; the attempt lambda decides each result.
  URLConfig::URLs three;
  for (const char* base : {"http://u1", "http://u2", "http://u3"}) three.add(base, false);
  // The first four results end the walk after one attempt. The last three are tried at every base
  // URL, and the walk returns the last one.
  const struct {
    RESULT_CODE answer;
    int attempts;
  } cases[] = {
      {SUCCESS, 1},
      {RESOURCE_ALREADY_EXISTS, 1},
      {NOT_MODIFIED, 1},
      {FAIL_TO_RESUME_DOWNLOAD, 1},
      {FAIL_TO_DOWNLOAD, 3},
      {MISMATCH_FILE_SIZE, 3},
      {FAIL_TO_PARSE_JSON, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    const RESULT_CODE result = DownloadUtil::try_to_download(ZibTest::updateEnv(), three, "/p",
                                                             [&](const std::string& url) {
                                                               tried.push_back(url);
                                                               return c.answer;
                                                             });
    EXPECT_EQ(c.answer, result) << toString(c.answer);
    ASSERT_EQ(static_cast<size_t>(c.attempts), tried.size()) << toString(c.answer);
    // Each attempt gets its base URL joined with the path, in list order.
    for (size_t i = 0; i < tried.size(); ++i) {
      EXPECT_EQ("http://u" + std::to_string(i + 1) + "/p", tried[i]);
    }
    // Every walk starts with the first base URL again.
    EXPECT_EQ("http://u1/q", three.resolve("/q")) << toString(c.answer);
    // Called between cases, before the next case's walk over the same list.
    three.recover();
  }
}

TEST_F(DownloadUtilTest, WalkEndsWithUserCanceledWhenTheLauncherCloses) {
  // The cancel is set before the walk starts. One attempt still runs, then USERCANCELED replaces
  // its failure and the remaining base URLs are skipped.
  host.setCancel();
  int attempts = 0;
  EXPECT_EQ(USERCANCELED, DownloadUtil::try_to_download(ZibTest::updateEnv(), urls, "/p",
                                                        [&](const std::string&) {
                                                          ++attempts;
                                                          return FAIL_TO_DOWNLOAD;
                                                        }));
  EXPECT_EQ(1, attempts);
  // A result that ends the walk anyway is kept.
  EXPECT_EQ(SUCCESS, DownloadUtil::try_to_download(ZibTest::updateEnv(), urls, "/p",
                                                   [](const std::string&) { return SUCCESS; }));
}

// --- Text documents ----------------------------------------------------------

TEST_F(DownloadUtilTest, TextFallsBackFromServerErrorAndStartsOverNextTime) {
  // Each entry is body@url, so the test sees both which server answered and under which URL.
  std::vector<std::string> seen;
  auto handler = [&](const std::string& body, const std::string& url) {
    seen.push_back(body + "@" + url);
    return SUCCESS;
  };
  EXPECT_EQ(SUCCESS,
            DownloadUtil::downloadText(ZibTest::updateEnv(), urls, "/cfg-500", handler, 5));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("B-body@" + serverB.url("/cfg-500"), seen[0]);
  // A answered once with 500 before B was asked.
  EXPECT_EQ(1u, serverA.count("/cfg-500"));

  EXPECT_EQ(SUCCESS,
            DownloadUtil::downloadText(ZibTest::updateEnv(), urls, "/cfg-500", handler, 5));
  // The second walk asks A again, so a base URL that failed in one walk is not skipped in the next
  // one.
  EXPECT_EQ(2u, serverA.count("/cfg-500"));
  EXPECT_EQ(2u, serverB.count("/cfg-500"));
}

// A FAIL_TO_PARSE_JSON from the handler does not end the walk, so B's body is offered next.
TEST_F(DownloadUtilTest, TextRejectedByTheHandlerMovesOn) {
  std::vector<std::string> bodies;
  const RESULT_CODE result = DownloadUtil::downloadText(
      ZibTest::updateEnv(), urls, "/cfg-ok",
      [&](const std::string& body, const std::string&) {
        bodies.push_back(body);
        return body == "A-body" ? FAIL_TO_PARSE_JSON : SUCCESS;
      },
      5);
  EXPECT_EQ(SUCCESS, result);
  EXPECT_EQ((std::vector<std::string>{"A-body", "B-body"}), bodies);
}

// A 200 answer with an empty body fails the attempt and never reaches the handler. The log shows
// result 0 and status 200 for A.
TEST_F(DownloadUtilTest, EmptyTextBodyIsAFailedAttempt) {
  std::vector<std::string> bodies;
  EXPECT_EQ(SUCCESS, DownloadUtil::downloadText(
                         ZibTest::updateEnv(), urls, "/cfg-empty",
                         [&](const std::string& body, const std::string&) {
                           bodies.push_back(body);
                           return SUCCESS;
                         },
                         5));
  EXPECT_EQ(std::vector<std::string>{"B-body"}, bodies);
  EXPECT_TRUE(NetCapture::get().hasLineContaining("fail to download config(0, 200) " +
                                                  serverA.url("/cfg-empty") + " "));
}

// The handler is never called when both base URLs answer 404, and the walk ends with
// FAIL_TO_DOWNLOAD_CONFIG.
TEST_F(DownloadUtilTest, TextFailsWhenNoBaseURLDelivers) {
  int calls = 0;
  auto handler = [&](const std::string&, const std::string&) {
    ++calls;
    return SUCCESS;
  };
  // A: no route (404), B: 404 with a body.
  EXPECT_EQ(FAIL_TO_DOWNLOAD_CONFIG,
            DownloadUtil::downloadText(ZibTest::updateEnv(), urls, "/cfg-missing", handler, 5));
  EXPECT_EQ(0, calls);
  // A null handler is refused with INVALID_PARAM.
  EXPECT_EQ(INVALID_PARAM,
            DownloadUtil::downloadText(ZibTest::updateEnv(), urls, "/cfg-ok", nullptr, 5));
}

TEST_F(DownloadUtilTest, TextSkipsARefusedConnectionAndFollowsRedirects) {
  URLConfig::URLs list;
  // No server listens on this port, so the connection is refused and the walk moves on to A.
  list.add("http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()), false);
  list.add(serverA.baseURL(), false);
  std::string got;
  EXPECT_EQ(SUCCESS, DownloadUtil::downloadText(
                         ZibTest::updateEnv(), list, "/cfg-moved",
                         [&](const std::string& body, const std::string& url) {
                           got = body + "@" + url;
                           return SUCCESS;
                         },
                         5));
  // B's body, reported under the URL that was asked for.
  EXPECT_EQ("B-body@" + serverA.url("/cfg-moved"), got);
}

// With a 1-second limit, A's 30-second hold ends early and B answers. The 10-second bound shows
// that A's hold did not run out.
TEST_F(DownloadUtilTest, TextTimeLimitEndsAStalledAttempt) {
  const auto started = Clock::now();
  std::string got;
  EXPECT_EQ(SUCCESS, DownloadUtil::downloadText(
                         ZibTest::updateEnv(), urls, "/cfg-stall",
                         [&](const std::string& body, const std::string&) {
                           got = body;
                           return SUCCESS;
                         },
                         1));
  EXPECT_EQ("B-body", got);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

// --- Files from the CDN ------------------------------------------------------

TEST_F(DownloadUtilTest, FileNeedsAnOpenStream) {
  // A FilePtr without a stream gives INVALID_FILE before any request is sent.
  _Util::FilePtr none(nullptr, false);
  EXPECT_EQ(INVALID_FILE,
            DownloadUtil::downloadCdnFile(ZibTest::updateEnv(), "/file", none, false, 0));
  EXPECT_EQ(0u, serverA.requests().size());
}

// Without resume the stale bytes are dropped. A's 500 fails, B delivers, and no request at either
// server carries a Range header.
TEST_F(DownloadUtilTest, FileWithoutResumeStartsEachAttemptEmpty) {
  const std::string path = partPath("file.part");
  ZibTest::writeText(path, "stale bytes of an earlier run");
  EXPECT_EQ(SUCCESS, downloadInto(path, "/file", false, 1000));
  EXPECT_EQ(kFile, ZibTest::readText(path));
  for (auto* server : {&serverA, &serverB}) {
    for (const auto& request : server->requests()) EXPECT_FALSE(request.hasHeader("Range"));
  }
  EXPECT_TRUE(host.called("onUpdateProgress(1)"));
}

// Only B is listed. The 100 bytes held turn into a Range of bytes=100-, and the file grows to the
// full 1000.
TEST_F(DownloadUtilTest, FileResumesAfterTheBytesAlreadyHeld) {
  const std::string path = partPath("file.part");
  ZibTest::writeText(path, kFile.substr(0, 100));
  URLConfig::CDN().clear();
  URLConfig::CDN().add(serverB.baseURL(), false);
  EXPECT_EQ(SUCCESS, downloadInto(path, "/file", true, 1000));
  EXPECT_EQ(kFile, ZibTest::readText(path));
  const auto requests = serverB.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("bytes=100-", requests[0].header("Range"));
}

// A's 1000 remaining bytes on top of the 100 held make 1100, which is refused. B's 900 complete
// the file to 1000.
TEST_F(DownloadUtilTest, ContentLengthThatMismatchesTheExpectedSizeIsRefusedAndReported) {
  const std::string path = partPath("file.part");
  ZibTest::writeText(path, kFile.substr(0, 100));
  // A offers 1000 more bytes (1100 in all), B the right 900.
  EXPECT_EQ(SUCCESS, downloadInto(path, "/file-mismatch", true, 1000));
  EXPECT_EQ(kFile, ZibTest::readText(path));

  // Exactly one mismatch record, for A, carrying the expected size, the computed total and the
  // announced content length.
  const auto records = NetCapture::get().records("MISMATCH_FILE_SIZE");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(serverA.url("/file-mismatch"), ZibTest::payloadString(records[0], "url"));
  EXPECT_EQ(1000, ZibTest::payloadNumber(records[0], "expectSize"));
  EXPECT_EQ(1100, ZibTest::payloadNumber(records[0], "total"));
  EXPECT_EQ(1000, ZibTest::payloadNumber(records[0], "contentLength"));
  // The refusal cancels the request: no request record on top.
  EXPECT_TRUE(NetCapture::get().records("Request.Failed").empty());

  // Only A: the walk ends with the mismatch.
  ZibTest::writeText(path, kFile.substr(0, 100));
  URLConfig::CDN().clear();
  URLConfig::CDN().add(serverA.baseURL(), false);
  // With A alone, the walk ends with the mismatch and the file keeps its 100 bytes.
  EXPECT_EQ(MISMATCH_FILE_SIZE, downloadInto(path, "/file-mismatch", true, 1000));
  EXPECT_EQ(kFile.substr(0, 100), ZibTest::readText(path));
  // No expected size: no check.
  EXPECT_EQ(SUCCESS, downloadInto(path, "/file-mismatch", true, 0));
  EXPECT_EQ(pattern(1100), ZibTest::readText(path));
}

// A 416 ends the walk as FAIL_TO_RESUME_DOWNLOAD and a 304 as NOT_MODIFIED. B is asked for
// neither.
TEST_F(DownloadUtilTest, RangeNotSatisfiableAndNotModifiedEndTheWalk) {
  const std::string path = partPath("file.part");
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD, downloadInto(path, "/file-416", true, 0));
  EXPECT_EQ(NOT_MODIFIED, downloadInto(path, "/file-304", false, 0));
  EXPECT_EQ(0u, serverB.requests().size());
  EXPECT_TRUE(
      NetCapture::get().hasLineContaining("already newest url  : " + serverA.url("/file-304")));
}

// An error status without a body completes the transfer but delivers no file:
// the attempt fails and the next base URL is asked.
TEST_F(DownloadUtilTest, ErrorStatusWithoutBodyIsAFailedAttempt) {
  // A's bodiless 404 fails only that attempt; B then delivers the whole file.
  const std::string path = partPath("file.part");
  EXPECT_EQ(SUCCESS, downloadInto(path, "/file-404", false, 0));
  EXPECT_EQ(kFile, ZibTest::readText(path));
  EXPECT_EQ(1u, serverB.count("/file-404"));
  EXPECT_TRUE(NetCapture::get().hasLineContaining(
      "Fail to download result code 0 statuscode 404 - " + serverA.url("/file-404")));
}

// The stream is open for reading only, so writing fails with libcurl code 23 at each base URL. B
// is asked once and the walk ends with FAIL_TO_DOWNLOAD.
TEST_F(DownloadUtilTest, FileThatCannotBeWrittenFailsEveryAttempt) {
  const std::string path = partPath("readonly.part");
  ZibTest::writeText(path, "");
  _Util::FilePtr file(_Util::fopen(path, _Util::FMODE::READ), false);
  EXPECT_EQ(FAIL_TO_DOWNLOAD,
            DownloadUtil::downloadCdnFile(ZibTest::updateEnv(), "/file", file, true, 0));
  EXPECT_EQ(1u, serverB.count("/file"));
  EXPECT_TRUE(
      NetCapture::get().hasLineContaining("Fail to download result code 23 statuscode 200"));
}

// Closing the launcher while a transfer waits for data ends the walk at once
// with USERCANCELED; the next base URL is not tried.
TEST_F(DownloadUtilTest, CancelDuringAStalledDownloadEndsTheWalkWithUserCanceled) {
  const std::string path = partPath("stall.part");
  RESULT_CODE result = SUCCESS;
  Clock::time_point ended;
  // The download runs on a worker thread, so the main thread can cancel while the transfer waits
  // for data.
  std::thread worker([&] {
    result = downloadInto(path, "/file-stall", false, 0);
    ended = Clock::now();
  });
  // Wait until the server took the request; it then sends 10 bytes and stalls.
  // (A cancel that came earlier would end the walk the same way.)
  const auto until = Clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until A has the request. The 300 ms pause that follows lets the 10
  // bytes arrive and the stall begin.
  while (serverA.count("/file-stall") == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancelled = Clock::now();
  // Both the cancel flag and cancelAll are set. The walk must return within 3 seconds, far sooner
  // than A's 30-second hold, and must not go on to B.
  host.setCancel();
  host.cancelAll();
  worker.join();
  EXPECT_EQ(USERCANCELED, result);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled);
  RecordProperty("cancel_to_return_ms", static_cast<int>(took.count()));
  EXPECT_LT(took.count(), 3000) << "walk returned " << took.count() << " ms after the cancel";
  EXPECT_EQ(0u, serverB.count("/file-stall"));
}

// --- Conditional refresh -----------------------------------------------------

TEST_F(DownloadUtilTest, UpdateRefusesBadArguments) {
  // A null or empty remote path, "abc" as the local path and a null local path are each refused
  // with INVALID_PARAM before any request is made.
  const std::string local = partPath("img.png");
  EXPECT_EQ(INVALID_PARAM,
            DownloadUtil::updateCDNFile(ZibTest::updateEnv(), nullptr, local.c_str()));
  EXPECT_EQ(INVALID_PARAM, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "", local.c_str()));
  EXPECT_EQ(INVALID_PARAM, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/res/a.png", "abc"));
  EXPECT_EQ(INVALID_PARAM,
            DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/res/a.png", nullptr));
  EXPECT_EQ(0u, serverA.requests().size());
}

TEST_F(DownloadUtilTest, UpdateWithoutServerTimeWritesTheFileAndDropsTheCache) {
  // The nested folders do not exist yet. The answer has no modification time, so the stale .cache
  // is removed and no .part is left behind.
  const std::string local = partPath("deep/dir/img.png");
  ZibTest::writeText(local + ".cache", "an old cache");
  // The path placeholders are filled in for the request only.
  ASSERT_EQ(SUCCESS, DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/res/{{clientId}}.png",
                                                 local.c_str()));
  // The {{clientId}} placeholder reached the server as client1, while the local file keeps its own
  // name.
  EXPECT_EQ("image /res/client1.png", ZibTest::readText(local));
  EXPECT_FALSE(ZibTest::pathExists(local + ".cache"));
  EXPECT_FALSE(ZibTest::pathExists(local + ".part"));
}

TEST_F(DownloadUtilTest, UpdateThatFailsKeepsTheLocalCopy) {
  // No server has a route for this path, so both base URLs fail. The existing copy keeps its
  // content and no .part file stays.
  const std::string local = partPath("img.png");
  ZibTest::writeText(local, "current");
  EXPECT_EQ(FAIL_TO_DOWNLOAD,
            DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/nowhere.png", local.c_str()));
  EXPECT_EQ("current", ZibTest::readText(local));
  EXPECT_FALSE(ZibTest::pathExists(local + ".part"));
}

TEST_F(DownloadUtilTest, UpdateThatCannotOpenThePartFileFails) {
  // "blocker" is a regular file, so the .part file inside it cannot be opened. This gives
  // FAIL_TO_OPEN_FILE before any request is sent.
  ZibTest::writeText(partPath("blocker"), "a file, not a folder");
  const std::string local = partPath("blocker/img.png");
  EXPECT_EQ(FAIL_TO_OPEN_FILE,
            DownloadUtil::updateCDNFile(ZibTest::updateEnv(), "/res/a.png", local.c_str()));
  EXPECT_TRUE(NetCapture::get().hasLineContaining("Fail to open file " + local + ".part"));
  EXPECT_EQ(0u, serverA.requests().size());
}

}  // namespace
