#include "Progress.h"

#include <stdio.h>

#include "SysOps.h"

namespace ZibRelease {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::milliseconds(250);

}  // namespace

std::string formatBytes(uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else if (bytes < 1024ull * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024));
  } else {
    snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// --- CProgressBar --------------------------------------------------------------

CProgressBar::CProgressBar(const std::string& label, uint64_t total)
    : _label(label), _total(total), _tty(SysOps::stderrIsTerminal()) {
  _draw(true);
}

CProgressBar::~CProgressBar() { finish(); }

void CProgressBar::advance(uint64_t bytes) {
  _done += bytes;
  if (_done > _total) _done = _total;
  _draw(false);
}

void CProgressBar::finish() {
  if (_finished) return;
  _done = _total;
  _draw(true);
  if (_tty) fputc('\n', stderr);
  _finished = true;
}

void CProgressBar::_draw(bool force) {
  const int percent = _total == 0 ? 100 : static_cast<int>(_done * 100 / _total);
  if (_tty) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - _lastDraw < kRedraw) return;
    _lastDraw = now;
    const int filled = percent * kBarWidth / 100;
    fprintf(stderr, "\r%-28s [%s%s] %3d%% %s / %s\x1b[K", _label.c_str(),
            std::string(static_cast<size_t>(filled), '#').c_str(),
            std::string(static_cast<size_t>(kBarWidth - filled), ' ').c_str(), percent,
            formatBytes(_done).c_str(), formatBytes(_total).c_str());
  } else {
    const int tenth = percent / 10;
    if (tenth == _lastTenth) return;
    _lastTenth = tenth;
    fprintf(stderr, "%s: %d%% (%s of %s)\n", _label.c_str(), percent, formatBytes(_done).c_str(),
            formatBytes(_total).c_str());
  }
  fflush(stderr);
}

// --- CActivity -------------------------------------------------------------------

CActivity::CActivity(const std::string& label)
    : _label(label), _tty(SysOps::stderrIsTerminal()), _start(std::chrono::steady_clock::now()) {
  if (_tty) {
    _thread = std::thread([this]() { _tick(); });
  } else {
    fprintf(stderr, "%s ...\n", _label.c_str());
    fflush(stderr);
  }
}

CActivity::~CActivity() { finish("stopped"); }

void CActivity::finish(const std::string& outcome) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_finished) return;
    _finished = true;
    _stop = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
  if (_tty)
    fprintf(stderr, "\r%-28s %s (%.1f s)\x1b[K\n", _label.c_str(), outcome.c_str(), seconds);
  else
    fprintf(stderr, "%s: %s (%.1f s)\n", _label.c_str(), outcome.c_str(), seconds);
  fflush(stderr);
}

void CActivity::_tick() {
  static const char kSpin[] = "|/-\\";
  unsigned turn = 0;
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stop) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    fprintf(stderr, "\r%-28s %c working, %.0f s\x1b[K", _label.c_str(), kSpin[turn++ % 4], seconds);
    fflush(stderr);
    _wake.wait_for(lock, kTick, [this]() { return _stop; });
  }
}

}  // namespace ZibRelease
