/*
 * Runs a real nginx for tests. The constructor settles the document root and the access log path
 * and creates the folders. start() picks a loopback port and has _launch write a configuration for
 * it, spawn nginx in the foreground with stdout and stderr appended to nginx.out, and poll until
 * the port accepts connections. stop() sends SIGTERM, then SIGKILL, and reaps the child. The log
 * readers only read the files nginx writes, so they work whether or not it is running.
 */
#include "Nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "HttpTestServer.h"

// posix_spawn is handed this process's environment for nginx.
extern char** environ;

namespace ZibTest {

namespace {

// Single-quoted so the whole format, with its spaces and double quotes, is one argument of the
// log_format directive.
const char* const kDefaultLogFormat =
    "'$request_method $request_uri $status $body_bytes_sent "
    "\"$http_range\" \"$http_if_modified_since\"'";

bool _accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// True when the child ended (and was reaped).
bool _waitExit(pid_t pid, std::chrono::milliseconds limit) {
  // Polls waitpid with WNOHANG every 10 ms. A negative result, such as a pid that is no longer a
  // child, counts as ended. A limit of 0 makes exactly one check, because the deadline has already
  // passed after the first waitpid.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Delegates with default options: root and access log under dir(), default log format, no extra
// blocks.
Nginx::Nginx() : Nginx(Options()) {}

Nginx::Nginx(const Options& options) : _options(options) {
  _root = _options.root.empty() ? dir() + "www/" : _options.root;
  // dir() already ends with a slash, so only a caller-given root can lack one; the slash is added
  // so that root() + "a.bin" names a file inside it.
  if (_root.back() != '/') _root += '/';
  _accessLog = _options.accessLogPath.empty() ? dir() + "access.log" : _options.accessLogPath;
  std::filesystem::create_directories(_root);
  // The config's temp paths all lie under dir() + "temp/", so that folder exists before nginx
  // starts.
  std::filesystem::create_directories(dir() + "temp");
}

Nginx::~Nginx() { stop(); }

// Only checks that the fixed binary path is executable by this user; it does not run it.
bool Nginx::available() { return access(binary(), X_OK) == 0; }

std::string Nginx::baseURL() const { return "http://127.0.0.1:" + std::to_string(_port); }

std::string Nginx::_config(int port) const {
  const std::string temp = dir() + "temp/";
  std::ostringstream conf;
  // master_process off keeps nginx a single process. The pid file, error log and temp paths all
  // point into dir(). Options.httpBlock and Options.serverBlock are pasted raw, so any syntax
  // error in them makes nginx exit and start() fail.
  conf << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << dir() << "nginx.pid;\n"
       << "error_log " << errorLogPath() << " info;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format zibtest "
       << (_options.logFormat.empty() ? kDefaultLogFormat : _options.logFormat) << ";\n"
       << "  access_log " << _accessLog << " zibtest;\n"
       << "  client_body_temp_path " << temp << "body;\n"
       << "  proxy_temp_path " << temp << "proxy;\n"
       << "  fastcgi_temp_path " << temp << "fastcgi;\n"
       << "  uwsgi_temp_path " << temp << "uwsgi;\n"
       << "  scgi_temp_path " << temp << "scgi;\n"
       << "  sendfile off;\n"
       << "  keepalive_timeout 5;\n"
       << _options.httpBlock << "\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    server_name localhost;\n"
       << "    root " << _root << ";\n"
       << _options.serverBlock << "\n"
       << "  }\n"
       << "}\n";
  return conf.str();
}

bool Nginx::_launch(int port) {
  // Rewritten on each attempt because the listen port changes.
  writeText(configPath(), _config(port));
  const std::string prefix = dir();
  const std::string conf = configPath();
  // -p sets the prefix to dir(), and -g "daemon off;" keeps nginx in the foreground, so pid is
  // nginx itself and can be signalled and reaped.
  const char* argv[] = {binary(),     "-p", prefix.c_str(), "-c",
                        conf.c_str(), "-g", "daemon off;",  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = dir() + "nginx.out";
  // Appended rather than truncated, so the output of every attempt stays readable through
  // errorLog().
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Stderr is duplicated from the new stdout, so both streams land in nginx.out.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, binary(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number, not -1; any nonzero value means no child exists.
  if (spawned != 0) return false;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // A zero limit checks once. If nginx has already exited, it is reaped here and the attempt
    // fails, typically because another process took the port first.
    if (_waitExit(pid, std::chrono::milliseconds(0))) return false;  // ended: port taken?
    if (_accepts(port)) {
      _pid = pid;
      _port = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 10 s without a connection, the child is killed and reaped so that no zombie or stray
  // server outlives the attempt.
  kill(pid, SIGKILL);
  _waitExit(pid, std::chrono::seconds(5));
  return false;
}

bool Nginx::start() {
  // Already running: the existing server and port are kept and no new configuration is written.
  if (_pid > 0) return true;
  if (!available()) return false;
  // The port is free when chosen but may be taken before nginx binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port <= 0 counts as a failed attempt, like a launch that did not come up; after five
    // failures start() gives up.
    const int port = HttpTestServer::unusedPort();
    if (port > 0 && _launch(port)) return true;
  }
  return false;
}

void Nginx::stop() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  // SIGTERM gets 5 s, then SIGKILL gets another 5 s. _pid is cleared either way, so running()
  // turns false even if the child was never reaped. _port keeps its last value.
  if (!_waitExit(_pid, std::chrono::seconds(5))) {
    kill(_pid, SIGKILL);
    _waitExit(_pid, std::chrono::seconds(5));
  }
  _pid = -1;
}

// Blank lines, including the one after the final newline, are dropped, so the count equals the
// number of logged requests.
std::vector<std::string> Nginx::accessLog() const {
  std::vector<std::string> lines;
  std::istringstream text(readText(_accessLog));
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Nginx::waitForAccessLog(size_t lines, int limitMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  std::vector<std::string> log = accessLog();
  // Re-reads the whole file every 5 ms. It returns as soon as at least `lines` lines are there (at
  // once when `lines` is 0), otherwise whatever is there at the deadline.
  while (log.size() < lines && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = accessLog();
  }
  return log;
}

std::string Nginx::errorLog() const {
  // The error log first, then the captured stdout and stderr of every launch attempt.
  return readText(errorLogPath()) + readText(dir() + "nginx.out");
}

}  // namespace ZibTest
