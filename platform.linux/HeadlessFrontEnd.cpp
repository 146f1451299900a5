#include "HeadlessFrontEnd.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

namespace LinuxHost {

namespace {

sigset_t _closeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

constexpr int kBarWidth = 40;

}  // namespace

HeadlessFrontEnd::HeadlessFrontEnd() {
  const sigset_t set = _closeSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HeadlessFrontEnd::~HeadlessFrontEnd() = default;

void HeadlessFrontEnd::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(task));
  }
  _wake.notify_one();
}

void HeadlessFrontEnd::setProgress(double percent) {
  const int whole = percent < 0 ? 0 : percent > 100 ? 100 : static_cast<int>(percent);
  if (whole == _shownPercent) return;
  _shownPercent = whole;
  const int filled = whole * kBarWidth / 100;
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
               kBarWidth - filled, "", whole);
  std::fflush(stderr);
}

void HeadlessFrontEnd::_endProgressLine() {
  if (_shownPercent < 0) return;
  std::fputc('\n', stderr);
  _shownPercent = -1;
}

void HeadlessFrontEnd::refreshBackground() {}

void HeadlessFrontEnd::closeWindow() {
  if (!_windowOpen) return;
  _windowOpen = false;
  _endProgressLine();
  if (_closed) _closed();
}

void HeadlessFrontEnd::showMessageBox(const std::string& title, const std::string& text) {
  _endProgressLine();
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void HeadlessFrontEnd::_watchSignals() {
  // A detached thread waits for the close signals and turns each into a close
  // of the stand-in window on the UI thread; it dies with the process.
  std::thread([this] {
    const sigset_t set = _closeSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      post([this] { closeWindow(); });
    }
  }).detach();
}

int HeadlessFrontEnd::run(AppearedHandler appeared, ClosedHandler closed) {
  _closed = std::move(closed);
  _windowOpen = true;
  _watchSignals();
  if (appeared) appeared();
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _wake.wait(lock, [this] { return _quit || !_tasks.empty(); });
      if (_quit) break;
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    task();
  }
  _endProgressLine();
  return _status;
}

void HeadlessFrontEnd::quit(int status) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_quit) return;
  _quit = true;
  _status = status;
}

}  // namespace LinuxHost
