// Progress on standard error. On a terminal a bar (or, for work of unknown
// length, a ticking line) is redrawn in place a few times a second; elsewhere
// (logs, CI) a line is written when a step starts and ends, at every tenth of
// the work, and at least every progressInterval() during a long step, with
// the bytes done and the time elapsed, so a log shows the tool is alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ZibRelease {

// Whether standard error is a terminal (bars redraw in place there).
bool stderrIsTerminal();

// A bar over a known number of bytes. Used from one thread.
class CProgressBar {
 public:
  CProgressBar(const std::string& label, uint64_t total);
  ~CProgressBar();
  CProgressBar(const CProgressBar&) = delete;
  CProgressBar& operator=(const CProgressBar&) = delete;

  void advance(uint64_t bytes);
  // Draws the final state and ends the line; called by the destructor too.
  void finish();

 private:
  void _draw(bool force);

  std::string _label;
  uint64_t _total;
  uint64_t _done = 0;
  bool _tty;
  bool _finished = false;
  int _lastTenth = -1;
  std::chrono::steady_clock::time_point _start;
  std::chrono::steady_clock::time_point _lastDraw;
};

// What a long step has done so far: bytes read of the bytes it will read (0
// when not known) and bytes written.
struct SActivityState {
  uint64_t readDone = 0;
  uint64_t readTotal = 0;
  uint64_t written = 0;
};

// A long step: a line with the elapsed seconds, ticking on its own thread
// until finish(); with `state`, also the bytes read (and their share of the
// total when known) and written. finish() is called by the destructor too.
// `state` is called on the ticking thread and must be safe to call from there
// until finish() returns.
class CActivity {
 public:
  explicit CActivity(const std::string& label, std::function<SActivityState()> state = nullptr);
  ~CActivity();
  CActivity(const CActivity&) = delete;
  CActivity& operator=(const CActivity&) = delete;

  void finish(const std::string& outcome);

 private:
  void _tick();
  // "42% (1.2 MiB of 2.9 MiB read), 311.0 KiB written, " or "" without a state.
  std::string _stateText() const;

  std::string _label;
  std::function<SActivityState()> _state;
  bool _tty;
  std::chrono::steady_clock::time_point _start;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stop = false;
  bool _finished = false;
  std::thread _thread;
};

// The longest time between two progress lines when not on a terminal: 10 s,
// or the seconds in ZIB_RELEASE_PROGRESS_INTERVAL (0.05 to 3600, fractions
// allowed; tests use a short one).
std::chrono::milliseconds progressInterval();

// "12.3 MiB" style sizes for messages.
std::string formatBytes(uint64_t bytes);

}  // namespace ZibRelease
