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

 private:
  httplib::Server _server;
  std::thread _thread;
  std::atomic<bool> _stopping{false};
  int _port = -1;
  std::mutex _mutex;
  std::vector<Request> _requests;
};

}  // namespace ZibTest
