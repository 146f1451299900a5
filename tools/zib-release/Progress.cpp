/*
 * Reports progress on standard error in two styles, chosen once by stderrIsTerminal: lines redrawn
 * in place with an erase-to-end-of-line escape on a terminal, and appended lines elsewhere.
 * CProgressBar draws when advanced, throttled by time on a terminal and by tenths or the interval
 * elsewhere. CActivity runs a thread that wakes on a timer or on finish and prints the elapsed
 * time plus the bytes from its optional state callback. Its mutex and condition variable are the
 * only state shared with that thread.
 */
#include "Progress.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace ZibRelease {
namespace {

// Characters between the brackets of a terminal bar.
constexpr int kBarWidth = 30;
// Shortest time between two terminal redraws of a bar; advance calls in between draw nothing
// unless forced.
constexpr auto kRedraw = std::chrono::milliseconds(100);
// How often an activity's terminal line is redrawn and its spinner turned.
constexpr auto kTick = std::chrono::milliseconds(250);

constexpr auto kDefaultInterval = std::chrono::seconds(10);

double _seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

std::chrono::milliseconds progressInterval() {
  const char* text = getenv("ZIB_RELEASE_PROGRESS_INTERVAL");
  if (text == nullptr || *text == '\0') return kDefaultInterval;
  char* end = nullptr;
  const double seconds = strtod(text, &end);
  // Trailing characters, nothing parsable, or a value outside 0.05 to 3600 seconds falls back to
  // the default; NaN fails the range test too. Example: "0.5" gives 500 ms, and "2s" gives 10 s.
  if (end == text || *end != '\0' || !(seconds >= 0.05 && seconds <= 3600)) return kDefaultInterval;
  // Fractions of a millisecond are cut off: 0.0505 gives 50 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::string formatBytes(uint64_t bytes) {
  char buf[64];
  // Each unit starts at 1024 of the one below: 1023 gives "1023 B", 1536 gives "1.5 KiB", and GiB
  // is the last unit however large the value.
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
    : _label(label),
      _total(total),
      _tty(stderrIsTerminal()),
      _start(std::chrono::steady_clock::now()) {
  // The first draw is forced, so the bar appears at 0% before any bytes arrive.
  _draw(true);
}

CProgressBar::~CProgressBar() { finish(); }

void CProgressBar::advance(uint64_t bytes) {
  _done += bytes;
  // Bytes beyond the total are clamped, so the percent never passes 100.
  if (_done > _total) _done = _total;
  _draw(false);
}

void CProgressBar::finish() {
  // finish runs once; a later call, including the destructor's after an explicit one, does
  // nothing.
  if (_finished) return;
  _done = _total;
  _draw(true);
  if (_tty) fputc('\n', stderr);
  _finished = true;
}

void CProgressBar::_draw(bool force) {
  // An empty total counts as done. Example: 50 of 200 bytes gives 25%, and 25 * 30 / 100 = 7
  // filled characters.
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
    const auto now = std::chrono::steady_clock::now();
    // A line is written when the percent enters a new tenth or when the interval has passed since
    // the last line; force is not consulted here, and _lastTenth starts at -1 so the first draw
    // always prints.
    if (tenth == _lastTenth && now - _lastDraw < progressInterval()) return;
    _lastTenth = tenth;
    _lastDraw = now;
    fprintf(stderr, "%s: %d%% (%s of %s, %llu bytes), %.0f s elapsed\n", _label.c_str(), percent,
            formatBytes(_done).c_str(), formatBytes(_total).c_str(),
            static_cast<unsigned long long>(_done), _seconds(_start));
  }
  fflush(stderr);
}

// --- CActivity -------------------------------------------------------------------

CActivity::CActivity(const std::string& label, std::function<SActivityState()> state)
    : _label(label),
      _state(std::move(state)),
      _tty(stderrIsTerminal()),
      _start(std::chrono::steady_clock::now()) {
  if (!_tty) {
    fprintf(stderr, "%s ...\n", _label.c_str());
    fflush(stderr);
  }
  // The thread starts last, after every member it reads has been set.
  _thread = std::thread([this]() { _tick(); });
}

CActivity::~CActivity() { finish("stopped"); }

void CActivity::finish(const std::string& outcome) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Checked under the mutex, so only the first of several finish calls stops the thread and
    // prints the outcome.
    if (_finished) return;
    _finished = true;
    _stop = true;
  }
  _wake.notify_all();
  // Joined before the final line is printed, so no tick line can follow it.
  if (_thread.joinable()) _thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
  if (_tty)
    fprintf(stderr, "\r%-28s %s (%.1f s)\x1b[K\n", _label.c_str(), outcome.c_str(), seconds);
  else
    fprintf(stderr, "%s: %s (%.1f s)\n", _label.c_str(), outcome.c_str(), seconds);
  fflush(stderr);
}

std::string CActivity::_stateText() const {
  if (!_state) return "";
  const SActivityState state = _state();
  std::string text;
  if (state.readTotal > 0) {
    // readDone is clamped to readTotal so the share never passes 100%.
    const uint64_t done = std::min(state.readDone, state.readTotal);
    char percent[16];
    snprintf(
        percent, sizeof percent, "%d%% (",
        static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(state.readTotal)));
    text = percent + formatBytes(done) + " of " + formatBytes(state.readTotal) + " read), ";
  } else {
    text = formatBytes(state.readDone) + " read, ";
  }
  return text + formatBytes(state.written) + " written, ";
}

void CActivity::_tick() {
  static const char kSpin[] = "|/-\\";
  unsigned turn = 0;
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_tty) {
    const auto interval = progressInterval();
    // wait_for with a predicate returns false on a timeout, so a line is printed every interval
    // until finish sets _stop; the state callback runs with the mutex held.
    while (!_wake.wait_for(lock, interval, [this]() { return _stop; })) {
      fprintf(stderr, "%s: %s%.0f s elapsed\n", _label.c_str(),
              _state ? _stateText().c_str() : "working, ", _seconds(_start));
      fflush(stderr);
    }
    return;
  }
  while (!_stop) {
    // kSpin holds four characters and the index wraps with % 4, turning the spinner one step per
    // tick.
    fprintf(stderr, "\r%-28s %c %s%.0f s\x1b[K", _label.c_str(), kSpin[turn++ % 4],
            _state ? _stateText().c_str() : "working, ", _seconds(_start));
    fflush(stderr);
    _wake.wait_for(lock, kTick, [this]() { return _stop; });
  }
}

}  // namespace ZibRelease
