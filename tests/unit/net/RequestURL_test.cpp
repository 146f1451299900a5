/*
 * Tests of the request class and its CURL error names against an in-process HTTP server. Each
 * fixture test starts by clearing the process-wide capture, runs one or more requests, then reads
 * the "Request.Failed" and "Request.InvalidStatusCode" records back through the payload readers.
 * The cases cover the error-name table, which outcomes do or do not write a record, body refusal
 * and veto, latency, and the user agent. Two thread tests check that error-name lookups from
 * several threads stay separate, and that cancelling a pool is harmless while requests are created
 * and destroyed.
 */
#include "RequestURL.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "HttpTestServer.h"
#include "NetTestSupport.h"
#include "util/Util_SysInfo.h"

namespace {

using Launcher::CRequestURL;
using ZibTest::HttpTestServer;
using ZibTest::NetCapture;

// Every CURLcode enumerator of the installed libcurl with its own spelling.
#define ZIB_CURLCODES(X)            \
  X(CURLE_OK)                       \
  X(CURLE_UNSUPPORTED_PROTOCOL)     \
  X(CURLE_FAILED_INIT)              \
  X(CURLE_URL_MALFORMAT)            \
  X(CURLE_NOT_BUILT_IN)             \
  X(CURLE_COULDNT_RESOLVE_PROXY)    \
  X(CURLE_COULDNT_RESOLVE_HOST)     \
  X(CURLE_COULDNT_CONNECT)          \
  X(CURLE_WEIRD_SERVER_REPLY)       \
  X(CURLE_REMOTE_ACCESS_DENIED)     \
  X(CURLE_FTP_ACCEPT_FAILED)        \
  X(CURLE_FTP_WEIRD_PASS_REPLY)     \
  X(CURLE_FTP_ACCEPT_TIMEOUT)       \
  X(CURLE_FTP_WEIRD_PASV_REPLY)     \
  X(CURLE_FTP_WEIRD_227_FORMAT)     \
  X(CURLE_FTP_CANT_GET_HOST)        \
  X(CURLE_HTTP2)                    \
  X(CURLE_FTP_COULDNT_SET_TYPE)     \
  X(CURLE_PARTIAL_FILE)             \
  X(CURLE_FTP_COULDNT_RETR_FILE)    \
  X(CURLE_OBSOLETE20)               \
  X(CURLE_QUOTE_ERROR)              \
  X(CURLE_HTTP_RETURNED_ERROR)      \
  X(CURLE_WRITE_ERROR)              \
  X(CURLE_OBSOLETE24)               \
  X(CURLE_UPLOAD_FAILED)            \
  X(CURLE_READ_ERROR)               \
  X(CURLE_OUT_OF_MEMORY)            \
  X(CURLE_OPERATION_TIMEDOUT)       \
  X(CURLE_OBSOLETE29)               \
  X(CURLE_FTP_PORT_FAILED)          \
  X(CURLE_FTP_COULDNT_USE_REST)     \
  X(CURLE_OBSOLETE32)               \
  X(CURLE_RANGE_ERROR)              \
  X(CURLE_HTTP_POST_ERROR)          \
  X(CURLE_SSL_CONNECT_ERROR)        \
  X(CURLE_BAD_DOWNLOAD_RESUME)      \
  X(CURLE_FILE_COULDNT_READ_FILE)   \
  X(CURLE_LDAP_CANNOT_BIND)         \
  X(CURLE_LDAP_SEARCH_FAILED)       \
  X(CURLE_OBSOLETE40)               \
  X(CURLE_FUNCTION_NOT_FOUND)       \
  X(CURLE_ABORTED_BY_CALLBACK)      \
  X(CURLE_BAD_FUNCTION_ARGUMENT)    \
  X(CURLE_OBSOLETE44)               \
  X(CURLE_INTERFACE_FAILED)         \
  X(CURLE_OBSOLETE46)               \
  X(CURLE_TOO_MANY_REDIRECTS)       \
  X(CURLE_UNKNOWN_OPTION)           \
  X(CURLE_SETOPT_OPTION_SYNTAX)     \
  X(CURLE_OBSOLETE50)               \
  X(CURLE_OBSOLETE51)               \
  X(CURLE_GOT_NOTHING)              \
  X(CURLE_SSL_ENGINE_NOTFOUND)      \
  X(CURLE_SSL_ENGINE_SETFAILED)     \
  X(CURLE_SEND_ERROR)               \
  X(CURLE_RECV_ERROR)               \
  X(CURLE_OBSOLETE57)               \
  X(CURLE_SSL_CERTPROBLEM)          \
  X(CURLE_SSL_CIPHER)               \
  X(CURLE_PEER_FAILED_VERIFICATION) \
  X(CURLE_BAD_CONTENT_ENCODING)     \
  X(CURLE_OBSOLETE62)               \
  X(CURLE_FILESIZE_EXCEEDED)        \
  X(CURLE_USE_SSL_FAILED)           \
  X(CURLE_SEND_FAIL_REWIND)         \
  X(CURLE_SSL_ENGINE_INITFAILED)    \
  X(CURLE_LOGIN_DENIED)             \
  X(CURLE_TFTP_NOTFOUND)            \
  X(CURLE_TFTP_PERM)                \
  X(CURLE_REMOTE_DISK_FULL)         \
  X(CURLE_TFTP_ILLEGAL)             \
  X(CURLE_TFTP_UNKNOWNID)           \
  X(CURLE_REMOTE_FILE_EXISTS)       \
  X(CURLE_TFTP_NOSUCHUSER)          \
  X(CURLE_OBSOLETE75)               \
  X(CURLE_OBSOLETE76)               \
  X(CURLE_SSL_CACERT_BADFILE)       \
  X(CURLE_REMOTE_FILE_NOT_FOUND)    \
  X(CURLE_SSH)                      \
  X(CURLE_SSL_SHUTDOWN_FAILED)      \
  X(CURLE_AGAIN)                    \
  X(CURLE_SSL_CRL_BADFILE)          \
  X(CURLE_SSL_ISSUER_ERROR)         \
  X(CURLE_FTP_PRET_FAILED)          \
  X(CURLE_RTSP_CSEQ_ERROR)          \
  X(CURLE_RTSP_SESSION_ERROR)       \
  X(CURLE_FTP_BAD_FILE_LIST)        \
  X(CURLE_CHUNK_FAILED)             \
  X(CURLE_NO_CONNECTION_AVAILABLE)  \
  X(CURLE_SSL_PINNEDPUBKEYNOTMATCH) \
  X(CURLE_SSL_INVALIDCERTSTATUS)    \
  X(CURLE_HTTP2_STREAM)             \
  X(CURLE_RECURSIVE_API_CALL)       \
  X(CURLE_AUTH_ERROR)               \
  X(CURLE_HTTP3)                    \
  X(CURLE_QUIC_CONNECT_ERROR)       \
  X(CURLE_PROXY)                    \
  X(CURLE_SSL_CLIENTCERT)           \
  X(CURLE_UNRECOVERABLE_POLL)

// The table must be dense: index i holds the enumerator whose value is i, so a gap or reordering
// in the list fails at the value check, and a spelling difference fails at the name check.
TEST(CURLErrors, NamesFollowTheInstalledHeader) {
  struct Entry {
    int code;
    const char* name;
  };
// Stringizing the enumerator keeps the installed header's own spelling, so the expected names come
// from libcurl itself.
#define ZIB_ENTRY(name) {static_cast<int>(name), #name},
  const Entry entries[] = {ZIB_CURLCODES(ZIB_ENTRY)};
#undef ZIB_ENTRY
  ASSERT_EQ(100u, sizeof(entries) / sizeof(entries[0]));
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(static_cast<int>(i), entries[i].code) << entries[i].name;
    EXPECT_EQ(entries[i].name, Launcher::CURLErrors::toString(entries[i].code));
  }
  // CURL_LAST being 100 shows that no enumerator lies past the listed 100; toString names it too.
  EXPECT_EQ(100, static_cast<int>(CURL_LAST));
  EXPECT_EQ("CURL_LAST", Launcher::CURLErrors::toString(100));
  EXPECT_EQ("CURLE_OPERATION_TIMEDOUT", Launcher::CURLErrors::toString(28));
  EXPECT_EQ("CURLE_OBSOLETE20", Launcher::CURLErrors::toString(20));
  // Codes above CURL_LAST and negative codes come back as the bare number in square brackets.
  EXPECT_EQ("[101]", Launcher::CURLErrors::toString(101));
  EXPECT_EQ("[-1]", Launcher::CURLErrors::toString(-1));
}

class RequestURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture holds records from every earlier test in the process, so it is emptied before
    // this test's requests.
    NetCapture::get().clear();
    auto& s = server.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // Holds the answer back for about 200 ms, which the latency test relies on as its lower bound.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      server.waitWhileRunning(std::chrono::milliseconds(200));
      res.set_content("slow", "text/plain");
    });
    s.Get("/missing-empty",
          [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A 500 that carries a body, used to show that an error body is refused rather than delivered.
    s.Get("/error-body", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    s.Get("/not-modified",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    ASSERT_TRUE(server.start());
  }

  // Gathers both failure record kinds; an empty result means neither kind was written.
  std::vector<std::string> failures() {
    std::vector<std::string> all;
    for (const char* name : {"Request.Failed", "Request.InvalidStatusCode"}) {
      for (const auto& record : NetCapture::get().records(name)) all.push_back(record);
    }
    return all;
  }

  // A port that nothing listens on, so the connection is refused and perform returns
  // CURLE_COULDNT_CONNECT.
  std::string refusedURL() {
    return "http://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/x";
  }

  HttpTestServer server;
};

TEST_F(RequestURLTest, TelemetryStartsOnAndCanBeTurnedOff) {
  CRequestURL request;
  EXPECT_TRUE(request.isRUMLogEnabled());
  request.enableRUMLog(false);
  EXPECT_FALSE(request.isRUMLogEnabled());
}

// Both a completed 404 and a refused connection write a record when telemetry is on, as the tests
// below show, so an empty capture here proves that the switch suppresses them.
TEST_F(RequestURLTest, NoRecordsWithTelemetryOff) {
  for (const std::string& url : {server.url("/missing-empty"), refusedURL()}) {
    CRequestURL request;
    std::string body;
    request.enableRUMLog(false).setURL(url).setOutput(body);
    request.perform();
  }
  EXPECT_TRUE(failures().empty());
}

// A 404 still completes the transfer, so perform returns CURLE_OK; the status appears as text
// under "result" and as a number under "statusCode".
TEST_F(RequestURLTest, CompletedTransferWithInvalidStatusIsRecorded) {
  CRequestURL request;
  std::string body;
  request.setURL(server.url("/missing-empty")).setOutput(body);
  EXPECT_EQ(CURLE_OK, request.perform());
  const auto records = NetCapture::get().records("Request.InvalidStatusCode");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("404", ZibTest::payloadString(records[0], "result"));
  EXPECT_EQ(server.url("/missing-empty"), ZibTest::payloadString(records[0], "url"));
  EXPECT_EQ(404, ZibTest::payloadNumber(records[0], "statusCode"));
  EXPECT_GE(ZibTest::payloadNumber(records[0], "latency"), 0);
  EXPECT_TRUE(NetCapture::get().records("Request.Failed").empty());
}

// Neither a 304 nor a 200 counts as a failure.
TEST_F(RequestURLTest, NotModifiedAndSuccessWriteNoRecord) {
  for (const char* path : {"/not-modified", "/ok"}) {
    CRequestURL request;
    std::string body;
    request.setURL(server.url(path)).setOutput(body);
    EXPECT_EQ(CURLE_OK, request.perform());
  }
  EXPECT_TRUE(failures().empty());
}

// A body on an error status is refused: the write aborts with CURLE_WRITE_ERROR, the request is
// marked canceled, the 500 stays readable, and no failure record is written.
TEST_F(RequestURLTest, RefusedErrorBodyCancelsAndWritesNoRecord) {
  CRequestURL request;
  std::string body;
  request.setURL(server.url("/error-body")).setOutput(body);
  EXPECT_EQ(CURLE_WRITE_ERROR, request.perform());
  EXPECT_EQ(500, request.getHttpStatusCode());
  EXPECT_TRUE(request.isCanceled());
  EXPECT_TRUE(failures().empty());
}

TEST_F(RequestURLTest, ConnectionFailureIsRecordedWithTheCurlName) {
  CRequestURL request;
  std::string body;
  const std::string url = refusedURL();
  request.setURL(url).setOutput(body);
  EXPECT_EQ(CURLE_COULDNT_CONNECT, request.perform());
  const auto records = NetCapture::get().records("Request.Failed");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("CURLE_COULDNT_CONNECT", ZibTest::payloadString(records[0], "result"));
  // No response arrived, so the recorded status is 0.
  EXPECT_EQ(0, ZibTest::payloadNumber(records[0], "statusCode"));
  EXPECT_EQ(url, ZibTest::payloadString(records[0], "url"));
  EXPECT_TRUE(NetCapture::get().records("Request.InvalidStatusCode").empty());
}

// A body-start callback that returns false vetoes the body; it is called once, with the request
// itself, nothing reaches the output, and the request counts as canceled without a record.
TEST_F(RequestURLTest, VetoedBodyIsNeverDeliveredAndWritesNoRecord) {
  CRequestURL request;
  std::string body;
  int asked = 0;
  request.setOnBodyStart([&](CRequestURL& self) {
    ++asked;
    EXPECT_EQ(&request, &self);
    return false;
  });
  request.setURL(server.url("/ok")).setOutput(body);
  EXPECT_NE(CURLE_OK, request.perform());
  EXPECT_EQ(1, asked);
  EXPECT_EQ("", body);
  EXPECT_TRUE(request.isCanceled());
  EXPECT_TRUE(failures().empty());
}

TEST_F(RequestURLTest, LatencyCoversTheWholeTransfer) {
  CRequestURL request;
  std::string body;
  request.setURL(server.url("/slow")).setOutput(body);
  ASSERT_EQ(CURLE_OK, request.perform());
  EXPECT_GE(request.getLatencyMs(), 200);
}

// The format is "Mozilla/5.0 (<os>; <os version>; <arch>) <product>/<version>", with the parts
// inserted as given.
TEST_F(RequestURLTest, UserAgentDescribesTheSystemAndProduct) {
  EXPECT_EQ("Mozilla/5.0 (Debian GNU/Linux 12 (bookworm); 6.1.0; X86_64) ZIB.Launcher/1.2.3.4",
            CRequestURL::formatUserAgent("Debian GNU/Linux 12 (bookworm)", "6.1.0", "X86_64",
                                         "ZIB.Launcher", "1.2.3.4"));

  // The default is static, so it also applies to requests made afterwards, here and in later
  // tests; the request below sets no agent of its own and sends this default.
  CRequestURL::setDefaultUserAgent("ZIB.Launcher", "1.2.3.4");
  const std::string expected = "Mozilla/5.0 (" + _Util::getOSFullname() + "; " +
                               _Util::getOSVersion() + "; " + _Util::getArchitecture() +
                               ") ZIB.Launcher/1.2.3.4";
  EXPECT_EQ(expected, CRequestURL::getDefaultUserAgent());

  CRequestURL request;
  std::string body;
  request.setURL(server.url("/ok")).setOutput(body);
  ASSERT_EQ(CURLE_OK, request.perform());
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(expected, requests[0].header("User-Agent"));
}

// Each thread alternates between two codes, for example thread 1 between 101 and 111, and only
// code 100 (thread 0) maps to "CURL_LAST". A text that belongs to another thread's code counts as
// wrong.
TEST(CURLErrorsThreads, ConcurrentCallsEachGetTheirOwnText) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // Worked example: t = 2 and i = 3 give 100 + 2 + 10 = 112, expected as "[112]".
        const int code = 100 + t + (i % 2) * 10;
        const std::string text = Launcher::CURLErrors::toString(code);
        if (code == 100 ? text != "CURL_LAST" : text != "[" + std::to_string(code) + "]") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace

namespace {

// Requests come and go on one thread while another cancels the pool: no
// cancellation may reach a request that is being destroyed.
TEST(RequestURLPool, CancelAllWhileRequestsComeAndGo) {
  _Util::CCancelObj::Pool pool;
  std::atomic<bool> done{false};
  // Calls cancelAll without pause until the main loop ends, so every construction and destruction
  // overlaps a cancellation.
  std::thread canceller([&] {
    while (!done) pool.cancelAll();
  });
  for (int i = 0; i < 2000; ++i) {
    // The request lives for one iteration only, and a null cancel check is passed; the test
    // succeeds if 2000 rounds of creation and destruction finish without fault.
    CRequestURL request(Launcher::CUpdateEnvironment().withCancel(&pool, nullptr));
  }
  // Must be set before the join, or the cancelling loop never ends and the join blocks.
  done = true;
  canceller.join();
}

}  // namespace
