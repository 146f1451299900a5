#pragma once
// An in-process HTTP server on 127.0.0.1 and a free port, for tests that need
// a server to misbehave on purpose (statuses, stalls, wrong lengths, ...).
//
// Register handlers on server() before start(); the server records every
// request that reached a handler (before the answer is sent). Handlers that wait (to simulate a
// stalled transfer) must use waitWhileRunning() so that stop() and the destructor never hang.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZibTest {

class HttpTestServer {
 public:
  struct Request {
    std::string method;
    std::string path;                                 // without the query
    std::string target;                               // path and query as sent
    std::multimap<std::string, std::string> headers;  // names as the client sent them
    std::string body;
    int status = 0;  // the status answered

    // The first value of a header, matched ignoring case; "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
  };

  HttpTestServer();
  // Stops the server.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return _server; }

  // Binds to 127.0.0.1 on a free port and serves on a thread of its own.
  // False when no port could be bound. Connections are accepted from the
  // moment this returns.
  bool start();
  // Ends every waiting handler, stops serving and joins the thread. Idempotent.
  void stop();

  int port() const { return _port; }
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string baseURL() const;
  std::string url(const std::string& path) const { return baseURL() + path; }

  // Sleeps up to `duration` in small steps; false as soon as stop() began.
  bool waitWhileRunning(std::chrono::milliseconds duration);
  bool stopping() const { return _stopping.load(); }

  std::vector<Request> requests();
  // Number of recorded requests whose path equals `path`.
  size_t count(const std::string& path);
  void clearRequests();

  // A port on 127.0.0.1 that nothing listens on at the moment of the call.
  static int unusedPort();

  // Misbehaving answers on GET `path`, for tests of what a hostile or broken
  // server can do. Each ends when the client goes away or stop() begins.
  //
  // A 200 body of `byte` that never ends (chunked, no length), sent in pieces
  // of 64 KiB; it gives up after `limit` bytes so that a failing test ends.
  void serveEndless(const std::string& path, char byte = 'e', size_t limit = size_t(1) << 32);
  // A 200 body that announces `announced` bytes (0: no length, chunked) and
  // sends `body`, `piece` bytes every `interval`.
  void serveTrickle(const std::string& path, const std::string& body, size_t announced,
                    size_t piece, std::chrono::milliseconds interval);
  // Accepts the request and never answers.
  void serveHang(const std::string& path);
  // 416 to every request, with or without a range.
  void serveRangeNotSatisfiable(const std::string& path);
  // 200 with the whole `body` to every request: a range is ignored.
  void serveIgnoringRange(const std::string& path, const std::string& body);
  // `body`, ranges honoured, in pieces of `piece` bytes, without announcing a
  // length (so that a client cannot refuse it before the body starts); with
  // `dropAfter` > 0 the connection is dropped once that many bytes were sent.
  void serveUnannounced(const std::string& path, const std::string& body, size_t piece,
                        size_t dropAfter = 0);

  // How serveRanges answers a request for one range "bytes=first-last".
  enum class RangeMode {
    Honest,       // 206, the range's bytes, its Content-Range
    WrongLength,  // 206 naming the asked range, one byte short of it
    WrongRange,   // 206 with the range one byte later than asked
    Truncated,    // 206 announcing the range, the connection dropped halfway
    WrongBytes,   // 206 as Honest, every byte of the body inverted
  };
  // `body` with ranges answered in `mode` for the first `faults` range
  // requests (every one: SIZE_MAX), honestly afterwards. A request without a
  // range gets the whole body (200); a range that is not satisfiable 416.
  void serveRanges(const std::string& path, const std::string& body,
                   RangeMode mode = RangeMode::Honest, size_t faults = SIZE_MAX);

 private:
  httplib::Server _server;
  std::thread _thread;
  std::atomic<bool> _stopping{false};
  int _port = -1;
  std::mutex _mutex;
  std::vector<Request> _requests;
  std::atomic<size_t> _rangeFaults{0};
};

// A bare HTTP/1.1 listener on 127.0.0.1 that keeps each request's header
// block exactly as it arrived (httplib drops headers without a value) and
// answers 200 with "{}". Stops on destruction.
class RawRequestCapture {
 public:
  RawRequestCapture();
  ~RawRequestCapture();
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  int port() const { return _port; }
  std::string url(const std::string& path) const;
  // The header blocks received so far (request line included).
  std::vector<std::string> headerBlocks();
  // Waits up to `timeout` for `count` requests.
  bool waitFor(size_t count, std::chrono::milliseconds timeout);

 private:
  void _serve();

  int _listener = -1;
  int _port = -1;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
  std::mutex _mutex;
  std::vector<std::string> _blocks;
};

}  // namespace ZibTest
