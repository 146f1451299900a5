#pragma once
// The terminal stand-in for the window: progress drawn on standard error,
// messages printed as "<title>: <text>", SIGINT and SIGTERM act as the close
// button. The UI thread is the thread that calls run().

#include <condition_variable>
#include <deque>
#include <mutex>

#include "HostFrontEnd.h"

namespace LinuxHost {

class HeadlessFrontEnd : public HostFrontEnd {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so every thread created
  // afterwards leaves them to this front end. Call before any other thread.
  HeadlessFrontEnd();
  ~HeadlessFrontEnd() override;

  void post(Task task) override;
  void setProgress(double percent) override;
  void refreshBackground() override;
  void closeWindow() override;
  void showMessageBox(const std::string& title, const std::string& text) override;
  int run(AppearedHandler appeared, ClosedHandler closed) override;
  void quit(int status) override;

 private:
  void _watchSignals();
  void _endProgressLine();

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Task> _tasks;
  ClosedHandler _closed;
  bool _windowOpen = false;
  bool _quit = false;
  int _status = 0;
  int _shownPercent = -1;
};

}  // namespace LinuxHost
