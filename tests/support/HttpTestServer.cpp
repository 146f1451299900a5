#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZibTest {

std::string HttpTestServer::Request::header(const std::string& name) const {
  for (const auto& item : headers) {
    if (strcasecmp(item.first.c_str(), name.c_str()) == 0) return item.second;
  }
  return std::string();
}

bool HttpTestServer::Request::hasHeader(const std::string& name) const {
  for (const auto& item : headers) {
    if (strcasecmp(item.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpTestServer::HttpTestServer() {
  // Recorded after the handler and before the answer is written, so a client
  // that got its answer always finds its request recorded.
  _server.set_post_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        Request recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        recorded.target = request.target;
        for (const auto& item : request.headers) recorded.headers.emplace(item.first, item.second);
        recorded.body = request.body;
        recorded.status = response.status == -1 ? 200 : response.status;
        std::lock_guard<std::mutex> lock(_mutex);
        _requests.push_back(std::move(recorded));
      });
}

HttpTestServer::~HttpTestServer() { stop(); }

bool HttpTestServer::start() {
  if (_thread.joinable()) return true;
  _port = _server.bind_to_any_port("127.0.0.1");
  if (_port <= 0) return false;
  _thread = std::thread([this] { _server.listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!_server.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return _server.is_running();
}

void HttpTestServer::stop() {
  _stopping.store(true);
  if (_thread.joinable()) {
    _server.stop();
    _thread.join();
  }
}

std::string HttpTestServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(_port); }

bool HttpTestServer::waitWhileRunning(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!_stopping.load()) {
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t HttpTestServer::count(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  size_t n = 0;
  for (const auto& request : _requests) n += request.path == path ? 1 : 0;
  return n;
}

void HttpTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(_mutex);
  _requests.clear();
}

int HttpTestServer::unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace ZibTest
