#pragma once
// How a second launcher of a bundle reaches the one already running: the
// running launcher listens on a per-user Unix socket; a second one connects,
// asks it to come to the front and learns its process id. Only processes of
// the same user are answered. The instance lock stays the single-instance
// rule; this only carries the request, and a launcher that finds no usable
// socket place runs without it.

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace LinuxHost {

class InstanceBeacon {
 public:
  // Runs on the beacon's own thread for each request; must not block.
  using RaiseHandler = std::function<void()>;

  // The folders the socket of a bundle may lie in.
  struct Places {
    // taken as it is: $XDG_RUNTIME_DIR, else /tmp
    std::string first;
    // this user's runtime folder (/run/user/<uid>), used only when it is a
    // real folder of this user that no one else may write
    std::string runtime;
    // holds this user's private folder zib-launcher-<uid>/ (made 0700,
    // used only while it is a real folder of this user that no one else may
    // write): /tmp
    std::string temporary;

    // The places of this process: its environment and user id.
    static Places ofThisProcess();
  };

  InstanceBeacon() = default;
  // Stops listening and removes the socket.
  ~InstanceBeacon();
  InstanceBeacon(const InstanceBeacon&) = delete;
  InstanceBeacon& operator=(const InstanceBeacon&) = delete;

  // The sockets of the bundle at `launcherPath`, in the order listen() and
  // knock() try them: in places.first, in places.runtime (when it is this
  // user's private folder and not places.first), in
  // places.temporary/zib-launcher-<uid>/. Each is named by the user id and a
  // hash of the path; one that does not fit a socket address is left out.
  static std::vector<std::string> socketPathsFor(const std::string& launcherPath,
                                                 const Places& places = Places::ofThisProcess());

  // Listens on `socketPath`; call only while holding the instance lock, as a
  // socket file of this user left there is taken for a stale one and replaced.
  // Anything else at the path (a file, a link, a socket of another user) is
  // left alone and makes this false (the launcher then runs without it).
  bool listen(const std::string& socketPath, RaiseHandler onRaise);
  // Listens on the first of `socketPaths` (from socketPathsFor) that can be
  // made; every path after the first must lie in a private folder of this user
  // (made 0700 when missing; a link, another user's folder or one others may
  // write is passed over). False when none can be made.
  bool listen(const std::vector<std::string>& socketPaths, RaiseHandler onRaise);
  void stop();
  // The socket listened on; empty when not listening.
  const std::string& path() const { return _path; }

  // Asks the launcher listening on `socketPath` to come to the front. Its
  // process id, or 0 when none of this user answered within about 2 seconds
  // (connecting, asking and the answer together).
  static int knock(const std::string& socketPath);
  // knock() on each of `socketPaths` in order, as listen() picks them (a path
  // after the first only inside a private folder of this user), until a
  // launcher of this user answers; 0 when none did. About 2 seconds in all.
  static int knock(const std::vector<std::string>& socketPaths);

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
