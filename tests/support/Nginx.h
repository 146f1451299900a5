#pragma once
// A real nginx for tests: a minimal nginx.conf in a temporary directory, one
// server on 127.0.0.1 and a free port, started in the foreground as a single
// process (no privilege change, works as any user) and stopped in the
// destructor. Serves static files from a document root; extra location blocks
// and server directives can be added for redirects, fixed statuses or proxies.
//
//   ZibTest::Nginx nginx;                       // root: nginx.dir() + "www/"
//   ZibTest::writeText(nginx.root() + "a.bin", "...");
//   ASSERT_TRUE(nginx.start());
//   fetch(nginx.url("/a.bin"));
//   nginx.accessLog();                          // one line per request

#include <sys/types.h>

#include <string>
#include <vector>

#include "TestDirs.h"

namespace ZibTest {

class Nginx {
 public:
  struct Options {
    // Document root (ending with a slash); empty: dir() + "www/", created.
    std::string root;
    // Raw text placed inside the server block, e.g.
    // "location /old { return 301 /new; }".
    std::string serverBlock;
    // Raw text placed inside the http block, outside the server.
    std::string httpBlock;
    // Access log file; empty: dir() + "access.log".
    std::string accessLogPath;
    // log_format of the access log. The default writes, space separated:
    // method, request URI, status, bytes sent, then the Range and
    // If-Modified-Since request headers in double quotes ("-" when absent).
    std::string logFormat;
  };

  Nginx();
  explicit Nginx(const Options& options);
  // Stops nginx and removes the directory.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Whether the nginx binary is there.
  static bool available();
  static const char* binary() { return "/usr/sbin/nginx"; }

  // Writes the configuration and starts nginx on a free loopback port; waits
  // until it accepts connections (up to 10 s). False when it did not come up
  // (see errorLog()).
  bool start();
  // Stops nginx (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void stop();
  bool running() const { return _pid > 0; }

  const std::string& dir() const { return _dir.path(); }
  const std::string& root() const { return _root; }
  int port() const { return _port; }
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string baseURL() const;
  std::string url(const std::string& path) const { return baseURL() + path; }

  std::string configPath() const { return dir() + "nginx.conf"; }
  const std::string& accessLogPath() const { return _accessLog; }
  std::string errorLogPath() const { return dir() + "error.log"; }
  // The access log's lines, in order (nginx writes each line when the request
  // ends).
  std::vector<std::string> accessLog() const;
  // The access log once it holds at least `lines` lines (nginx writes a line
  // just after the answer, so a client may be faster); what it holds after
  // `limitMs` otherwise.
  std::vector<std::string> waitForAccessLog(size_t lines, int limitMs = 5000) const;
  std::string errorLog() const;

 private:
  std::string _config(int port) const;
  bool _launch(int port);

  ScopedTempDir _dir;
  Options _options;
  std::string _root;
  std::string _accessLog;
  int _port = -1;
  pid_t _pid = -1;
};

}  // namespace ZibTest
