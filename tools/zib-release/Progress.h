// Progress on standard error. On a terminal a bar (or, for work of unknown
// length, a ticking line) is redrawn in place a few times a second; elsewhere
// (logs, CI) a line is written at every tenth of the work, so output stays short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ZibRelease {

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
  std::chrono::steady_clock::time_point _lastDraw;
};

// Work whose length is not known: a line with the elapsed seconds, ticking
// on its own thread until finish(). finish() is called by the destructor too.
class CActivity {
 public:
  explicit CActivity(const std::string& label);
  ~CActivity();
  CActivity(const CActivity&) = delete;
  CActivity& operator=(const CActivity&) = delete;

  void finish(const std::string& outcome);

 private:
  void _tick();

  std::string _label;
  bool _tty;
  std::chrono::steady_clock::time_point _start;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stop = false;
  bool _finished = false;
  std::thread _thread;
};

// "12.3 MiB" style sizes for messages.
std::string formatBytes(uint64_t bytes);

}  // namespace ZibRelease
