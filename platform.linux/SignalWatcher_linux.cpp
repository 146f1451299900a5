/*
 * Turns blocked signals into handler calls on a thread of its own. The thread polls a signalfd
 * together with a self-pipe. stop writes one byte into the pipe to wake the poll, joins the
 * thread, and only then closes the descriptors the thread was reading.
 */
#include "SignalWatcher_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace LinuxHost {

SignalWatcher::~SignalWatcher() { stop(); }

bool SignalWatcher::start(const std::vector<int>& signals, Handler handler) {
  if (_thread.joinable() || !handler) return false;
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  _signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (_signalFd < 0 || pipe2(_stopFds, O_CLOEXEC) != 0) {
    _closeFds();
    return false;
  }
  _handler = std::move(handler);
  try {
    _thread = std::thread([this] { _watch(); });
  } catch (const std::system_error&) {
    _closeFds();
    return false;
  }
  return true;
}

void SignalWatcher::stop() {
  if (_thread.joinable()) {
    const char stop = 's';
    // the pipe is empty and its own: a one-byte write cannot fail but for EINTR
    while (write(_stopFds[1], &stop, 1) < 0 && errno == EINTR) {
    }
    _thread.join();
  }
  _closeFds();
}

void SignalWatcher::_watch() {
  for (;;) {
    pollfd waits[2] = {{_signalFd, POLLIN, 0}, {_stopFds[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is checked first, so a stop wins even while signals are pending; those stay queued.
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    const ssize_t got = read(_signalFd, &info, sizeof(info));
    // A short or failed read calls no handler and the loop polls again.
    if (got == static_cast<ssize_t>(sizeof(info))) _handler(static_cast<int>(info.ssi_signo));
  }
}

void SignalWatcher::_closeFds() {
  for (int* fd : {&_signalFd, &_stopFds[0], &_stopFds[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace LinuxHost
