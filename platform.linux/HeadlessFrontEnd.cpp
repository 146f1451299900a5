#include "HeadlessFrontEnd.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "HostExitStatus.h"

namespace LinuxHost {

namespace {

sigset_t _closeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

constexpr int kBarWidth = 20;
// a redrawn line changes at most this often, but for a new stage or the end
constexpr double kRedrawSeconds = 0.1;

// Steady clock, so changes to the wall clock cannot stall or rush the redraw throttle.
double _nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Width of standard error's terminal; 80 when the ioctl fails or reports 0 columns.
int _terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

HeadlessFrontEnd::HeadlessFrontEnd(bool terminal) : _terminal(terminal) {
  const sigset_t set = _closeSignals();
  // The mask holds for the calling thread, and threads created later inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HeadlessFrontEnd::HeadlessFrontEnd() : HeadlessFrontEnd(isatty(STDERR_FILENO) != 0) {}

HeadlessFrontEnd::~HeadlessFrontEnd() { _signalWatcher.stop(); }

void HeadlessFrontEnd::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(task));
  }
  _wake.notify_one();
}

void HeadlessFrontEnd::setProgress(double percent) {
  // Clamped to 0..100 and passed on as a fraction, e.g. 150 becomes 1.0 and -5 becomes 0.0.
  const double clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  _updateStatus.setProgress(clamped / 100.0, _nowSeconds());
  _showStatus(false);
}

void HeadlessFrontEnd::setStage(const Launcher::StageReport& report) {
  _updateStatus.setStage(report, _nowSeconds());
  // A new stage prints its first plain line again, and from now on the stage text replaces the
  // bare percent.
  _shownTenth = -1;
  _stageSeen = true;
  _showNotes(report);
  _showStatus(true);
}

void HeadlessFrontEnd::_showNotes(const Launcher::StageReport& report) {
  if (report.notes.empty()) return;
  const std::string key =
      std::string(Launcher::componentLabel(report.component)) + " " + report.version;
  // Only the last key is remembered, so notes repeat only when another component or version came
  // in between.
  if (key == _notesShownFor) return;
  _notesShownFor = key;
  _endStatusLine();
  // the notes are displayable text (no control character but tab and line
  // feed), so nothing of them can steer the terminal
  std::string text = "What's new in " + key + ":\n  ";
  // Every line feed is followed by two spaces, e.g. "a\nb" prints as "  a\n  b".
  for (char c : report.notes) text += c == '\n' ? std::string("\n  ") : std::string(1, c);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void HeadlessFrontEnd::_showStatus(bool stageChanged) {
  const double fraction = _updateStatus.fraction();
  // Truncated, e.g. 0.999 gives 99, so 100 shows only once the fraction reaches 1.0.
  const int whole = static_cast<int>(fraction * 100.0);
  std::string text = _updateStatus.text();
  if (!_stageSeen) text = std::to_string(whole) + "%";
  if (text.empty()) return;

  if (!_terminal) {
    // plain lines: the stage once, then each new tenth of its progress
    const int tenth = whole / 10;
    // Example: at 37% tenth is 3, so 38% and 39% print nothing and 40% prints. A stage change
    // always passes.
    if (!stageChanged && tenth <= _shownTenth) return;
    _shownTenth = tenth;
    if (text == _shownLine) return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    _shownLine = text;
    return;
  }

  const double now = _nowSeconds();
  // Redraws come at most every 0.1 s, except for a new stage or at 100%.
  if (!stageChanged && whole < 100 && now - _lastDraw < kRedrawSeconds) return;
  // E.g. 45% gives 45 * 20 / 100 = 9 '#' and 11 spaces.
  const int filled = whole * kBarWidth / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] ";
  char percent[8];
  // "100% " is the widest, at 5 characters plus the terminator in 8 bytes.
  std::snprintf(percent, sizeof(percent), "%3d%% ", whole);
  line += percent + text;
  const size_t columns = static_cast<size_t>(_terminalColumns());
  // Kept one column short of the width so the cursor never wraps; at 80 columns the line is 79
  // characters.
  if (line.size() >= columns) line.resize(columns > 1 ? columns - 1 : 0);
  if (line == _shownLine) return;
  // carriage return, the line, then clear what a longer earlier line left
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  _shownLine = line;
  _lastDraw = now;
  _lineOpen = true;
}

void HeadlessFrontEnd::_endStatusLine() {
  // Plain mode never sets _lineOpen, so it gets no extra line ends. Clearing _shownLine makes the
  // next redraw print even an identical line.
  if (!_lineOpen) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  _lineOpen = false;
  _shownLine.clear();
}

void HeadlessFrontEnd::raiseWindow() {}

int HeadlessFrontEnd::alreadyRunning(int pid) {
  _endStatusLine();
  if (pid > 0)
    std::fprintf(stderr, "ZIB.launcher: already running (pid %d)\n", pid);
  else
    std::fprintf(stderr, "ZIB.launcher: already running\n");
  std::fflush(stderr);
  return kExitAlreadyRunning;
}

int HeadlessFrontEnd::exitStatus(bool hasResult, Launcher::RESULT_CODE final) const {
  return terminalExitStatus(hasResult, final, _closingSignal);
}

void HeadlessFrontEnd::refreshBackground() {}

void HeadlessFrontEnd::closeWindow() {
  // Guards against a second close, so the closed handler runs at most once.
  if (!_windowOpen) return;
  _windowOpen = false;
  _endStatusLine();
  if (_closed) _closed();
}

void HeadlessFrontEnd::showMessageBox(const std::string& title, const std::string& text) {
  _endStatusLine();
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void HeadlessFrontEnd::showNotice(const std::string& text) {
  _endStatusLine();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void HeadlessFrontEnd::_onCloseSignal(int signal) {
  // Signals arriving after the window closed are ignored, so only the first one is recorded.
  if (!_windowOpen) return;
  _closingSignal = signal;
  _endStatusLine();
  std::fprintf(stderr, "cancelled\n");
  std::fflush(stderr);
  closeWindow();
}

void HeadlessFrontEnd::_watchSignals() {
  // each close signal becomes a close of the stand-in window on the UI thread
  const bool started = _signalWatcher.start(
      {SIGINT, SIGTERM}, [this](int signal) { post([this, signal] { _onCloseSignal(signal); }); });
  if (!started) std::fprintf(stderr, "ZIB.launcher: SIGINT and SIGTERM cannot be watched\n");
}

int HeadlessFrontEnd::run(AppearedHandler appeared, ClosedHandler closed) {
  _closed = std::move(closed);
  // Set before the watcher starts, so a signal arriving at once still closes the window.
  _windowOpen = true;
  _watchSignals();
  if (appeared) appeared();
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      // The predicate covers spurious wakeups. quit() runs on the UI thread without notifying, so
      // the next check sees _quit and skips the wait.
      _wake.wait(lock, [this] { return _quit || !_tasks.empty(); });
      // _quit is checked first, so tasks still queued after quit() are never run.
      if (_quit) break;
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    // Runs outside the lock, so a task can post or call quit() without deadlocking.
    task();
  }
  // nothing runs posted work any more
  _signalWatcher.stop();
  _endStatusLine();
  return _status;
}

void HeadlessFrontEnd::quit(int status) {
  std::lock_guard<std::mutex> lock(_mutex);
  // The first quit's status wins.
  if (_quit) return;
  _quit = true;
  _status = status;
}

}  // namespace LinuxHost
