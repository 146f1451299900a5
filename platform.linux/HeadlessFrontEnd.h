#pragma once
// The terminal stand-in for the window: status on standard error, messages
// printed as "<title>: <text>", SIGINT and SIGTERM act as the close button.
// On a terminal the status is one line redrawn in place (stage, bar, bytes,
// speed, time left); into a file or a pipe it is plain lines only, one per
// stage and one about every 10%, without carriage returns or escape codes.
// A version's release notes are printed once, before the status of its first
// stage: "What's new in game 1.2:" and the notes, each line indented.
// The UI thread is the thread that calls run(). A watcher thread, owned by the
// front end and joined when run() returns (or at the latest when the front end
// dies), turns SIGINT and SIGTERM into a close on the UI thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "HostFrontEnd.h"
#include "SignalWatcher_linux.h"
#include "UpdateStatus.h"

namespace LinuxHost {

class HeadlessFrontEnd : public HostFrontEnd {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so every thread created
  // afterwards leaves them to this front end. Call before any other thread.
  // `terminal` says whether standard error is a terminal (redrawn line).
  explicit HeadlessFrontEnd(bool terminal);
  HeadlessFrontEnd();
  ~HeadlessFrontEnd() override;

  void post(Task task) override;
  void setProgress(double percent) override;
  void setStage(const Launcher::StageReport& report) override;
  void raiseWindow() override;
  int alreadyRunning(int pid) override;
  int exitStatus(bool hasResult, Launcher::RESULT_CODE final) const override;
  void refreshBackground() override;
  void closeWindow() override;
  void showMessageBox(const std::string& title, const std::string& text) override;
  // The notice on its own line of standard error.
  void showNotice(const std::string& text) override;
  int run(AppearedHandler appeared, ClosedHandler closed) override;
  void quit(int status) override;

 private:
  // Starts the watcher; a watcher that cannot start leaves the signals
  // blocked, so the process can then be ended by SIGKILL only.
  void _watchSignals();
  void _onCloseSignal(int signal);
  // Draws the status: the redrawn line, or a plain line when due.
  void _showStatus(bool stageChanged);
  void _endStatusLine();
  // Prints the notes a stage report carries, once per component and version.
  void _showNotes(const Launcher::StageReport& report);

  const bool _terminal;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Task> _tasks;
  ClosedHandler _closed;
  bool _windowOpen = false;
  bool _quit = false;
  int _status = 0;
  // the signal that closed the launcher, 0 while none did
  int _closingSignal = 0;

  Launcher::UpdateStatus _updateStatus;
  // a redrawn line is on screen and needs a line end before other output
  bool _lineOpen = false;
  std::string _shownLine;
  double _lastDraw = -1.0;
  // the last tenth of progress printed as a plain line, -1 for none
  int _shownTenth = -1;
  bool _stageSeen = false;
  // the component and version whose notes were printed last
  std::string _notesShownFor;

  // Last member: destroyed (stopped and joined) before anything it posts to.
  SignalWatcher _signalWatcher;
};

}  // namespace LinuxHost
