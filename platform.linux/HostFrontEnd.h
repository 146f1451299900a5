#pragma once
// What the launcher's main process needs from a user interface: a UI thread
// that runs posted work, a progress display, the splash background, a modal
// message and closing. The GTK window and the headless terminal front end
// implement it. Everything but post() runs on the UI thread.

#include <functional>
#include <string>

#include "ErrorText.h"
#include "OfflineStart.h"
#include "UpdateStatus.h"
#include "_base.h"

namespace LinuxHost {

class HostFrontEnd {
 public:
  using Task = std::function<void()>;
  // Called once when the window (or its stand-in) has appeared.
  using AppearedHandler = std::function<void()>;
  // Called once when the window closes, by any means.
  using ClosedHandler = std::function<void()>;

  virtual ~HostFrontEnd() = default;

  // Any thread: runs `task` later on the UI thread; never waits.
  virtual void post(Task task) = 0;
  // UI thread: shows progress 0..100.
  virtual void setProgress(double percent) = 0;
  // UI thread: the pass entered a new stage; progress that follows belongs to
  // it. Shown as the status line (window) or status lines (terminal).
  virtual void setStage(const Launcher::StageReport& report) = 0;
  // UI thread: a second launcher of this bundle asked for this one.
  virtual void raiseWindow() = 0;
  // UI thread: this launcher must end because launcher `pid` (0 when unknown)
  // already runs for the bundle. Returns the process's exit status.
  virtual int alreadyRunning(int pid) = 0;
  // The exit status once the window closed: `hasResult` tells whether the
  // pass reached its final result `final`.
  virtual int exitStatus(bool hasResult, Launcher::RESULT_CODE final) const = 0;
  // UI thread, before run(): the title of the window and of its messages.
  virtual void setTitle(const std::string& title) { (void)title; }
  // UI thread: looks for the splash background again and re-lays out.
  virtual void refreshBackground() = 0;
  // UI thread: closes the window; the closed handler runs.
  virtual void closeWindow() = 0;
  // UI thread: returns once the user has dismissed the message.
  virtual void showMessageBox(const std::string& title, const std::string& text) = 0;
  // UI thread: an error message in its parts; returns once dismissed. Shows
  // messageText(message) through showMessageBox unless overridden.
  virtual void showErrorMessage(const Launcher::SErrorMessage& message) {
    showMessageBox(message.title, Launcher::messageText(message));
  }
  // UI thread: shows a failure like showErrorMessage and returns the player's
  // choice: Close, and Retry / Play offline / Repair where offered. A front
  // end that asks nothing (here): Play offline when offered, without the
  // message; else the message and Close.
  virtual Launcher::FailureChoice askAfterFailure(const Launcher::SErrorMessage& message,
                                                  bool offerRetry, bool offerPlayOffline,
                                                  bool offerRepair) {
    (void)offerRetry;
    (void)offerRepair;
    if (offerPlayOffline) return Launcher::FailureChoice::PLAY_OFFLINE;
    showErrorMessage(message);
    return Launcher::FailureChoice::CLOSE;
  }
  // UI thread: the game was started offline; `text` says why. Returns once
  // the player has seen it (a window) or at once (a terminal). Here a
  // message titled "Playing offline".
  virtual void showNotice(const std::string& text) { showMessageBox("Playing offline", text); }
  // Shows the window and runs the UI loop until quit(); returns the status
  // given to quit().
  virtual int run(AppearedHandler appeared, ClosedHandler closed) = 0;
  // UI thread: ends run() with `status`.
  virtual void quit(int status) = 0;
};

}  // namespace LinuxHost
