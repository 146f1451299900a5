#pragma once
// A thread that turns the process's close signals into calls of a handler,
// owned by the object that needs them: the thread ends (and is joined) when
// the watcher is stopped or destroyed, so the handler never runs after its
// owner is gone.
//
// The signals must be blocked in every thread of the process (block them in
// the main thread before any other thread is made); the watcher reads them
// through a signalfd and never changes the signal mask of others.

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace LinuxHost {

class SignalWatcher {
 public:
  // Runs on the watcher's thread, once per signal received; must not block.
  using Handler = std::function<void(int signal)>;

  SignalWatcher() = default;
  // Stops the thread (see stop()).
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Starts watching `signals` (blocked by the caller, see above) on a thread
  // of its own. False, with no thread, when already started or when the
  // signalfd, the stop pipe or the thread cannot be made.
  bool start(const std::vector<int>& signals, Handler handler);
  // Ends and joins the thread; a handler call in progress finishes first.
  // Signals that arrive afterwards stay pending (blocked). Safe to call more
  // than once and without start().
  void stop();
  bool running() const { return _thread.joinable(); }

 private:
  void _watch();
  void _closeFds();

  Handler _handler;
  int _signalFd = -1;
  // written to end the thread
  int _stopFds[2] = {-1, -1};
  std::thread _thread;
};

}  // namespace LinuxHost
