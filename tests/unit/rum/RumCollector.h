#pragma once
// An in-process telemetry collector on 127.0.0.1 that records every POST.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RumTest {

struct Post {
  std::string path;
  std::string contentType;
  std::string apiKey;
  // Kept apart from apiKey because get_header_value gives an empty string both for a missing
  // header and for an empty one.
  bool hasApiKey = false;
  std::string body;
};

// A telemetry collector on a free port of 127.0.0.1. Answers every POST with
// status(), 200 unless changed. Stopped on destruction.
class Collector {
 public:
  Collector() {
    _server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Post post;
      post.path = request.path;
      post.contentType = request.get_header_value("Content-Type");
      post.hasApiKey = request.has_header("x-api-key");
      post.apiKey = request.get_header_value("x-api-key");
      post.body = request.body;
      // Read once, so the stored status and the response body agree even if setStatus runs during
      // the request.
      const int status = _status.load();
      {
        std::lock_guard<std::mutex> guard(_mutex);
        _posts.push_back(std::move(post));
      }
      // Notified after the guard is released, so a woken waitForPosts can take the mutex at once.
      _changed.notify_all();
      response.status = status;
      response.set_content(status == 200 ? "{}" : "{\"error\":1}", "application/json");
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Collector() {
    _server.stop();
    if (_thread.joinable()) _thread.join();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return _port; }
  std::string url(const char* scheme = "http://") const {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(_port) + "/rum";
  }
  void setStatus(int status) { _status = status; }

  std::vector<Post> posts() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _posts;
  }
  // Waits until at least `count` posts arrived; false after `timeout`.
  bool waitForPosts(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is checked again on every wakeup, so a false result means the timeout ran out
    // with fewer than `count` posts.
    return _changed.wait_for(lock, timeout, [&] { return _posts.size() >= count; });
  }

 private:
  httplib::Server _server;
  int _port = -1;
  std::thread _thread;
  // Atomic because the server thread reads it while the test thread writes it through setStatus.
  std::atomic<int> _status{200};
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Post> _posts;
};

}  // namespace RumTest
