/*
 * Lets a running launcher answer over a per-user Unix stream socket and lets a second launcher ask
 * it to come forward. listen() binds the socket with an owner-only umask and starts a serving
 * thread, which polls the socket and a stop pipe. For each client of the same uid, that thread
 * reads one request line, calls the raise handler and answers "pid N". knock() connects, checks
 * the peer, sends the request and parses the answer, with one deadline shared by all tries. stop()
 * wakes and joins the thread before closing descriptors and removing the socket; listen() calls it
 * first.
 */
#include "InstanceBeacon_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LinuxHost {

namespace {

using Clock = std::chrono::steady_clock;

// Sent without its terminator; the server compares the whole line read against this exact text.
constexpr char kRequest[] = "raise\n";
// a whole knock: connecting, asking and reading the answer
constexpr std::chrono::milliseconds kKnockTimeout(2000);
// a whole request as the serving thread reads it; a knock sends it at once
constexpr std::chrono::milliseconds kRequestTimeout(500);

bool _fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminator in sun_path; the zeroed struct supplies it.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Whether the process at the other end of `fd` runs as this user.
bool _peerIsUs(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  // A failed credential query counts as not us.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == getuid();
}

int _millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll would take a negative timeout as waiting forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads into `buffer` until a line end, the buffer is full, or `deadline`.
size_t _readLine(int fd, char* buffer, size_t size, Clock::time_point deadline) {
  size_t used = 0;
  // One byte is kept for the terminator; EINTR retries with the time left recomputed.
  while (used + 1 < size) {
    const int left = _millisecondsLeft(deadline);
    if (left == 0) break;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    // The whole buffer is searched, so bytes after the line end stay in it.
    if (std::memchr(buffer, '\n', used) != nullptr) break;
  }
  buffer[used] = '\0';
  return used;
}

// Connects `fd` to `address`, waiting for room in a full backlog until
// `deadline` at most.
bool _connect(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  const int left = _millisecondsLeft(deadline);
  if (left == 0) return false;
  // E.g. 1500 ms gives 1 s and 500000 µs; the send timeout also bounds a blocking Unix connect.
  timeval wait{left / 1000, (left % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) != 0) return false;
  return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// One knock on `socketPath`, over by `deadline`.
int _knock(const std::string& socketPath, Clock::time_point deadline) {
  sockaddr_un address;
  if (!_fillAddress(socketPath, &address)) return 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int pid = 0;
  // The peer is checked before anything is sent. MSG_NOSIGNAL avoids SIGPIPE from a closed peer,
  // and the short request fits an empty socket buffer.
  if (_connect(fd, address, deadline) && _peerIsUs(fd) &&
      send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) ==
          static_cast<ssize_t>(sizeof(kRequest) - 1)) {
    char answer[32];
    // An answer that does not start with "pid " leaves 0, and a negative pid also becomes 0 below.
    if (_readLine(fd, answer, sizeof(answer), deadline) > 0 &&
        std::sscanf(answer, "pid %d", &pid) != 1)
      pid = 0;
  }
  close(fd);
  return pid > 0 ? pid : 0;
}

std::string _folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without a slash the result is empty, which both folder checks reject.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether `folder` is a real folder (not a link) of this user that no one
// else may write.
bool _isPrivateFolder(const std::string& folder) {
  struct stat info;
  // lstat, so a link to a folder fails S_ISDIR.
  return !folder.empty() && lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// _isPrivateFolder, after making `folder` (0700) when nothing is there.
bool _makePrivateFolder(const std::string& folder) {
  // An existing folder (EEXIST) is accepted only if it passes the private check.
  if (folder.empty() || (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) return false;
  return _isPrivateFolder(folder);
}

}  // namespace

InstanceBeacon::~InstanceBeacon() { stop(); }

InstanceBeacon::Places InstanceBeacon::Places::ofThisProcess() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  Places places;
  // A relative XDG_RUNTIME_DIR is ignored in favour of /tmp.
  places.first = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
  places.runtime = "/run/user/" + std::to_string(getuid());
  places.temporary = "/tmp";
  return places;
}

std::vector<std::string> InstanceBeacon::socketPathsFor(const std::string& launcherPath,
                                                        const Places& places) {
  char name[96];
  // E.g. uid 1000 gives "/zib-launcher-1000-<hex hash>.sock"; the leading slash joins it to a
  // folder.
  std::snprintf(name, sizeof(name), "/zib-launcher-%u-%zx.sock", static_cast<unsigned>(getuid()),
                std::hash<std::string>()(launcherPath));
  std::vector<std::string> folders = {places.first};
  // Skipped when equal to first, so the same path is not tried twice.
  if (places.runtime != places.first && _isPrivateFolder(places.runtime))
    folders.push_back(places.runtime);
  if (!places.temporary.empty())
    folders.push_back(places.temporary + "/zib-launcher-" + std::to_string(getuid()));
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    const std::string path = folder + name;
    sockaddr_un address;
    // Paths too long for a socket address are dropped, so the list may be shorter or empty.
    if (!folder.empty() && _fillAddress(path, &address)) paths.push_back(path);
  }
  return paths;
}

bool InstanceBeacon::listen(const std::string& socketPath, RaiseHandler onRaise) {
  // Stopping first ends any earlier serving thread and removes its socket before relisting.
  stop();
  sockaddr_un address;
  if (!_fillAddress(socketPath, &address)) return false;
  // a socket of ours left by a launcher that died; anything else stays
  struct stat existing;
  if (lstat(socketPath.c_str(), &existing) == 0) {
    // Something that is not a socket, or belongs to another user, makes this fail without being
    // touched.
    if (!S_ISSOCK(existing.st_mode) || existing.st_uid != getuid()) return false;
    (void)unlink(socketPath.c_str());  // a leftover is harmless
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const mode_t previous = umask(0077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  umask(previous);
  if (!bound || ::listen(fd, 4) != 0 || pipe2(_stopFds, O_CLOEXEC) != 0) {
    if (bound) (void)unlink(socketPath.c_str());  // a leftover is harmless
    close(fd);
    return false;
  }
  _listenFd = fd;
  _path = socketPath;
  _onRaise = std::move(onRaise);
  // Started last, after every member _serve reads has been set.
  _thread = std::thread([this] { _serve(); });
  return true;
}

bool InstanceBeacon::listen(const std::vector<std::string>& socketPaths, RaiseHandler onRaise) {
  for (size_t i = 0; i < socketPaths.size(); ++i) {
    // The first path is used as it is; later ones need a private folder, made when missing.
    if (i > 0 && !_makePrivateFolder(_folderOf(socketPaths[i]))) continue;
    if (listen(socketPaths[i], onRaise)) return true;
  }
  return false;
}

void InstanceBeacon::_serve() {
  for (;;) {
    pollfd waits[2] = {{_listenFd, POLLIN, 0}, {_stopFds[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    // The stop pipe wins even when a client is pending.
    if (waits[1].revents != 0) return;
    const int client = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char request[16];
    // The 16-byte buffer holds "raise\n"; any other request, or another user's, is closed without
    // an answer.
    if (_peerIsUs(client) &&
        _readLine(client, request, sizeof(request), Clock::now() + kRequestTimeout) > 0 &&
        std::strcmp(request, kRequest) == 0) {
      if (_onRaise) _onRaise();
      char answer[32];
      const int length =
          std::snprintf(answer, sizeof(answer), "pid %d\n", static_cast<int>(getpid()));
      // the asker may be gone, or not reading: the answer fits an empty socket buffer
      (void)send(client, answer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(client);
  }
}

void InstanceBeacon::stop() {
  if (_thread.joinable()) {
    (void)!write(_stopFds[1], "x", 1);  // a full pipe already wakes the listener
    _thread.join();
  }
  // Closed only after the join, so the thread never polls a closed descriptor.
  for (int& fd : _stopFds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (_listenFd >= 0) {
    close(_listenFd);
    _listenFd = -1;
    (void)unlink(_path.c_str());  // a leftover is harmless
  }
  _path.clear();
}

int InstanceBeacon::knock(const std::string& socketPath) {
  return _knock(socketPath, Clock::now() + kKnockTimeout);
}

int InstanceBeacon::knock(const std::vector<std::string>& socketPaths) {
  const Clock::time_point deadline = Clock::now() + kKnockTimeout;
  // One deadline for all tries; the loop ends once it passes.
  for (size_t i = 0; i < socketPaths.size() && Clock::now() < deadline; ++i) {
    // Same folder rule as listen(), but no folder is made.
    if (i > 0 && !_isPrivateFolder(_folderOf(socketPaths[i]))) continue;
    const int pid = _knock(socketPaths[i], deadline);
    if (pid > 0) return pid;
  }
  return 0;
}

}  // namespace LinuxHost
