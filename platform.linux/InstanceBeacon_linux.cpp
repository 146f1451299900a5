#include "InstanceBeacon_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LinuxHost {

namespace {

constexpr char kRequest[] = "raise\n";
constexpr int kAnswerTimeoutMs = 2000;

bool _fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Whether the process at the other end of `fd` runs as this user.
bool _peerIsUs(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == getuid();
}

// Reads into `buffer` until a line end, the buffer is full, or `timeoutMs`.
size_t _readLine(int fd, char* buffer, size_t size, int timeoutMs) {
  size_t used = 0;
  while (used + 1 < size) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) break;
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (std::memchr(buffer, '\n', used) != nullptr) break;
  }
  buffer[used] = '\0';
  return used;
}

}  // namespace

InstanceBeacon::~InstanceBeacon() { stop(); }

std::string InstanceBeacon::socketPathFor(const std::string& launcherPath) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
  char name[96];
  std::snprintf(name, sizeof(name), "/zib-launcher-%u-%zx.sock", static_cast<unsigned>(getuid()),
                std::hash<std::string>()(launcherPath));
  const std::string path = folder + name;
  sockaddr_un address;
  return _fillAddress(path, &address) ? path : "";
}

bool InstanceBeacon::listen(const std::string& socketPath, RaiseHandler onRaise) {
  stop();
  sockaddr_un address;
  if (!_fillAddress(socketPath, &address)) return false;
  // a socket of ours left by a launcher that died; anything else stays
  struct stat existing;
  if (lstat(socketPath.c_str(), &existing) == 0) {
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
  _thread = std::thread([this] { _serve(); });
  return true;
}

void InstanceBeacon::_serve() {
  for (;;) {
    pollfd waits[2] = {{_listenFd, POLLIN, 0}, {_stopFds[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    const int client = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char request[16];
    if (_peerIsUs(client) && _readLine(client, request, sizeof(request), 1000) > 0 &&
        std::strcmp(request, kRequest) == 0) {
      if (_onRaise) _onRaise();
      char answer[32];
      const int length =
          std::snprintf(answer, sizeof(answer), "pid %d\n", static_cast<int>(getpid()));
      // the asker may be gone
      (void)send(client, answer, static_cast<size_t>(length), MSG_NOSIGNAL);
    }
    close(client);
  }
}

void InstanceBeacon::stop() {
  if (_thread.joinable()) {
    (void)!write(_stopFds[1], "x", 1);  // a full pipe already wakes the listener
    _thread.join();
  }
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
  sockaddr_un address;
  if (!_fillAddress(socketPath, &address)) return 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int pid = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && _peerIsUs(fd) &&
      send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) ==
          static_cast<ssize_t>(sizeof(kRequest) - 1)) {
    char answer[32];
    if (_readLine(fd, answer, sizeof(answer), kAnswerTimeoutMs) > 0 &&
        std::sscanf(answer, "pid %d", &pid) != 1)
      pid = 0;
  }
  close(fd);
  return pid > 0 ? pid : 0;
}

}  // namespace LinuxHost
