/*
 * Tests the single-instance beacon: a Unix socket through which a new launcher knocks, raising the
 * running one and learning its pid, or 0 when none answers. socketPathsFor lists candidate paths
 * in order: the first place, the runtime folder, then a per-user private folder under the
 * temporary place. listen takes the first usable one, and knock asks them in turn within a time
 * bound. Helper peers that send one byte a second check that bound. Planted entries and bad folder
 * modes check that the beacon replaces only its own stale socket and uses only private folders of
 * this user.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "InstanceBeacon_linux.h"
#include "TestDirs.h"

namespace {

using Clock = std::chrono::steady_clock;
using LinuxHost::InstanceBeacon;

// generous: a knock is bounded to about 2 seconds in all
constexpr std::chrono::seconds kKnockBound(4);

sockaddr_un addressOf(const std::string& path) {
  // The address is zero-filled and strncpy copies at most one byte less than sun_path, so a long
  // path is cut short but still terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A listening socket of this process at `path`; -1 when it cannot be made.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    // On any failure the socket is closed and -1 returned, so callers only test for a negative
    // value.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that sends `text` one byte a second on the connected socket `fd`
// (which it owns) from its own thread, until the text ends or it is destroyed.
class Dribbler {
 public:
  Dribbler(int fd, std::string text) : _fd(fd), _text(std::move(text)) {
    // Without the stop pipe no thread starts; the destructor then only closes the descriptors.
    if (::pipe2(_stop, O_CLOEXEC) != 0) return;
    _thread = std::thread([this] {
      for (const char c : _text) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE, and the thread
        // stops.
        if (::send(_fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        pollfd stop{_stop[0], POLLIN, 0};
        // The poll doubles as the one-second pause; anything on the stop pipe, or an error, ends
        // the thread early.
        if (::poll(&stop, 1, 1000) != 0) return;
      }
    });
  }
  ~Dribbler() {
    if (_thread.joinable()) {
      (void)!::write(_stop[1], "x", 1);
      _thread.join();
    }
    for (int fd : {_stop[0], _stop[1], _fd})
      if (fd >= 0) ::close(fd);
  }
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;

 private:
  int _fd;
  std::string _text;
  int _stop[2] = {-1, -1};
  std::thread _thread;
};

// A listener of this user at `path` that accepts one asker and dribbles its
// answer to it.
class DribblingListener {
 public:
  // The thread waits for either one connection or the stop pipe. It accepts a single asker and
  // hands it to a Dribbler that owns it, which answers one byte a second.
  explicit DribblingListener(const std::string& path) : _listenFd(listenAt(path)) {
    if (_listenFd < 0 || ::pipe2(_stop, O_CLOEXEC) != 0) return;
    _thread = std::thread([this] {
      pollfd waits[2] = {{_listenFd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) <= 0 || waits[1].revents != 0) return;
      const int asker = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (asker >= 0) _answer = std::make_unique<Dribbler>(asker, "pid 4242\n");
    });
  }
  ~DribblingListener() {
    if (_thread.joinable()) {
      (void)!::write(_stop[1], "x", 1);
      _thread.join();
    }
    // The answering thread is stopped and joined here, before the listening socket and pipe are
    // closed.
    _answer.reset();
    for (int fd : {_stop[0], _stop[1], _listenFd})
      if (fd >= 0) ::close(fd);
  }
  bool listening() const { return _listenFd >= 0; }

 private:
  int _listenFd;
  int _stop[2] = {-1, -1};
  std::thread _thread;
  std::unique_ptr<Dribbler> _answer;
};

// A socket at `path` that this launcher may not replace. As root: a socket
// of another user (nobody), listening in a child process and answering every
// asker with a pid of its choosing; the folder of `path` must let nobody in.
// As any other user, who cannot make an entry of another user: a dead socket
// of this user in a folder made read-only (restored on destruction).
class PlantedSocket {
 public:
  // The folder is everything before the last slash of `path`. Without root, a socket is bound and
  // closed at once, leaving a file nobody listens on; the folder is then made 0555 so the beacon
  // cannot remove it.
  explicit PlantedSocket(const std::string& path) : _folder(path.substr(0, path.rfind('/'))) {
    if (::geteuid() != 0) {
      const int fd = listenAt(path);
      if (fd >= 0) ::close(fd);
      _planted = fd >= 0 && ::chmod(_folder.c_str(), 0555) == 0;
      _readOnly = _planted;
      return;
    }
    int ready[2];
    if (::pipe(ready) != 0) return;
    const sockaddr_un address = addressOf(path);
    _child = ::fork();
    if (_child == 0) {
      ::close(ready[0]);
      // The child drops to uid and gid 65534 before binding, so the socket belongs to that user;
      // any failure makes it exit without signalling ready.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(fd, 4) != 0)
        ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        const int asker = ::accept(fd, nullptr, nullptr);
        if (asker < 0) continue;
        (void)!::write(asker, "pid 1\n", 6);
        ::close(asker);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child exits first, the read returns 0 and planted() is false.
    _planted = _child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~PlantedSocket() {
    // The folder's mode is restored so the temporary folder can be removed, and the child is
    // killed and reaped.
    if (_readOnly) (void)::chmod(_folder.c_str(), 0755);
    if (_child > 0) {
      ::kill(_child, SIGKILL);
      (void)::waitpid(_child, nullptr, 0);
    }
  }
  PlantedSocket(const PlantedSocket&) = delete;
  PlantedSocket& operator=(const PlantedSocket&) = delete;
  bool planted() const { return _planted; }

 private:
  std::string _folder;
  pid_t _child = -1;
  bool _planted = false;
  bool _readOnly = false;
};

class InstanceBeaconTest : public ::testing::Test {
 protected:
  std::string socketPath() { return dir.sub("beacon.sock"); }
  // Places inside the test folder: first/, run/ (a private folder), tmp/.
  InstanceBeacon::Places places() {
    InstanceBeacon::Places p;
    p.first = dir.sub("first");
    p.runtime = dir.sub("run");
    p.temporary = dir.sub("tmp");
    return p;
  }
  void makePlaces() {
    ASSERT_EQ(0, ::mkdir(dir.sub("first").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(dir.sub("run").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(dir.sub("tmp").c_str(), 0755));
  }
  int pid() const { return static_cast<int>(::getpid()); }
  ZibTest::ScopedTempDir dir;
};

// An absent socket, an empty path and an empty list all give 0.
TEST_F(InstanceBeaconTest, NobodyListeningMeansNoPid) {
  EXPECT_EQ(0, InstanceBeacon::knock(socketPath()));
  EXPECT_EQ(0, InstanceBeacon::knock(""));
  EXPECT_EQ(0, InstanceBeacon::knock(std::vector<std::string>{}));
}

// Both paths lead to the same slow listener. The answer never arrives in time, so the result is 0,
// and the bound covers both attempts together, not each one.
TEST_F(InstanceBeaconTest, AListenerThatDribblesItsAnswerHoldsAKnockNoLongerThanItsBound) {
  DribblingListener listener(socketPath());
  ASSERT_TRUE(listener.listening());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(0, InstanceBeacon::knock(std::vector<std::string>{socketPath(), socketPath()}));
  EXPECT_LT(Clock::now() - start, kKnockBound) << "the bound covers the whole knock";
}

// The earlier client is queued ahead of the knock and never finishes its request, yet the beacon
// still answers the knock within the bound.
TEST_F(InstanceBeaconTest, AClientThatDribblesItsRequestDoesNotHoldUpAKnock) {
  std::atomic<int> raised{0};
  InstanceBeacon beacon;
  ASSERT_TRUE(beacon.listen(socketPath(), [&] { ++raised; }));
  // connected (and so queued) before the knock, its request never complete
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(socketPath());
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  Dribbler slow(client, "raise\n");

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(pid(), InstanceBeacon::knock(socketPath()));
  EXPECT_LT(Clock::now() - start, kKnockBound);
  EXPECT_EQ(1, raised.load()) << "only the whole request raises";
}

TEST_F(InstanceBeaconTest, AKnockRaisesTheRunningOneAndLearnsItsPid) {
  std::atomic<int> raised{0};
  InstanceBeacon beacon;
  ASSERT_TRUE(beacon.listen(socketPath(), [&] { ++raised; }));
  EXPECT_EQ(socketPath(), beacon.path());
  struct stat info;
  ASSERT_EQ(0, ::lstat(socketPath().c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // No group or other permission bits are set on the socket.
  EXPECT_EQ(0u, info.st_mode & 0077) << "only this user may connect";

  EXPECT_EQ(pid(), InstanceBeacon::knock(socketPath()));
  EXPECT_EQ(pid(), InstanceBeacon::knock(socketPath()));
  // Each knock raises the running one once.
  EXPECT_EQ(2, raised.load());

  beacon.stop();
  EXPECT_NE(0, ::access(socketPath().c_str(), F_OK)) << "the socket goes with the beacon";
  EXPECT_EQ(0, InstanceBeacon::knock(socketPath()));
}

TEST_F(InstanceBeaconTest, AStaleSocketIsReplacedAnythingElseIsLeftAlone) {
  {
    InstanceBeacon first;
    ASSERT_TRUE(first.listen(socketPath(), nullptr));
    // a launcher killed with -9 leaves its socket file behind; the next one,
    // holding the lock, takes the name over
    InstanceBeacon second;
    // Both beacons are in this process, so the knock returns this pid either way.
    EXPECT_TRUE(second.listen(socketPath(), nullptr));
    EXPECT_EQ(pid(), InstanceBeacon::knock(socketPath()));
  }
  const std::string plain = dir.sub("not-a-socket");
  std::ofstream(plain) << "keep me";
  InstanceBeacon beacon;
  // A regular file at the path makes listen fail, and its content is left untouched.
  EXPECT_FALSE(beacon.listen(plain, nullptr));
  EXPECT_EQ("keep me", ZibTest::readText(plain));
}

enum class Planted { FILE, LINK, FOLDER, SOCKET_NOT_OURS };

struct PlantedCase {
  const char* name;
  Planted what;
};

// The first place is made world-writable and sticky, as shared as /tmp, while the runtime folder
// is private. Whatever is planted at the first path, the listener moves to the runtime path and
// the knock finds it there.
TEST_F(InstanceBeaconTest, AnythingPlantedAtTheFirstPlaceSendsListenerAndKnockToTheNextOne) {
  const std::vector<PlantedCase> cases = {
      {"a file", Planted::FILE},
      {"a symbolic link", Planted::LINK},
      {"a folder", Planted::FOLDER},
      {"a socket this launcher may not replace", Planted::SOCKET_NOT_OURS},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZibTest::ScopedTempDir scratch;
    InstanceBeacon::Places p;
    p.first = scratch.sub("first");
    p.runtime = scratch.sub("run");
    p.temporary = scratch.sub("tmp");
    // as shared as /tmp, for the planting user
    ASSERT_EQ(0, ::chmod(scratch.path().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(p.first.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(p.first.c_str(), 01777));
    ASSERT_EQ(0, ::mkdir(p.runtime.c_str(), 0700));
    // Three paths, since the runtime folder is private to this user.
    const std::vector<std::string> paths = InstanceBeacon::socketPathsFor("/opt/A.app/", p);
    ASSERT_EQ(3u, paths.size());

    std::unique_ptr<PlantedSocket> socket;
    switch (c.what) {
      case Planted::FILE:
        ZibTest::writeText(paths[0], "keep me");
        break;
      case Planted::LINK:
        ASSERT_EQ(0, ::symlink(scratch.sub("elsewhere").c_str(), paths[0].c_str()));
        break;
      case Planted::FOLDER:
        ASSERT_EQ(0, ::mkdir(paths[0].c_str(), 0700));
        break;
      case Planted::SOCKET_NOT_OURS:
        socket = std::make_unique<PlantedSocket>(paths[0]);
        ASSERT_TRUE(socket->planted());
        break;
    }
    struct stat before;
    ASSERT_EQ(0, ::lstat(paths[0].c_str(), &before));

    InstanceBeacon beacon;
    ASSERT_TRUE(beacon.listen(paths, nullptr));
    EXPECT_EQ(paths[1], beacon.path());
    EXPECT_EQ(pid(), InstanceBeacon::knock(paths)) << "the knock asks only a launcher of ours";

    struct stat after;
    ASSERT_EQ(0, ::lstat(paths[0].c_str(), &after));
    // The same inode and mode prove the planted entry was neither removed nor replaced.
    EXPECT_EQ(before.st_ino, after.st_ino) << "what was planted stays";
    EXPECT_EQ(before.st_mode, after.st_mode);
    // The link points at a name that does not exist; if anything had followed it, that name would
    // now exist.
    EXPECT_FALSE(ZibTest::pathExists(scratch.sub("elsewhere"))) << "no link is followed";
    beacon.stop();
  }
}

// The runtime folder and the private folder are used only while they are real
// folders of this user that no one else may write; with neither, the launcher
// runs without the socket.
struct PrivatePlaceCase {
  const char* name;
  const char* runtime;    // "good", "missing", "group-writable", "link", "not ours"
  const char* temporary;  // what is at tmp/zib-launcher-<uid>: "missing", "good", "link",
                          // "others may write", "file", "not ours"
  int listensAt;          // index in the places tried (first, runtime, private); -1: none
};

TEST_F(InstanceBeaconTest, FallbackPlacesAreUsedOnlyWhenTheyArePrivateFoldersOfThisUser) {
  std::vector<PrivatePlaceCase> cases = {
      {"runtime folder", "good", "missing", 1},
      {"private folder made when missing", "missing", "missing", 1},
      {"runtime folder others may write", "group-writable", "good", 1},
      {"runtime folder as a link", "link", "good", 1},
      {"private folder as a link", "missing", "link", -1},
      {"private folder others may write", "missing", "others may write", -1},
      {"a file at the private folder", "missing", "file", -1},
  };
  // only root can make a folder of another user
  if (::geteuid() == 0) {
    cases.push_back({"runtime folder of another user", "not ours", "good", 1});
    cases.push_back({"private folder of another user", "missing", "not ours", -1});
  }
  for (const PrivatePlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZibTest::ScopedTempDir scratch;
    InstanceBeacon::Places p;
    p.first = scratch.sub("first");
    p.runtime = scratch.sub("run");
    p.temporary = scratch.sub("tmp");
    ASSERT_EQ(0, ::mkdir(p.first.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(p.temporary.c_str(), 0755));
    // The "good" folder is the target of the link cases and must stay empty.
    ASSERT_EQ(0, ::mkdir(scratch.sub("good").c_str(), 0700));
    const std::string runtime = c.runtime;
    if (runtime == "good" || runtime == "group-writable" || runtime == "not ours") {
      ASSERT_EQ(0, ::mkdir(p.runtime.c_str(), 0700));
      if (runtime == "group-writable") {
        ASSERT_EQ(0, ::chmod(p.runtime.c_str(), 0770));
      }
      if (runtime == "not ours") {
        ASSERT_EQ(0, ::chown(p.runtime.c_str(), 65534, 65534));
      }
    } else if (runtime == "link") {
      ASSERT_EQ(0, ::symlink(scratch.sub("good").c_str(), p.runtime.c_str()));
    }
    const std::string privateFolder = p.temporary + "/zib-launcher-" + std::to_string(::getuid());
    const std::string temporary = c.temporary;
    if (temporary == "good" || temporary == "others may write" || temporary == "not ours") {
      ASSERT_EQ(0, ::mkdir(privateFolder.c_str(), 0700));
      if (temporary == "others may write") {
        ASSERT_EQ(0, ::chmod(privateFolder.c_str(), 0703));
      }
      if (temporary == "not ours") {
        ASSERT_EQ(0, ::chown(privateFolder.c_str(), 65534, 65534));
      }
    } else if (temporary == "link") {
      ASSERT_EQ(0, ::symlink(scratch.sub("good").c_str(), privateFolder.c_str()));
    } else if (temporary == "file") {
      ZibTest::writeText(privateFolder, "keep me");
    }
    std::vector<std::string> paths = InstanceBeacon::socketPathsFor("/opt/A.app/", p);
    ASSERT_FALSE(paths.empty());
    // The first path always lies under the first place.
    EXPECT_EQ(p.first, paths[0].substr(0, p.first.size()));
    // the first place is unusable here: a file of ours in the socket's place
    ZibTest::writeText(paths[0], "keep me");
    // Only a runtime folder that is a real, private folder of this user adds a third path.
    const bool runtimeTried = paths.size() == 3;
    EXPECT_EQ(runtime == "good", runtimeTried) << "the runtime folder is tried only when private";

    InstanceBeacon beacon;
    const Clock::time_point start = Clock::now();
    // With no usable place, listen fails and a knock gives 0 within the bound, and nothing appears
    // in the link target.
    if (c.listensAt < 0) {
      EXPECT_FALSE(beacon.listen(paths, nullptr));
      EXPECT_EQ(0, InstanceBeacon::knock(paths));
      EXPECT_LT(Clock::now() - start, kKnockBound);
      EXPECT_EQ(0, ZibTest::runShell("test -z \"$(ls -A '" + scratch.sub("good") + "')\""))
          << "nothing is made through a link";
      continue;
    }
    ASSERT_TRUE(beacon.listen(paths, nullptr));
    // A listensAt of 1 means the second path. That is the runtime folder when it was tried,
    // otherwise the private folder.
    const std::string expectedFolder = c.listensAt == 1 && runtimeTried ? p.runtime : privateFolder;
    EXPECT_EQ(expectedFolder + "/", beacon.path().substr(0, expectedFolder.size() + 1));
    EXPECT_EQ(pid(), InstanceBeacon::knock(paths));
    // The private folder ends up with exactly mode 0700, also when listen had to make it.
    if (expectedFolder == privateFolder) {
      struct stat info;
      ASSERT_EQ(0, ::lstat(privateFolder.c_str(), &info));
      EXPECT_EQ(0700u, info.st_mode & 07777);
    }
  }
}

TEST_F(InstanceBeaconTest, SocketPathsArePerBundleAndFitAnAddress) {
  makePlaces();
  const std::vector<std::string> a = InstanceBeacon::socketPathsFor("/opt/A.app/", places());
  const std::vector<std::string> b = InstanceBeacon::socketPathsFor("/opt/B.app/", places());
  ASSERT_EQ(3u, a.size());
  EXPECT_NE(a, b);
  // Each path starts with its own place, in the order first, runtime, private.
  EXPECT_EQ(0u, a[0].rfind(dir.sub("first/"), 0));
  EXPECT_EQ(0u, a[1].rfind(dir.sub("run/"), 0));
  EXPECT_EQ(0u, a[2].rfind(dir.sub("tmp/zib-launcher-" + std::to_string(::getuid()) + "/"), 0));

  InstanceBeacon::Places tooLong = places();
  // A first place over 200 characters long cannot fit in a Unix socket address, so it is dropped
  // and the other two paths stay the same.
  tooLong.first = "/" + std::string(200, 'x');
  const std::vector<std::string> fitting = InstanceBeacon::socketPathsFor("/opt/A.app/", tooLong);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), fitting)
      << "a place too long for an address is left out";
}

TEST_F(InstanceBeaconTest, ThisProcessesPlacesStartWithTheSessionsRuntimeFolderElseTmp) {
  {
    ZibTest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    // When XDG_RUNTIME_DIR is set, it becomes the first place.
    EXPECT_EQ(dir.path(), InstanceBeacon::Places::ofThisProcess().first);
  }
  ZibTest::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  const InstanceBeacon::Places p = InstanceBeacon::Places::ofThisProcess();
  // Without it, the first place is /tmp, the runtime folder is /run/user/<uid>, and the temporary
  // place is /tmp.
  EXPECT_EQ("/tmp", p.first);
  EXPECT_EQ("/run/user/" + std::to_string(::getuid()), p.runtime);
  EXPECT_EQ("/tmp", p.temporary);
}

}  // namespace
