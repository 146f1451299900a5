#pragma once
// How a second launcher of a bundle reaches the one already running: the
// running launcher listens on a per-user Unix socket; a second one connects,
// asks it to come to the front and learns its process id. Only processes of
// the same user are answered. The instance lock stays the single-instance
// rule; this only carries the request.

#include <functional>
#include <string>
#include <thread>

namespace LinuxHost {

class InstanceBeacon {
 public:
  // Runs on the beacon's own thread for each request; must not block.
  using RaiseHandler = std::function<void()>;

  InstanceBeacon() = default;
  // Stops listening and removes the socket.
  ~InstanceBeacon();
  InstanceBeacon(const InstanceBeacon&) = delete;
  InstanceBeacon& operator=(const InstanceBeacon&) = delete;

  // The socket of the bundle at `launcherPath`: in $XDG_RUNTIME_DIR (else
  // /tmp), named by the user id and a hash of the path. Empty when the path
  // does not fit a socket address.
  static std::string socketPathFor(const std::string& launcherPath);

  // Listens on `socketPath`; call only while holding the instance lock, as a
  // socket file left there is taken for a stale one and replaced. False when
  // the socket cannot be made (the launcher then runs without it).
  bool listen(const std::string& socketPath, RaiseHandler onRaise);
  void stop();

  // Asks the launcher listening on `socketPath` to come to the front. Its
  // process id, or 0 when none of this user answered within about 2 seconds.
  static int knock(const std::string& socketPath);

 private:
  void _serve();

  std::string _path;
  RaiseHandler _onRaise;
  int _listenFd = -1;
  // written to end the serving thread
  int _stopFds[2] = {-1, -1};
  std::thread _thread;
};

}  // namespace LinuxHost
