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

// Work whose length is not known: a line with the elapsed seconds, ticking
// on its own thread until finish(). finish() is called by the destructor too.
// `bytesDone`, when given, tells (from the ticking thread) how many bytes the
// work has written so far.
class CActivity {
 public:
  explicit CActivity(const std::string& label, std::function<uint64_t()> bytesDone = nullptr);
  ~CActivity();
  CActivity(const CActivity&) = delete;
  CActivity& operator=(const CActivity&) = delete;

  void finish(const std::string& outcome);

 private:
  void _tick();

  std::string _label;
  std::function<uint64_t()> _bytesDone;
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
