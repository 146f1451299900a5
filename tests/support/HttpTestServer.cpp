/*
 * Runs an httplib server on its own thread for tests. The constructor installs a hook that copies
 * every handled request, with its status, into _requests under _mutex. start() binds and waits for
 * the accept loop. The serve* methods register GET handlers that build wrong or stalled answers
 * through content providers. Handlers that wait poll _stopping through waitWhileRunning(), which
 * stop() sets before it joins the thread. RawRequestCapture is a separate plain-socket listener
 * that serves one connection at a time on its thread and keeps each raw header block.
 */
#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ZibTest {

std::string HttpTestServer::Request::header(const std::string& name) const {
  for (const auto& item : headers) {
    // A linear scan in the multimap's order; the first name equal to `name` ignoring case wins.
    if (strcasecmp(item.first.c_str(), name.c_str()) == 0) return item.second;
  }
  return std::string();
}

bool HttpTestServer::Request::hasHeader(const std::string& name) const {
  // Tells a header sent with an empty value apart from a missing one, which header() cannot.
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
        // -1 means the handler set no status; it is recorded as 200.
        recorded.status = response.status == -1 ? 200 : response.status;
        // The copy is made outside the lock; only the append is guarded.
        std::lock_guard<std::mutex> lock(_mutex);
        _requests.push_back(std::move(recorded));
      });
}

HttpTestServer::~HttpTestServer() { stop(); }

bool HttpTestServer::start() {
  // A second start() while the thread runs changes nothing and keeps the port.
  if (_thread.joinable()) return true;
  _port = _server.bind_to_any_port("127.0.0.1");
  // No port could be bound, so no thread is started.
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
  // Set before the join, so a handler sleeping in waitWhileRunning (serveHang waits up to an hour)
  // returns and the join does not hang. A second call finds the thread already joined.
  _stopping.store(true);
  if (_thread.joinable()) {
    _server.stop();
    _thread.join();
  }
}

// Before a successful start() the port is -1, and that appears in the URL.
std::string HttpTestServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(_port); }

bool HttpTestServer::waitWhileRunning(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!_stopping.load()) {
    // True only when the whole duration passed; the 10 ms steps let stop() end a wait within about
    // that long.
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Returns a copy, so a test can inspect it while the server keeps appending.
  return _requests;
}

size_t HttpTestServer::count(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  size_t n = 0;
  // Compared with the path without its query, so "/a?x=1" counts for "/a".
  for (const auto& request : _requests) n += request.path == path ? 1 : 0;
  return n;
}

void HttpTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(_mutex);
  _requests.clear();
}

namespace {

// These handlers answer ranges themselves (or ignore them on purpose): keep
// httplib from applying the request's range to their answer. The request
// object is the server's own, not a constant.
void _takeOverRanges(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
}

}  // namespace

void HttpTestServer::serveEndless(const std::string& path, char byte, size_t limit) {
  _server.Get(path, [this, byte, limit](const httplib::Request& req, httplib::Response& res) {
    _takeOverRanges(req);
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, byte, limit](size_t offset, httplib::DataSink& sink) {
                                       static constexpr size_t kPiece = 64 * 1024;
                                       const std::string piece(kPiece, byte);
                                       // The limit is checked before each piece, so the body can
                                       // pass it by up to one piece. With a limit of 100 KiB,
                                       // pieces go out at offsets 0 and 64 KiB, and the body ends
                                       // at 128 KiB.
                                       if (stopping() || offset >= limit) {
                                         sink.done();
                                         return true;
                                       }
                                       // A false result, as when the client has gone, ends the
                                       // answer.
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
}

void HttpTestServer::serveTrickle(const std::string& path, const std::string& body,
                                  size_t announced, size_t piece,
                                  std::chrono::milliseconds interval) {
  _server.Get(path, [this, body, announced, piece, interval](const httplib::Request&,
                                                             httplib::Response& res) {
    auto provider = [this, body, piece, interval](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // The first piece is sent at once and each later one after `interval`. When stop() begins,
      // the provider returns false and the connection drops mid-body.
      if (offset > 0 && !waitWhileRunning(interval)) return false;
      // A 10-byte body in pieces of 4 is sent as 4, 4 and 2 bytes.
      const size_t n = std::min(piece, body.size() - offset);
      return sink.write(body.data() + offset, n);
    };
    // `announced` does not depend on body.size(), so a test can announce more or fewer bytes than
    // are actually sent.
    if (announced > 0) {
      res.set_content_provider(announced, "application/octet-stream",
                               [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provider(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provider);
    }
  });
}

void HttpTestServer::serveHang(const std::string& path) {
  _server.Get(path, [this](const httplib::Request&, httplib::Response& res) {
    // The 503 is only set once the wait ends, at stop() or after an hour.
    waitWhileRunning(std::chrono::hours(1));
    res.status = 503;
  });
}

void HttpTestServer::serveRangeNotSatisfiable(const std::string& path) {
  // No body and no Content-Range are sent.
  _server.Get(path, [](const httplib::Request&, httplib::Response& res) { res.status = 416; });
}

void HttpTestServer::serveIgnoringRange(const std::string& path, const std::string& body) {
  _server.Get(path, [body](const httplib::Request& req, httplib::Response& res) {
    _takeOverRanges(req);
    res.set_chunked_content_provider(
        "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          // Each call offers everything left from `offset`. No status is set, and the range was
          // cleared, so the whole body goes out.
          return sink.write(body.data() + offset, body.size() - offset);
        });
  });
}

void HttpTestServer::serveUnannounced(const std::string& path, const std::string& body,
                                      size_t piece, size_t dropAfter) {
  _server.Get(path, [body, piece, dropAfter](const httplib::Request& req, httplib::Response& res) {
    _takeOverRanges(req);
    size_t from = 0;
    const std::string range = req.get_header_value("Range");
    // Only the first number is read, so "bytes=4-6" is answered from byte 4 to the end of the
    // body. A header that does not start with "bytes=" keeps `from` at 0 and still gets 206.
    if (range.rfind("bytes=", 0) == 0) from = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (from >= body.size() && !range.empty()) {
      res.status = 416;
      return;
    }
    // With a 10-byte body and "bytes=4-", the answer is 206 with "bytes 4-9/10" and 6 bytes.
    res.status = range.empty() ? 200 : 206;
    if (!range.empty()) {
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
    }
    const std::string rest = body.substr(from);
    res.set_chunked_content_provider(
        "application/octet-stream",
        [rest, piece, dropAfter](size_t offset, httplib::DataSink& sink) {
          // dropAfter counts bytes of this answer, not of the body, and is only checked between
          // pieces. With pieces of 3 and dropAfter 4, writes go at offsets 0 and 3, and the
          // connection drops at offset 6.
          if (dropAfter > 0 && offset >= dropAfter) return false;
          if (offset >= rest.size()) {
            sink.done();
            return true;
          }
          return sink.write(rest.data() + offset, std::min(piece, rest.size() - offset));
        });
  });
}

void HttpTestServer::serveRanges(const std::string& path, const std::string& body, RangeMode mode,
                                 size_t faults) {
  // One counter serves every path registered here, so a later serveRanges call resets the faults
  // for earlier paths too.
  _rangeFaults.store(faults);
  _server.Get(path, [this, body, mode](const httplib::Request& req, httplib::Response& res) {
    _takeOverRanges(req);
    const std::string range = req.get_header_value("Range");
    if (range.empty()) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    char* end = nullptr;
    const char* text = range.c_str();
    if (range.rfind("bytes=", 0) != 0) {
      res.status = 416;
      return;
    }
    const uint64_t first = std::strtoull(text + 6, &end, 10);
    // Only one "first-last" pair is accepted. A list such as "0-1,3-4" leaves `end` on the comma
    // and gets 416, as does a last byte past the body: for 10 bytes, "bytes=2-5" is served and
    // "bytes=2-10" is not.
    const uint64_t last = (*end == '-') ? std::strtoull(end + 1, &end, 10) : 0;
    if (*end != '\0' || last < first || last >= body.size()) {
      res.status = 416;
      return;
    }
    size_t left = _rangeFaults.load();
    bool fault = false;
    // Each range request takes at most one fault. A failed compare reloads `left` and retries, 0
    // means no faults remain, and SIZE_MAX is never decremented, so every request faults.
    while (left > 0 && !(fault = _rangeFaults.compare_exchange_weak(
                             left, left == SIZE_MAX ? left : left - 1))) {
    }
    const RangeMode answer = fault ? mode : RangeMode::Honest;
    std::string part = body.substr(first, last - first + 1);
    uint64_t named = first;
    // With "bytes=2-5" of 10 bytes, WrongLength sends 3 bytes under "bytes 2-5/10", while
    // WrongRange sends the right 4 bytes under "bytes 3-6/10".
    if (answer == RangeMode::WrongLength) part.pop_back();
    if (answer == RangeMode::WrongRange) named += 1;
    if (answer == RangeMode::WrongBytes) {
      for (auto& byte : part) byte = static_cast<char>(~byte);
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(named) + "-" +
                                        std::to_string(named + (last - first)) + "/" +
                                        std::to_string(body.size()));
    if (answer == RangeMode::Truncated) {
      const size_t announced = part.size();
      res.set_content_provider(announced, "application/octet-stream",
                               [part](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Half the announced bytes are written, then false drops the
                                 // connection. A 4-byte part sends 2 bytes, and a 1-byte part
                                 // sends none.
                                 if (offset >= part.size() / 2) return false;
                                 return sink.write(part.data() + offset, part.size() / 2 - offset);
                               });
      return;
    }
    // a body shorter than the range must reach the client as it is: sent
    // through a provider, so that httplib does not cut or extend it
    res.set_content_provider(part.size(), "application/octet-stream",
                             [part](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(part.data() + offset,
                                                 std::min(length, part.size() - offset));
                             });
  });
}

int HttpTestServer::unusedPort() {
  // Binds port 0 so that the kernel picks a free port, then closes it, so nothing listens there
  // afterwards and connecting should be refused.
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

RawRequestCapture::RawRequestCapture() {
  _listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // On any failure the constructor returns with _port at -1 and no thread. A listener that was
  // created is still closed by the destructor.
  if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(_listener, 8) != 0 ||
      getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { _serve(); });
}

RawRequestCapture::~RawRequestCapture() {
  _stopping.store(true);
  // The serving thread sees the flag within its 50 ms poll, so the join waits at most about that
  // long plus the connection it is handling.
  if (_thread.joinable()) _thread.join();
  if (_listener >= 0) close(_listener);
}

std::string RawRequestCapture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<std::string> RawRequestCapture::headerBlocks() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _blocks;
}

bool RawRequestCapture::waitFor(size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (headerBlocks().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked once more after the deadline, so a request that arrived during the last sleep still
  // counts.
  return headerBlocks().size() >= count;
}

// One request per connection: read the header block and the announced body,
// answer, close.
void RawRequestCapture::_serve() {
  while (!_stopping.load()) {
    pollfd waiting{_listener, POLLIN, 0};
    // Short poll timeouts let the loop notice _stopping without a connection arriving.
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int client = accept(_listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string received;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t wanted = std::string::npos;
    // Each connection gets at most 10 seconds to deliver its request.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_stopping.load() && std::chrono::steady_clock::now() < until) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      // The client closed or the read failed; whatever arrived so far is kept.
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = received.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        size_t length = 0;
        std::string lower = received.substr(0, headerEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The leading CRLF anchors the name at the start of a header line, so another header that
        // merely ends in "content-length:" does not match. The request line always comes first, so
        // every header follows a CRLF.
        const size_t at = lower.find("\r\ncontent-length:");
        // 17 skips "\r\ncontent-length:"; strtoull skips the spaces before the number, and a
        // missing header means no body.
        if (at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        wanted = headerEnd + 4 + length;
      }
      // For headers ending at byte 40 with a Content-Length of 2, reading stops once 46 bytes
      // arrived.
      if (received.size() >= wanted) break;
    }
    if (headerEnd != std::string::npos) {
      std::lock_guard<std::mutex> lock(_mutex);
      // Kept through the CRLF of the last header line, without the blank line. A request whose
      // header end never arrived is not recorded.
      _blocks.push_back(received.substr(0, headerEnd + 2));
    }
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)send(client, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
    // Answered even when the request arrived incomplete. MSG_NOSIGNAL keeps a client that already
    // left from raising SIGPIPE, and the connection is closed after this one answer.
    close(client);
  }
}

}  // namespace ZibTest
